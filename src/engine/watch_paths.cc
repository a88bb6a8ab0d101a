// What watch mode watches: the paths that the recorded builds of the
// targets read. Deep build info gives a target's whole input set at once;
// without it the target's own build info is the best there is.
#include "engine/watch_paths.h"

#include "base/path.h"
#include "store/glob.h"

namespace yot {
namespace {

void add_watch_paths(std::set<std::string>& paths, const InputSet& inputs) {
  for (const SourceDep& s : inputs.sources) paths.insert(s.path);
  for (const GlobDep& g : inputs.globs) {
    Glob glob = parse_glob(g.pattern);
    const std::string& base = glob.base();
    paths.insert(base);
    if (auto matches = glob.walk()) paths.insert(matches->begin(), matches->end());
    // A new file next to the base directory can start to match a pattern
    // that reaches up ("../"), and a removed base directory shows only in
    // its parent: watch the ancestors, but never "." or the root.
    for (std::string dir = base;;) {
      std::string parent = path::dir(dir);
      if (parent == dir || parent == "." || parent == "/") break;
      paths.insert(parent);
      dir = std::move(parent);
    }
  }
}

}  // namespace

std::set<std::string> watch_paths(Engine& engine, const std::vector<Target>& targets) {
  std::set<std::string> paths;
  for (const Target& t : targets) {
    Request req = Request::make(t, engine.variant(), {});
    if (auto deep = engine.store().read_deep_info(req)) {
      add_watch_paths(paths, *deep);
    } else if (auto info = engine.store().read_build_info(req)) {
      add_watch_paths(paths, *info);
    }
  }
  return paths;
}

}  // namespace yot
