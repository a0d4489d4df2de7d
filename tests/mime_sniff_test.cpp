/*
 * Checks SniffContentType by handing it hand-built byte strings and comparing the content type it
 * answers with an expected string. Small builders make the inputs that carry length fields: an MP4
 * box, an EBML header and a pair of MP3 frames. One test walks a table of signatures and near
 * misses; the other reuses the builders and cuts their results short, so that the lengths inside
 * them point past the end of the data.
 */
#include "utils/mime_sniff.h"

#include <gtest/gtest.h>

namespace orvanta::utils {
namespace {

using namespace std::string_literals;

// A minimal ISO media "ftyp" box: size, "ftyp", major brand, minor version,
// compatible brands.
std::string ftyp(const std::string& major, const std::vector<std::string>& compatible) {
  // The s suffix keeps the four NUL bytes of the minor version; a plain literal would be taken to
  // end at the first of them.
  std::string box = "ftyp" + major + "\0\0\0\0"s;
  for (const auto& b : compatible) box += b;
  // The size field counts its own four bytes, which are not in the box yet: major brand mp42 with
  // the one compatible brand isom makes 16 bytes here, so 20 is written, high byte first.
  uint32_t n = static_cast<uint32_t>(box.size() + 4);
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + box;
}

// An EBML header whose DocType element holds `docType`.
std::string ebml(const std::string& docType) {
  // The byte before the DocType text is its length with the top bit set, the one-byte form of an
  // EBML size: webm gives 0x84, matroska 0x88. Names of 127 bytes or more do not fit this form.
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\x82"s + char(0x80 | docType.size()) + docType +
         "\x42\x87\x81\x04"s;
}

// A MPEG-1 layer III frame header (128 kbit/s, 44.1 kHz) and its frame size.
std::string mp3Frames() {
  // The second header lands at offset 417, exactly where the frame length worked out from the
  // first one points, so a sniffer that steps from frame to frame meets a header again.
  std::string frame = "\xFF\xFB\x90\x00"s;
  frame.resize(417, '\x01');  // 144 * 128000 / 44100
  return frame + "\xFF\xFB\x90\x00"s;
}

TEST(SniffContentType, Signatures) {
  struct Case {
    const char* name;
    std::string data, type;
  };
  // Some literals are split after a hex escape because the next letter is a hex digit too:
  // unsplit, \x00A would be one byte of value 10 and the A of AVI would be lost. The cut ftyp row
  // is a 20-byte box less its last byte, so its size field claims more than the data holds.
  const Case kCases[] = {
      // The media the scheduler posts.
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp VP8", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"webp VP8L", "RIFF\x24\x00\x00\x00WEBPVP8L"s, "image/webp"},
      {"riff webp without VP", "RIFF\x24\x00\x00\x00WEBPXXXX\x00"s, "application/octet-stream"},
      {"mp4 major brand", ftyp("mp42", {"isom"}), "video/mp4"},
      {"mp4 compatible brand", ftyp("isom", {"iso2", "avc1", "mp41"}), "video/mp4"},
      {"quicktime", ftyp("qt  ", {"qt  "}), "application/octet-stream"},
      {"avif", ftyp("avif", {"mif1", "miaf"}), "application/octet-stream"},
      {"ftyp box longer than the data", ftyp("isom", {"mp41"}).substr(0, 19), "application/octet-stream"},
      {"webm", ebml("webm"), "video/webm"},
      {"matroska", ebml("matroska"), "application/octet-stream"},
      {"avi", "RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      // Other images.
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      // Audio and video.
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"aiff", "FORM\x10\x00\x00\x00" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00\x00\x00"s, "audio/mpeg"},
      {"mp3 frames", mp3Frames(), "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      // Fonts and archives.
      {"ttf", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
      {"otf", "OTTO\x00\x0F"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"eot", std::string(34, '\x01') + "LP\x02"s, "application/vnd.ms-fontobject"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\x00\x01"s, "application/x-rar-compressed"},
      // Documents and text.
      {"pdf", "%PDF-1.7\n"s, "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n"s, "application/postscript"},
      {"html doctype", "<!DOCTYPE html><p>x"s, "text/html; charset=utf-8"},
      {"html after whitespace, any case", " \t\r\n<HtMl>"s, "text/html; charset=utf-8"},
      {"html comment", "<!-- note -->"s, "text/html; charset=utf-8"},
      {"html tag needs a terminator", "<a"s, "text/plain; charset=utf-8"},
      {"not an html tag", "<abbr>"s, "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>"s, "text/xml; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFhello"s, "text/plain; charset=utf-8"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"plain text", "just words\twith tabs\r\nand lines\x1B"s, "text/plain; charset=utf-8"},
      {"utf-8 text", "Grüße, 世界"s, "text/plain; charset=utf-8"},
      {"empty", ""s, "text/plain; charset=utf-8"},
      {"binary", "\x00\x01\x02\x03"s, "application/octet-stream"},
      {"one binary byte in text", "hello\x07world"s, "application/octet-stream"},
      {"binary beyond 512 bytes is not seen", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.data), c.type);
  }
}

// Bytes past the end of the data are never read, however a signature's
// length fields point: every prefix of every signature sniffs without fault.
TEST(SniffContentType, PrefixesOfSignaturesAreSafe) {
  const std::string kSamples[] = {ftyp("isom", {"iso2", "mp41"}), ebml("webm"), mp3Frames(),
                                  "RIFF\x24\x00\x00\x00WEBPVP8 "s, std::string(34, '\x01') + "LP"s};
  for (const auto& s : kSamples) {
    // Each prefix is a string of its own with exactly n bytes, from empty to the whole sample, so
    // the rest of the sample is not there to be read. The answer is dropped, since the point is
    // that the call returns.
    for (size_t n = 0; n <= s.size(); ++n) (void)SniffContentType(s.substr(0, n));
  }
  // The size field claims 65532 bytes while the data holds 12.
  std::string hugeBox = "\x00\x00\xFF\xFC" "ftypisom"s;
  EXPECT_EQ(SniffContentType(hugeBox), "application/octet-stream");
}

}  // namespace
}  // namespace orvanta::utils
