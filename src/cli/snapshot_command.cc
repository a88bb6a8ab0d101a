// `yot snapshot push [-r] <targets...>` and `yot snapshot pull`: the
// recorded build state of targets, saved under the project's snapshot key
// and restored from it (locally, else from the remote cache).
#include <unistd.h>

#include "base/log.h"
#include "base/quote.h"
#include "cli/command_handlers.h"
#include "cli/engine_setup.h"
#include "cli/project.h"
#include "cli/target_args.h"
#include "engine/remote_push.h"
#include "engine/snapshot.h"
#include "store/hash.h"

namespace yot {
namespace {

// Once the snapshot is written, a failed remote push is only logged and the status stays 0; only a
// failure of snapshot_push_requests itself is fatal.
int snapshot_push(const std::vector<std::string>& args) {
  PushArgs push = parse_push_args(args);
  if (push.help) {
    write_all(STDERR_FILENO, "usage: yot snapshot push [-r] <targets...>\n");
    return 0;
  }
  ProjectEnv env = open_project();
  // Words are checked before the engine exists: a bad one leaves nothing.
  std::vector<Target> resolved = resolve_target_args(env, push.words);
  std::shared_ptr<BuildConsole> console = transfer_console("push");
  std::unique_ptr<Engine> engine = make_engine(env, false, 0, console);
  std::vector<Request> requests = requests_to_push(*engine, resolved, push.transitive);
  // The pass covers just the transfer. It ends before the result is looked at, so success and
  // failure messages alike come after it.
  console->begin_pass();
  auto pushed = snapshot_push_requests(*engine, requests);
  (void)console->end_pass();
  if (!pushed) fatal_closing(*engine, pushed.error().message());
  log_line(
      fmt::format("snapshot written ({} bytes, key {})", pushed->bytes, short_hash(pushed->key)));
  // When neither field is set, nothing is said about the remote and the line above is the whole
  // report.
  if (pushed->remote_pushed) {
    log_line("snapshot pushed to remote");
  } else if (pushed->remote_error) {
    log_line(fmt::format("snapshot remote push failed: {}", pushed->remote_error->message()));
  }
  engine->close();
  return 0;
}

int snapshot_pull_command(const std::vector<std::string>& args) {
  // A pull takes no words, so the loop never gets past the first one: it is either help or a fatal
  // error. Only an empty list reaches the code below.
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      write_all(STDERR_FILENO, "usage: yot snapshot pull\n");
      return 0;
    }
    fatalf("unknown flag {}", quote(a));
  }
  ProjectEnv env = open_project();
  std::shared_ptr<BuildConsole> console = transfer_console("pull");
  std::unique_ptr<Engine> engine = make_engine(env, false, 0, console);
  console->begin_pass();
  auto pulled = snapshot_pull(*engine);
  (void)console->end_pass();
  if (!pulled) fatal_closing(*engine, pulled.error().message());
  // An empty source means that no candidate key had a snapshot, which is reported but still ends
  // with status 0. It is tested first, so `error` is looked at only for a snapshot that was found
  // and then could not be extracted.
  if (pulled->source.empty()) {
    log_line("no snapshot found at any candidate key");
  } else if (pulled->error) {
    fatal_closing(*engine, fmt::format("extract snapshot: {}", pulled->error->message()));
  } else {
    log_line(fmt::format("snapshot restored from {} ({}, {} files)", pulled->source, pulled->key,
                         pulled->files));
  }
  engine->close();
  return 0;
}

}  // namespace

int cmd_snapshot(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    write_all(STDERR_FILENO, "usage: yot snapshot <push|pull> [args...]\n");
    return 1;
  }
  // The check above has ruled out an empty list, so begin() + 1 is valid; for a lone "push" the
  // rest is empty.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "push") return snapshot_push(rest);
  if (args[0] == "pull") return snapshot_pull_command(rest);
  // fatalf does not return, so this path needs no return value.
  fatalf("unknown snapshot subcommand {}", quote(args[0]));
}

}  // namespace yot
