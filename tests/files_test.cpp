#include "utils/files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace orvanta::utils {
namespace {

using orvanta::testing::TempDir;

TEST(EnsureDir, CreatesParentsAndAcceptsExistingFolders) {
  TempDir dir;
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
  const std::string tooLong = (dir / std::string(300, 'n')).string();
  struct Case {
    const char* name;
    std::string path, error;
  };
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

}  // namespace
}  // namespace orvanta::utils
