#include "model/recipe.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/test_util.h"

namespace yot {
namespace {

const std::vector<RecipeDir> kDirs = {{"recipes", false}, {"/opt/rules", true}};

}  // namespace

// Readable failure output.
void PrintTo(const ResolvedRecipe& r, std::ostream* os) {
  *os << "{" << r.do_file << ", stem " << r.stem << "}";
}

namespace {

struct Candidate {
  std::string path;
  std::string stem;
};

// The worked example: root /R, target //a/b:foo.tar.gz.
std::vector<Candidate> tar_gz_candidates() {
  std::vector<Candidate> out = {
      {"/R/a/b/foo.tar.gz.do", ""},
      {"/R/a/b/recipes/foo.tar.gz.do", ""},
      {"/opt/rules/foo.tar.gz.do", ""},
  };
  const std::pair<std::string, std::string> defaults[] = {
      {"default.tar.gz.do", "foo"}, {"default.gz.do", "foo.tar"}, {"default.do", "foo.tar.gz"}};
  for (const auto& [file, stem] : defaults) {
    for (const char* dir : {"/R/a/b/", "/R/a/b/recipes/", "/R/a/", "/R/a/recipes/", "/R/",
                            "/R/recipes/", "/opt/rules/"}) {
      out.push_back({dir + file, stem});
    }
  }
  return out;
}

std::vector<std::string> paths_of(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const Candidate& c : cs) out.push_back(c.path);
  return out;
}

TEST(RecipeSearchPathsTest, WorkedExample) {
  const Target t{"", "a/b", "foo.tar.gz", {}};
  std::vector<std::string> want = paths_of(tar_gz_candidates());
  ASSERT_EQ(want.size(), 24u);
  EXPECT_EQ(recipe_search_paths("/R", kDirs, t), want);
  // Repository and arguments take no part.
  EXPECT_EQ(recipe_search_paths("/R", kDirs, Target{"ext", "a/b", "foo.tar.gz", {"x"}}), want);
  EXPECT_EQ(Resolver(kDirs).search_paths("/R", t), want);
}

TEST(RecipeSearchPathsTest, TestMode) {
  EXPECT_EQ(recipe_search_paths("/R", kDirs, Target{"", "a", "t~test", {}}),
            (std::vector<std::string>{
                "/R/a/t.test.do",
                "/R/a/recipes/t.test.do",
                "/opt/rules/t.test.do",
                "/R/a/default.test.do",
                "/R/a/recipes/default.test.do",
                "/R/default.test.do",
                "/R/recipes/default.test.do",
                "/opt/rules/default.test.do",
            }));
}

TEST(RecipeSearchPathsTest, RootPackageAndDotNames) {
  // The root package is its own single ancestor.
  EXPECT_EQ(recipe_search_paths("/R", {}, Target{"", "", "x", {}}),
            (std::vector<std::string>{"/R/x.do", "/R/default.do"}));
  // A name that starts with "." is all suffix.
  EXPECT_EQ(recipe_search_paths("/R", {}, Target{"", "p", ".bashrc", {}}),
            (std::vector<std::string>{"/R/p/.bashrc.do", "/R/p/default.bashrc.do",
                                      "/R/default.bashrc.do", "/R/p/default.do", "/R/default.do"}));
  // A relative recipe directory may climb; it is joined and cleaned.
  EXPECT_EQ(
      recipe_search_paths("/R", {{"../shared", false}}, Target{"", "a", "x", {}}),
      (std::vector<std::string>{"/R/a/x.do", "/R/shared/x.do", "/R/a/default.do",
                                "/R/shared/default.do", "/R/default.do", "/shared/default.do"}));
}

// Packages written with a trailing "/" or "." elements are searched as the
// directories they name, each once.
TEST(RecipeSearchPathsTest, PackagesAsWritten) {
  const std::vector<std::string> want = {"/R/x/d/c.do", "/R/x/d/default.do", "/R/x/default.do",
                                         "/R/default.do"};
  for (const char* pkg : {"x/d", "x/d/", "x/./d", "x//d", "./x/d"}) {
    EXPECT_EQ(recipe_search_paths("/R", {}, Target{"", pkg, "c", {}}), want) << pkg;
  }
}

// A project tree under a temporary directory; "/R" and "/opt/rules" of the
// worked example map to <tmp>/R and <tmp>/opt/rules.
class ResolveRecipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "R";
    dirs_ = {{"recipes", false}, {tmp_ / "opt/rules", true}};
    tmp_.mkdir("R");
  }

  // The temporary path of a worked-example path.
  std::string local(std::string_view p) const { return tmp_.path() + std::string(p); }
  void touch(std::string_view p) const { tmp_.write(p.substr(1), "#!/bin/sh\n"); }

  std::optional<ResolvedRecipe> resolve(const Target& t) const {
    return resolve_recipe(root_, dirs_, t);
  }

  testing_util::TempDir tmp_;
  std::string root_;
  std::vector<RecipeDir> dirs_;
};

TEST_F(ResolveRecipeTest, EachCandidateAloneGivesItsStem) {
  const Target t{"", "a/b", "foo.tar.gz", {}};
  EXPECT_EQ(resolve(t), std::nullopt);
  for (const Candidate& c : tar_gz_candidates()) {
    std::string p = local(c.path);
    touch(c.path);
    EXPECT_EQ(resolve(t), (ResolvedRecipe{p, c.stem})) << c.path;
    ASSERT_TRUE(remove_all(p));
  }
}

TEST_F(ResolveRecipeTest, FirstCandidateWins) {
  const Target t{"", "a/b", "foo.tar.gz", {}};
  // Added from last to first: each new file is earlier and takes over.
  std::vector<Candidate> cs = tar_gz_candidates();
  for (auto it = cs.rbegin(); it != cs.rend(); ++it) {
    touch(it->path);
    EXPECT_EQ(resolve(t), (ResolvedRecipe{local(it->path), it->stem})) << it->path;
  }
}

TEST_F(ResolveRecipeTest, Precedence) {
  // An exact recipe in the package's recipe directory beats the package's defaults.
  touch("/R/a/b/default.tar.gz.do");
  touch("/R/a/b/recipes/foo.tar.gz.do");
  EXPECT_EQ(resolve(Target{"", "a/b", "foo.tar.gz", {}}),
            (ResolvedRecipe{local("/R/a/b/recipes/foo.tar.gz.do"), ""}));

  // A longer suffix anywhere up the tree beats a shorter one nearby.
  touch("/R/default.tar.gz.do");
  touch("/R/c/d/default.gz.do");
  EXPECT_EQ(resolve(Target{"", "c/d", "bar.tar.gz", {}}),
            (ResolvedRecipe{local("/R/default.tar.gz.do"), "bar"}));

  // Root-only directories come after every ancestor for default names.
  touch("/opt/rules/default.do");
  touch("/R/default.do");
  EXPECT_EQ(resolve(Target{"", "c/d", "plain", {}}),
            (ResolvedRecipe{local("/R/default.do"), "plain"}));
}

TEST_F(ResolveRecipeTest, WhatCountsAsAHit) {
  // A directory counts; so does a link to a file, but not a dangling link.
  tmp_.mkdir("R/p/dir.do");
  EXPECT_EQ(resolve(Target{"", "p", "dir", {}}), (ResolvedRecipe{local("/R/p/dir.do"), ""}));

  touch("/R/real");
  tmp_.symlink(local("/R/real"), "R/p/linked.do");
  EXPECT_EQ(resolve(Target{"", "p", "linked", {}}), (ResolvedRecipe{local("/R/p/linked.do"), ""}));

  tmp_.symlink(local("/R/missing"), "R/p/dangling.do");
  touch("/R/default.do");
  EXPECT_EQ(resolve(Target{"", "p", "dangling", {}}),
            (ResolvedRecipe{local("/R/default.do"), "dangling"}));

  // A package path through a plain file fails its status query and is passed over.
  touch("/R/file");
  EXPECT_EQ(resolve(Target{"", "file/sub", "x", {}}),
            (ResolvedRecipe{local("/R/default.do"), "x"}));

  // Through the resolver, with a test-mode name.
  touch("/R/p/t.test.do");
  EXPECT_EQ(Resolver(dirs_).resolve(root_, Target{"", "p", "t~test", {}}),
            (ResolvedRecipe{local("/R/p/t.test.do"), ""}));
  EXPECT_EQ(Resolver(dirs_).dirs(), dirs_);
}

}  // namespace
}  // namespace yot
