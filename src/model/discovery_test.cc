/*
 * Runs the discovery functions over string tables and real temporary trees and compares the labels
 * of the targets they yield. The table tests need no files; the walk tests share a fixture that
 * writes recipe files, answers list requests from a map and logs each request. Expected vectors
 * are compared whole, so order and duplicates matter as much as membership. The last test runs its
 * walk in a forked child and gets the verdict back through the exit status.
 */
#include "model/discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "base/test_util.h"

namespace yot {
namespace {

std::vector<std::string> labels(const std::vector<Target>& targets) {
  std::vector<std::string> out;
  for (const Target& t : targets) out.push_back(t.str());
  return out;
}

TEST(IsWildcardTest, Table) {
  // The slash is part of the suffix: "pkg..." lacks it, and "//pkg/...." ends in four dots, so its
  // last four bytes are not "/...".
  const std::pair<const char*, bool> cases[] = {
      {"//...", true},       {"//pkg/...", true},   {"@repo//...", true}, {"...", true},
      {"pkg/...", true},     {"//pkg:name", false}, {"//pkg", false},     {"pkg...", false},
      {"//pkg/....", false}, {"", false},           {"..", false},
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(is_wildcard(word), want) << word;
}

TEST(RecipeFileNamesTest, Table) {
  struct Case {
    const char* file;
    const char* without_tests;  // "" for nothing
    const char* with_tests;
  };
  // The "default" rule is a prefix test for plain recipes but an exact match for test recipes. So
  // "defaults.do" yields nothing, while "defaultish.test.do" yields "defaultish~test".
  const Case cases[] = {
      {"foo.do", "foo", "foo"},
      {"foo.test.do", "", "foo~test"},
      {"default.do", "", ""},
      {"default.cc.do", "", ""},
      {"defaults.do", "", ""},
      {"defaultish.test.do", "", "defaultish~test"},
      {"default.test.do", "", ""},
      {"list.test.do", "", ""},
      {"bar.list.do", "", ""},
      {"run.run.do", "", ""},
      {"list.do", "", ""},
      {"lister.do", "lister", "lister"},
      {"foo.txt", "", ""},
      {"foo.do.bak", "", ""},
      {"a.b.do", "a.b", "a.b"},
      {"x:y.do", "", ""},        // cannot be a name: it would read as package x
      {"bad\nname.do", "", ""},  // cannot be written in a label
  };
  for (const Case& c : cases) {
    for (bool tests : {false, true}) {
      auto got = targets_of_recipe_files({c.file}, "p", tests);
      std::string want = tests ? c.with_tests : c.without_tests;
      if (want.empty()) {
        EXPECT_TRUE(got.empty()) << c.file << " tests=" << tests;
      } else {
        // Fatal on purpose: got[0] below must not be read from an empty vector.
        ASSERT_EQ(got.size(), 1u) << c.file;
        EXPECT_EQ(got[0], (Target{"", "p", want, {}})) << c.file << " tests=" << tests;
      }
    }
  }
}

TEST(DiscoverPackageTest, KeepsListingOrderAndSkipsDirectories) {
  testing_util::TempDir tmp;
  for (const char* f : {"foo.do", "foo.test.do", "default.do", "default.cc.do", "bar.list.do",
                        "run.run.do", "zed.do", "abc.do"}) {
    tmp.write(f, "#!/bin/sh\n", 0755);
  }
  // A directory with a recipe-like name lands among the subdirectories, which the naming rules
  // never see.
  tmp.mkdir("sub.do");
  EXPECT_EQ(labels(discover_package(tmp.path(), "a/b", false)),
            (std::vector<std::string>{"//a/b:abc", "//a/b:foo", "//a/b:zed"}));
  // Listing order puts "foo.do" before "foo.test.do" ('d' before 't'), hence foo before foo~test.
  EXPECT_EQ(labels(discover_package(tmp.path(), "a/b", true)),
            (std::vector<std::string>{"//a/b:abc", "//a/b:foo", "//a/b:foo~test", "//a/b:zed"}));
  EXPECT_TRUE(discover_package(tmp / "missing", "", true).empty());
}

TEST(ParseListNamesTest, StripsAndDropsEmptyLines) {
  // Covers a carriage return before the newline, a line of only a tab, and a last line without a
  // newline.
  EXPECT_EQ(parse_list_names("a\n\n  b  \r\n\t\nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(parse_list_names("").empty());
  EXPECT_TRUE(parse_list_names("\n \n").empty());
}

class DiscoverAllTest : public ::testing::Test {
 protected:
  void recipe(std::string_view rel) { tmp_.write(rel, "#!/bin/sh\n", 0755); }

  // A list operation that answers from `lists_` by package and records
  // which list targets it was asked for.
  std::vector<Target> discover(std::string_view rel, bool tests) {
    // The walk keeps references to both function objects, so they are named locals that outlive
    // the call.
    HasRecipeFn has = [&](const Target& t) { return lists_.contains(t.str()); };
    ListNamesFn names = [&](const Target& t) {
      asked_.push_back(t.str());
      return lists_[t.str()];
    };
    return discover_all(tmp_.path(), rel, tests, has, names);
  }

  testing_util::TempDir tmp_;
  // Keyed by the full label, so "//q:list" and "//q:list~test" are separate entries; a missing key
  // means no recipe resolves.
  std::map<std::string, std::vector<std::string>> lists_;
  std::vector<std::string> asked_;
};

TEST_F(DiscoverAllTest, WalksTheTreeSortedByKey) {
  recipe("top.do");
  recipe("a/x.do");
  recipe("a/x.test.do");
  recipe("a/b/y.do");
  recipe("a/b/default.do");
  recipe(".hidden/h.do");
  recipe(".yot/v/z.do");
  recipe(".git/g.do");
  recipe("c/.yot/deep.do");
  // Bytes decide the order: '.' sorts before '/', and '/' before ':'. So //.hidden:h precedes
  // //:top, and //a/b:y precedes //a:x although the walk reads a before a/b.
  EXPECT_EQ(labels(discover("", false)),
            (std::vector<std::string>{"//.hidden:h", "//:top", "//a/b:y", "//a:x"}));
  EXPECT_EQ(labels(discover("a", true)),
            (std::vector<std::string>{"//a/b:y", "//a:x", "//a:x~test"}));
  EXPECT_EQ(labels(discover("a/", false)), labels(discover("a", false)));
  EXPECT_EQ(labels(discover("/a", false)), labels(discover("a", false)));
}

TEST_F(DiscoverAllTest, NothingForMissingOrEscapingStarts) {
  recipe("a/x.do");
  EXPECT_TRUE(discover("nope", false).empty());
  EXPECT_TRUE(discover("..", false).empty());
  // Cleans to "..", which is not local to the root, so no directory is read.
  EXPECT_TRUE(discover("a/../..", false).empty());
  EXPECT_TRUE(discover(".yot", false).empty());
}

TEST_F(DiscoverAllTest, SkipsTheGivenDirectories) {
  recipe("keep/k.do");
  recipe("state/x/s.do");
  recipe("links/l.do");
  recipe("sub/links/deeper.do");
  auto got = discover_all(tmp_.path(), "", false, nullptr, nullptr, {"state", "links"});
  // Skip paths match the whole package path, so "links" leaves sub/links alone.
  EXPECT_EQ(labels(got), (std::vector<std::string>{"//keep:k", "//sub/links:deeper"}));
  EXPECT_TRUE(discover_all(tmp_.path(), "state", false, nullptr, nullptr, {"state"}).empty());
  // Only the start itself is checked against the skip list, not its parents, so a start inside a
  // skipped directory is still walked.
  EXPECT_EQ(labels(discover_all(tmp_.path(), "state/x", false, nullptr, nullptr, {"state"})),
            (std::vector<std::string>{"//state/x:s"}));
}

TEST_F(DiscoverAllTest, DoesNotFollowSymbolicLinks) {
  recipe("real/r.do");
  tmp_.symlink("real", "alias");
  tmp_.symlink("real/r.do", "real/linked.do");
  // The link to a directory is not descended into, but a link named like a recipe counts by its
  // own name.
  EXPECT_EQ(labels(discover("", false)), (std::vector<std::string>{"//real:linked", "//real:r"}));
}

TEST_F(DiscoverAllTest, ListTargetsAddNamesOnce) {
  recipe("p/foo.do");
  tmp_.mkdir("q");
  // "foo" repeats the recipe file's target and "bar" comes twice; each is kept once. The three
  // names between them cannot form a target and are dropped.
  lists_["//p:list"] = {"bar", "foo", "bad:name", "sub/x", "..", "bar"};
  lists_["//q:list~test"] = {"t~test"};
  EXPECT_EQ(labels(discover("", false)), (std::vector<std::string>{"//p:bar", "//p:foo"}));
  EXPECT_EQ(asked_, (std::vector<std::string>{"//p:list"}));
  // Requests accumulate across walks, so the log is emptied before the second one.
  asked_.clear();
  EXPECT_EQ(labels(discover("", true)),
            (std::vector<std::string>{"//p:bar", "//p:foo", "//q:t~test"}));
  EXPECT_EQ(asked_, (std::vector<std::string>{"//p:list", "//q:list~test"}));
}

TEST_F(DiscoverAllTest, WithoutHasRecipeNoListIsBuilt) {
  recipe("p/foo.do");
  lists_["//p:list"] = {"bar"};
  // Without a recipe check the walk never reaches the list step, so calling this function at all
  // is a failure.
  auto got = discover_all(tmp_.path(), "", false, nullptr, [&](const Target&) {
    ADD_FAILURE() << "list asked for";
    return std::vector<std::string>{};
  });
  EXPECT_EQ(labels(got), (std::vector<std::string>{"//p:foo"}));
}

// An unreadable directory contributes nothing and the walk goes on. Root
// reads any directory, so the walk runs in a child that gives up root.
TEST_F(DiscoverAllTest, SkipsUnreadableDirectories) {
  recipe("a/x.do");
  recipe("b/locked/y.do");
  recipe("b/z.do");
  recipe("c/w.do");
  // The child may run as another user, who must be able to read and enter the top directory.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ / "b/locked").c_str(), 0), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group ids go first, because after giving up the root user id the process could no longer
    // change them. Exit status 2 means that this failed, 1 a wrong result and 0 success. The child
    // leaves by _exit, so it runs no destructors, such as the one of the temporary directory it
    // shares with the parent.
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(2);
    }
    auto got = labels(discover_all(tmp_.path(), "", false, nullptr, nullptr));
    ::_exit(got == std::vector<std::string>{"//a:x", "//b:z", "//c:w"} ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod((tmp_ / "b/locked").c_str(), 0755);
  // Checked only after the mode is restored, since a failed assertion returns at once and would
  // leave the locked directory behind for the cleanup.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace yot
