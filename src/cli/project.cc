/*
 * Finds the project root by climbing from the working directory, then reads the configuration
 * found there. The functions returning a Result do the work and leave failures to the caller;
 * find_root(), load_config() and open_project() build on them and end the process instead, so
 * open_project() returns only when both steps have succeeded.
 */
#include "cli/project.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fs.h"
#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "model/target.h"

namespace yot {
namespace {

// Whether an entry of any kind exists at the path (a dangling symbolic link
// counts).
bool entry_exists(const std::string& p) {
  struct stat st;
  // Any lstat failure counts as no entry, including a directory that may not be searched.
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

Result<std::string> working_dir() {
  // glibc allocates a buffer of the needed size, so deep directories work.
  char* buf = ::getcwd(nullptr, 0);
  if (buf == nullptr) return os_error("getcwd", errno);
  std::string out(buf);
  std::free(buf);
  return out;
}

Result<std::string> find_root_from(const std::string& start) {
  std::string dir = path::clean(start);
  for (;;) {
    if (entry_exists(path::join(dir, ".yot.config")) || entry_exists(path::join(dir, ".git"))) {
      return dir;
    }
    std::string parent = path::dir(dir);
    // The loop ends because the parent of the topmost directory is that directory itself: from
    // "/a/b" it tries "/a/b", "/a" and "/", then stops.
    if (parent == dir) return Error("cannot find project root (no .yot.config or .git)");
    dir = parent;
  }
}

Result<Config> read_project_config(const std::string& root) {
  std::string file = path::join(root, ".yot.config");
  Config cfg;
  if (!path_exists(file)) {
    cfg = default_config();
  } else {
    auto parsed = parse_config(file);
    if (!parsed) return wrap(parsed.error(), "parse config");
    cfg = std::move(*parsed);
  }
  for (RecipeDir& rd : cfg.recipe_dirs) {
    // Only labels are rewritten: "@repo" becomes "@repo//:build", while "tools" and ":x" match
    // neither prefix and stay as written.
    if (!rd.path.starts_with("@") && !rd.path.starts_with("//")) continue;
    auto target = resolve_target(rd.path, "");
    if (!target) return wrap(target.error(), "bad recipe_dir {}", quote(rd.path));
    rd.path = target->encode();
  }
  return cfg;
}

std::string find_root() {
  auto cwd = working_dir();
  if (!cwd) fatal(cwd.error());
  auto root = find_root_from(*cwd);
  if (!root) fatal(root.error());
  return *root;
}

Config load_config(const std::string& root) {
  auto cfg = read_project_config(root);
  if (!cfg) fatal(cfg.error());
  return std::move(*cfg);
}

ProjectEnv open_project() {
  ProjectEnv env;
  env.root = find_root();
  env.cfg = load_config(env.root);
  return env;
}

}  // namespace yot
