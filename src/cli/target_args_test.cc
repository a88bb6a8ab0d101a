/*
 * Checks the parts of target word handling that need neither an engine nor a project on disk.
 * Wildcards and repository labels are compared with the parts they should split into. The fatal
 * paths of -c run as death tests, since they end the process and can only be watched from outside
 * it.
 */
#include "cli/target_args.h"

#include <gtest/gtest.h>

namespace yot {
namespace {

TEST(ResolveWildcardPkgTest, Table) {
  struct Case {
    const char* word;
    const char* current;
    const char* want;
  };
  // The current package differs from the wanted one wherever it must be ignored, so a word wrongly
  // joined to it would show.
  const Case cases[] = {
      {"//a/b/...", "x", "a/b"},
      {"a/b/...", "x", "a/b"},  // never joined to x
      {"...", "a", "a"},
      {"//...", "a", "a"},  // the current package
      {"...", "", ""},
      {"//...", "", ""},  //
      {"a/...", "b", "a"},
      {"@r//...", "x", "@r"},  // the repository stays
      {"@r//p/...", "x", "@r//p"},
      {"//a/b//...", "x", "a/b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_wildcard_pkg(c.word, c.current), c.want) << c.word << " in " << c.current;
  }
}

// A repository's wildcard names the repository and a package from its
// root; the current package belongs to the project and never applies.
TEST(WildcardTargetTest, Table) {
  struct Case {
    const char* word;
    const char* current;
    const char* repo;
    const char* pkg;
  };
  // The repository ends at the first "//", not at the first slash: "@r/s//p/..." names the
  // repository "r/s" and its package "p".
  const Case cases[] = {
      {"@r//...", "x", "r", ""},
      {"@r//p/q/...", "x", "r", "p/q"},
      {"@r/s//p/...", "x", "r/s", "p"},
      {"//a/...", "x", "", "a"},
      {"...", "x", "", "x"},
  };
  for (const Case& c : cases) {
    Target t = wildcard_target(c.word, c.current);
    EXPECT_EQ(t.repo, c.repo) << c.word;
    EXPECT_EQ(t.pkg, c.pkg) << c.word;
    EXPECT_EQ(t.name, "...") << c.word;
  }
  // A bare "@r" is valid here, while wildcard_target refuses a repository word without "//".
  EXPECT_EQ(split_repo_pkg("@r"), (std::pair<std::string, std::string>{"r", ""}));
  EXPECT_EQ(split_repo_pkg("@r//sub"), (std::pair<std::string, std::string>{"r", "sub"}));
  EXPECT_EQ(split_repo_pkg("a/b"), (std::pair<std::string, std::string>{"", "a/b"}));
}

TEST(SplitRequestConfigArgsTest, CollectsOverridesInOrder) {
  // "-x" comes back among the words: flags other than -c are left to the caller.
  auto [none, words] = split_request_config_args({"//a:b", "-x"});
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(words, (std::vector<std::string>{"//a:b", "-x"}));

  auto [map, rest] =
      split_request_config_args({"-c", "K=a", "//a:b", "-c", "K=b", "-c", "BARE", "-c", "E=x=y"});
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(*map, (ConfigMap{{"K", "b"}, {"BARE", ""}, {"E", "x=y"}}));
  EXPECT_EQ(rest, (std::vector<std::string>{"//a:b"}));
}

TEST(SplitRequestConfigArgsDeathTest, FailsOnAMissingOrBadValue) {
  // This pattern is anchored at both ends, so nothing else may be printed; the one below matches
  // just part of the message.
  EXPECT_EXIT(split_request_config_args({"//a:b", "-c"}), ::testing::ExitedWithCode(1),
              "^yot: missing value for -c\n$");
  EXPECT_EXIT(split_request_config_args({"-c", "K=a\nb"}), ::testing::ExitedWithCode(1),
              "unsupported newline");
}

}  // namespace
}  // namespace yot
