#include "base/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yot {
namespace {

// Collects the lines of a text; the error message, if any, comes last as
// "ERR <message>".
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  auto r = for_each_line(text, [&](std::string_view line) { out.emplace_back(line); });
  if (!r) out.push_back("ERR " + r.error().message());
  return out;
}

TEST(LinesTest, Splitting) {
  using V = std::vector<std::string>;
  const std::pair<const char*, V> cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},        // final line without newline
      {"a\r\nb\r\n", {"a", "b"}},  // CRLF
      {"a\r\r\n", {"a\r"}},        // only one carriage return goes
      {"a\rb\n", {"a\rb"}},        // a lone carriage return is content
      {"\n\nx", {"", "", "x"}},
      {"last\r", {"last"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(lines_of(in), want) << in;
}

TEST(LinesTest, LineLengthLimit) {
  std::string max(kMaxLineBytes, 'x');
  std::string over(kMaxLineBytes + 1, 'y');

  auto at_limit = lines_of(max + "\nz\n");
  ASSERT_EQ(at_limit.size(), 2u);
  EXPECT_EQ(at_limit[0], max);
  EXPECT_EQ(at_limit[1], "z");

  EXPECT_EQ(lines_of("a\n" + over + "\nz\n"), (std::vector<std::string>{"a", "ERR line too long"}));
  // Without a final newline the same limit applies.
  EXPECT_EQ(lines_of(max).size(), 1u);
  EXPECT_EQ(lines_of(over), std::vector<std::string>{"ERR line too long"});
  // The carriage return counts towards the limit: it is part of the line's bytes.
  EXPECT_EQ(lines_of(max + "\r\n"), std::vector<std::string>{"ERR line too long"});

  EXPECT_EQ(line_too_long_error().code(), ErrorCode::kInvalid);
}

TEST(LinesTest, FileLinesNameTheTooLongOne) {
  auto ignore = [](std::string_view) {};
  auto too_long = for_each_file_line("a\nb\nabcd\n", "f.txt", ignore, 3);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "f.txt:3: line too long");
  // The visitor's own error passes unchanged.
  auto stopped = for_each_file_line("a\nb\n", "f.txt", [](std::string_view l) -> Result<void> {
    if (l == "b") return Error("no b");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "no b");
  EXPECT_TRUE(for_each_file_line("a\nb", "f.txt", ignore));
}

TEST(LinesTest, CustomLimitAndEarlyStop) {
  std::vector<std::string> seen;
  auto r = for_each_line(
      "abc\nabcd\n", [&](std::string_view l) { seen.emplace_back(l); }, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(seen, std::vector<std::string>{"abc"});

  seen.clear();
  auto stopped = for_each_line("a\nstop\nc\n", [&](std::string_view l) -> Result<void> {
    if (l == "stop") return make_error("stopped at {}", l);
    seen.emplace_back(l);
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "stopped at stop");
  EXPECT_EQ(seen, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace yot
