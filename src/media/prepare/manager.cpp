#include "media/prepare/manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <iostream>
#include <vector>

// The C decoders report errors through longjmp: every function below that
// calls setjmp keeps only plain C objects alive between the setjmp and the
// decoder calls that may jump back to it, and a local it changes after the
// setjmp and reads after the jump is volatile (otherwise its value there is
// indeterminate, and optimised code sees the value it had at the setjmp).
#include <gif_lib.h>
#include <jpeglib.h>
#include <jerror.h>
#include <png.h>
#include <webp/decode.h>

#include "common/strings.h"
#include "utils/files.h"

namespace orvanta::media::prepare {
namespace {

// A decoder's verdict: the size, or the decoder's reason for refusing.
struct Decoded {
  bool ok = false;
  ImageDimensions dims;
  std::string error;
};

// ---- JPEG (libjpeg-turbo) ----

struct JpegErrors {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegFail(j_common_ptr cinfo) {
  auto* errs = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errs->message);
  std::longjmp(errs->jump, 1);
}

// Warnings about damaged data (a truncated file, a corrupt segment, a bad
// code) end the decode: the image is not whole. Extraneous bytes between
// segments, which cameras write and which lose no pixel, only pass.
void jpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  if (cinfo->err->msg_code == JWRN_EXTRANEOUS_DATA) return;
  jpegFail(cinfo);
}

void decodeJPEG(std::FILE* f, Decoded* out) {
  jpeg_decompress_struct cinfo;
  JpegErrors errs;
  cinfo.err = jpeg_std_error(&errs.pub);
  errs.pub.error_exit = jpegFail;
  errs.pub.emit_message = jpegMessage;
  if (setjmp(errs.jump)) {
    out->error = errs.message;
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  // Every scan is still entropy-decoded and checked; converting colour adds
  // nothing to that, so colour images come out as their luminance alone.
  if (cinfo.jpeg_color_space == JCS_YCbCr || cinfo.jpeg_color_space == JCS_GRAYSCALE) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  }
  jpeg_start_decompress(&cinfo);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              cinfo.output_width * cinfo.output_components, 1);
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, row, 1);
  jpeg_finish_decompress(&cinfo);
  out->dims = {static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height)};
  out->ok = true;
  jpeg_destroy_decompress(&cinfo);
}

// ---- PNG (libpng) ----

struct PngState {
  std::jmp_buf jump;
  char message[256];
};

void pngFail(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", msg);
  std::longjmp(st->jump, 1);
}

void pngWarn(png_structp, png_const_charp) {}

void decodePNG(std::FILE* f, Decoded* out) {
  PngState st{};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, pngFail, pngWarn);
  if (png == nullptr) {
    out->error = "out of memory";
    return;
  }
  png_infop info = png_create_info_struct(png);
  png_bytep volatile row = nullptr;  // freed after a jump
  if (setjmp(st.jump)) {
    out->error = st.message;
    png_free(png, row);
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  if (info == nullptr) png_error(png, "out of memory");
  png_init_io(png, f);
  // Large images are the point of the row-by-row decode, not an attack.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  row = static_cast<png_bytep>(png_malloc(png, png_get_rowbytes(png, info)));
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row, nullptr);
  }
  png_read_end(png, nullptr);  // checks the remaining chunks up to IEND
  out->dims = {static_cast<int>(width), static_cast<int>(height)};
  out->ok = true;
  png_free(png, row);
  png_destroy_read_struct(&png, &info, nullptr);
}

// ---- GIF (giflib), the first frame ----

void decodeGIF(int fd, Decoded* out) {
  int err = 0;
  int own = ::dup(fd);  // giflib closes the descriptor it is given
  GifFileType* gif = own < 0 ? nullptr : DGifOpenFileHandle(own, &err);
  if (gif == nullptr) {  // giflib has closed `own` already
    const char* text = GifErrorString(err);
    out->error = text != nullptr ? text : "cannot open GIF";
    return;
  }
  auto fail = [&] {
    const char* text = GifErrorString(gif->Error);
    out->error = text != nullptr ? text : "GIF error";
  };
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      fail();
      break;
    }
    if (type == TERMINATE_RECORD_TYPE) {
      out->error = "no image in GIF file";
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext = nullptr;
      bool ok = DGifGetExtension(gif, &code, &ext) != GIF_ERROR;
      while (ok && ext != nullptr) ok = DGifGetExtensionNext(gif, &ext) != GIF_ERROR;
      if (!ok) {
        fail();
        break;
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) {
      fail();
      break;
    }
    int width = gif->Image.Width, height = gif->Image.Height;
    // giflib accepts a frame of no pixels; as an image it has no size.
    if (width <= 0 || height <= 0) {
      out->error = "GIF frame has no pixels";
      break;
    }
    std::vector<GifPixelType> line(static_cast<size_t>(width));
    bool ok = true;
    for (int y = 0; ok && y < height; ++y) ok = DGifGetLine(gif, line.data(), width) != GIF_ERROR;
    if (!ok) {
      fail();
      break;
    }
    out->dims = {width, height};
    out->ok = true;
    break;
  }
  DGifCloseFile(gif, &err);
}

// ---- WebP (libwebp): lossy, lossless and extended still images ----

const char* webpStatusText(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated WebP data";
    default: return "WebP decoding failed";
  }
}

void decodeWebP(const std::string& path, Decoded* out) {
  auto data = utils::ReadFile(path);
  if (!data) {
    out->error = data.error().text();
    return;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(data->data());
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    out->error = "incompatible WebP decoder";
    return;
  }
  if (VP8StatusCode st = WebPGetFeatures(bytes, data->size(), &config.input); st != VP8_STATUS_OK) {
    out->error = webpStatusText(st);
    return;
  }
  // Every macroblock is decoded, but the rows go through the rescaler into a
  // tiny output instead of a full-size picture.
  config.options.use_scaling = 1;
  config.options.scaled_width = config.input.width < 16 ? config.input.width : 16;
  config.options.scaled_height = config.input.height < 16 ? config.input.height : 16;
  config.output.colorspace = MODE_RGBA;
  VP8StatusCode st = WebPDecode(bytes, data->size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (st != VP8_STATUS_OK) {
    out->error = webpStatusText(st);
    return;
  }
  out->dims = {config.input.width, config.input.height};
  out->ok = true;
}

}  // namespace

Manager::Manager(Logger* logger)
    : ownLogger_(logger == nullptr ? std::make_unique<Logger>(std::cerr) : nullptr),
      logger_(logger == nullptr ? *ownLogger_ : *logger) {}

std::unique_ptr<Manager> NewManager(Logger* logger) { return std::make_unique<Manager>(logger); }

Result<ImageDimensions> Manager::GetMediaDimensions(const std::string& path) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(utils::SystemError("open", path, errno).wrap("failed to open file"));
  std::FILE* f = ::fdopen(fd, "rb");
  if (f == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(utils::SystemError("open", path, err).wrap("failed to open file"));
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  std::string ext = AsciiLower(utils::PathExtension(path));
  Decoded d;
  if (ext == ".jpg" || ext == ".jpeg") {
    decodeJPEG(f, &d);
  } else if (ext == ".png") {
    decodePNG(f, &d);
  } else if (ext == ".gif") {
    decodeGIF(fd, &d);
  } else if (ext == ".webp") {
    decodeWebP(path, &d);
  } else {
    return Fail("unsupported image format: " + ext);
  }
  if (!d.ok) return Fail(Error(d.error).wrap("failed to decode image"));
  return d.dims;
}

}  // namespace orvanta::media::prepare
