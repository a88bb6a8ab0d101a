#include "cli/engine_setup.h"

#include <unistd.h>

#include "base/log.h"
#include "cli/build_version.h"

namespace yot {

std::unique_ptr<Engine> make_engine(const ProjectEnv& env, bool verbose) {
  auto engine = Engine::create(env.root, env.cfg, kBuildStamp);
  if (!engine) fatal(engine.error());
  Engine& e = **engine;
  if (verbose) {
    e.infof = [](std::string_view m) { log_line(m); };
    e.recipe_stdout_fd = STDOUT_FILENO;
    e.recipe_stderr_fd = STDERR_FILENO;
  }
  e.warnf = [](std::string_view m) { log_line(m); };
  e.on_recipe_failure = [](const RecipeFailure& f) {
    write_all(STDERR_FILENO, frame_recipe_output(f.target, f.output));
  };
  return std::move(*engine);
}

std::string frame_recipe_output(const Target& target, std::string_view output) {
  if (output.empty()) return "";
  std::string text = fmt::format("---- recipe output: {} ----\n", target.str());
  text.append(output);
  if (text.back() != '\n') text += '\n';
  text += fmt::format("---- end recipe output: {} ----\n", target.str());
  return text;
}

void fatal_closing(Engine& engine, std::string_view message) {
  engine.close();
  fatal(message);
}

}  // namespace yot
