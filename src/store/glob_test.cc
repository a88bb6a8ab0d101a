/*
 * Checks glob matching on plain strings first and then against a real directory tree. The string
 * tests run tables through shell_match, base_dir and Glob::match, so the /p paths in them are only
 * text. The file tests build a new tree in a temporary directory for each test and compare whole
 * path lists, so the order of results counts as well as their content. The last test evaluates and
 * matches on a thread with a small stack, against a deep tree and long patterns.
 */
#include "store/glob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/thread.h"
#include "store/test_util.h"

namespace yot {
namespace {

using testing::TempDir;
using testing::write;
using Paths = std::vector<std::string>;

// When bad is set, match is not read; those rows just hold false there.
struct MatchCase {
  const char* pattern;
  const char* name;
  bool match;
  bool bad;
};

// The shell-style matcher's table: stars and question marks stay within an
// element, classes take ranges, "^" negation and escapes, and malformed
// classes are errors whatever the name.
const MatchCase kMatchCases[] = {
    {"abc", "abc", true, false},
    {"*", "abc", true, false},
    {"*c", "abc", true, false},
    {"a*", "a", true, false},
    {"a*", "abc", true, false},
    {"a*", "ab/c", false, false},
    {"a*/b", "abc/b", true, false},
    {"a*/b", "a/c/b", false, false},
    {"a*b*c*d*e*/f", "axbxcxdxe/f", true, false},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true, false},
    {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false, false},
    {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false, false},
    {"a*b?c*x", "abxbbxdbxebxczzx", true, false},
    {"a*b?c*x", "abxbbxdbxebxczzy", false, false},
    {"ab[c]", "abc", true, false},
    {"ab[b-d]", "abc", true, false},
    {"ab[e-g]", "abc", false, false},
    {"ab[^c]", "abc", false, false},
    {"ab[^b-d]", "abc", false, false},
    {"ab[^e-g]", "abc", true, false},
    {"ab[!c]", "ab!", true, false},  // "!" is an ordinary class member
    {"a\\*b", "a*b", true, false},
    {"a\\*b", "ab", false, false},
    {"a?b", "a\u263ab", true, false},
    {"a[^a]b", "a\u263ab", true, false},
    {"a???b", "a\u263ab", false, false},
    {"a[^a][^a][^a]b", "a\u263ab", false, false},
    {"[a-\u03b6]*", "\u03b1", true, false},
    {"*[a-\u03b6]", "A", false, false},
    {"a?b", "a/b", false, false},
    {"a*b", "a/b", false, false},
    {"[\\]a]", "]", true, false},
    {"[\\-]", "-", true, false},
    {"[x\\-]", "x", true, false},
    {"[x\\-]", "-", true, false},
    {"[x\\-]", "z", false, false},
    {"[\\-x]", "x", true, false},
    {"[\\-x]", "-", true, false},
    {"[\\-x]", "a", false, false},
    {"[]a]", "]", false, true},
    {"[-]", "-", false, true},
    {"[x-]", "x", false, true},
    {"[x-]", "-", false, true},
    {"[x-]", "z", false, true},
    {"[-x]", "x", false, true},
    {"[-x]", "-", false, true},
    {"[-x]", "a", false, true},
    {"\\", "a", false, true},
    {"[a-b-c]", "a", false, true},
    {"[", "a", false, true},
    {"[^", "a", false, true},
    {"[^bc", "a", false, true},
    {"a[", "a", false, true},
    {"a[", "ab", false, true},
    {"a[", "x", false, true},
    {"a/b[", "x", false, true},
    {"*x", "xxx", true, false},
    {".*", ".hidden", true, false},
    {"*", ".hidden", true, false},
    {"?hidden", ".hidden", true, false},
    {"[.]x", ".x", true, false},
    {"a**b", "axyzb", true, false},
    {"", "", true, false},
    {"", "a", false, false},
};

TEST(ShellMatchTest, Table) {
  for (const MatchCase& c : kMatchCases) {
    auto r = shell_match(c.pattern, c.name);
    if (c.bad) {
      ASSERT_FALSE(r) << c.pattern << " " << c.name;
      EXPECT_EQ(r.error().message(), "syntax error in pattern");
    } else {
      ASSERT_TRUE(r) << c.pattern << " " << c.name;
      EXPECT_EQ(*r, c.match) << c.pattern << " " << c.name;
    }
  }
}

TEST(ShellMatchTest, InvalidUtf8InNameIsOneCharacter) {
  // The name is written as two literals because "b" is a hex digit: in one literal it would become
  // part of the \xff escape. The byte 0xFF starts no valid UTF-8 sequence, so it decodes with size
  // 1 and a single "?" uses it up.
  EXPECT_EQ(shell_match("a?b",
                        "a\xff"
                        "b"),
            true);
  // Here the second "?" takes the "b", which leaves the pattern's own "b" with an empty name.
  EXPECT_EQ(shell_match("a??b",
                        "a\xff"
                        "b"),
            false);
}

TEST(BaseDirTest, Table) {
  struct Case {
    const char* pattern;
    const char* base;
    const char* rest;
  };
  const Case cases[] = {
      {"/p/src/**/*.c", "/p/src", "**/*.c"},
      {"/p/src/main.c", "/p/src", "main.c"},
      {"/*.c", "/", "*.c"},
      {"/p/src/a?c", "/p/src", "a?c"},
      {"/p/[ab]/x/*.c", "/p", "[ab]/x/*.c"},
      {"/p/src/a\\*b", "/p/src", "a\\*b"},
      {"/p/src*/x", "/p", "src*/x"},
      {"/**", "/", "**"},
      {"/p/**", "/p", "**"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base_dir(c.pattern), c.base) << c.pattern;
    Glob g = parse_glob(c.pattern);
    EXPECT_EQ(g.pattern(), c.pattern);
    EXPECT_EQ(g.base(), c.base) << c.pattern;
    EXPECT_EQ(g.rest(), c.rest) << c.pattern;
  }
}

TEST(GlobMatchTest, Table) {
  struct Case {
    const char* pattern;
    const char* rel;
    bool match;
  };
  const Case cases[] = {
      {"/p/src/**/*.c", "a.c", true},
      {"/p/src/**/*.c", "x/y/b.c", true},
      {"/p/src/**/*.c", "a.h", false},
      {"/p/src/**/*.c", "x/a.h", false},
      {"/p/src/**", "a", true},
      {"/p/src/**", "a/b/c", true},
      {"/p/**/x/**", "x", true},
      {"/p/**/x/**", "a/x/b/c", true},
      {"/p/**/x/**", "a/y/b", false},
      {"/p/a/**/b/*.c", "b/f.c", true},
      {"/p/a/**/b/*.c", "q/r/b/f.c", true},
      {"/p/a/**/b/*.c", "b/c/f.c", false},
      {"/p/**/**/*.c", "a/b/c.c", true},
      {"/p/**/**/*.c", "c.c", true},
      {"/p/**/a**b", "x/aqqb", true},
      {"/p/**/a**b", "x/aq/qb", false},
      {"/p/**/[", "[", false},
      {"/p/**/\\[x", "[x", true},
      {"/p/**/*", ".hidden", true},
      {"/p/**/lit.c", "d/lit.c", true},
      {"/p/**/lit.c", "d/alit.c", false},
      {"/p/**/*.c", "d/.c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_glob(c.pattern).match(c.rel), c.match) << c.pattern << " " << c.rel;
  }
}

// The tree holds a directory named like a source file and links to a directory, to a file and to
// nothing, because the two ways of evaluating a pattern treat these differently.
class GlobFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = t_ / "src";
    write(src_ + "/a.c", "");
    write(src_ + "/a.h", "");
    write(src_ + "/B.c", "");
    write(src_ + "/.hidden.c", "");
    write(src_ + "/x/y/b.c", "");
    write(src_ + "/x/y/b.h", "");
    write(src_ + "/dir.c/inner.txt", "");
    // No file is written below this directory, so it has to be made explicitly.
    ASSERT_EQ(::mkdir((src_ + "/empty").c_str(), 0777), 0);
    // A relative target is resolved from the directory that holds the link, so "x" means src_/x.
    ASSERT_EQ(::symlink("x", (src_ + "/link.c").c_str()), 0);        // to a directory
    ASSERT_EQ(::symlink("a.c", (src_ + "/flink.c").c_str()), 0);     // to a file
    ASSERT_EQ(::symlink("nowhere", (src_ + "/dead.c").c_str()), 0);  // dangling
  }

  // A failed evaluation is recorded here and yields an empty list, so a test that expects no paths
  // still fails on an error.
  Paths eval(const std::string& pattern) {
    auto r = parse_glob(pattern).eval();
    EXPECT_TRUE(r) << pattern << ": " << r.error().message();
    return r ? *r : Paths{};
  }

  // Names must be given in byte order, as eval sorts that way: "." comes before "B", and "B"
  // before "a".
  Paths under(std::initializer_list<const char*> rels) {
    Paths out;
    for (const char* r : rels) out.push_back(src_ + "/" + r);
    return out;
  }

  TempDir t_;
  std::string src_;
};

TEST_F(GlobFsTest, DoubleStarMatchesAtAnyDepthWithoutFollowingLinks) {
  // The walk reports a link by its own kind, so link.c and dead.c count as non-directories and are
  // kept, while dir.c is dropped. Nothing under link.c appears because the walk does not enter it.
  EXPECT_EQ(eval(src_ + "/**/*.c"),
            under({".hidden.c", "B.c", "a.c", "dead.c", "flink.c", "link.c", "x/y/b.c"}));
}

TEST_F(GlobFsTest, DoubleStarAloneMatchesEveryNonDirectory) {
  EXPECT_EQ(eval(src_ + "/**"),
            under({".hidden.c", "B.c", "a.c", "a.h", "dead.c", "dir.c/inner.txt", "flink.c",
                   "link.c", "x/y/b.c", "x/y/b.h"}));
}

TEST_F(GlobFsTest, SingleStarStaysInOneDirectoryAndSkipsDirectories) {
  // link.c shows a directory through its link, dead.c cannot be read.
  EXPECT_EQ(eval(src_ + "/*.c"), under({".hidden.c", "B.c", "a.c", "flink.c"}));
}

TEST_F(GlobFsTest, ExpansionFollowsLinksBetweenElements) {
  // The literal "y" is looked up with lstat, which leaves only the last component unfollowed, so
  // link.c/y is found through the link.
  EXPECT_EQ(eval(src_ + "/*/y/*.c"), under({"link.c/y/b.c", "x/y/b.c"}));
  EXPECT_EQ(eval(src_ + "/[lx]*/?/b.[ch]"),
            under({"link.c/y/b.c", "link.c/y/b.h", "x/y/b.c", "x/y/b.h"}));
}

TEST_F(GlobFsTest, FilesHaveNoEntries) {
  // Regular files are skipped by their listed kind, and listing flink.c fails, which counts as no
  // matches.
  EXPECT_EQ(eval(src_ + "/*.c/*"), under({"dir.c/inner.txt"}));  // link.c/y is a directory
  EXPECT_EQ(eval(src_ + "/*.c/*/*"), under({"link.c/y/b.c", "link.c/y/b.h"}));
  EXPECT_EQ(eval(src_ + "/a.?/x"), Paths{});
}

TEST_F(GlobFsTest, DoubleStarBelowALinkedBase) {
  // The base itself may be reached through a link; below it nothing is followed.
  ASSERT_EQ(::symlink(src_.c_str(), (t_ / "alias").c_str()), 0);
  // Results keep the alias spelling, since each path is the base text plus the relative name.
  EXPECT_EQ(eval(t_ / "alias/x/**"), (Paths{t_ / "alias/x/y/b.c", t_ / "alias/x/y/b.h"}));
}

TEST_F(GlobFsTest, PatternWithoutMeta) {
  EXPECT_EQ(eval(src_ + "/a.c"), under({"a.c"}));
  // The entry x exists and is found, but it is dropped as a directory.
  EXPECT_EQ(eval(src_ + "/x"), Paths{});
  EXPECT_EQ(eval(src_ + "/missing.c"), Paths{});
}

TEST_F(GlobFsTest, MissingDirectories) {
  EXPECT_EQ(eval(src_ + "/missing/*.c"), Paths{});
  EXPECT_EQ(eval(t_ / "nope/*/x.c"), Paths{});
  // With "**" the base is walked directly and the walk's error is returned, whereas element
  // expansion ignores a directory it cannot list.
  auto r = parse_glob(src_ + "/missing/**/*.c").eval();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + src_ + "/missing: no such file or directory");
}

TEST_F(GlobFsTest, MalformedPatterns) {
  // The pattern below the missing directory is still an error because syntax is checked before any
  // lookup.
  for (std::string p : {src_ + "/[", src_ + "/missing/[a", src_ + "/a[-x]/*.c", src_ + "/x\\"}) {
    auto r = parse_glob(p).eval();
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "syntax error in pattern") << p;
  }
  // Inside "**" matching a malformed element matches nothing.
  EXPECT_EQ(eval(src_ + "/**/[a"), Paths{});
}

TEST_F(GlobFsTest, EscapesAndClasses) {
  write(src_ + "/star*name", "");
  EXPECT_EQ(eval(src_ + "/star\\*name"), under({"star*name"}));
  // The class rules out .hidden.c, a.c and B.c; of the other .c names, stat keeps only flink.c.
  EXPECT_EQ(eval(src_ + "/[^.aB]*.c"), under({"flink.c"}));
}

TEST_F(GlobFsTest, EmptyDirectoryContributesNothing) {
  EXPECT_EQ(eval(src_ + "/empty/**"), Paths{});
  EXPECT_EQ(eval(src_ + "/empty/*"), Paths{});
}

TEST_F(GlobFsTest, WalkHasTheSameResultsUnsorted) {
  for (std::string p : {src_ + "/**/*.c", src_ + "/*.c", src_ + "/**"}) {
    auto w = parse_glob(p).walk();
    ASSERT_TRUE(w);
    Paths sorted = *w;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, eval(p)) << p;
  }
}

TEST(ExpandPatternTest, ListsEntriesOfAnyKind) {
  TempDir t;
  write(t / "d/f", "");
  auto r = expand_pattern(t / "*");
  ASSERT_TRUE(r);
  // Glob::eval would drop this directory; expand_pattern keeps it.
  EXPECT_EQ(*r, Paths{t / "d"});
}

// Globs run on request threads with small stacks: a tree or a pattern
// from outside may be deep, and nothing may recurse once per level (a `**`
// over 800 levels crashed the engine on its 256 KiB stacks). Here a few
// hundred levels on a 32 KiB stack show the same.
TEST(GlobDepthTest, DeepTreesAndLongPatternsOnASmallStack) {
  TempDir t;
  std::string rel;
  // The trailing slash matters: t / rel is joined before "f.c" is appended.
  for (int i = 0; i < 400; ++i) rel += "d/";
  ASSERT_TRUE(make_dirs(t / rel));
  write(t / rel + "f.c", "");
  std::string many_stars;
  for (int i = 0; i < 400; ++i) many_stars += "*/";
  // Each ** may take any number of elements: retrying every split, as a
  // recursive matcher does, takes exponential time on this pair.
  std::string many_double_stars;
  for (int i = 0; i < 40; ++i) many_double_stars += "**/d/";
  Paths by_double_star, by_stars;
  // Both start at the opposite of the expected value, so the checks fail if the thread never sets
  // them.
  bool matched_all = false, matched_none = true;
  auto run = [&] {
    by_double_star = parse_glob(t / "**/*.c").eval().value_or(Paths{"<error>"});
    by_stars = parse_glob(t / many_stars + "*.c").eval().value_or(Paths{"<error>"});
    matched_all = parse_glob(t / many_double_stars + "**/f.c").match(rel + "f.c");
    matched_none = parse_glob(t / many_double_stars + "**/g.c").match(rel + "f.c");
  };
  auto thread = spawn_thread(run, 32 * 1024);
  ASSERT_TRUE(thread.has_value());
  // The results are captured by reference, so they may be read only after the join.
  thread->join();
  EXPECT_EQ(by_double_star, Paths{t / rel + "f.c"});
  EXPECT_EQ(by_stars, Paths{t / rel + "f.c"});
  EXPECT_TRUE(matched_all);
  EXPECT_FALSE(matched_none);
}

}  // namespace
}  // namespace yot
