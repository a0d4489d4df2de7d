#include "media/prepare/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "common/strings.h"
#include "common/unique_fd.h"
#include "utils/files.h"

namespace orvanta::media::prepare {
namespace {

// ---- Reading a file's first bytes ----

// Sequential reads of an open file through a small window; Skip moves past
// data that is not needed (pixel data, tables, extension blocks) without
// reading it, so that the cost of a lookup does not depend on what an image
// claims to hold.
class HeaderReader {
 public:
  HeaderReader(int fd, const std::string& path, uint64_t size) : fd_(fd), path_(path), size_(size) {}

  uint64_t size() const { return size_; }
  uint64_t offset() const { return offset_; }
  uint64_t left() const { return size_ - offset_; }

  Status Read(void* out, size_t n) {
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      if (offset_ < windowStart_ || offset_ >= windowStart_ + windowLen_) TRY(fill());
      size_t at = static_cast<size_t>(offset_ - windowStart_);
      size_t k = std::min(n, windowLen_ - at);
      std::memcpy(dst, window_.data() + at, k);
      dst += k;
      n -= k;
      offset_ += k;
    }
    return {};
  }
  Result<uint8_t> Byte() {
    uint8_t b = 0;
    TRY(Read(&b, 1));
    return b;
  }
  Status Skip(uint64_t n) {
    if (n > left()) return Fail(Error("unexpected end of file"));
    offset_ += n;
    return {};
  }
  Status Seek(uint64_t offset) {
    if (offset > size_) return Fail(Error("unexpected end of file"));
    offset_ = offset;
    return {};
  }

 private:
  Status fill() {
    if (offset_ >= size_) return Fail(Error("unexpected end of file"));
    windowStart_ = offset_;
    windowLen_ = 0;
    for (;;) {
      ssize_t got = ::pread(fd_, window_.data(), window_.size(), static_cast<off_t>(offset_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(utils::SystemError("read", path_, errno));
      if (got == 0) return Fail(Error("unexpected end of file"));
      windowLen_ = static_cast<size_t>(got);
      return {};
    }
  }

  int fd_;
  const std::string& path_;
  uint64_t size_;
  uint64_t offset_ = 0;
  std::array<uint8_t, 4096> window_{};
  uint64_t windowStart_ = 0;
  size_t windowLen_ = 0;
};

uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[1]) << 8 | p[0]; }
uint32_t le24(const uint8_t* p) { return static_cast<uint32_t>(p[2]) << 16 | le16(p); }
uint32_t le32(const uint8_t* p) { return static_cast<uint32_t>(p[3]) << 24 | le24(p); }

// ---- JPEG: the frame header (SOFn) before the first scan ----

// The next marker code: bytes that are not 0xFF (extraneous data, which
// cameras write), fill bytes and stuffed 0xFF00 pairs are passed over.
Result<uint8_t> nextJPEGMarker(HeaderReader& r) {
  for (;;) {
    uint8_t c = TRY(r.Byte());
    while (c != 0xFF) c = TRY(r.Byte());
    do {
      c = TRY(r.Byte());
    } while (c == 0xFF);
    if (c != 0x00) return c;
  }
}

// SOF0..SOF15 are frame headers, except DHT (C4), JPG (C8) and DAC (CC).
bool isJPEGFrameHeader(uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Walks the marker segments from SOI to the first scan (SOS), reading the
// size from the frame header; the scans themselves, however many, are
// never read.
Result<ImageDimensions> readJPEG(HeaderReader& r) {
  uint8_t soi[2];
  TRY(r.Read(soi, 2));
  if (soi[0] != 0xFF || soi[1] != 0xD8) {
    return Fail(Error(fmt::format("not a JPEG file: starts with 0x{:02x} 0x{:02x}", soi[0], soi[1])));
  }
  std::optional<ImageDimensions> dims;
  for (;;) {
    uint8_t m = TRY(nextJPEGMarker(r));
    if (m == 0xD8) return Fail(Error("two SOI markers"));
    if (m == 0xD9) return Fail(Error("JPEG file contains no image"));
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // TEM, RSTn: no length
    if (m < 0xC0) return Fail(Error(fmt::format("unknown JPEG marker 0x{:02x}", m)));
    uint8_t len[2];
    TRY(r.Read(len, 2));
    uint32_t length = be16(len);
    if (length < 2) return Fail(Error("bogus JPEG marker length"));
    if (m == 0xDA) {
      if (!dims) return Fail(Error("scan before the frame header"));
      return *dims;
    }
    if (!isJPEGFrameHeader(m)) {
      TRY(r.Skip(length - 2));
      continue;
    }
    if (dims) return Fail(Error("two frame headers"));
    uint8_t sof[6];
    if (length < 8) return Fail(Error("bogus JPEG frame header length"));
    TRY(r.Read(sof, 6));  // precision, height, width, component count
    uint32_t components = sof[5];
    if (components == 0 || length != 8 + 3 * components) return Fail(Error("bogus JPEG frame header length"));
    for (uint32_t i = 0; i < components; ++i) {
      uint8_t c[3];  // id, sampling factors, quantisation table
      TRY(r.Read(c, 3));
      int h = c[1] >> 4, v = c[1] & 0x0F;
      if (h < 1 || h > 4 || v < 1 || v > 4) return Fail(Error("bogus JPEG sampling factors"));
    }
    int height = static_cast<int>(be16(sof + 1)), width = static_cast<int>(be16(sof + 3));
    // A height of 0 defers to a DNL marker after the first scan.
    if (width == 0 || height == 0) return Fail(Error("empty JPEG image (DNL not supported)"));
    dims = ImageDimensions{width, height};
  }
}

// ---- PNG: IHDR, then the chunks up to the first IDAT ----

uint32_t crc32(const uint8_t* p, size_t n) {
  static const auto kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = kTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// The chunks between IHDR and the image data that a lookup walks before it
// gives up; real files have a handful.
constexpr int kMaxPNGChunks = 1 << 16;
constexpr uint32_t kPNGMaxLength = 0x7FFFFFFF;

Status checkIHDR(const uint8_t* d) {
  uint32_t width = be32(d), height = be32(d + 4);
  int depth = d[8], colour = d[9];
  if (width == 0 || width > kPNGMaxLength) return Fail(Error("invalid image width in IHDR"));
  if (height == 0 || height > kPNGMaxLength) return Fail(Error("invalid image height in IHDR"));
  bool depthOK = false;
  switch (colour) {
    case 0: depthOK = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: depthOK = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2:
    case 4:
    case 6: depthOK = depth == 8 || depth == 16; break;
    default: return Fail(Error("invalid color type in IHDR"));
  }
  if (!depthOK) return Fail(Error("invalid bit depth for the color type in IHDR"));
  if (d[10] != 0) return Fail(Error("unknown compression method in IHDR"));
  if (d[11] != 0) return Fail(Error("unknown filter method in IHDR"));
  if (d[12] > 1) return Fail(Error("unknown interlace method in IHDR"));
  return {};
}

Result<ImageDimensions> readPNG(HeaderReader& r) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  uint8_t sig[8];
  TRY(r.Read(sig, 8));
  if (std::memcmp(sig, kSignature, 8) != 0) return Fail(Error("not a PNG file"));
  // Length, type, the 13 bytes of IHDR and its CRC.
  uint8_t ihdr[8 + 13 + 4];
  TRY(r.Read(ihdr, sizeof ihdr));
  if (std::memcmp(ihdr + 4, "IHDR", 4) != 0) return Fail(Error("missing IHDR"));
  if (be32(ihdr) != 13) return Fail(Error("invalid IHDR length"));
  if (crc32(ihdr + 4, 4 + 13) != be32(ihdr + 21)) return Fail(Error("IHDR: CRC error"));
  TRY(checkIHDR(ihdr + 8));
  const bool palette = ihdr[8 + 9] == 3;
  bool havePLTE = false;
  for (int chunks = 0; chunks < kMaxPNGChunks; ++chunks) {
    uint8_t head[8];
    TRY(r.Read(head, 8));
    uint32_t length = be32(head);
    if (length > kPNGMaxLength) return Fail(Error("PNG chunk length out of range"));
    const uint8_t* type = head + 4;
    for (int i = 0; i < 4; ++i) {
      if (!((type[i] >= 'A' && type[i] <= 'Z') || (type[i] >= 'a' && type[i] <= 'z'))) {
        return Fail(Error("invalid PNG chunk type"));
      }
    }
    auto is = [&](const char* name) { return std::memcmp(type, name, 4) == 0; };
    if (is("IDAT")) {
      if (palette && !havePLTE) return Fail(Error("missing PLTE before IDAT"));
      return ImageDimensions{static_cast<int>(be32(ihdr + 8)), static_cast<int>(be32(ihdr + 12))};
    }
    if (is("IEND")) return Fail(Error("no image data in PNG file"));
    if (is("IHDR")) return Fail(Error("IHDR out of place"));
    if (is("PLTE")) {
      havePLTE = true;
    } else if ((type[0] & 0x20) == 0) {  // a critical chunk this reader does not know
      return Fail(Error("unknown critical chunk"));
    }
    TRY(r.Skip(uint64_t{length} + 4));  // data and CRC
  }
  return Fail(Error("too many chunks before the image data"));
}

// ---- GIF: the first image descriptor, past the extension blocks ----

// Skips a chain of data sub-blocks up to its empty terminator.
Status skipGIFSubBlocks(HeaderReader& r) {
  for (;;) {
    uint8_t n = TRY(r.Byte());
    if (n == 0) return {};
    TRY(r.Skip(n));
  }
}

Result<ImageDimensions> readGIF(HeaderReader& r) {
  uint8_t head[6 + 7];  // signature and version, logical screen descriptor
  TRY(r.Read(head, sizeof head));
  if (std::memcmp(head, "GIF", 3) != 0) return Fail(Error("not a GIF file"));
  if ((head[10] & 0x80) != 0) TRY(r.Skip(3u << ((head[10] & 0x07) + 1)));  // global colour table
  for (;;) {
    uint8_t record = TRY(r.Byte());
    if (record == ';') return Fail(Error("no image in GIF file"));
    if (record == '!') {
      TRY(r.Byte());  // the extension's label
      TRY(skipGIFSubBlocks(r));
      continue;
    }
    if (record != ',') return Fail(Error("wrong record type in GIF file"));
    uint8_t desc[9];  // left, top, width, height, flags
    TRY(r.Read(desc, sizeof desc));
    if ((desc[8] & 0x80) != 0) TRY(r.Skip(3u << ((desc[8] & 0x07) + 1)));  // local colour table
    // The image data starts with its LZW code size, which the format bounds.
    uint8_t codeSize = TRY(r.Byte());
    if (codeSize > 8) return Fail(Error("invalid LZW code size in GIF file"));
    int width = static_cast<int>(le16(desc + 4)), height = static_cast<int>(le16(desc + 6));
    if (width == 0 || height == 0) return Fail(Error("GIF frame has no pixels"));
    return ImageDimensions{width, height};
  }
}

// ---- WebP: RIFF, then VP8X and the VP8 or VP8L bitstream's header ----

constexpr uint32_t kMaxChunkPayload = 0xFFFFFFFFu - 8 - 1;

// The size a lossy bitstream's key frame header gives; `chunkSize` bounds
// its first partition.
Result<ImageDimensions> vp8Size(const uint8_t* d, uint64_t chunkSize) {
  if (d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return Fail(Error("invalid WebP bitstream"));
  uint32_t bits = le24(d);
  bool keyFrame = (bits & 1) == 0;
  int width = static_cast<int>(le16(d + 6) & 0x3FFF), height = static_cast<int>(le16(d + 8) & 0x3FFF);
  if (!keyFrame || ((bits >> 1) & 7) > 3 || ((bits >> 4) & 1) == 0 || (bits >> 5) >= chunkSize || width == 0 ||
      height == 0) {
    return Fail(Error("invalid WebP bitstream"));
  }
  return ImageDimensions{width, height};
}

// The size a lossless bitstream's header gives: 14 bits each, less one.
Result<ImageDimensions> vp8lSize(const uint8_t* d) {
  uint32_t v = le32(d + 1);
  if (d[0] != 0x2F || (v >> 29) != 0) return Fail(Error("invalid WebP bitstream"));
  return ImageDimensions{static_cast<int>((v & 0x3FFF) + 1), static_cast<int>(((v >> 14) & 0x3FFF) + 1)};
}

Result<ImageDimensions> readWebP(HeaderReader& r) {
  const Error truncated("truncated WebP data"), invalid("invalid WebP bitstream");
  uint64_t end = r.size();  // where the WebP data ends: at the RIFF size, or with the file
  uint64_t riffSize = 0;    // 0: a bare bitstream without a RIFF header
  if (r.left() >= 12) {
    uint8_t riff[12];
    TRY(r.Read(riff, 12));
    if (std::memcmp(riff, "RIFF", 4) == 0) {
      if (std::memcmp(riff + 8, "WEBP", 4) != 0) return Fail(invalid);
      riffSize = le32(riff + 4);
      if (riffSize < 12 || riffSize > kMaxChunkPayload) return Fail(invalid);
      if (riffSize > r.size() - 8) return Fail(truncated);
      end = riffSize + 8;
    } else {
      TRY(r.Seek(0));
    }
  }
  auto left = [&] { return end - r.offset(); };
  uint8_t chunk[8];  // tag and size
  auto readChunkHeader = [&]() -> Status {
    if (left() < 8) return Fail(truncated);
    TRY(r.Read(chunk, 8));
    return {};
  };
  auto tagIs = [&](const char* tag) { return std::memcmp(chunk, tag, 4) == 0; };

  TRY(readChunkHeader());
  std::optional<ImageDimensions> canvas;
  if (tagIs("VP8X")) {
    if (le32(chunk + 4) != 10) return Fail(invalid);
    if (left() < 10) return Fail(truncated);
    uint8_t x[10];  // flags, canvas width - 1, canvas height - 1
    TRY(r.Read(x, 10));
    if (riffSize == 0) return Fail(invalid);
    uint64_t w = uint64_t{le24(x + 4)} + 1, h = uint64_t{le24(x + 7)} + 1;
    if (w * h >= (uint64_t{1} << 32)) return Fail(invalid);
    // An animation is not a still image; its frames are not looked at.
    if ((x[0] & 0x02) != 0) return Fail(Error("unsupported WebP feature"));
    canvas = ImageDimensions{static_cast<int>(w), static_cast<int>(h)};
    // The optional chunks (ICCP, ALPH, EXIF, ...) up to the bitstream.
    uint64_t total = 4 + 8 + 10;
    for (;;) {
      TRY(readChunkHeader());
      if (tagIs("VP8 ") || tagIs("VP8L")) break;
      uint64_t size = le32(chunk + 4);
      if (size > kMaxChunkPayload) return Fail(invalid);
      uint64_t onDisk = (8 + size + 1) & ~uint64_t{1};
      total += onDisk;
      if (total > riffSize) return Fail(invalid);
      if (left() < onDisk - 8) return Fail(truncated);
      TRY(r.Skip(onDisk - 8));
    }
  } else if (riffSize == 0 && tagIs("ALPH")) {
    return Fail(invalid);  // an alpha plane without the extended header has no bitstream to go with
  }

  bool lossless = false;
  uint64_t chunkSize = 0;
  if (tagIs("VP8 ") || tagIs("VP8L")) {
    uint64_t size = le32(chunk + 4);
    if (riffSize >= 12 && size > riffSize - 12) return Fail(invalid);
    if (size > left()) return Fail(truncated);
    chunkSize = size;
    lossless = tagIs("VP8L");
  } else {
    TRY(r.Seek(r.offset() - 8));  // a bare bitstream starts with its own header
    chunkSize = left();
    lossless = chunk[0] == 0x2F && (chunk[4] >> 5) == 0;
  }
  if (left() < 10) return Fail(truncated);
  uint8_t frame[10];
  TRY(r.Read(frame, 10));
  auto dims = TRY(lossless ? vp8lSize(frame) : vp8Size(frame, chunkSize));
  if (canvas && *canvas != dims) return Fail(invalid);
  return dims;
}

}  // namespace

Manager::Manager(Logger& logger) : logger_(logger) {}

std::unique_ptr<Manager> NewManager(Logger& logger) { return std::make_unique<Manager>(logger); }

Result<ImageDimensions> Manager::GetMediaDimensions(const std::string& path) const {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(utils::SystemError("open", path, errno).wrap("failed to open file"));

  std::string ext = AsciiLower(utils::PathExtension(path));
  Result<ImageDimensions> (*reader)(HeaderReader&) = nullptr;
  if (ext == ".jpg" || ext == ".jpeg") {
    reader = readJPEG;
  } else if (ext == ".png") {
    reader = readPNG;
  } else if (ext == ".gif") {
    reader = readGIF;
  } else if (ext == ".webp") {
    reader = readWebP;
  } else {
    return Fail("unsupported image format: " + ext);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(utils::SystemError("stat", path, errno).wrap("failed to decode image"));
  HeaderReader r(fd.Get(), path, static_cast<uint64_t>(st.st_size));
  return TRY_WRAP(reader(r), "failed to decode image");
}

}  // namespace orvanta::media::prepare
