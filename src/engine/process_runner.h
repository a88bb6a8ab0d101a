// The real recipe runner: each recipe is a child process with a recipe
// session serving its socket.
#pragma once

#include <memory>
#include <string>

#include "engine/recipe_runner.h"

namespace yot {

// What every recipe process of one engine shares.
struct ProcessRunnerSettings {
  std::string program;  // the running program, for YOT_BIN and recipe-side commands
  std::string bin_dir;  // put first on the recipe's PATH
  std::string root;     // the project root
  // Where recipe output streams live; -1 captures it for the failure report.
  int stdout_fd = -1;
  int stderr_fd = -1;
};

std::unique_ptr<RecipeRunner> make_process_runner(ProcessRunnerSettings settings);

}  // namespace yot
