/*
 * Builds images in memory as byte strings. The Encode functions feed computed pixels to libjpeg,
 * libpng, giflib and libwebp, with small write callbacks that append to a string for PNG and GIF.
 * The bombs and the many-scan JPEG are put together by hand: chunk and segment writers frame the
 * parts, and JpegBits packs the entropy-coded data, so a small file can declare a large picture or
 * hold many scans. In those JPEGs each scan header is followed by its own finished bit stream.
 */
#include "support/test_images.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <stdexcept>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace orvanta::testing {
namespace {

std::vector<uint8_t> gradient(int width, int height, int channels) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * channels);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * width + x) * channels];
      // The sum wraps at 256: x = 1, y = 2, c = 1 gives 7 + 26 + 61 = 94.
      for (int c = 0; c < channels; ++c) p[c] = static_cast<uint8_t>((x * 7 + y * 13 + c * 61) & 0xFF);
      // Alpha replaces the fourth value and runs from 128 to 255 with x, so the picture is not
      // opaque throughout.
      if (channels == 4) p[3] = static_cast<uint8_t>(128 + (x & 0x7F));
    }
  }
  return px;
}

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}

uint32_t crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

void putBE32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  // The length counts the data alone, while the CRC covers the type as well.
  putBE32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  putBE32(out, crc32(body));
}

void jpegSegment(std::string& out, uint8_t marker, std::string_view data) {
  out += '\xFF';
  out += static_cast<char>(marker);
  // The length counts its own two bytes but not the marker: 64 quantisers and their leading byte
  // make 65, stored as 67.
  size_t length = data.size() + 2;
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length & 0xFF);
  out += data;
}

// Entropy-coded bits, most significant first, with 0xFF followed by a
// stuffed 0x00; the last byte is padded with 1 bits.
class JpegBits {
 public:
  explicit JpegBits(std::string& out) : out_(out) {}
  void Put(uint32_t bits, int n) {
    for (int i = n - 1; i >= 0; --i) {
      // Bits enter at the low end: Put(5, 3) on an empty byte leaves 101 with count_ at 3.
      acc_ = static_cast<uint8_t>(acc_ << 1 | ((bits >> i) & 1));
      if (++count_ == 8) emit();
    }
  }
  // `n` zero bits, a byte at a time where it can.
  void Zeros(uint64_t n) {
    while (n > 0 && count_ != 0) Put(0, 1), --n;
    // acc_ is empty here, so whole zero bytes go straight out; they need no stuffing.
    out_.append(static_cast<size_t>(n / 8), '\0');
    Put(0, static_cast<int>(n % 8));
  }
  void Finish() {
    while (count_ != 0) Put(1, 1);
  }

 private:
  void emit() {
    out_ += static_cast<char>(acc_);
    if (acc_ == 0xFF) out_ += '\0';
    acc_ = 0;
    count_ = 0;
  }
  std::string& out_;
  uint8_t acc_ = 0;
  int count_ = 0;
};

// SOI, a quantisation table of ones, SOF2 with `components` components of
// sampling 1×1, a DC table whose one code (the bit 0) means "difference 0",
// and an AC table whose codes 0..14 (four bits each) are EOB0..EOB14.
std::string progressiveHead(int width, int height, int components) {
  std::string out = "\xFF\xD8";
  jpegSegment(out, 0xDB, std::string(1, '\0') + std::string(64, '\1'));
  std::string sof = {8, static_cast<char>(height >> 8), static_cast<char>(height & 0xFF),
                     static_cast<char>(width >> 8), static_cast<char>(width & 0xFF), static_cast<char>(components)};
  for (int c = 1; c <= components; ++c) sof += {static_cast<char>(c), 0x11, 0};
  jpegSegment(out, 0xC2, sof);
  std::string dc = {0x00, 1};
  dc += std::string(15, '\0');
  dc += '\0';
  jpegSegment(out, 0xC4, dc);
  // 0x10 is AC table 0. Fifteen codes of four bits run from 0000 to 1110, which leaves 1111 unused
  // as JPEG demands; the symbol n << 4 is EOBn.
  std::string ac = {0x10, 0, 0, 0, 15};
  ac += std::string(12, '\0');
  for (int n = 0; n <= 14; ++n) ac += static_cast<char>(n << 4);
  jpegSegment(out, 0xC4, ac);
  return out;
}

void jpegScan(std::string& out, std::initializer_list<int> components, int ss, int se, int ah, int al) {
  std::string sos(1, static_cast<char>(components.size()));
  for (int c : components) sos += {static_cast<char>(c), 0x00};
  // Ah and Al share a byte: 13 and 12 give 0xDC.
  sos += {static_cast<char>(ss), static_cast<char>(se), static_cast<char>(ah << 4 | al)};
  jpegSegment(out, 0xDA, sos);
}

// An AC scan of `blocks` blocks whose coefficients are all 0: EOB runs.
void eobRuns(std::string& out, uint64_t blocks) {
  JpegBits bits(out);
  while (blocks > 0) {
    // EOBn covers 2^n blocks plus an n-bit number: 1000 blocks give n = 9 and 488 in nine bits,
    // since 512 + 488 = 1000. The longest run, 32767, is EOB14 with 16383. The table's codes are
    // in order, so n is also its code.
    uint64_t run = std::min<uint64_t>(blocks, 32767);
    int n = 0;
    while ((run >> (n + 1)) != 0) ++n;
    bits.Put(static_cast<uint32_t>(n), 4);
    bits.Put(static_cast<uint32_t>(run - (uint64_t{1} << n)), n);
    blocks -= run;
  }
  bits.Finish();
}

int gifWrite(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  return n;
}

}  // namespace

std::string EncodeJPEG(int width, int height, JpegKind kind) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // With buf null, libjpeg allocates the buffer itself and may replace it as the output grows, so
  // it is freed here after the copy.
  jpeg_mem_dest(&cinfo, &buf, &size);
  int channels = kind == JpegKind::kGrayscale ? 1 : 3;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so that is set before; quality and progression come
  // after, or the defaults would overwrite them.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  if (kind == JpegKind::kProgressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  auto px = gradient(width, height, channels);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &px[static_cast<size_t>(cinfo.next_scanline) * width * channels];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

std::string EncodePNG(int width, int height, bool interlaced) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png encoding failed");
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  auto px = gradient(width, height, 3);
  // Adam7 goes over the picture in several passes, so libpng gets all rows at once.
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) rows[y] = &px[static_cast<size_t>(y) * width * 3];
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string EncodeGIF(int screenW, int screenH, int width, int height) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, gifWrite, &err);
  GifColorType colors[256];
  for (int i = 0; i < 256; ++i) colors[i] = {static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i), 0};
  ColorMapObject* map = GifMakeMapObject(256, colors);
  // The version is written along with the screen descriptor, so it has to be set first.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, screenW, screenH, 8, 0, map);
  auto frame = [&](int left, int top, int w, int h) {
    EGifPutImageDesc(gif, left, top, w, h, false, nullptr);
    std::vector<GifPixelType> line(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) line[x] = static_cast<GifPixelType>((x + y) & 0xFF);
      EGifPutLine(gif, line.data(), w);
    }
  };
  // The first frame sits one pixel in from the corner, the second covers the whole screen; both
  // use the global colour map.
  frame(1, 1, width, height);
  frame(0, 0, screenW, screenH);
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

std::string EncodeWebP(int width, int height, WebPKind kind) {
  uint8_t* buf = nullptr;
  size_t size = 0;
  switch (kind) {
    case WebPKind::kLossy: {
      auto px = gradient(width, height, 3);
      size = WebPEncodeRGB(px.data(), width, height, width * 3, 80, &buf);
      break;
    }
    case WebPKind::kLossless: {
      auto px = gradient(width, height, 3);
      size = WebPEncodeLosslessRGB(px.data(), width, height, width * 3, &buf);
      break;
    }
    // Lossy colour with real alpha needs the extended container.
    case WebPKind::kExtended: {
      auto px = gradient(width, height, 4);
      size = WebPEncodeRGBA(px.data(), width, height, width * 4, 80, &buf);
      break;
    }
  }
  if (size == 0) throw std::runtime_error("webp encoding failed");
  std::string out(reinterpret_cast<const char*>(buf), size);
  WebPFree(buf);
  return out;
}

// Valid signature, chunks and checksums surround a single byte of pixel data. At 8 bytes a pixel,
// 10000 by 10000 declares 800,000,000 bytes in a file of 69.
std::string PNGBomb(uint32_t width, uint32_t height) {
  std::string out = "\x89PNG\r\n\x1A\n";
  std::string ihdr;
  putBE32(ihdr, width);
  putBE32(ihdr, height);
  ihdr += {16, 6, 0, 0, 0};  // 16 bits, RGBA, deflate, adaptive filters, not interlaced
  pngChunk(out, "IHDR", ihdr);
  // A zlib stream of one stored byte: header, block, its length and complement, the byte, Adler-32.
  pngChunk(out, "IDAT", std::string("\x78\x01\x01\x01\x00\xFE\xFF\x00\x00\x01\x00\x01", 12));
  pngChunk(out, "IEND", "");
  return out;
}

std::string ProgressiveJPEGBomb(int width, int height) {
  std::string out = progressiveHead(width, height, 1);
  jpegScan(out, {1}, 0, 0, 0, 0);
  JpegBits bits(out);
  // One zero bit a block, with partial blocks rounded up: 8000 by 8000 gives 1,000,000 blocks in
  // 125,000 bytes.
  bits.Zeros(uint64_t((width + 7) / 8) * ((height + 7) / 8));
  bits.Finish();
  return out + "\xFF\xD9";
}

// Writes at least the first scan, and at most 1 + 39 DC and 63 * 3 * 14 = 2646 AC scans, 2686 in
// all, however many are asked for.
std::string ManyScanJPEG(int width, int height, int scans) {
  const uint64_t blocks = uint64_t((width + 7) / 8) * ((height + 7) / 8);  // per component
  std::string out = progressiveHead(width, height, 3);
  // DC: the first scan of all three with the point transform 13, then the
  // refinements of one bit each (one bit per block).
  jpegScan(out, {1, 2, 3}, 0, 0, 0, 13);
  JpegBits first(out);
  // The scan is interleaved with sampling 1×1, so each unit holds one block of each component.
  first.Zeros(3 * blocks);
  first.Finish();
  int made = 1;
  for (int al = 12; al >= 0 && made < scans; --al) {
    for (int c = 1; c <= 3 && made < scans; ++c, ++made) {
      jpegScan(out, {c}, 0, 0, al + 1, al);
      JpegBits refine(out);
      refine.Zeros(blocks);
      refine.Finish();
    }
  }
  // AC: each coefficient of each component, first at 13, then bit by bit.
  for (int k = 1; k <= 63 && made < scans; ++k) {
    for (int c = 1; c <= 3 && made < scans; ++c) {
      for (int ah = 0; ah <= 13 && made < scans; ++ah, ++made) {
        // ah counts passes here: 0 writes Ah 0, Al 13; 1 writes 13, 12; 13 writes 1, 0. Components
        // take turns since an AC scan may hold only one.
        jpegScan(out, {c}, k, k, ah == 0 ? 0 : 14 - ah, 13 - ah);
        // No coefficient has become nonzero, so refinement passes have no correction bits and the
        // same runs serve.
        eobRuns(out, blocks);
      }
    }
  }
  return out + "\xFF\xD9";
}

}  // namespace orvanta::testing
