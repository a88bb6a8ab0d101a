#include "cli/engine_setup.h"

#include <unistd.h>

#include "base/log.h"
#include "cli/build_version.h"

namespace yot {

std::unique_ptr<Engine> make_engine(const ProjectEnv& env, bool verbose, int jobs) {
  EngineHooks hooks;
  if (verbose) {
    hooks.infof = [](std::string_view m) { log_line(m); };
    hooks.recipe_stdout_fd = STDOUT_FILENO;
    hooks.recipe_stderr_fd = STDERR_FILENO;
  }
  hooks.warnf = [](std::string_view m) { log_line(m); };
  hooks.on_recipe_failure = [](const RecipeFailure& f) {
    write_all(STDERR_FILENO, frame_recipe_output(f.target, f.output));
  };
  hooks.on_snapshot = [verbose](const SnapshotEvent& e) {
    if (std::string line = snapshot_event_text(e, verbose); !line.empty()) log_line(line);
  };
  auto engine = Engine::create(EngineOptions{.root = env.root,
                                             .config = env.cfg,
                                             .build_stamp = kBuildStamp,
                                             .hooks = std::move(hooks),
                                             .jobs = jobs,
                                             .runner = nullptr});
  if (!engine) fatal(engine.error());
  return std::move(*engine);
}

std::string snapshot_event_text(const SnapshotEvent& e, bool verbose) {
  if (!e.skipped && e.error) return fmt::format("snapshot: extract error: {}", e.error->message());
  if (!verbose) return "";
  if (!e.skipped) {
    if (e.result && !e.result->source.empty()) {
      return fmt::format("snapshot restored from {} ({}, {} files)", e.result->source,
                         e.result->key, e.result->files);
    }
    return fmt::format("snapshot miss ({})", e.reason);
  }
  if (e.error) return fmt::format("snapshot: {}: {}", e.reason, e.error->message());
  return fmt::format("snapshot skip ({})", e.reason);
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
