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
  // Caps the bytes taken from the file from here on (skipped ones are free).
  void LimitReads(uint64_t n) { readBudget_ = n; }

 private:
  Status fill() {
    if (offset_ >= size_) return Fail(Error("unexpected end of file"));
    if (readBudget_ == 0) return Fail(Error("read limit reached"));
    windowStart_ = offset_;
    windowLen_ = 0;
    for (;;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(window_.size(), readBudget_));
      ssize_t got = ::pread(fd_, window_.data(), want, static_cast<off_t>(offset_));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Fail(utils::SystemError("read", path_, errno));
      if (got == 0) return Fail(Error("unexpected end of file"));
      windowLen_ = static_cast<size_t>(got);
      readBudget_ -= windowLen_;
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
  uint64_t readBudget_ = UINT64_MAX;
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

// ---- Video containers ----

uint64_t be64(const uint8_t* p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

// A picture side as a container states it; anything past this is a lie.
constexpr uint64_t kMaxVideoSide = 1 << 16;

Result<VideoInfo> videoInfo(uint64_t width, uint64_t height, std::optional<double> duration) {
  if (width == 0 || height == 0) return Fail(Error("no video track with a picture size"));
  if (width > kMaxVideoSide || height > kMaxVideoSide) return Fail(Error("picture size out of range"));
  if (duration && !(*duration >= 0 && *duration < 1e9)) duration.reset();  // NaN, negative or absurd: unknown
  return VideoInfo{static_cast<int>(width), static_cast<int>(height), duration};
}

// One ISO base media box: its four-character type and where its payload
// lies, checked to fit inside `end` (the box holding it, or the file).
struct Box {
  std::array<char, 4> type{};
  uint64_t begin = 0;
  uint64_t end = 0;

  bool is(std::string_view t) const { return std::string_view(type.data(), 4) == t; }
};

Result<Box> nextBox(HeaderReader& r, uint64_t end) {
  if (end - r.offset() < 8) return Fail(Error("box header cut short"));
  uint8_t h[8];
  TRY(r.Read(h, 8));
  Box b;
  std::memcpy(b.type.data(), h + 4, 4);
  uint64_t size = be32(h);
  uint64_t header = 8;
  if (size == 1) {
    if (end - r.offset() < 8) return Fail(Error("box header cut short"));
    uint8_t large[8];
    TRY(r.Read(large, 8));
    size = be64(large);
    header = 16;
  } else if (size == 0) {
    size = end - (r.offset() - 8);  // to the end of what holds it
  }
  const uint64_t start = r.offset() - header;
  if (size < header || size > end - start) return Fail(Error("box size out of range"));
  b.begin = r.offset();
  b.end = start + size;
  return b;
}

// The first box of `type` among those from the reader's offset to `end`;
// the reader is left at its payload.
Result<std::optional<Box>> findBox(HeaderReader& r, uint64_t end, std::string_view type) {
  while (r.offset() < end) {
    Box b = TRY(nextBox(r, end));
    if (b.is(type)) return std::optional<Box>(b);
    TRY(r.Seek(b.end));
  }
  return std::optional<Box>();
}

// mvhd: the movie's timescale and duration; nullopt when either is unset.
Result<std::optional<double>> readMvhd(HeaderReader& r, const Box& b) {
  const uint64_t need = 4 + 28;  // version/flags and the version 1 fields
  uint8_t d[need] = {};
  const uint64_t n = std::min<uint64_t>(need, b.end - b.begin);
  TRY(r.Read(d, n));
  const bool v1 = d[0] == 1;
  if (n < (v1 ? 32u : 20u)) return Fail(Error("mvhd cut short"));
  const uint64_t timescale = v1 ? be32(d + 20) : be32(d + 12);
  const uint64_t duration = v1 ? be64(d + 24) : be32(d + 16);
  const bool unset = v1 ? duration == UINT64_MAX : duration == UINT32_MAX;
  if (timescale == 0 || unset) return std::optional<double>();
  return std::optional<double>(static_cast<double>(duration) / static_cast<double>(timescale));
}

// tkhd: the track's presentation width and height (16.16 fixed point,
// whole pixels kept), as shown: a matrix that turns the picture a quarter
// (a = d = 0, as phones write portrait clips) swaps them.
Result<std::pair<uint64_t, uint64_t>> readTkhd(HeaderReader& r, const Box& b) {
  uint8_t d[96] = {};
  const uint64_t n = std::min<uint64_t>(sizeof d, b.end - b.begin);
  TRY(r.Read(d, n));
  const size_t at = d[0] == 1 ? 88 : 76;  // past the times, matrix and reserved fields
  if (n < at + 8) return Fail(Error("tkhd cut short"));
  const uint64_t w = be32(d + at) >> 16, h = be32(d + at + 4) >> 16;
  const uint8_t* m = d + at - 36;  // a b u / c d v / x y w
  const bool quarterTurn = be32(m) == 0 && be32(m + 16) == 0 && be32(m + 4) != 0 && be32(m + 12) != 0;
  if (quarterTurn) return std::pair<uint64_t, uint64_t>{h, w};
  return std::pair<uint64_t, uint64_t>{w, h};
}

Result<VideoInfo> readMP4(HeaderReader& r) {
  auto moov = TRY(findBox(r, r.size(), "moov"));
  if (!moov) return Fail(Error("no moov box"));
  std::optional<double> duration;
  uint64_t width = 0, height = 0;
  while (r.offset() < moov->end) {
    Box b = TRY(nextBox(r, moov->end));
    if (b.is("mvhd")) {
      duration = TRY(readMvhd(r, b));
    } else if (b.is("trak") && width == 0) {
      if (auto tkhd = TRY(findBox(r, b.end, "tkhd"))) {
        auto [w, h] = TRY(readTkhd(r, *tkhd));
        if (w > 0 && h > 0) width = w, height = h;
      }
    }
    TRY(r.Seek(b.end));
  }
  return videoInfo(width, height, duration);
}

// One EBML element: its ID (with the length marker kept, as IDs are
// written) and where its data lies; an unknown size (all ones) runs to the
// end of the element holding it.
struct Element {
  uint32_t id = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
};

// A variable-length EBML number of at most `maxLen` bytes; the length
// marker is kept for IDs and dropped for sizes. Sets `allOnes` when every
// value bit is set (an unknown size).
Result<uint64_t> vint(HeaderReader& r, int maxLen, bool keepMarker, bool& allOnes) {
  const uint8_t first = TRY(r.Byte());
  int len = 1;
  while (len <= 8 && !(first & (0x80 >> (len - 1)))) ++len;
  if (len > maxLen) return Fail(Error("malformed element header"));
  uint64_t v = keepMarker ? first : first & (0xFF >> len);
  const uint8_t valueBits = static_cast<uint8_t>(0xFF >> len);
  bool ones = (first & valueBits) == valueBits;
  for (int i = 1; i < len; ++i) {
    const uint8_t b = TRY(r.Byte());
    ones = ones && b == 0xFF;
    v = v << 8 | b;
  }
  allOnes = ones;
  return v;
}

Result<Element> nextElement(HeaderReader& r, uint64_t end) {
  bool ones = false;
  const uint64_t start = r.offset();
  if (start >= end) return Fail(Error("element header cut short"));
  Element e;
  e.id = static_cast<uint32_t>(TRY(vint(r, 4, true, ones)));
  const uint64_t size = TRY(vint(r, 8, false, ones));
  if (r.offset() > end) return Fail(Error("element header cut short"));
  e.begin = r.offset();
  if (ones) {
    e.end = end;  // unknown size: to the end of what holds it
  } else {
    if (size > end - e.begin) return Fail(Error("element size out of range"));
    e.end = e.begin + size;
  }
  return e;
}

Result<uint64_t> ebmlUint(HeaderReader& r, const Element& e) {
  const uint64_t n = e.end - e.begin;
  if (n > 8) return Fail(Error("integer element too long"));
  uint8_t d[8] = {};
  TRY(r.Read(d, n));
  uint64_t v = 0;
  for (uint64_t i = 0; i < n; ++i) v = v << 8 | d[i];
  return v;
}

Result<double> ebmlFloat(HeaderReader& r, const Element& e) {
  const uint64_t n = e.end - e.begin;
  uint8_t d[8] = {};
  if (n != 4 && n != 8) return Fail(Error("float element of bad length"));
  TRY(r.Read(d, n));
  if (n == 4) {
    const uint32_t bits = be32(d);
    float f = 0;
    std::memcpy(&f, &bits, 4);
    return static_cast<double>(f);
  }
  const uint64_t bits = be64(d);
  double f = 0;
  std::memcpy(&f, &bits, 8);
  return f;
}

constexpr uint32_t kEBML = 0x1A45DFA3, kSegment = 0x18538067, kInfo = 0x1549A966, kTimecodeScale = 0x2AD7B1,
                   kDuration = 0x4489, kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackType = 0x83,
                   kVideo = 0xE0, kPixelWidth = 0xB0, kPixelHeight = 0xBA, kCluster = 0x1F43B675;

// The first video TrackEntry with a picture size, among Tracks' children.
Result<std::pair<uint64_t, uint64_t>> readTracks(HeaderReader& r, const Element& tracks) {
  while (r.offset() < tracks.end) {
    Element entry = TRY(nextElement(r, tracks.end));
    if (entry.id == kTrackEntry) {
      uint64_t type = 1, width = 0, height = 0;
      while (r.offset() < entry.end) {
        Element f = TRY(nextElement(r, entry.end));
        if (f.id == kTrackType) type = TRY(ebmlUint(r, f));
        if (f.id == kVideo) {
          while (r.offset() < f.end) {
            Element v = TRY(nextElement(r, f.end));
            if (v.id == kPixelWidth) width = TRY(ebmlUint(r, v));
            if (v.id == kPixelHeight) height = TRY(ebmlUint(r, v));
            TRY(r.Seek(v.end));
          }
        }
        TRY(r.Seek(f.end));
      }
      if (type == 1 && width > 0 && height > 0) return std::pair<uint64_t, uint64_t>{width, height};
    }
    TRY(r.Seek(entry.end));
  }
  return std::pair<uint64_t, uint64_t>{0, 0};
}

Result<VideoInfo> readMatroska(HeaderReader& r) {
  Element header = TRY(nextElement(r, r.size()));
  if (header.id != kEBML) return Fail(Error("no EBML header"));
  TRY(r.Seek(header.end));
  Element segment{};
  do {
    segment = TRY(nextElement(r, r.size()));
    if (segment.id != kSegment) TRY(r.Seek(segment.end));
  } while (segment.id != kSegment);

  std::optional<double> ticks;
  uint64_t scale = 1000000;  // nanoseconds a tick, when Info does not say
  std::pair<uint64_t, uint64_t> size{0, 0};
  bool haveInfo = false, haveTracks = false;
  while (r.offset() < segment.end && !(haveInfo && haveTracks)) {
    Element e = TRY(nextElement(r, segment.end));
    if (e.id == kCluster) break;  // frames from here on; Info and Tracks come first
    if (e.id == kInfo) {
      haveInfo = true;
      while (r.offset() < e.end) {
        Element f = TRY(nextElement(r, e.end));
        if (f.id == kTimecodeScale) scale = TRY(ebmlUint(r, f));
        if (f.id == kDuration) ticks = TRY(ebmlFloat(r, f));
        TRY(r.Seek(f.end));
      }
    } else if (e.id == kTracks) {
      haveTracks = true;
      size = TRY(readTracks(r, e));
    }
    TRY(r.Seek(e.end));
  }
  std::optional<double> duration;
  if (ticks && scale > 0) duration = *ticks * static_cast<double>(scale) / 1e9;
  return videoInfo(size.first, size.second, duration);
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

namespace orvanta::media::prepare {

Result<VideoInfo> Manager::GetVideoInfo(const std::string& path) const {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(utils::SystemError("open", path, errno).wrap("failed to open file"));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(utils::SystemError("stat", path, errno).wrap("failed to read video"));
  HeaderReader r(fd.Get(), path, static_cast<uint64_t>(st.st_size));
  r.LimitReads(kVideoReadLimit);
  uint8_t magic[8] = {};
  if (r.size() < 8 || !r.Read(magic, 8)) return Fail(Error("unsupported video format"));
  TRY(r.Seek(0));
  Result<VideoInfo> (*reader)(HeaderReader&) = nullptr;
  if (std::memcmp(magic + 4, "ftyp", 4) == 0) {
    reader = readMP4;
  } else if (be32(magic) == kEBML) {
    reader = readMatroska;
  } else {
    return Fail(Error("unsupported video format"));
  }
  return TRY_WRAP(reader(r), "failed to read video");
}

}  // namespace orvanta::media::prepare
