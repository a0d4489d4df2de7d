#include "media/prepare/manager.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_images.h"

namespace orvanta::media::prepare {
namespace {

using orvanta::testing::TempDir;
using orvanta::testing::WriteFile;
namespace t = orvanta::testing;

class MediaDimensions : public ::testing::Test {
 protected:
  std::ostringstream logs_;
  Logger logger_{logs_};
  std::unique_ptr<Manager> manager_ = NewManager(&logger_);
  TempDir dir_;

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

// A decoder that only read headers would accept every one of these.
TEST_F(MediaDimensions, DamagedOrMislabelledImagesFailToDecode) {
  auto cut = [](std::string s, double keep) { return s.substr(0, static_cast<size_t>(s.size() * keep)); };
  std::string corruptPNG = t::EncodePNG(40, 40);
  corruptPNG[corruptPNG.size() - 30] ^= 0x55;  // inside the image data: the CRC no longer matches
  const std::pair<std::string, std::string> kCases[] = {
      {"cut.jpg", cut(t::EncodeJPEG(200, 200), 0.6)},
      {"cut-progressive.jpg", cut(t::EncodeJPEG(200, 200, t::JpegKind::kProgressive), 0.6)},
      {"cut.png", cut(t::EncodePNG(200, 200), 0.6)},
      {"crc.png", corruptPNG},
      {"cut.gif", cut(t::EncodeGIF(100, 100, 90, 90), 0.3)},
      {"cut.webp", cut(t::EncodeWebP(200, 200), 0.6)},
      {"png-named.jpg", t::EncodePNG(10, 10)},
      {"jpeg-named.png", t::EncodeJPEG(10, 10)},
      {"text.gif", "GIF89a is what this is not"},
      // A 1×1 screen with a two-colour table whose first frame is 0×0 pixels.
      {"empty-frame.gif", std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00" "\x00\x00\x00\xff\xff\xff"
                                      ",\x00\x00\x00\x00\x00\x00\x00\x00\x00" "\x02\x02\x44\x01\x00;", 35)},
      {"empty.webp", ""},
  };
  for (const auto& [name, bytes] : kCases) {
    SCOPED_TRACE(name);
    auto dims = manager_->GetMediaDimensions(write(name, bytes));
    ASSERT_FALSE(dims.has_value()) << dims->Width << "x" << dims->Height;
    EXPECT_TRUE(dims.error().text().starts_with("failed to decode image: ")) << dims.error().text();
    EXPECT_GT(dims.error().text().size(), std::string("failed to decode image: ").size());
  }
}

TEST_F(MediaDimensions, ExtensionDecidesBeforeAnyRead) {
  ASSERT_EQ(::mkdir((dir_ / "v1.2").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path, error;
  };
  const std::string jpeg = t::EncodeJPEG(8, 8);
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

TEST(MediaDimensionsManager, WorksWithoutALogger) {
  TempDir dir;
  WriteFile(dir / "x.png", orvanta::testing::EncodePNG(3, 4));
  auto dims = NewManager(nullptr)->GetMediaDimensions((dir / "x.png").string());
  ASSERT_TRUE(dims.has_value());
  EXPECT_EQ(*dims, (ImageDimensions{3, 4}));
}

}  // namespace
}  // namespace orvanta::media::prepare
