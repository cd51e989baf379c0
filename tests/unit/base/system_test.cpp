/*
 * Unit tests for UniqueFd ownership and ErrnoText. A /dev/null descriptor is moved through
 * construction, assignment and a self-move, and must stay open until the owning scope ends. Reset
 * and Release are checked for which descriptor they close. ErrnoText must equal strerror with its
 * first letter lowercased.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/errno_text.h"
#include "base/unique_fd.h"

namespace corvane {
namespace {

// F_GETFD fails on a descriptor that is not open, so -1 means closed.
bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, ClosesExactlyOnceWhereverOwnershipGoes) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    EXPECT_TRUE(a.Valid());
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_EQ(c.Get(), raw);
    UniqueFd& alias = c;
    c = std::move(alias);  // moving onto itself keeps the descriptor
    EXPECT_EQ(c.Get(), raw);
    EXPECT_TRUE(IsOpen(raw));
  }
  // Only `c` owned the descriptor when the scope ended; `a` and `b` had been moved from.
  EXPECT_FALSE(IsOpen(raw));

  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  UniqueFd owner(first);
  owner.Reset(second);  // closes the first, keeps the second
  EXPECT_FALSE(IsOpen(first));
  EXPECT_TRUE(IsOpen(second));
  const int released = owner.Release();
  EXPECT_FALSE(owner.Valid());
  EXPECT_TRUE(IsOpen(released));
  ::close(released);
}

TEST(ErrnoText, IsStrerrorStartingInLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  // Every errno from 1 to 133 is compared against the C library's text; a number outside the known
  // ones gives "unknown error N".
  for (int e = 1; e < 134; ++e) {
    std::string want = std::strerror(e);
    want[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(want[0])));
    EXPECT_EQ(ErrnoText(e), want) << e;
  }
  EXPECT_EQ(ErrnoText(99999), "unknown error 99999");
}

}  // namespace
}  // namespace corvane
