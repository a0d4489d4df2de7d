// Small images written by the real encoders, for tests that need a JPEG,
// PNG, GIF or WebP file of a known size: the pixels are a gradient, so every
// row differs. Each writer returns the file's bytes; stateless.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta::testing {

enum class JpegKind { kBaseline, kProgressive, kGrayscale };
enum class WebPKind { kLossy, kLossless, kExtended /* lossy with an alpha plane: VP8X */ };

std::string EncodeJPEG(int width, int height, JpegKind kind = JpegKind::kBaseline);
std::string EncodePNG(int width, int height, bool interlaced = false);
// A GIF whose logical screen is `screenW`×`screenH` and whose first frame is
// `width`×`height` at (1, 1); a second, larger frame follows.
std::string EncodeGIF(int screenW, int screenH, int width, int height);
std::string EncodeWebP(int width, int height, WebPKind kind = WebPKind::kLossy);

// Files whose headers claim far more than the files hold, written by hand
// (no encoder would make them in small memory):
// - PNGBomb: 69 bytes; IHDR claims width×height RGBA pixels of 16 bits, and
//   a valid zlib stream of one byte follows as the image data.
// - ProgressiveJPEGBomb: a grayscale progressive JPEG whose only scan codes
//   every DC coefficient as 0, one bit per 8×8 block (16000×16000 is a file
//   of 500 KB that decodes to 256 million pixels).
// - ManyScanJPEG: a progressive YCbCr JPEG (no subsampling) of `scans`
//   valid scans (at most 2686): the DC scans first, then the AC bands one
//   coefficient at a time, every coefficient 0 (3584×3584 with 1500 scans
//   is a file of about 1 MB).
std::string PNGBomb(uint32_t width, uint32_t height);
std::string ProgressiveJPEGBomb(int width, int height);
std::string ManyScanJPEG(int width, int height, int scans);

}  // namespace orvanta::testing
