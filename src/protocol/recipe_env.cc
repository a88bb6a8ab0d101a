/*
 * Builds a recipe's environment as NAME=value strings from the parameters and the current process.
 * Of the process's own variables it copies just PATH, HOME, SHELL and TERM; no others are carried
 * over.
 */
#include "protocol/recipe_env.h"

#include <cstdlib>
#include <string_view>

#include "base/path.h"

namespace yot {
namespace {

// getenv gives null for an unset variable, which a string cannot be built from; unset and empty
// both end up as "".
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string entry(std::string_view name, std::string_view value) {
  std::string e;
  e.reserve(name.size() + 1 + value.size());
  e.append(name);
  e.push_back('=');
  e.append(value);
  return e;
}

}  // namespace

std::vector<std::string> recipe_env(const RecipeEnvParams& p) {
  std::vector<std::string> env;
  // 16 is the number of fixed entries pushed below.
  env.reserve(16 + p.config_ctx.size());
  env.push_back(entry("YOT_OUT", p.out_dir));
  env.push_back(entry("YOT_OUT_FINAL", p.out_final));
  env.push_back(entry("YOT_TMP", p.tmp_dir));
  env.push_back(entry("YOT_ROOT", p.root));
  env.push_back(entry("YOT_T_ROOT", p.target_root));
  env.push_back(entry("YOT_T_PKG", p.target.pkg));
  env.push_back(entry("YOT_T_PKG_PATH", path::join(p.target_root, p.target.pkg)));
  env.push_back(entry("YOT_T_NAME", p.target.name));
  env.push_back(entry("YOT_T", p.target.str()));
  env.push_back(entry("YOT_T_STEM", p.recipe.stem));
  env.push_back(entry("YOT_BIN", p.program));
  env.push_back(entry("YOT_SOCK", p.socket_path));
  // bin_dir goes first, so its programs are found before others of the same name.
  env.push_back(entry("PATH", p.bin_dir + ":" + env_or_empty("PATH")));
  env.push_back(entry("HOME", env_or_empty("HOME")));
  env.push_back(entry("SHELL", env_or_empty("SHELL")));
  env.push_back(entry("TERM", env_or_empty("TERM")));
  // Configuration keys become variable names as they are, without a prefix.
  for (const auto& [key, value] : p.config_ctx) env.push_back(entry(key, value));
  return env;
}

}  // namespace yot
