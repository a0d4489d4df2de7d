// Small MP4 and WebM files written box by box and element by element, so a
// test states exactly what a container holds (or lies about).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::testing::video {

// `v` as `n` big-endian bytes.
std::string be(uint64_t v, int n);

// ---- MP4/MOV ----
std::string box(std::string_view type, const std::string& payload);
// mvhd, version 0 or 1.
std::string mvhd(int version, uint32_t timescale, uint64_t duration);
// The display matrix a tkhd holds: all zeros, identity, or the picture
// turned by 90° or 270° (as phones store portrait clips).
enum class Turn { kZeros, kNone, kQuarter, kThreeQuarters };
// tkhd, version 0, with the size as 16.16 fixed point.
std::string tkhd(uint32_t width, uint32_t height, Turn turn = Turn::kZeros);
std::string trak(uint32_t w, uint32_t h, Turn turn = Turn::kZeros);
// ftyp, an mdat holding `mdat`, then moov holding `moovPayload`.
std::string mp4(const std::string& moovPayload, const std::string& mdat = std::string(64, 'x'));

// ---- WebM/Matroska ----
// An element with an 8-byte size.
std::string el(uint32_t id, const std::string& data);
std::string f32(float f);
std::string f64(double d);
// Tracks: an audio entry, then a video entry of w x h.
std::string videoTracks(uint32_t w, uint32_t h);
// EBML header, then a Segment with SeekHead, Info, Tracks and a Cluster.
std::string webm(uint32_t w, uint32_t h, double durationTicks, uint64_t scale = 1000000);

}  // namespace orvanta::testing::video
