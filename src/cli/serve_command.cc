// `yot serve`: runs the cache server (cache_server.h) on a directory, by
// default the project's store directory, until the listener fails.
#include <pthread.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/thread.h"
#include "base/units.h"
#include "cli/cache_bound.h"
#include "cli/cache_server.h"
#include "cli/command_handlers.h"
#include "cli/engine_setup.h"
#include "cli/project.h"
#include "net/http_server.h"

namespace yot {
namespace {

constexpr std::string_view kServeUsage = "usage: yot serve [-addr :8781] [-dir .yot/store]\n";

// The project's store directory, as the engine lays it out.
std::string project_store_dir() {
  ProjectEnv env = open_project();
  std::unique_ptr<Engine> engine = make_engine(env, false);
  std::string dir = path::join(engine->layout().base_dir, "store");
  engine->close();
  return dir;
}

}  // namespace

int cmd_serve(const std::vector<std::string>& args) {
  // Only the waiter started below takes SIGTERM: every thread started from
  // here on (the engine's for the default directory, the server's)
  // inherits the blocked mask, and a signal that comes early waits for it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::string addr = ":8781";
  std::optional<std::string> dir;
  std::optional<std::string> auth_file;
  CacheServerOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "-h" || word == "--help") {
      write_all(2, kServeUsage);
      return 0;
    }
    if (word == "-addr" || word == "-dir" || word == "-auth" || word == "-max-size" ||
        word == "-log") {
      if (i + 1 == args.size()) fatalf("missing value for {}", word);
      const std::string& value = args[++i];
      if (word == "-addr") addr = value;
      if (word == "-dir") dir = value;
      if (word == "-auth") auth_file = value;
      if (word == "-log") options.log_file = value;
      if (word == "-max-size") {
        Result<uint64_t> size = parse_size(value);
        if (!size) fatal(wrap(size.error(), "-max-size"));
        if (*size == 0) fatalf("-max-size: a bound must be more than 0 bytes");
        options.max_size = *size;
      }
      continue;
    }
    if (word == "-auth-reads") {
      options.auth_reads = true;
      continue;
    }
    fatalf("unknown flag {}", quote(word));
  }
  if (options.auth_reads && !auth_file) fatalf("-auth-reads needs -auth FILE");
  if (auth_file) {
    Result<ServeTokens> tokens = ServeTokens::load(*auth_file);
    if (!tokens) fatal(wrap(tokens.error(), "-auth"));
    options.tokens = std::move(*tokens);
  }
  if (!dir) dir = project_store_dir();
  options.dir = *dir;

  log_line(fmt::format("serving {} on {}", *dir, addr));
  Result<net::HttpHandler> handler = cache_handler(std::move(options));
  if (!handler) fatal(handler.error());
  Result<std::unique_ptr<net::HttpServer>> server =
      net::HttpServer::listen(addr, std::move(*handler));
  if (!server) fatal(server.error());
  // SIGTERM: no new connections, the requests in flight are answered, then
  // the process ends with status 0.
  net::HttpServer* running = server->get();
  Result<Thread> waiter = spawn_thread([running, term] {
    int sig = 0;
    while (sigwait(&term, &sig) != 0) {
    }
    running->shutdown();
  });
  if (!waiter) fatal(waiter.error());
  waiter->detach();
  Result<void> served = (*server)->run();
  if (!served) fatal(served.error());
  return 0;
}

}  // namespace yot
