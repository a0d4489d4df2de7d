#include "support/test_images.h"

#include <cstdio>
#include <cstdlib>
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
      for (int c = 0; c < channels; ++c) p[c] = static_cast<uint8_t>((x * 7 + y * 13 + c * 61) & 0xFF);
      if (channels == 4) p[3] = static_cast<uint8_t>(128 + (x & 0x7F));
    }
  }
  return px;
}

void pngWrite(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void pngFlush(png_structp) {}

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
  jpeg_mem_dest(&cinfo, &buf, &size);
  int channels = kind == JpegKind::kGrayscale ? 1 : 3;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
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

}  // namespace orvanta::testing
