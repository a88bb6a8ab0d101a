/*
 * Exercises how errors are built, wrapped and passed on. Small digit-parsing helpers return Result
 * values, so the early returns of both macros can be observed from outside through the message
 * that arrives.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace yot {
namespace {

TEST(ErrorTest, OsErrorText) {
  Error e = os_error("open", "/p/x", ENOENT);
  EXPECT_EQ(e.message(), "open /p/x: no such file or directory");
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.sys_errno(), ENOENT);

  EXPECT_EQ(os_error("mkdir", "/p", EEXIST).code(), ErrorCode::kExists);
  EXPECT_EQ(os_error("listen", EADDRINUSE).message(), "listen: address already in use");
  // An errno without a mapping of its own falls back to kOther.
  EXPECT_EQ(os_error("read", "f", EACCES).code(), ErrorCode::kOther);
}

TEST(ErrorTest, ErrnoTextKeepsAcronyms) {
  // Only a capitalised word is lowered; a leading acronym stays.
  EXPECT_EQ(errno_text(EACCES), "permission denied");
  EXPECT_EQ(errno_text(EIO), "input/output error");
}

TEST(ErrorTest, WrapKeepsCodeAndErrno) {
  Error inner = os_error("open", "/p/lock", ENOENT);
  // Two wraps show that prefixes stack outermost first, while code and errno come through from the
  // innermost error.
  Error outer = wrap(wrap(inner, "lock {}", "//a:b"), "need");
  EXPECT_EQ(outer.message(), "need: lock //a:b: open /p/lock: no such file or directory");
  EXPECT_TRUE(outer.is_not_found());
  EXPECT_EQ(outer.sys_errno(), ENOENT);

  Error invalid("bad line", ErrorCode::kInvalid);
  EXPECT_EQ(wrap(invalid, "parse").code(), ErrorCode::kInvalid);
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return make_error("not a digit: {}", c);
  return c - '0';
}

// Uses TRY as an expression and TRY_ASSIGN as a declaration, so each operand tests one of the
// macros.
Result<int> sum_two(char a, char b) {
  int x = TRY(parse_digit(a));
  TRY_ASSIGN(int y, parse_digit(b));
  return x + y;
}

// The enclosing Result<void> differs from the Result<int> being tested, so only the Error can pass
// between them.
Result<void> check_digit(char c) {
  TRY(parse_digit(c));
  return {};
}

TEST(ErrorTest, TryPropagates) {
  auto ok = sum_two('3', '4');
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);

  // A bad first operand exercises TRY's early return, a bad second one TRY_ASSIGN's; the character
  // in the message tells which one failed.
  auto first = sum_two('x', '4');
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "not a digit: x");
  auto second = sum_two('1', 'y');
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "not a digit: y");

  EXPECT_TRUE(check_digit('5'));
  EXPECT_EQ(check_digit('z').error().message(), "not a digit: z");
}

}  // namespace
}  // namespace yot
