/*
 * Pins the whole output of recipe_env, both content and order. Each test sets or unsets PATH,
 * HOME, SHELL and TERM before the call, because those entries come from the process environment,
 * while the rest come from the params that sample() fills in. The second test alters that sample
 * to reach the empty cases.
 */
#include "protocol/recipe_env.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/test_util.h"

namespace yot {
namespace {

using testing_util::ScopedEnv;

RecipeEnvParams sample() {
  RecipeEnvParams p;
  p.target = Target{"", "app/cli", "main~test", {"a"}};
  p.out_final = "/p/.yot/v/linux-x64-debug/app/cli/main~test+h/out";
  p.recipe = ResolvedRecipe{"/p/app/cli/default.do", "main~test"};
  p.socket_path = "/tmp/yot-1-abc.sock";
  p.out_dir = "/p/.yot/tmp/stage";
  p.tmp_dir = "/p/.yot/tmp/scratch";
  p.program = "/usr/bin/yot";
  p.bin_dir = "/p/.yot/tmp/bin";
  p.config_ctx = {{"CC", "clang"}, {"OPT", "-O2 -g"}};
  p.root = "/p";
  p.target_root = "/p";
  return p;
}

TEST(RecipeEnvTest, ExactEntriesInOrder) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv shell("SHELL", "/bin/sh");
  ScopedEnv term("TERM", "xterm");
  ScopedEnv other("YOT_MODE", "release");  // never passed on
  RecipeEnvParams p = sample();
  // Comparing the complete vector also proves absence: YOT_MODE is set above, so letting it
  // through would add an entry and fail the test.
  std::vector<std::string> want = {
      "YOT_OUT=/p/.yot/tmp/stage",
      "YOT_OUT_FINAL=/p/.yot/v/linux-x64-debug/app/cli/main~test+h/out",
      "YOT_TMP=/p/.yot/tmp/scratch",
      "YOT_ROOT=/p",
      "YOT_T_ROOT=/p",
      "YOT_T_PKG=app/cli",
      "YOT_T_PKG_PATH=/p/app/cli",
      "YOT_T_NAME=main~test",
      "YOT_T=" + p.target.str(),
      "YOT_T_STEM=main~test",
      "YOT_BIN=/usr/bin/yot",
      "YOT_SOCK=/tmp/yot-1-abc.sock",
      "PATH=/p/.yot/tmp/bin:/usr/bin:/bin",
      "HOME=/home/u",
      "SHELL=/bin/sh",
      "TERM=xterm",
      "CC=clang",
      "OPT=-O2 -g",
  };
  EXPECT_EQ(recipe_env(p), want);
}

TEST(RecipeEnvTest, UnsetEngineValuesGiveEmptyEntries) {
  ScopedEnv path("PATH", nullptr);
  ScopedEnv home("HOME", nullptr);
  ScopedEnv shell("SHELL", nullptr);
  ScopedEnv term("TERM", nullptr);
  RecipeEnvParams p = sample();
  // An empty package must yield the repository root itself, without a trailing slash.
  p.target = Target{"ext", "", "lib", {}};
  p.target_root = "/p/.yot/repos/ext";
  p.out_final = "";
  p.config_ctx.clear();
  std::vector<std::string> env = recipe_env(p);
  // Sixteen fixed entries remain once the configuration is cleared; asserting this first keeps the
  // indexing below in bounds.
  ASSERT_EQ(env.size(), 16u);
  EXPECT_EQ(env[4], "YOT_T_ROOT=/p/.yot/repos/ext");
  EXPECT_EQ(env[5], "YOT_T_PKG=");
  EXPECT_EQ(env[6], "YOT_T_PKG_PATH=/p/.yot/repos/ext");
  EXPECT_EQ(env[1], "YOT_OUT_FINAL=");
  // The separator stays even when the engine has no PATH.
  EXPECT_EQ(env[12], "PATH=/p/.yot/tmp/bin:");
  EXPECT_EQ(env[13], "HOME=");
  EXPECT_EQ(env[14], "SHELL=");
  EXPECT_EQ(env[15], "TERM=");
}

}  // namespace
}  // namespace yot
