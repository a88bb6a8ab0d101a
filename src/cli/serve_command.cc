// `yot serve`: runs the cache server (cache_server.h) on a directory, by
// default the project's store directory, until the listener fails.
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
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
  std::string addr = ":8781";
  std::optional<std::string> dir;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "-h" || word == "--help") {
      write_all(2, kServeUsage);
      return 0;
    }
    if (word == "-addr" || word == "-dir") {
      if (i + 1 == args.size()) fatalf("missing value for {}", word);
      (word == "-addr" ? addr : dir.emplace()) = args[++i];
      continue;
    }
    fatalf("unknown flag {}", quote(word));
  }
  if (!dir) dir = project_store_dir();

  log_line(fmt::format("serving {} on {}", *dir, addr));
  Result<std::unique_ptr<net::HttpServer>> server =
      net::HttpServer::listen(addr, cache_handler(*dir));
  if (!server) fatal(server.error());
  fatal((*server)->run().error());
}

}  // namespace yot
