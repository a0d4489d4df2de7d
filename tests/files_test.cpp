/*
 * Exercises the file helpers on real files and folders: making folders, listing the media
 * extensions, drawing a random file, telling a file's content type, moving and copying. The tests
 * build their input in a temporary folder, call the helper and compare the result or the full
 * error text, which names the failing step, the path and the system's reason. The umask and the
 * current folder belong to the whole process, so a test that changes one puts it back right after
 * the calls that need it.
 */
#include "utils/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/test_images.h"

namespace orvanta::utils {
namespace {

using orvanta::testing::TempDir;

TEST(EnsureDir, CreatesParentsAndAcceptsExistingFolders) {
  TempDir dir;
  // A fixed umask makes the expected mode independent of the shell that runs the tests. The mode
  // is checked on the parents as well as on the last folder.
  mode_t old = ::umask(022);
  std::string nested = (dir / "a/b/c").string();
  ASSERT_TRUE(EnsureDir(nested).has_value());
  ::umask(old);
  for (const char* p : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / p).c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << p;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << p;
  }
  EXPECT_TRUE(EnsureDir(nested).has_value()) << "an existing folder is fine";
  EXPECT_TRUE(EnsureDir(nested + "/").has_value());
}

TEST(EnsureDir, FailsWithTheSystemReason) {
  TempDir dir;
  testing::WriteFile(dir / "file", "x");
  // 300 bytes is over the 255 that common Linux file systems allow for one name.
  const std::string tooLong = (dir / std::string(300, 'n')).string();
  struct Case {
    const char* name;
    std::string path, error;
  };
  // The message names the component that failed, not always the path that was asked for: for
  // file/sub it is "file", since the walk cannot get past it.
  const Case kCases[] = {
      {"the folder itself", (dir / "file").string(), "mkdir " + (dir / "file").string() + ": not a directory"},
      {"a parent", (dir / "file/sub").string(), "mkdir " + (dir / "file").string() + ": not a directory"},
      {"empty path", "", "mkdir : no such file or directory"},
      {"name too long", tooLong, "mkdir " + tooLong + ": file name too long"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto st = EnsureDir(c.path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(SupportedExtensions, ListsInOrderAndFreshEachCall) {
  using V = std::vector<std::string>;
  EXPECT_EQ(GetSupportedImageExtensions(), (V{"jpg", "jpeg", "png", "gif", "webp", "avif"}));
  EXPECT_EQ(GetSupportedVideoExtensions(), (V{"mp4", "webm", "mov", "avi"}));
  // Images come first, then videos: 6 + 4 = 10 entries.
  auto all = GetAllSupportedMediaExtensions();
  EXPECT_EQ(all, (V{"jpg", "jpeg", "png", "gif", "webp", "avif", "mp4", "webm", "mov", "avi"}));
  // Clearing this copy must not affect the next call, so the caller owns the list it gets.
  all.clear();
  EXPECT_EQ(GetAllSupportedMediaExtensions().size(), 10u);
}

class RandomFile : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string root() const { return dir_.path().string(); }
  void touch(const std::string& name) { testing::WriteFile(dir_ / name, "x"); }
  // The names GetRandomFile returns over many draws.
  std::set<std::string> drawn(const std::string& dir, const std::vector<std::string>& exts, int draws = 200) {
    std::set<std::string> names;
    // 200 draws make a missed name very unlikely: with 8 equally likely files, the chance that one
    // of them never comes up is about 8 * (7/8)^200, or 2 in 100 billion.
    for (int i = 0; i < draws; ++i) {
      auto f = GetRandomFile(dir, exts);
      // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
      // function that returns one. The break below then ends the loop before the failed result is
      // read.
      EXPECT_TRUE(f.has_value()) << f.error().text();
      if (!f) break;
      names.insert(std::filesystem::path(*f).filename().string());
    }
    return names;
  }
};

TEST_F(RandomFile, MatchesExtensionsIgnoringCase) {
  // The extension is what follows the last dot, even when that dot comes first: ".jpg" counts as
  // jpg, which std::filesystem's extension() would not say. "a.tar.gz" is gz and "b.jpeg.txt" is
  // txt.
  for (const char* name : {"IMG_1.JPG", "photo", ".jpg", "a.tar.gz", "clip.mp4", "b.jpeg.txt", "c.JPÄG", "d.ｊｐｇ"}) {
    touch(name);
  }
  // A folder with a matching name must never be drawn.
  ASSERT_EQ(::mkdir((dir_ / "folder.jpg").c_str(), 0755), 0);
  using S = std::set<std::string>;
  EXPECT_EQ(drawn(root(), {"jpg"}), (S{"IMG_1.JPG", ".jpg"}));
  EXPECT_EQ(drawn(root(), {"gz", "MP4"}), (S{"a.tar.gz", "clip.mp4"}));
  EXPECT_EQ(drawn(root(), {"jpäg"}), (S{"c.JPÄG"})) << "case folding goes beyond ASCII";
  // Full-width letters fold among themselves but do not equal the ASCII ones: the first check
  // above does not draw this file for "jpg".
  EXPECT_EQ(drawn(root(), {"ＪＰＧ"}), (S{"d.ｊｐｇ"}));
  EXPECT_EQ(drawn(root(), {}), (S{"IMG_1.JPG", "photo", ".jpg", "a.tar.gz", "clip.mp4", "b.jpeg.txt", "c.JPÄG",
                                  "d.ｊｐｇ"}))
      << "an empty list takes every entry that is not a folder";
}

// Entries are judged without following links. A link to a folder therefore counts as a file, and
// so does one that leads nowhere, so a drawn path may still fail to open.
TEST_F(RandomFile, LinksCountByTheirOwnType) {
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ / "sub").c_str(), (dir_ / "link.jpg").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling.jpg").c_str()), 0);
  EXPECT_EQ(drawn(root(), {"jpg"}), (std::set<std::string>{"link.jpg", "dangling.jpg"}));
}

TEST_F(RandomFile, PicksUniformly) {
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) touch(name);
  std::map<std::string, int> counts;
  constexpr int kDraws = 8000;
  // Four names share 8000 draws, so each should come up about 2000 times; counts from 1701 to 2299
  // pass.
  for (int i = 0; i < kDraws; ++i) ++counts[std::filesystem::path(*GetRandomFile(root(), {"png"})).filename()];
  // A name that was never drawn has no entry in the map and would escape the range check below, so
  // the size is checked first.
  ASSERT_EQ(counts.size(), 4u);
  for (const auto& [name, n] : counts) {
    EXPECT_GT(n, kDraws / 4 - 300) << name;  // about 9 standard deviations
    EXPECT_LT(n, kDraws / 4 + 300) << name;
  }
}

TEST_F(RandomFile, JoinsAndCleansThePath) {
  ASSERT_EQ(::mkdir((dir_ / "bot_3").c_str(), 0755), 0);
  testing::WriteFile(dir_ / "bot_3/cat.jpg", "x");
  // The "." step and the doubled slash must vanish from the result.
  auto f = GetRandomFile(root() + "/./bot_3//", {"jpg"});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, root() + "/bot_3/cat.jpg");

  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto rel = GetRandomFile("./bot_3", {"jpg"});
  // Put back before the assertions, so that a failure does not leave later tests in the temporary
  // folder. A relative folder gives a relative result, without its leading "./".
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel.has_value());
  EXPECT_EQ(*rel, "bot_3/cat.jpg");
}

TEST_F(RandomFile, Errors) {
  ASSERT_EQ(::mkdir((dir_ / "only-folders").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "only-folders/x.jpg").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ / "other").c_str(), 0755), 0);
  testing::WriteFile(dir_ / "other/notes.txt", "x");
  ASSERT_EQ(::mkdir((dir_ / "empty").c_str(), 0755), 0);
  // A matching folder, a file of another type and no entries at all end in the same kNoValidFiles.
  // A folder that cannot be read, further down, gives a different error with the system's reason.
  for (const char* sub : {"only-folders", "other", "empty"}) {
    SCOPED_TRACE(sub);
    auto f = GetRandomFile((dir_ / sub).string(), {"jpg"});
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().is(kNoValidFiles));
    EXPECT_EQ(f.error().text(), "no valid files found in directory");
  }
  EXPECT_FALSE(GetRandomFile((dir_ / "empty").string(), {}).has_value());
  auto missing = GetRandomFile((dir_ / "missing").string(), {"jpg"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "failed to read directory: open " + (dir_ / "missing").string() + ": no such file or directory");
}

TEST(FileContentType, SniffsThenFallsBackToTheExtension) {
  TempDir dir;
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes; without it the string would end at the first one.
  const std::string binary = "\x00\x01\x02\x03\x04\x05\x06\x07\x08\x0E\x0F\x10\x11\x12"s;
  const std::string riffWebp = "RIFF\x00\x00\x00\x00WEBPXXXX\x00"s;  // 17 bytes, no "VP"
  struct Case {
    const char* name;
    std::string file, bytes, type;
  };
  // The cases fix the order: content first, then the extension table, then a looser RIFF/WEBP
  // check, and application/octet-stream last. The same RIFF bytes are video/quicktime as x.mov but
  // image/webp as anything.bin. Usual sniffing wants "VP" after "WEBP", so only the looser check
  // can find them, and 12 bytes are too few for it. The table ignores case, and .avif and .avi get
  // no type from it although both are supported extensions.
  const Case kCases[] = {
      {"jpeg by content", "real.png", testing::EncodeJPEG(4, 4), "image/jpeg"},
      {"png by content", "real.jpg", testing::EncodePNG(4, 4), "image/png"},
      {"empty file is text", "empty.jpg", "", "text/plain; charset=utf-8"},
      {"text wins over the extension", "x.jpg", "hello", "text/plain; charset=utf-8"},
      {"unknown bytes, .MOV", "clip.MOV", binary, "video/quicktime"},
      {"unknown bytes, .mp3", "a.mp3", binary, "audio/mpeg"},
      {"unknown bytes, .wav", "a.wav", binary, "audio/wav"},
      {"unknown bytes, .avif", "pic.avif", binary, "application/octet-stream"},
      {"unknown bytes, .avi", "pic.avi", binary, "application/octet-stream"},
      {"unknown bytes, no extension", "noext", binary, "application/octet-stream"},
      {"dot only in a folder name", "v1.2/photo", binary, "application/octet-stream"},
      {"riff webp without VP", "anything.bin", riffWebp, "image/webp"},
      {"riff webp of 12 bytes", "short.bin", riffWebp.substr(0, 12), "application/octet-stream"},
      {"riff webp, table first", "x.mov", riffWebp, "video/quicktime"},
  };
  ASSERT_EQ(::mkdir((dir / "v1.2").c_str(), 0755), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(dir / c.file, c.bytes);
    auto type = GetFileContentType((dir / c.file).string());
    ASSERT_TRUE(type.has_value()) << type.error().text();
    EXPECT_EQ(*type, c.type);
  }
  auto missing = GetFileContentType((dir / "gone.jpg").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + (dir / "gone.jpg").string() + ": no such file or directory");
  // A folder can be opened but not read, so the message says "read" where the missing file says
  // "open".
  auto folder = GetFileContentType((dir / "v1.2").string());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().text(), "read " + (dir / "v1.2").string() + ": is a directory");
}

TEST(MoveFile, RenamesReplacingAndCreatingTheFolder) {
  TempDir dir;
  testing::WriteFile(dir / "a.jpg", "new");
  ASSERT_EQ(::mkdir((dir / "archive").c_str(), 0755), 0);
  testing::WriteFile(dir / "archive/a.jpg", "old");
  ASSERT_TRUE(MoveFile((dir / "a.jpg").string(), (dir / "archive/a.jpg").string()).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "a.jpg"));
  EXPECT_EQ(testing::ReadFile(dir / "archive/a.jpg"), "new");

  testing::WriteFile(dir / "b.jpg", "b");
  // Neither x nor x/y exists yet; the move has to create both.
  ASSERT_TRUE(MoveFile((dir / "b.jpg").string(), (dir / "x/y/b.jpg").string()).has_value());
  EXPECT_EQ(testing::ReadFile(dir / "x/y/b.jpg"), "b");
}

TEST(MoveFile, CopiesAcrossFileSystemsThenRemovesTheSource) {
  TempDir dir;
  // /dev/shm is normally a memory file system of its own on Linux. A rename cannot cross file
  // systems, so the move has to copy and then delete.
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  // The process id keeps test runs at the same time apart. This folder lies outside the temporary
  // one, so the test removes it itself at the end.
  std::string other = "/dev/shm/orvanta-move-" + std::to_string(::getpid());
  // 3 << 20 is 3145728 bytes, 3 MiB. The single q makes the content uneven, so a shifted copy
  // would show.
  std::string content(3 << 20, 'z');
  content[12345] = 'q';
  testing::WriteFile(dir / "big.mp4", content);
  ASSERT_TRUE(MoveFile((dir / "big.mp4").string(), other + "/big.mp4").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "big.mp4"));
  EXPECT_EQ(testing::ReadFile(other + "/big.mp4"), content);
  std::filesystem::remove_all(other);
}

TEST(MoveFile, AFailedCopyLeavesTheSource) {
  TempDir dir;
  testing::WriteFile(dir / "a.jpg", "keep");
  ASSERT_EQ(::mkdir((dir / "taken").c_str(), 0755), 0);
  testing::WriteFile(dir / "taken/inside", "x");  // a non-empty folder: rename and copy both fail
  auto st = MoveFile((dir / "a.jpg").string(), (dir / "taken").string());
  ASSERT_FALSE(st.has_value());
  // The reported reason comes from the copy, not from the rename tried before it. The source may
  // be removed only after a complete copy, so it has to be intact here.
  EXPECT_EQ(st.error().text(), "open " + (dir / "taken").string() + ": is a directory");
  EXPECT_EQ(testing::ReadFile(dir / "a.jpg"), "keep");

  auto missing = MoveFile((dir / "gone.jpg").string(), (dir / "b.jpg").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + (dir / "gone.jpg").string() + ": no such file or directory");
}

TEST(CopyFile, CreatesWithMode0666UnderTheUmaskAndTruncates) {
  TempDir dir;
  testing::WriteFile(dir / "src", "short");
  testing::WriteFile(dir / "dst", "a much longer old content");
  ASSERT_EQ(::chmod((dir / "dst").c_str(), 0600), 0);
  // With umask 002 a file created with 0666 ends up as 0664.
  mode_t old = ::umask(002);
  auto fresh = CopyFile((dir / "src").string(), (dir / "sub/fresh").string());
  auto over = CopyFile((dir / "src").string(), (dir / "dst").string());
  ::umask(old);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().text();
  ASSERT_TRUE(over.has_value()) << over.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sub/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(testing::ReadFile(dir / "sub/fresh"), "short");
  // The old content was longer. Without truncation the file would read "shorth longer old
  // content".
  EXPECT_EQ(testing::ReadFile(dir / "dst"), "short");
  EXPECT_TRUE(std::filesystem::exists(dir / "src"));
}

}  // namespace
}  // namespace orvanta::utils
