/*
 * Checks ownership on real pipe descriptors by asking the kernel, after moves, resets and closes,
 * whether a number is still open.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace yot {
namespace {

// Only EBADF means the number is not open, so a failure for another reason still counts as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(UniqueFdTest, ExactlyOneOwnerClosesExactlyOnce) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), fds[0]);
    UniqueFd c(fds[1]);
    c = std::move(b);  // closes fds[1], takes fds[0]
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_TRUE(is_open(fds[0]));
  }
  EXPECT_FALSE(is_open(fds[0]));

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd d(fds[0]);
  d.reset(fds[1]);
  EXPECT_FALSE(is_open(fds[0]));
  int raw = d.release();
  EXPECT_EQ(raw, fds[1]);
  EXPECT_FALSE(d.valid());
  EXPECT_TRUE(is_open(raw));
  // After release() d holds nothing, so this takes raw back and closes nothing.
  d.reset(raw);
  EXPECT_TRUE(d.close("pipe"));
  EXPECT_FALSE(d.valid());
  EXPECT_FALSE(is_open(raw));
  EXPECT_TRUE(d.close("pipe"));  // nothing left to close
}

}  // namespace
}  // namespace yot
