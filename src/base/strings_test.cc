/*
 * Checks the string helpers with tables of inputs and expected results, concentrating on empty
 * text, separators at the edges and malformed escapes. Each case is independent, and the failure
 * message usually shows the input that went wrong.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace yot {
namespace {

TEST(StringsTest, Trim) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" a ", "a"},
      {"\t\r\n a b \v\f", "a b"},
      {"a  b", "a  b"},            // inner white space stays
      {"\xc2\xa0x", "\xc2\xa0x"},  // only ASCII white space is trimmed
  };
  for (auto [in, want] : cases) EXPECT_EQ(trim(in), want) << in;
}

TEST(StringsTest, SplitFields) {
  using V = std::vector<std::string>;
  // Empty text and text of only white space both give no words, not one empty word.
  EXPECT_EQ(split_fields(""), V{});
  EXPECT_EQ(split_fields(" \t\n "), V{});
  EXPECT_EQ(split_fields("a"), V{"a"});
  // Mixed white space counts as one separator, and the runs at either end add no empty words.
  EXPECT_EQ(split_fields("  YOT_OS\tYOT_ARCH \n YOT_MODE  "),
            (V{"YOT_OS", "YOT_ARCH", "YOT_MODE"}));
}

TEST(StringsTest, CutAtFirstSeparator) {
  // "K=" and "K" give the same two views; only `found` tells them apart.
  struct Case {
    std::string_view text;
    std::string_view before, after;
    bool found;
  };
  for (const Case& c : std::vector<Case>{
           {"K=V", "K", "V", true},
           {"K=a=b", "K", "a=b", true},  // only the first '=' separates
           {"K=", "K", "", true},
           {"=V", "", "V", true},
           {"K", "K", "", false},
           {"", "", "", false},
       }) {
    CutResult got = cut(c.text, '=');
    EXPECT_EQ(got.before, c.before) << c.text;
    EXPECT_EQ(got.after, c.after) << c.text;
    EXPECT_EQ(got.found, c.found) << c.text;
  }
}

TEST(StringsTest, PercentDecode) {
  // Views rather than C strings, because the result of "%00" is a single NUL character. The
  // explicit length 1 keeps it; without it the expected text would be empty.
  const std::pair<std::string_view, std::string_view> decoded[] = {
      {"", ""},     {"plain/path", "plain/path"},       {"a%20b", "a b"},   {"%2e%2E", ".."},
      {"%2F", "/"}, {"%00", std::string_view("\0", 1)}, {"100%25", "100%"},
  };
  for (const auto& [in, want] : decoded) {
    Result<std::string> got = percent_decode(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  // The message quotes up to three characters from the '%', so escapes cut off by the end of the
  // text show fewer.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"%zz", "invalid URL escape \"%zz\""},
      {"a%2", "invalid URL escape \"%2\""},
      {"%", "invalid URL escape \"%\""},
  };
  for (const auto& [in, message] : refused) {
    // Refusal covers the whole text: for "a%2" the "a" already decoded is not returned.
    Result<std::string> got = percent_decode(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), message);
  }
}

TEST(StringsTest, Join) {
  EXPECT_EQ(join(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(join(std::vector<std::string>{"a"}, ","), "a");
  // An empty part still gets its separators, hence the two in a row.
  EXPECT_EQ(join(std::vector<std::string>{"a", "", "c"}, ", "), "a, , c");
  // Covers a range of views as well as of strings, and a control character as separator.
  std::vector<std::string_view> views = {"x", "y"};
  EXPECT_EQ(join(views, "\x1f"), "x\x1fy");
}

}  // namespace
}  // namespace yot
