#include "utils/mime_sniff.h"

#include <array>
#include <cstdint>

#include "common/strings.h"

namespace orvanta::utils {
namespace {

using Bytes = std::string_view;

constexpr std::string_view kTextUTF8 = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

uint8_t at(Bytes d, size_t i) { return static_cast<uint8_t>(d[i]); }

// A byte pattern with an optional mask (same length; empty means every bit
// counts), matched at the start of the data.
struct Pattern {
  Bytes pattern;
  Bytes mask;
  std::string_view type;
};

bool matches(Bytes d, const Pattern& p) {
  if (d.size() < p.pattern.size()) return false;
  for (size_t i = 0; i < p.pattern.size(); ++i) {
    uint8_t m = p.mask.empty() ? 0xFF : static_cast<uint8_t>(p.mask[i]);
    if ((at(d, i) & m) != static_cast<uint8_t>(p.pattern[i])) return false;
  }
  return true;
}

template <size_t N>
std::string_view firstMatch(Bytes d, const std::array<Pattern, N>& table) {
  for (const auto& p : table) {
    if (matches(d, p)) return p.type;
  }
  return {};
}

using namespace std::string_view_literals;

// Whitespace bytes that may precede an HTML or XML start.
bool isWhitespace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// The HTML openers that mark a document as HTML when followed by a space or
// ">"; compared without regard to ASCII case.
constexpr std::array<std::string_view, 17> kHTMLOpeners = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",  "<P",   "<!--"};

std::string_view sniffScriptable(Bytes d) {
  size_t i = 0;
  while (i < d.size() && isWhitespace(at(d, i))) ++i;
  Bytes rest = d.substr(i);
  for (std::string_view opener : kHTMLOpeners) {
    if (rest.size() <= opener.size()) continue;
    if (!EqualFold(rest.substr(0, opener.size()), opener)) continue;
    char end = rest[opener.size()];
    if (end == ' ' || end == '>') return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (d.starts_with("%PDF-")) return "application/pdf";
  if (d.starts_with("%!PS-Adobe-")) return "application/postscript";
  if (d.starts_with("\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
  if (d.starts_with("\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
  if (d.starts_with("\xEF\xBB\xBF"sv)) return kTextUTF8;
  return {};
}

const std::array<Pattern, 8> kImagePatterns = {{
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
}};

const std::array<Pattern, 6> kAudioVideoPatterns = {{
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
}};

// Embedded OpenType: 34 bytes of anything, then "LP".
constexpr std::string_view kEOTMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
constexpr std::string_view kEOTPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;

const std::array<Pattern, 9> kFontAndArchivePatterns = {{
    {kEOTPattern, kEOTMask, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
}};

uint32_t bigEndian32(Bytes d, size_t i) {
  return (uint32_t{at(d, i)} << 24) | (uint32_t{at(d, i + 1)} << 16) | (uint32_t{at(d, i + 2)} << 8) | at(d, i + 3);
}

// An ISO base media file whose first box is "ftyp" with a major or a
// compatible brand beginning with "mp4".
bool isMP4(Bytes d) {
  if (d.size() < 12) return false;
  uint32_t boxSize = bigEndian32(d, 0);
  if (d.size() < boxSize || boxSize % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Bytes 12..15 are the minor version; the compatible brands follow.
  for (size_t i = 16; i + 4 <= boxSize; i += 4) {
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// The length of the EBML variable-size integer at d[i]: one more than the
// number of leading zero bits of its first byte, at most eight.
size_t vintLength(Bytes d, size_t i) {
  uint8_t mask = 0x80;
  size_t n = 1;
  while (n < 8 && (at(d, i) & mask) == 0) {
    mask >>= 1;
    ++n;
  }
  return n;
}

// An EBML document whose DocType element (ID 0x4282), within the first 38
// bytes, says "webm" (possibly after zero padding).
bool isWebM(Bytes d) {
  if (!d.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  for (size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    if (at(d, i) != 0x42 || at(d, i + 1) != 0x82) continue;
    size_t j = i + 2;
    if (j >= d.size()) return false;
    j += vintLength(d, j);
    if (j + 4 >= d.size()) return false;
    while (j < d.size() && at(d, j) == 0) ++j;
    if (d.substr(j).starts_with("webm")) return true;
  }
  return false;
}

// MPEG audio frame headers (layer, bit rate and sample rate indexes valid).
bool isMP3FrameHeader(Bytes d, size_t s) {
  if (d.size() < s + 4) return false;
  if (at(d, s) != 0xFF || (at(d, s + 1) & 0xE0) != 0xE0) return false;
  if (((at(d, s + 1) & 0x06) >> 1) == 0) return false;  // layer
  if (((at(d, s + 2) & 0xF0) >> 4) == 15) return false;  // bit rate
  if (((at(d, s + 2) & 0x0C) >> 2) == 3) return false;  // sample rate
  return true;
}

// Two consecutive MPEG audio frames at the start, the second where the
// first one's size says.
bool isMP3WithoutID3(Bytes d) {
  if (!isMP3FrameHeader(d, 0)) return false;
  static constexpr uint32_t kMP3Rates[] = {0,      32000,  40000,  48000,  56000,  64000,  80000, 96000,
                                           112000, 128000, 160000, 192000, 224000, 256000, 320000};
  static constexpr uint32_t kMP25Rates[] = {0,     8000,  16000,  24000,  32000,  40000,  48000, 56000,
                                            64000, 80000, 96000, 112000, 128000, 144000, 160000};
  static constexpr uint32_t kSampleRates[] = {44100, 48000, 32000};
  uint8_t version = (at(d, 1) & 0x18) >> 3;
  uint8_t rateIndex = (at(d, 2) & 0xF0) >> 4;
  uint32_t bitRate = (version & 0x01) ? kMP3Rates[rateIndex] : kMP25Rates[rateIndex];  // MPEG-1 or not
  uint32_t sampleRate = kSampleRates[(at(d, 2) & 0x0C) >> 2];
  uint32_t pad = (at(d, 2) & 0x02) >> 1;
  uint64_t frameSize = uint64_t{version == 1 ? 72u : 144u} * bitRate / sampleRate + pad;
  if (frameSize < 4 || frameSize > d.size()) return false;
  return isMP3FrameHeader(d, frameSize);
}

std::string_view sniffAudioVideo(Bytes d) {
  if (auto t = firstMatch(d, kAudioVideoPatterns); !t.empty()) return t;
  if (isMP4(d)) return "video/mp4";
  if (isWebM(d)) return "video/webm";
  if (isMP3WithoutID3(d)) return "audio/mpeg";
  return {};
}

// Control bytes that do not occur in text (tab, line feed, form feed,
// carriage return and escape do).
bool isBinaryByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string SniffContentType(std::string_view data) {
  Bytes d = data.substr(0, kSniffLength);
  for (auto sniff : {sniffScriptable, +[](Bytes b) { return firstMatch(b, kImagePatterns); }, sniffAudioVideo,
                     +[](Bytes b) { return firstMatch(b, kFontAndArchivePatterns); }}) {
    if (auto t = sniff(d); !t.empty()) return std::string(t);
  }
  for (char c : d) {
    if (isBinaryByte(static_cast<uint8_t>(c))) return std::string(kOctetStream);
  }
  return std::string(kTextUTF8);
}

}  // namespace orvanta::utils
