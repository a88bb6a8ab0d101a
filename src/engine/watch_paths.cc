// What watch mode watches: the paths that the recorded builds of the
// targets read. Deep build info gives a target's whole input set at once;
// without it the target's own build info is the best there is.
//
// Nothing in the build directory or the output-link directory is watched:
// what lies there (outputs, fetched repositories and their sources) changes
// only through builds, which the recorded inputs already follow, and the
// build itself writes there. Nor is anything above the project root: a
// write next to the project (a log the watching process writes, say) must
// not start a pass, or each pass would start the next.
#include "engine/watch_paths.h"

#include "base/path.h"
#include "store/glob.h"

namespace yot {
namespace {

// Whether `p` is `dir` or below it (both clean and absolute).
bool within(std::string_view p, std::string_view dir) {
  if (!p.starts_with(dir)) return false;
  return p.size() == dir.size() || p[dir.size()] == '/' || dir == "/";
}

struct Scope {
  std::string root;
  std::vector<std::string> excluded;  // the build and output-link directories

  bool excludes(std::string_view p) const {
    for (const std::string& dir : excluded) {
      if (within(p, dir)) return true;
    }
    return false;
  }
};

void add_watch_paths(std::set<std::string>& paths, const InputSet& inputs, const Scope& scope) {
  auto add = [&](const std::string& p) {
    if (!scope.excludes(p)) paths.insert(p);
  };
  for (const SourceDep& s : inputs.sources) add(s.path);
  for (const GlobDep& g : inputs.globs) {
    Glob glob = parse_glob(g.pattern);
    const std::string base = path::clean(glob.base());
    if (scope.excludes(base)) continue;
    paths.insert(base);
    if (auto matches = glob.walk()) {
      for (const std::string& m : *matches) add(m);
    }
    // A new file next to the base directory can start to match a pattern
    // that reaches up ("../"), and a removed base directory shows only in
    // its parent: watch the ancestors within the project, up to its root.
    if (!within(base, scope.root)) continue;
    for (std::string dir = base; dir != scope.root;) {
      std::string parent = path::dir(dir);
      if (parent == dir) break;
      add(parent);
      dir = std::move(parent);
    }
  }
}

}  // namespace

std::set<std::string> watch_paths(Engine& engine, const std::vector<Target>& targets) {
  const EngineLayout& layout = engine.layout();
  Scope scope{path::clean(layout.root),
              {path::clean(layout.base_dir),
               path::clean(path::join(layout.root, engine.config().out_dir))}};
  std::set<std::string> paths;
  for (const Target& t : targets) {
    Request req = Request::make(t, engine.variant(), {});
    if (auto deep = engine.store().read_deep_info(req)) {
      add_watch_paths(paths, *deep, scope);
    } else if (auto info = engine.store().read_build_info(req)) {
      add_watch_paths(paths, *info, scope);
    }
  }
  return paths;
}

}  // namespace yot
