/*
 * Builds small MP4 and WebM byte strings from nested pieces. Each helper returns a finished piece
 * with its size in front, and the caller passes it on as the payload of the next one out, so sizes
 * follow from the content.
 */
#include "support/test_videos.h"

#include <cstring>

namespace orvanta::testing::video {

std::string be(uint64_t v, int n) {
  std::string out(n, '\0');
  // Fills from the last byte back; bits above n bytes are dropped, so be(258, 2) gives 01 02.
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xFF);
  return out;
}
std::string box(std::string_view type, const std::string& payload) {
  // The size counts its own 8-byte head: a 64-byte payload gives 72.
  return be(8 + payload.size(), 4) + std::string(type) + payload;
}
// mvhd, version 0 or 1: times, timescale and duration, then the rest zeroed.
std::string mvhd(int version, uint32_t timescale, uint64_t duration) {
  // One version byte, then three zero flag bytes.
  std::string p = be(static_cast<uint64_t>(version) << 24, 4);
  if (version == 1) {
    p += be(0, 16) + be(timescale, 4) + be(duration, 8);
  } else {
    p += be(0, 8) + be(timescale, 4) + be(duration, 4);
  }
  return box("mvhd", p + std::string(80, '\0'));
}
// tkhd, version 0: the size as 16.16 fixed point after the matrix.
std::string tkhd(uint32_t width, uint32_t height, Turn turn) {
  // a b u / c d v / x y w, with a b c d and x y in 16.16, u v w in 2.30.
  auto matrix = [](int64_t a, int64_t b, int64_t c, int64_t d) {
    // The cast keeps the two's complement bits: -1 becomes FF FF 00 00.
    auto fixed = [](int64_t v) { return be(static_cast<uint32_t>(v * 65536), 4); };
    return fixed(a) + fixed(b) + be(0, 4) + fixed(c) + fixed(d) + be(0, 4) + be(0, 8) + be(0x40000000, 4);
  };
  // Nine 4-byte values; Turn::kZeros keeps them zero.
  std::string m = be(0, 36);
  if (turn == Turn::kNone) m = matrix(1, 0, 0, 1);
  if (turn == Turn::kQuarter) m = matrix(0, 1, -1, 0);
  if (turn == Turn::kThreeQuarters) m = matrix(0, -1, 1, 0);
  return box("tkhd", be(0, 4) + be(0, 20) + be(0, 8) + be(0, 8) + m + be(uint64_t{width} << 16, 4) +
                         be(uint64_t{height} << 16, 4));
}
std::string trak(uint32_t w, uint32_t h, Turn turn) { return box("trak", tkhd(w, h, turn) + box("mdia", "")); }
std::string mp4(const std::string& moovPayload, const std::string& mdat) {
  return box("ftyp", "isom" + be(0, 4) + "isommp41") + box("mdat", mdat) + box("moov", moovPayload);
}

std::string el(uint32_t id, const std::string& data) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    // Skips leading zero bytes, so 0xAE takes one byte and 0x4282 two.
    if ((id >> shift) || !out.empty() || shift == 0) out += static_cast<char>((id >> shift) & 0xFF);
  }
  return out + "\x01" + be(data.size(), 7) + data;  // an 8-byte size, as muxers that patch sizes write
}
std::string f64(double d) {
  uint64_t bits = 0;
  std::memcpy(&bits, &d, 8);
  return be(bits, 8);
}
std::string f32(float f) {
  uint32_t bits = 0;
  std::memcpy(&bits, &f, 4);
  return be(bits, 4);
}
std::string videoTracks(uint32_t w, uint32_t h) {
  const std::string audio = el(0xAE, el(0x83, be(2, 1)));
  // The audio entry has no picture size, so a reader must go on to the second entry.
  return el(0x1654AE6B, audio + el(0xAE, el(0x83, be(1, 1)) + el(0xE0, el(0xB0, be(w, 2)) + el(0xBA, be(h, 2)))));
}
std::string webm(uint32_t w, uint32_t h, double durationTicks, uint64_t scale) {
  const std::string header = el(0x1A45DFA3, el(0x4282, "webm"));
  // The duration counts ticks of scale nanoseconds: 5000 at the default scale is 5 seconds.
  const std::string info = el(0x1549A966, el(0x2AD7B1, be(scale, 3)) + el(0x4489, f64(durationTicks)));
  return header + el(0x18538067, el(0x114D9B74, "seek") + info + videoTracks(w, h) + el(0x1F43B675, "frames"));
}

}  // namespace orvanta::testing::video
