/*
 * Checks the root search and the configuration reading on small directory trees. Each test builds
 * its own temporary directory, so they share no state and can run in any order. They call the
 * forms that return a Result, since the fatal ones would end the test process instead of giving an
 * error to compare.
 */
#include "cli/project.h"

#include <gtest/gtest.h>

#include "base/test_util.h"

namespace yot {
namespace {

using testing_util::TempDir;

TEST(FindRootTest, InnermostMarkerWins) {
  TempDir tmp;
  tmp.write("p/.yot.config", "");
  tmp.mkdir("p/sub/.git");  // a nearer .git beats the .yot.config above
  tmp.mkdir("p/sub/pkg/deep");
  tmp.write("q/.git", "gitdir: elsewhere\n");  // a plain file marks the root too
  tmp.mkdir("q/a");
  tmp.mkdir("r/.yot.config");  // so does a directory named .yot.config
  tmp.mkdir("r/.git");
  tmp.symlink("nowhere", "s/.git");  // and a dangling link
  // Each pair is a start directory and the root expected for it. From "p/sub/pkg/deep" the search
  // passes "p/sub/pkg" and stops at the .git in "p/sub", before it reaches the .yot.config in "p".
  const std::pair<std::string, std::string> cases[] = {
      {"p", "p"},   {"p/sub", "p/sub"}, {"p/sub/pkg/deep", "p/sub"},
      {"q/a", "q"}, {"r", "r"},         {"s", "s"},
  };
  for (const auto& [start, want] : cases) {
    auto root = find_root_from(tmp / start);
    // An assertion that stops the test, because the next line dereferences the result.
    ASSERT_TRUE(root) << start << ": " << root.error().message();
    EXPECT_EQ(*root, tmp / want) << start;
  }
}

TEST(FindRootTest, NoMarker) {
  TempDir tmp;
  tmp.mkdir("a/b");
  // Only meaningful when nothing above the temporary directory is a project.
  if (find_root_from(tmp.path())) GTEST_SKIP() << "a directory above the test area is marked";
  auto root = find_root_from(tmp / "a/b");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "cannot find project root (no .yot.config or .git)");
}

// A missing file is not an error: the empty directory takes the default_config() branch.
TEST(ReadProjectConfigTest, DefaultsWithoutFile) {
  TempDir tmp;
  auto cfg = read_project_config(tmp.path());
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->build_dir, ".yot");
  EXPECT_EQ(cfg->out_dir, ".yot-out");
  EXPECT_TRUE(cfg->recipe_dirs.empty());
}

TEST(ReadProjectConfigTest, RecipeDirLabelsAreEncoded) {
  TempDir tmp;
  tmp.write(".yot.config",
            "recipe_dir //tools:recipes\n"
            "recipe_dir :x\n"
            "recipe_dir tools\n"
            "recipe_dir @repo\n"
            "recipe_dir @repo//a/b\n"
            "build_dir .cache\n");
  auto cfg = read_project_config(tmp.path());
  ASSERT_TRUE(cfg) << cfg.error().message();
  std::vector<std::string> paths;
  for (const RecipeDir& rd : cfg->recipe_dirs) {
    paths.push_back(rd.path);
    EXPECT_FALSE(rd.root_only);
  }
  // Order is kept. ":x" and "tools" are not labels by prefix and come back unchanged; the two
  // @repo labels without a name gain ":build", and the bare "@repo" also gains an empty package.
  EXPECT_EQ(paths, (std::vector<std::string>{"//tools:recipes", ":x", "tools", "@repo//:build",
                                             "@repo//a/b:build"}));
  EXPECT_EQ(cfg->build_dir, ".cache");
}

// Covers three points of failure: parsing a line, resolving a label after a successful parse, and
// reading the file at all.
TEST(ReadProjectConfigTest, Errors) {
  TempDir tmp;
  tmp.write("a/.yot.config", "# comment\n\ncolour red\n");
  auto bad_key = read_project_config(tmp / "a");
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(),
            "parse config: " + (tmp / "a/.yot.config") + ":3: unknown config key \"colour\"");

  // The "//" prefix sends this path to resolve_target(), which rejects the empty name after the
  // colon. The message has no "parse config" prefix because parsing had already succeeded.
  tmp.write("b/.yot.config", "recipe_dir //a:\n");
  auto bad_dir = read_project_config(tmp / "b");
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().message(),
            "bad recipe_dir \"//a:\": invalid target \"//a:\": empty name");

  // A directory of this name exists, so the defaults are not used and the read itself fails.
  tmp.mkdir("c/.yot.config");
  auto is_dir = read_project_config(tmp / "c");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(),
            "parse config: read " + (tmp / "c/.yot.config") + ": is a directory");
}

}  // namespace
}  // namespace yot
