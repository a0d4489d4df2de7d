// Small images written by the real encoders, for tests that need a JPEG,
// PNG, GIF or WebP file of a known size: the pixels are a gradient, so every
// row differs. Each writer returns the file's bytes; stateless.
#pragma once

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

}  // namespace orvanta::testing
