// The suffix counter starts at 1 in a fresh process: this binary's tests are
// the only callers of tmp_suffix, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/fs.h"

namespace yot {
namespace {

TEST(TmpSuffixFreshProcessTest, CountsFromOneInBase36) {
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ(tmp_suffix(), "1." + pid);
  for (int i = 2; i <= 9; ++i) EXPECT_EQ(tmp_suffix(), std::to_string(i) + "." + pid);
  EXPECT_EQ(tmp_suffix(), "a." + pid);  // the tenth
  for (int i = 11; i <= 35; ++i) (void)tmp_suffix();
  EXPECT_EQ(tmp_suffix(), "10." + pid);  // the 36th
  EXPECT_EQ(tmp_suffix(), "11." + pid);
}

}  // namespace
}  // namespace yot
