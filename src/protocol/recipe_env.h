// The exact environment a recipe runs with. Nothing else of the engine's
// environment reaches a recipe: what a build may depend on is declared
// through the session, and the variant's keys are read with `config-get`
// rather than inherited, so they are never in the environment.
#pragma once

#include <string>
#include <vector>

#include "model/config.h"
#include "model/recipe.h"
#include "model/target.h"

namespace yot {

struct RecipeEnvParams {
  Target target;
  std::string out_final;  // the request's final output directory; "" when interactive
  ResolvedRecipe recipe;
  std::string socket_path;
  std::string out_dir;      // where the recipe writes its output
  std::string tmp_dir;      // the scratch directory, also the recipe's working directory
  std::string program;      // absolute path of the running program
  std::string bin_dir;      // the engine's bin directory, put first on PATH
  ConfigMap config_ctx;     // the request's non-variant configuration
  std::string root;         // the project root
  std::string target_root;  // the root of the target's repository
};

// "NAME=value" entries: YOT_OUT, YOT_OUT_FINAL, YOT_TMP, YOT_ROOT,
// YOT_T_ROOT, YOT_T_PKG, YOT_T_PKG_PATH, YOT_T_NAME, YOT_T, YOT_T_STEM,
// YOT_BIN, YOT_SOCK, PATH (bin directory, ":", the engine's PATH), HOME,
// SHELL and TERM (the engine's values, empty when unset), in this order,
// then one entry per configuration context key.
std::vector<std::string> recipe_env(const RecipeEnvParams& p);

}  // namespace yot
