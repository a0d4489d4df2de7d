// UniqueFd: exactly one owner closes a descriptor, once.
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace orvanta {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OneOwnerClosesOnceWhereverTheDescriptorMoves) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw)) << "a move closes nothing";
    EXPECT_EQ(c.Get(), raw);
  }
  EXPECT_FALSE(isOpen(raw)) << "the last owner closed it";

  // Reset closes what is held; Release gives it up unclosed.
  int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd held(first);
  held.Reset(second);
  EXPECT_FALSE(isOpen(first));
  EXPECT_EQ(held.Release(), second);
  EXPECT_FALSE(held.Valid());
  EXPECT_TRUE(isOpen(second));
  ::close(second);

  // Close reports the result of closing, and holds nothing after.
  UniqueFd closing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(closing.Close(), 0);
  EXPECT_FALSE(closing.Valid());
  EXPECT_EQ(closing.Close(), 0) << "nothing held: nothing to close";
}

}  // namespace
}  // namespace orvanta
