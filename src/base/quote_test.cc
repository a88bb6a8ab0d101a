/*
 * Compares quote with a table of inputs that covers short escapes, hex escapes, kept UTF-8 and
 * invalid bytes.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

namespace yot {
namespace {

TEST(QuoteTest, Table) {
  // The input is a std::string so that the row with a NUL byte keeps all four bytes.
  const std::pair<std::string, const char*> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x1e\x1f\x00\x7f", 4), R"("\x1e\x1f\x00\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},  // overlong encoding of NUL
      {"\xc2\x85", R"("\u0085")"},    // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want);
}

}  // namespace
}  // namespace yot
