/*
 * Checks the path functions mostly through tables of inputs and expected results, without touching
 * the file system. The rows concentrate on the edges: empty text, the root, doubled slashes, and
 * ".." that cancels, piles up or has nowhere to go. Failures in the table tests print the input,
 * which identifies the row.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace yot::path {
namespace {

TEST(PathTest, Clean) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a", "a"},
      {"a/", "a"},
      {"a//b", "a/b"},
      {"./a", "a"},
      {"a/./b", "a/b"},
      {"a/../b", "b"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"abc/def/..", "abc"},
      {"..a/b", "..a/b"},
      {"a/.b", "a/.b"},
      {"/a/./b/", "/a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(PathTest, JoinSkipsEmptyParts) {
  EXPECT_EQ(join({"/p/.yot", "v", "linux-x64-debug", "", "gen"}), "/p/.yot/v/linux-x64-debug/gen");
  // The joined text "a/../b" is cleaned as a whole, so the second part can cancel the first.
  EXPECT_EQ(join("a", "../b"), "b");
  EXPECT_EQ(join("", ""), "");
  EXPECT_EQ(join("/", "x"), "/x");
}

TEST(PathTest, Rel) {
  struct Case {
    const char* base;
    const char* target;
    // Empty where no relative path exists, as for "/a" to "b" or for a base that starts with "..".
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", "."},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/x", "../../x"},
      {"/", "/a", "a"},
      {"a", "b", "../b"},
      {".", "a/b", "a/b"},
      {"/a", "b", std::nullopt},
      {"../x", "y", std::nullopt},
      {"/p/.yot-out/pkg", "/p/.yot/v/x/pkg/t/out", "../../.yot/v/x/pkg/t/out"},
  };
  for (const Case& c : cases) EXPECT_EQ(rel(c.base, c.target), c.want) << c.base << " " << c.target;
}

TEST(PathTest, DirAndBase) {
  EXPECT_EQ(dir("/a/b"), "/a");
  // The root slash survives when the only element is removed.
  EXPECT_EQ(dir("/a"), "/");
  EXPECT_EQ(dir("a"), ".");
  EXPECT_EQ(base("/a/b/"), "b");
  EXPECT_EQ(base("///"), "/");
  EXPECT_EQ(base(""), ".");
}

TEST(PathTest, Split) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"/", {}},
           {"a", {"a"}},
           {"/a//b/", {"a", "b"}},
           {"./a/../b", {".", "a", "..", "b"}},  // nothing is cleaned
       }) {
    EXPECT_EQ(split(c.in), c.want) << c.in;
  }
}

TEST(PathTest, IsLocal) {
  EXPECT_TRUE(is_local("a/b c"));
  // Only an element that is exactly ".." counts; "..b" is an ordinary name.
  EXPECT_TRUE(is_local("a/..b"));
  EXPECT_FALSE(is_local("/a"));
  // One ".." cancels a and the second climbs above the start.
  EXPECT_FALSE(is_local("a/../../b"));
  EXPECT_FALSE(is_local(".."));
  EXPECT_FALSE(is_local(""));
}

}  // namespace
}  // namespace yot::path
