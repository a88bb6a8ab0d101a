/*
 * Checks the configuration parser, the value check and the lookup order. The parser cases write a
 * real file through the ConfigFileTest fixture and read it back with parse_config, comparing
 * either the resulting fields or the complete error message. The other two functions are called
 * directly, with environment variables set for one scope at a time. Several inputs pin down
 * details of whitespace and repeated keys that existing project files may depend on.
 */
#include "model/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/quote.h"
#include "base/test_util.h"

namespace yot {

using testing_util::ScopedEnv;
namespace {

// A temporary directory holding one ".yot.config" at a time.
class ConfigFileTest : public ::testing::Test {
 protected:
  // Each call writes the same path again, so a test can parse several contents in turn.
  Result<Config> parse(std::string_view content) {
    tmp_.write(".yot.config", content);
    return parse_config(path_);
  }

  // Must be declared before path_, which is built from it: members are initialized in declaration
  // order.
  testing_util::TempDir tmp_;
  const std::string path_ = tmp_ / ".yot.config";
};

TEST_F(ConfigFileTest, EmptyAndCommentOnlyFilesGiveDefaults) {
  // The indented "#" line shows that trimming comes before the comment check, and the line with
  // only a tab counts as blank.
  for (const char* content : {"", "\n\n", "# a comment\n\n   # indented\n\t\n"}) {
    auto cfg = parse(content);
    ASSERT_TRUE(cfg) << cfg.error().message();
    EXPECT_TRUE(cfg->recipe_dirs.empty());
    EXPECT_EQ(cfg->build_dir, ".yot");
    EXPECT_EQ(cfg->out_dir, ".yot-out");
    EXPECT_EQ(cfg->variant_keys, (std::vector<std::string>{"YOT_OS", "YOT_ARCH", "YOT_MODE"}));
    EXPECT_TRUE(cfg->repos.empty());
    EXPECT_EQ(cfg->cache_url, "");
    EXPECT_EQ(cfg->cache_snapshot_key, "");
    EXPECT_TRUE(cfg->defaults.empty());
  }
}

TEST_F(ConfigFileTest, EveryKey) {
  // Some keys appear twice, to tell the ones that are replaced from the ones that add up.
  auto cfg = parse(
      "# project settings\n"
      "build_dir .cache\n"
      "  out_dir   out links  \n"
      "cache_url http://cache:8080/x\n"
      "cache_snapshot_key git rev-parse HEAD\n"
      "cache_token_env CI_CACHE_TOKEN\n"
      "cache_ca_file tools/ca.pem\n"
      "cache_portable_paths true\n"
      "variant_keys  YOT_OS \t BOARD  YOT_MODE\n"
      "recipe_dir recipes\n"
      "recipe_dir //tools:recipes\n"
      "repo tools  //third_party:tools \n"
      "repo lonely\n"
      "config CC = clang\n"
      "config CFLAGS=-O2 -DX=1\n"
      "config EMPTY=\n"
      "build_dir .later\r\n"
      "repo tools //other:tools\n"
      "config CC=gcc");  // no trailing newline
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The later line wins over ".cache", and its "\r" is not part of the value.
  EXPECT_EQ(cfg->build_dir, ".later");
  EXPECT_EQ(cfg->out_dir, "out links");
  EXPECT_EQ(cfg->cache_url, "http://cache:8080/x");
  // Only the first space separates key from value, so the spaces inside the command survive.
  EXPECT_EQ(cfg->cache_snapshot_key, "git rev-parse HEAD");
  EXPECT_EQ(cfg->cache_token_env, "CI_CACHE_TOKEN");
  EXPECT_EQ(cfg->cache_ca_file, "tools/ca.pem");
  EXPECT_TRUE(cfg->cache_portable_paths);
  EXPECT_EQ(cfg->variant_keys, (std::vector<std::string>{"YOT_OS", "BOARD", "YOT_MODE"}));
  // Both lines are kept in file order, and the label is stored as plain text with root_only unset.
  EXPECT_EQ(cfg->recipe_dirs,
            (std::vector<RecipeDir>{{"recipes", false}, {"//tools:recipes", false}}));
  // "repo lonely" adds no entry, and the second "tools" line replaces the first.
  EXPECT_EQ(cfg->repos, (std::map<std::string, std::string>{{"tools", "//other:tools"}}));
  // "CC = clang" and "CC=gcc" set the same entry because the key is trimmed. "EMPTY=" is stored
  // with an empty value, not dropped.
  EXPECT_EQ(cfg->defaults, (ConfigMap{{"CC", "gcc"}, {"CFLAGS", "-O2 -DX=1"}, {"EMPTY", ""}}));
}

TEST_F(ConfigFileTest, ConfigValueIsTakenAsWritten) {
  auto cfg = parse("config CC = clang\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->defaults, (ConfigMap{{"CC", " clang"}}));
}

TEST_F(ConfigFileTest, RepoTargetIsTrimmed) {
  // The second line names no target, so it leaves the first mapping alone instead of clearing it.
  auto cfg = parse("repo tools  //third_party:tools \nrepo tools\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->repos, (std::map<std::string, std::string>{{"tools", "//third_party:tools"}}));
}

TEST_F(ConfigFileTest, Errors) {
  struct Case {
    std::string content;
    std::string want;  // "P" stands for the file's path
  };
  const Case cases[] = {
      {"build_dir\n", "P:1: missing value for \"build_dir\""},
      {"build_dir   \n", "P:1: missing value for \"build_dir\""},
      {"build_dir\t.cache\n", "P:1: missing value for \"build_dir\\t.cache\""},
      {"colour red\n", "P:1: unknown config key \"colour\""},
      {"cache_portable_paths yes\n",
       "P:1: cache_portable_paths expects true or false, got \"yes\""},
      {"config =x\n", "P:1: config has empty key"},
      {"config  \t=x\n", "P:1: config has empty key"},
      {"config CC\n", "P:1: config expects KEY=VAL, got \"CC\""},
      {"config K=a\x1e"
       "b\n",
       "P:1: config K value contains unsupported record separator (0x1e)"},
      {"config K=a\x1f"
       "b\n",
       "P:1: config K value contains unsupported field separator (0x1f)"},
      // Line numbers count comment and blank lines; the first error wins.
      {"# comment\n\ncolour red\nshade blue\n", "P:3: unknown config key \"colour\""},
      // A line may hold 65,536 bytes; one more ends parsing.
      {"#\nbuild_dir " + std::string(65536 - 10, 'y') + "\nbad\n",
       "P:3: missing value for \"bad\""},
      {"#\nbuild_dir " + std::string(65537 - 10, 'y') + "\nbad\n", "P:2: line too long"},
  };
  for (const Case& c : cases) {
    auto cfg = parse(c.content);
    ASSERT_FALSE(cfg) << c.want;
    std::string want = c.want;
    // The temporary directory is known only at run time, so the leading "P" is swapped for the
    // real path here.
    want.replace(0, 1, path_);
    EXPECT_EQ(cfg.error().message(), want);
  }
}

TEST_F(ConfigFileTest, OpenErrorIsReturnedUnchanged) {
  auto cfg = parse_config(tmp_ / "missing");
  ASSERT_FALSE(cfg);
  // There is no "<path>:<line>:" prefix, because reading fails before any line is parsed.
  EXPECT_EQ(cfg.error().message(), "open " + tmp_.path() + "/missing: no such file or directory");
  EXPECT_TRUE(cfg.error().is_not_found());
}

TEST(ValidateValueTest, RefusesSeparatorsInOrder) {
  // nullopt marks an accepted value; a tab is allowed. The last two entries hold several refused
  // bytes in reverse order, so the message must follow the order of the checks and not the
  // position in the value.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {"plain = value, with spaces\t", std::nullopt},
      {"a\nb", "config K value contains unsupported newline"},
      {"a\x1e"
       "b",
       "config K value contains unsupported record separator (0x1e)"},
      {"a\x1f"
       "b",
       "config K value contains unsupported field separator (0x1f)"},
      {"\x1f\x1e\n", "config K value contains unsupported newline"},
      {"\x1f\x1e", "config K value contains unsupported record separator (0x1e)"},
  };
  for (const auto& [value, want] : cases) {
    auto ok = validate_value("K", value);
    if (!want) {
      EXPECT_TRUE(ok) << quote(value);
    } else {
      ASSERT_FALSE(ok) << *want;
      EXPECT_EQ(ok.error().message(), *want);
    }
  }
}

TEST(ResolveValueTest, FirstMatchWins) {
  const ConfigMap defaults = {{"YOT_TEST_CC", "file-cc"}};
  {
    ScopedEnv env("YOT_TEST_CC", "env-cc");
    // The empty context value beats the environment, the defaults and the fallback.
    EXPECT_EQ(resolve_value("YOT_TEST_CC", "fb", {{"YOT_TEST_CC", ""}}, defaults), "");
    EXPECT_EQ(resolve_value("YOT_TEST_CC", "fb", {{"YOT_TEST_CC", "ctx"}}, defaults), "ctx");
    // A context without this key does not stop the search.
    EXPECT_EQ(resolve_value("YOT_TEST_CC", "fb", {{"OTHER", "x"}}, defaults), "env-cc");
  }
  {
    ScopedEnv env("YOT_TEST_CC", "");
    // The variable is set but empty, so the project default is used; without a default, the next
    // line reaches the fallback.
    EXPECT_EQ(resolve_value("YOT_TEST_CC", "fb", {}, defaults), "file-cc");
    EXPECT_EQ(resolve_value("YOT_TEST_CC", "fb", {}, {}), "fb");
  }
  {
    ScopedEnv env("YOT_TEST_CC", nullptr);
    EXPECT_EQ(resolve_value("YOT_TEST_CC", "fb", {}, defaults), "file-cc");
    EXPECT_EQ(resolve_value("YOT_TEST_CC", "", {}, {{"YOT_TEST_CC", ""}}), "");
    EXPECT_EQ(resolve_value("YOT_TEST_CC", "fb", {}, {}), "fb");
  }
}

}  // namespace
}  // namespace yot
