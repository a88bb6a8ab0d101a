/*
 * Builds the engine a command runs on and routes what it reports into one shared console.
 * Warnings, failed recipes, snapshot events and build events become hooks that each hold a counted
 * reference to that console, while the transfer meter is a plain pointer into it. A command that
 * wants a progress line gets its console from transfer_console() first and passes it to
 * make_engine().
 */
#include "cli/engine_setup.h"

#include <unistd.h>

#include "base/log.h"
#include "cli/build_version.h"
#include "cli/recipe_output.h"
#include "cli/signals.h"

namespace yot {

std::unique_ptr<Engine> make_engine(const ProjectEnv& env, bool verbose, int jobs,
                                    std::shared_ptr<BuildConsole> console) {
  if (!console) {
    Terminal term = Terminal::detect();
    term.status = false;
    console = std::make_shared<BuildConsole>(term);
  }
  // Captures the shared pointer by value, so each hook that copies this lambda also keeps the
  // console alive.
  auto log = [console](std::string_view m) { console->print(log_text(m)); };
  EngineHooks hooks;
  if (verbose) {
    hooks.infof = log;
    hooks.recipe_stdout_fd = STDOUT_FILENO;
    hooks.recipe_stderr_fd = STDERR_FILENO;
  }
  hooks.warnf = log;
  hooks.on_recipe_failure = [console](const RecipeFailure& f) {
    console->write_with([&](int fd) {
      write_recipe_output(fd, f.target, f.output_fd, f.log_file, console->terminal());
    });
  };
  hooks.on_snapshot = [verbose, log](const SnapshotEvent& e) {
    if (std::string line = snapshot_event_text(e, verbose); !line.empty()) log(line);
  };
  hooks.on_event = [console](const BuildEvent& e) { console->on_event(e); };
  // This pointer owns nothing: it stays valid only while the console lives, which the references
  // held by the hooks above ensure for as long as they exist.
  hooks.transfer_meter = &console->transfer_meter();
  auto engine = Engine::create(EngineOptions{.root = env.root,
                                             .config = env.cfg,
                                             .build_stamp = kBuildStamp,
                                             .hooks = std::move(hooks),
                                             .jobs = jobs,
                                             .runner = nullptr});
  if (!engine) fatal(engine.error());
  return std::move(*engine);
}

std::shared_ptr<BuildConsole> transfer_console(std::string what) {
  Terminal term = Terminal::detect();
  // An interrupt must not leave the progress line on the screen.
  if (term.status) setup_signal_handler();
  auto console = std::make_shared<BuildConsole>(term);
  console->name_transfers(std::move(what));
  return console;
}

// An extract error is reported at either verbosity, but an error on a skipped snapshot only in
// verbose mode: with skipped and error both set and verbose false, the second test returns an
// empty string.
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

void fatal_closing(Engine& engine, std::string_view message) {
  // Must come first: fatal() does not return, so no later statement here or in the caller could
  // close the engine.
  engine.close();
  fatal(message);
}

}  // namespace yot
