/*
 * Builds small trees in temporary directories and checks what the directory walk and the two
 * listing calls return for them. Most tests share one fixture tree and compare whole result
 * vectors, so a wrong order, a missing entry and an extra entry all fail alike. Walks and listings
 * are flattened to strings of a kind letter and a path, with a failure turned into an "ERR"
 * string, which lets one equality check cover entries and errors together.
 */
#include "base/walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_util.h"

namespace yot {
namespace {

using testing_util::TempDir;

const char* kind_name(EntryKind k) {
  switch (k) {
    case EntryKind::kFile: return "f";
    case EntryKind::kDir: return "d";
    case EntryKind::kSymlink: return "l";
    case EntryKind::kOther: return "o";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind lacks a case.
  return "?";
}

// A tree whose creation order differs from byte-wise order, with upper case
// (sorts before lower case), a dot name and links to a file and a directory.
void make_tree(const TempDir& tmp) {
  tmp.write("root/b/z.txt", "z");
  tmp.write("root/b/a.txt", "a");
  tmp.write("root/a", "a");
  tmp.write("root/B", "B");
  tmp.write("root/.hidden/x", "x");
  // '-' (0x2d) sorts before '/' (0x2f), so sorting whole paths would put b-c ahead of b/a.txt;
  // sorting names per directory puts it after b's contents.
  tmp.write("root/b-c", "");
  tmp.mkdir("root/b/empty");
  tmp.write("outside/secret", "s");
  // The link text resolves from root/, where the link lives, so it reaches the sibling directory
  // outside the walked root.
  tmp.symlink("../outside", "root/dirlink");
  tmp.symlink("a", "root/filelink");
}

std::vector<std::string> walk_all(const std::string& root, const std::string& skip = "") {
  std::vector<std::string> seen;
  auto r = walk_sorted(root, [&](const WalkEntry& e) -> Result<WalkAction> {
    seen.push_back(std::string(kind_name(e.kind)) + " " + std::string(e.rel));
    // The comparison is on the whole relative path: skipping "b" still visits "b-c".
    return e.rel == skip ? WalkAction::kSkipDir : WalkAction::kContinue;
  });
  // Entries seen before the failure stay in front of the error string.
  if (!r) seen.push_back("ERR " + r.error().message());
  return seen;
}

TEST(WalkTest, SortedDepthFirstWithoutFollowingLinks) {
  TempDir tmp;
  make_tree(tmp);
  EXPECT_EQ(walk_all(tmp / "root"),
            (std::vector<std::string>{
                "d .hidden",
                "f .hidden/x",
                "f B",
                "f a",
                "d b",
                "f b/a.txt",
                "d b/empty",
                "f b/z.txt",
                "f b-c",  // "b-c" > "b" but its sibling's children come first
                "l dirlink",
                "l filelink",
            }));
}

TEST(WalkTest, SkipDir) {
  TempDir tmp;
  make_tree(tmp);
  EXPECT_EQ(walk_all(tmp / "root", "b"),
            (std::vector<std::string>{"d .hidden", "f .hidden/x", "f B", "f a", "d b", "f b-c",
                                      "l dirlink", "l filelink"}));
}

TEST(WalkTest, VisitorErrorStopsWalk) {
  TempDir tmp;
  make_tree(tmp);
  std::vector<std::string> seen;
  auto r = walk_sorted(tmp / "root", [&](const WalkEntry& e) -> Result<WalkAction> {
    // Copied into a string because rel is a view that does not own its characters.
    seen.emplace_back(e.rel);
    if (e.rel == "a") return make_error("stop at {}", e.rel);
    return WalkAction::kContinue;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "stop at a");
  // "a" is listed because the visitor records it before returning the error; b and everything
  // after it are absent.
  EXPECT_EQ(seen, (std::vector<std::string>{".hidden", ".hidden/x", "B", "a"}));
}

TEST(WalkTest, Errors) {
  TempDir tmp;
  EXPECT_EQ(walk_all(tmp / "missing"), std::vector<std::string>{"ERR open " + (tmp / "missing") +
                                                                ": no such file or directory"});
  tmp.write("file", "x");
  EXPECT_EQ(walk_all(tmp / "file"),
            std::vector<std::string>{"ERR open " + (tmp / "file") + ": not a directory"});
}

TEST(WalkTest, ReadDirSortedKindsAndLinks) {
  TempDir tmp;
  make_tree(tmp);
  auto show = [](const Result<std::vector<DirEntry>>& r) {
    std::vector<std::string> out;
    // The vector type is spelled out because both returns of this lambda must deduce the same
    // type.
    if (!r) return std::vector<std::string>{"ERR " + r.error().message()};
    for (const DirEntry& e : *r) out.push_back(std::string(kind_name(e.kind)) + " " + e.name);
    return out;
  };
  EXPECT_EQ(show(read_dir_sorted(tmp / "root")),
            (std::vector<std::string>{"d .hidden", "f B", "f a", "d b", "f b-c", "l dirlink",
                                      "l filelink"}));
  // A link as the directory itself is followed unless asked not to.
  EXPECT_EQ(show(read_dir_sorted(tmp / "root/dirlink")), std::vector<std::string>{"f secret"});
  EXPECT_EQ(show(read_dir_sorted(tmp / "root/dirlink", false)),
            std::vector<std::string>{"ERR open " + (tmp / "root/dirlink") + ": not a directory"});
  EXPECT_EQ(show(read_dir_sorted(tmp / "nope")),
            std::vector<std::string>{"ERR open " + (tmp / "nope") + ": no such file or directory"});
}

TEST(WalkTest, ListDirSorted) {
  TempDir tmp;
  make_tree(tmp);
  auto names = list_dir_sorted(tmp / "root");
  ASSERT_TRUE(names);
  EXPECT_EQ(*names,
            (std::vector<std::string>{".hidden", "B", "a", "b", "b-c", "dirlink", "filelink"}));
  auto missing = list_dir_sorted(tmp / "nope");
  ASSERT_FALSE(missing);
  // Checks the error's category, so this test does not depend on the message wording.
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace yot
