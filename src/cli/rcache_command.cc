// `yot rcache push [-r] <targets...>`: uploads built results to the remote
// cache. Nothing is built: a target that was never built fails its push.
#include <unistd.h>

#include "base/log.h"
#include "base/quote.h"
#include "cli/command_handlers.h"
#include "cli/engine_setup.h"
#include "cli/project.h"
#include "cli/target_args.h"
#include "engine/remote_push.h"

namespace yot {
namespace {

constexpr std::string_view kPushUsage = "usage: yot rcache push [-r] <targets...>\n";

int rcache_push(const std::vector<std::string>& args) {
  PushArgs push = parse_push_args(args);
  if (push.help) {
    write_all(STDERR_FILENO, kPushUsage);
    return 0;
  }
  ProjectEnv env = open_project();
  // Words are checked before the engine exists: a bad one leaves nothing.
  std::vector<Target> resolved = resolve_target_args(env, push.words);
  std::shared_ptr<BuildConsole> console = transfer_console("push");
  std::unique_ptr<Engine> engine = make_engine(env, false, 0, console);
  std::vector<Request> requests = requests_to_push(*engine, resolved, push.transitive);
  console->begin_pass();
  auto results = cache_push_requests(*engine, requests);
  (void)console->end_pass();
  if (!results) fatal_closing(*engine, results.error().message());
  int failed = 0;
  for (const CachePushResult& r : *results) {
    if (r.error) {
      ++failed;
      log_line(fmt::format("push {}: {}", r.request.str(), r.error->message()));
    } else {
      log_line(fmt::format("pushed {}", r.request.str()));
    }
  }
  if (failed > 0) fatal_closing(*engine, fmt::format("failed to push {} target(s)", failed));
  engine->close();
  return 0;
}

}  // namespace

int cmd_cache(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    write_all(STDERR_FILENO, kPushUsage);
    return 1;
  }
  if (args[0] == "push") return rcache_push({args.begin() + 1, args.end()});
  fatalf("unknown rcache subcommand {}", quote(args[0]));
}

}  // namespace yot
