/*
 * Checks how pixel sizes are read from image files, and sizes and durations from video files,
 * using bytes that helper functions build on the spot. The tables write their bytes to a temporary
 * folder, call GetMediaDimensions or GetVideoInfo and compare the result, or for images also the
 * exact error text. For images the file extension picks the decoder and mismatched content is an
 * error; for videos the content decides and the extension does not. Further tests hold the reading
 * to headers: damaged pixel data, huge claimed sizes and odd box layouts must not change the
 * answer or cost unbounded reads.
 */
#include "media/prepare/manager.h"

#include <sys/stat.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <tuple>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_images.h"
#include "support/test_videos.h"

namespace orvanta::media::prepare {
namespace {

using orvanta::testing::TempDir;
using orvanta::testing::WriteFile;
namespace t = orvanta::testing;

// Members are built in declaration order, and manager_ takes logger_ in its initializer, so it has
// to come after logger_ and logs_.
class MediaDimensions : public ::testing::Test {
 protected:
  std::ostringstream logs_;
  Logger logger_{logs_};
  std::unique_ptr<Manager> manager_ = NewManager(logger_);
  TempDir dir_;

  // Returns the path for direct use in a call. A name may contain a folder, but the test has to
  // create that folder first.
  std::string write(const std::string& name, const std::string& bytes) {
    auto p = (dir_ / name).string();
    WriteFile(p, bytes);
    return p;
  }
};

TEST_F(MediaDimensions, EveryDecoderAndVariant) {
  struct Case {
    const char* name;
    std::string file, bytes;
    ImageDimensions want;
  };
  // Width and height differ in every row, so swapped values would be caught. The GIF row has a
  // 40x30 screen with a first frame of 12x7, and the frame is what counts. Mixed-case extensions
  // check that the lookup ignores case.
  const Case kCases[] = {
      {"baseline jpeg", "a.jpg", t::EncodeJPEG(37, 21), {37, 21}},
      {"progressive jpeg", "b.jpeg", t::EncodeJPEG(64, 40, t::JpegKind::kProgressive), {64, 40}},
      {"grayscale jpeg", "c.jpg", t::EncodeJPEG(9, 300, t::JpegKind::kGrayscale), {9, 300}},
      {"upper-case extension", "photo.JPG", t::EncodeJPEG(17, 5), {17, 5}},
      {"png", "d.png", t::EncodePNG(33, 12), {33, 12}},
      {"interlaced png", "e.png", t::EncodePNG(31, 29, true), {31, 29}},
      {"gif: the first frame's rectangle", "f.gif", t::EncodeGIF(40, 30, 12, 7), {12, 7}},
      {"lossy webp", "g.webp", t::EncodeWebP(50, 26), {50, 26}},
      {"lossless webp", "h.webp", t::EncodeWebP(19, 45, t::WebPKind::kLossless), {19, 45}},
      {"extended webp", "i.WebP", t::EncodeWebP(23, 31, t::WebPKind::kExtended), {23, 31}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto dims = manager_->GetMediaDimensions(write(c.file, c.bytes));
    ASSERT_TRUE(dims.has_value()) << dims.error().text();
    EXPECT_EQ(*dims, c.want);
  }
  EXPECT_EQ(logs_.str(), "") << "the lookup logs nothing";
}

// The size comes from the header alone: damage past it (cut pixel data, a
// broken CRC in the image data) leaves the answer as the header gives it.
TEST_F(MediaDimensions, DamagePastTheHeaderKeepsTheHeadersSize) {
  // Keeps the given fraction from the start of the file, rounded down, so the headers survive and
  // the pixel data ends early.
  auto cut = [](std::string s, double keep) { return s.substr(0, static_cast<size_t>(s.size() * keep)); };
  std::string corruptPNG = t::EncodePNG(40, 40);
  corruptPNG[corruptPNG.size() - 30] ^= 0x55;  // inside the image data: the CRC no longer matches
  const std::tuple<std::string, std::string, ImageDimensions> kCases[] = {
      {"cut.jpg", cut(t::EncodeJPEG(200, 200), 0.6), {200, 200}},
      {"cut-progressive.jpg", cut(t::EncodeJPEG(200, 200, t::JpegKind::kProgressive), 0.6), {200, 200}},
      {"cut.png", cut(t::EncodePNG(200, 200), 0.6), {200, 200}},
      {"crc.png", corruptPNG, {40, 40}},
      {"cut.gif", cut(t::EncodeGIF(100, 100, 90, 90), 0.3), {90, 90}},
  };
  for (const auto& [name, bytes, want] : kCases) {
    SCOPED_TRACE(name);
    auto dims = manager_->GetMediaDimensions(write(name, bytes));
    ASSERT_TRUE(dims.has_value()) << dims.error().text();
    EXPECT_EQ(*dims, want);
  }
}

// Headers that are cut short, malformed or of another format fail.
TEST_F(MediaDimensions, DamagedOrMislabelledHeadersFailToDecode) {
  const std::string jpeg = t::EncodeJPEG(30, 20), png = t::EncodePNG(30, 20), gif = t::EncodeGIF(30, 20, 10, 5);
  const std::string lossy = t::EncodeWebP(30, 20), extended = t::EncodeWebP(30, 20, t::WebPKind::kExtended);
  // Start of the baseline frame header: two marker bytes, two of length, one of precision, then
  // the height at offset 5 and the width at offset 7. Cutting at offset 6 therefore ends the file
  // in the middle of the height.
  const size_t sofAt = jpeg.find("\xFF\xC0");
  // Byte 10 of a GIF holds a flag for a global colour table in its top bit and the table's size in
  // its low three bits. A value of n there means 2^(n+1) colours of 3 bytes, so n = 1 gives 3 << 2
  // = 12 bytes.
  const size_t gifTable = (gif[10] & 0x80) != 0 ? 3u << ((gif[10] & 7) + 1) : 0;
  // Overwrites bytes in place without changing the length, so one field is damaged and all later
  // offsets stay valid.
  auto with = [](std::string s, size_t at, std::string_view bytes) { return s.replace(at, bytes.size(), bytes); };
  struct Case {
    std::string name, bytes, reason;
  };
  // The offsets follow the formats. In a PNG, 8 signature bytes and a 25-byte IHDR chunk make 33,
  // with the chunk's CRC starting at 29. In a GIF, header and screen take 13 bytes before the
  // colour table. In an extended WebP, the canvas width minus one starts at byte 24, so writing 7
  // there claims a width of 8 against a bitstream of 30.
  const Case kCases[] = {
      {"cut.webp", t::EncodeWebP(200, 200).substr(0, 400), "truncated WebP data"},
      {"png-named.jpg", t::EncodePNG(10, 10), "not a JPEG file: starts with 0x89 0x50"},
      {"jpeg-named.png", t::EncodeJPEG(10, 10), "not a PNG file"},
      {"text.gif", "GIF89a is what this is not", "wrong record type in GIF file"},
      // A 1×1 screen with a two-colour table whose first frame is 0×0 pixels.
      {"empty-frame.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00" "\x00\x00\x00\xff\xff\xff"
                                      ",\x00\x00\x00\x00\x00\x00\x00\x00\x00" "\x02\x02\x44\x01\x00;", 35),
       "GIF frame has no pixels"},
      {"empty.webp", "", "truncated WebP data"},
      {"jpeg cut inside its frame header.jpg", jpeg.substr(0, sofAt + 6), "unexpected end of file"},
      {"jpeg cut before its first scan.jpg", jpeg.substr(0, jpeg.find("\xFF\xDA")), "unexpected end of file"},
      {"jpeg of height 0.jpg", with(jpeg, sofAt + 5, std::string("\0\0", 2)), "empty JPEG image (DNL not supported)"},
      {"jpeg scan before the frame.jpg", "\xFF\xD8" + jpeg.substr(jpeg.find("\xFF\xDA")),
       "scan before the frame header"},
      {"jpeg ends before an image.jpg", "\xFF\xD8\xFF\xD9", "JPEG file contains no image"},
      {"png cut inside IHDR.png", png.substr(0, 20), "unexpected end of file"},
      {"png without image data.png", png.substr(0, 33) + std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12),
       "no image data in PNG file"},
      {"png IHDR CRC.png", with(png, 29, std::string(1, static_cast<char>(png[29] ^ 1))), "IHDR: CRC error"},
      {"png width 2^31.png", t::PNGBomb(0x80000000u, 1), "invalid image width in IHDR"},
      {"png width 0.png", t::PNGBomb(0, 1), "invalid image width in IHDR"},
      {"gif cut inside the screen.gif", gif.substr(0, 9), "unexpected end of file"},
      {"gif cut past its colour table.gif", gif.substr(0, 13 + gifTable + 3), "unexpected end of file"},
      {"webp RIFF size past the file.webp", lossy.substr(0, lossy.size() - 1), "truncated WebP data"},
      {"webp canvas unlike its bitstream.webp", with(extended, 24, "\x07"), "invalid WebP bitstream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so its ending picks the decoder and has to stay a
    // real extension.
    auto dims = manager_->GetMediaDimensions(write(c.name, c.bytes));
    ASSERT_FALSE(dims.has_value()) << dims->Width << "x" << dims->Height;
    EXPECT_EQ(dims.error().text(), "failed to decode image: " + c.reason);
  }
}

// Files that claim huge images or hold many scans answer from their headers;
// their pixels are never decoded (a full decode of the first costs 1 GiB
// for one row, of the second 500 MB).
TEST_F(MediaDimensions, BombsAnswerFromTheirHeaders) {
  // 0x7FFFFFFF is the largest width PNG allows and has to pass, while the table above expects one
  // more, 2^31, to be refused. The other sizes are valid as well, so a limit on the claimed pixel
  // count would fail these rows.
  const std::tuple<std::string, std::string, ImageDimensions> kCases[] = {
      {"69 bytes claiming 134217728x1.png", t::PNGBomb(134'217'728, 1), {134'217'728, 1}},
      {"width 2^30.png", t::PNGBomb(1u << 30, 1), {1 << 30, 1}},
      {"the largest width.png", t::PNGBomb(0x7FFFFFFF, 2), {0x7FFFFFFF, 2}},
      {"16000x16000 progressive.jpg", t::ProgressiveJPEGBomb(16000, 16000), {16000, 16000}},
      {"1500 scans.jpg", t::ManyScanJPEG(3584, 3584, 1500), {3584, 3584}},
  };
  for (const auto& [name, bytes, want] : kCases) {
    SCOPED_TRACE(name);
    auto dims = manager_->GetMediaDimensions(write(name, bytes));
    ASSERT_TRUE(dims.has_value()) << dims.error().text();
    EXPECT_EQ(*dims, want);
  }
  // Ties the row name to the data: the file really is this small while claiming 2^27 pixels in its
  // row.
  EXPECT_EQ(t::PNGBomb(134'217'728, 1).size(), 69u);
}

TEST_F(MediaDimensions, ExtensionDecidesBeforeAnyRead) {
  // Has to exist before the table is built, because one row writes a file into this folder.
  ASSERT_EQ(::mkdir((dir_ / "v1.2").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path, error;
  };
  // Valid image bytes in every file that exists, so the name alone can be the cause of the
  // failure.
  const std::string jpeg = t::EncodeJPEG(8, 8);
  // The file under "v1.2" has no extension of its own, and the dot in the folder name must not
  // supply one. The last row lacks both a file and a supported extension and reports the failed
  // open, so opening comes before the extension check, which in turn comes before the content
  // matters.
  const Case kCases[] = {
      {"avif", write("clip.avif", jpeg), "unsupported image format: .avif"},
      {"no extension", write("noextension", jpeg), "unsupported image format: "},
      {"dot in a folder name", write("v1.2/photo", jpeg), "unsupported image format: "},
      {"upper case is lowered", write("x.TIFF", jpeg), "unsupported image format: .tiff"},
      {"missing file", (dir_ / "gone.avif").string(),
       "failed to open file: open " + (dir_ / "gone.avif").string() + ": no such file or directory"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto dims = manager_->GetMediaDimensions(c.path);
    ASSERT_FALSE(dims.has_value());
    EXPECT_EQ(dims.error().text(), c.error);
  }
}


// ---- Video containers ----

TEST_F(MediaDimensions, VideoContainers) {
  using namespace orvanta::testing::video;
  // The mvhd arguments are version, ticks per second and duration in ticks: 29223 / 1000 gives the
  // 29.223 seconds expected below.
  const std::string landscape = mp4(mvhd(0, 1000, 29223) + trak(1920, 1080));
  std::string lyingMoov = landscape;
  // A box starts with a 4-byte big-endian size followed by its type, so four bytes before the name
  // is the highest byte of the size.
  lyingMoov[landscape.rfind("moov") - 4] = 0x7F;  // moov claims 2 GB
  std::string lyingTrack = mp4(mvhd(0, 1000, 1000) + trak(10, 10));
  lyingTrack[lyingTrack.find("trak") - 1] = '\xF0';  // trak larger than moov
  std::string lyingWebm = webm(640, 360, 5000);
  // The width element's one-byte id is followed by an 8-byte size whose first byte is 0x01. Offset
  // 7 is the next-to-last size byte, so 0x40 there claims at least 16384 bytes.
  lyingWebm[lyingWebm.find("\xB0\x01") + 7] = '\x40';  // PixelWidth's size past Video
  struct Case {
    const char* name;
    std::string file, bytes;
    std::optional<VideoInfo> want;  // nullopt: unknown (an error)
  };
  // MP4 durations are ticks over timescale: 9000 / 600 is 15 seconds. A timescale of 0 leaves the
  // duration unknown but keeps the size. Tracks of size 0x0, such as audio, are passed over, and a
  // quarter or three-quarter turn swaps width and height. WebM counts ticks of a given number of
  // nanoseconds: 61.5e6 ticks of 1000 ns make 61.5 seconds, and without a stated scale a tick is
  // one millisecond, so 61500 gives the same.
  const Case kCases[] = {
      {"mp4 landscape", "a.mp4", landscape, VideoInfo{1920, 1080, 29.223}},
      {"mp4 vertical, audio track first", "b.mov", mp4(mvhd(0, 600, 9000) + trak(0, 0) + trak(1080, 1920)),
       VideoInfo{1080, 1920, 15}},
      {"mp4 long, version 1 mvhd", "c.mp4", mp4(mvhd(1, 90000, uint64_t{90000} * 7200) + trak(720, 1280)),
       VideoInfo{720, 1280, 7200}},
      {"mp4 moov before mdat, no timescale", "d.mp4",
       box("ftyp", "isom") + box("moov", mvhd(0, 0, 5) + trak(320, 240)) + box("mdat", "x"),
       VideoInfo{320, 240, std::nullopt}},
      {"mp4 identity matrix", "r.mp4", mp4(mvhd(0, 1, 3) + trak(1920, 1080, Turn::kNone)), VideoInfo{1920, 1080, 3}},
      {"mp4 stored landscape, turned 90 degrees", "s.mov", mp4(mvhd(0, 1, 3) + trak(1920, 1080, Turn::kQuarter)),
       VideoInfo{1080, 1920, 3}},
      {"mp4 stored landscape, turned 270 degrees", "t.mp4",
       mp4(mvhd(0, 1, 3) + trak(1280, 720, Turn::kThreeQuarters)), VideoInfo{720, 1280, 3}},
      {"mp4 named .webm: the bytes decide", "e.webm", mp4(mvhd(0, 1, 3) + trak(8, 6)), VideoInfo{8, 6, 3}},
      {"mp4 truncated in moov", "f.mp4", landscape.substr(0, landscape.size() - 30), std::nullopt},
      {"mp4 moov size past the file", "g.mp4", lyingMoov, std::nullopt},
      {"mp4 trak size past moov", "h.mp4", lyingTrack, std::nullopt},
      {"mp4 no track with a size", "i.mp4", mp4(mvhd(0, 1, 3) + trak(0, 0)), std::nullopt},
      {"mp4 box of size 4", "j.mp4", box("ftyp", "isom") + be(4, 4) + "moov", std::nullopt},
      {"webm landscape", "k.webm", webm(640, 360, 5000), VideoInfo{640, 360, 5}},
      {"webm vertical, microsecond ticks", "l.mkv", webm(720, 1280, 61.5e6, 1000), VideoInfo{720, 1280, 61.5}},
      {"webm Segment of unknown size, 4-byte Duration", "q.webm",
       el(0x1A45DFA3, "") + std::string("\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 12) +
           el(0x1549A966, el(0x4489, f32(61500))) + videoTracks(1080, 1920),
       VideoInfo{1080, 1920, 61.5}},
      {"webm cut short in Info", "m.webm", webm(640, 360, 5000).substr(0, 90), std::nullopt},
      {"webm element size past its parent", "n.webm", lyingWebm, std::nullopt},
      {"not a video", "o.mp4", "hello, this is text", std::nullopt},
      {"empty", "p.mp4", "", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = manager_->GetVideoInfo(write(c.file, c.bytes));
    // Unreadable files need only fail; their error text is not fixed here.
    if (!c.want) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->Width, c.want->Width);
    EXPECT_EQ(got->Height, c.want->Height);
    // Presence is asserted first, so the value below is read only if both sides have one.
    ASSERT_EQ(got->Duration.has_value(), c.want->Duration.has_value());
    if (c.want->Duration) {
      // The duration is the result of a calculation, so the comparison allows the last few bits to
      // differ.
      EXPECT_DOUBLE_EQ(*got->Duration, *c.want->Duration);
    }
  }
}

TEST_F(MediaDimensions, VideoReadsStayBoundedWhateverTheLayout) {
  using namespace orvanta::testing::video;
  // A million empty "free" boxes before moov: walking them would read 8 MB.
  std::string many = box("ftyp", "isom");
  for (int i = 0; i < 1000000; ++i) many += box("free", "");
  // The moov at the end is valid, so giving up on the way to it is the only reason for this file
  // to fail.
  auto got = manager_->GetVideoInfo(write("many.mp4", many + box("moov", mvhd(0, 1, 1) + trak(4, 4))));
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text().find("read limit"), std::string::npos) << got.error().text();
  // A large mdat is skipped, not read.
  got = manager_->GetVideoInfo(write("big.mp4", mp4(mvhd(0, 1, 1) + trak(4, 2), std::string(4 << 20, 'x'))));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The size is still found in a file with 4 MiB of media data, so stepping over that data does
  // not use up the read limit.
  EXPECT_EQ(got->Width, 4);
}

}  // namespace
}  // namespace orvanta::media::prepare
