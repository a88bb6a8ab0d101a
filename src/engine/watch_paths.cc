// What watch mode watches: the paths that the recorded builds of the
// targets read, reduced to directories. Deep build info gives a target's
// whole input set at once; without it the target's own build info is the
// best there is.
//
// A source's directory and a glob's base are watched whole: a new file
// there may be what the next pass reads. The ancestors of a glob's base
// matter only for the base itself (created, removed or renamed, it changes
// what the pattern matches), so there only the next element on the way
// down counts; a log written at the project root beside the way to
// src/lib must not start a pass, or each pass would start the next. A
// pattern without wildcards names one path, so only the way down to that
// path counts: deep records hold such patterns for the recipe candidates
// searched before the recipe that resolved (the project root's own
// default.do, say), and their directories are not sources' directories.
// Likewise a pattern whose wildcards are all in its last element
// ("<dir>/*.do", which deep records hold for the directories searched for
// a recipe) reads only the names that element matches: a log written
// beside them changes nothing.
//
// Nothing in the build directory or the output-link directory is watched:
// what lies there (outputs, fetched repositories and their sources) changes
// only through builds, which the recorded inputs already follow, and the
// build itself writes there. Nor is anything above the project root.
#include "engine/watch_paths.h"

#include <sys/stat.h>

#include <algorithm>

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

// The one path a pattern without wildcards names, its escapes removed;
// none for a pattern with wildcards.
std::optional<std::string> literal_path(std::string_view pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '*' || c == '?' || c == '[') return std::nullopt;
    if (c == '\\' && i + 1 < pattern.size()) c = pattern[++i];
    out += c;
  }
  return out;
}

// The way down from the project root to `p` (below it): each directory
// above p, for its next element only.
void add_way_down(WatchDirs& needs, const std::string& p, const Scope& scope) {
  for (std::string at = p; at != scope.root && within(at, scope.root);) {
    std::string parent = path::dir(at);
    needs[parent].toward.insert(path::base(at));
    at = std::move(parent);
  }
}

WatchedInput glob_input(const GlobDep& g, const Glob& glob, const std::string& base,
                        const Scope& scope) {
  WatchedInput input{g.hash, {}};
  if (auto only = literal_path(g.pattern)) {
    if (within(*only, scope.root)) {
      add_way_down(input.needs, *only, scope);
    } else {
      input.needs[path::dir(*only)].toward.insert(path::base(*only));
    }
  } else if (const std::string last = path::base(g.pattern);
             last != "**" && literal_path(path::dir(g.pattern)) == base) {
    // Only the names the last element matches are read from the base.
    input.needs[base].matching.insert(last);
    add_way_down(input.needs, base, scope);
    return input;
  } else {
    input.needs[base].whole = true;
    add_way_down(input.needs, base, scope);
  }
  if (auto matches = glob.walk()) {
    for (const std::string& m : *matches) {
      std::string dir = watch_dir_of(m);
      if (!scope.excludes(dir)) input.needs[dir].whole = true;
    }
  }
  return input;
}

void add_inputs(WatchSet& set, const InputSet& inputs, const Scope& scope) {
  for (const SourceDep& s : inputs.sources) {
    if (scope.excludes(s.path) || set.sources.contains(s.path)) continue;
    WatchedInput input{s.hash, {{watch_dir_of(s.path), DirWatch{.whole = true}}}};
    merge_watch_dirs(set.dirs, input.needs);
    set.sources.emplace(s.path, std::move(input));
  }
  for (const GlobDep& g : inputs.globs) {
    if (set.globs.contains(g.pattern)) continue;
    Glob glob = parse_glob(g.pattern);
    const std::string base = path::clean(glob.base());
    if (scope.excludes(base)) continue;
    WatchedInput input = glob_input(g, glob, base, scope);
    merge_watch_dirs(set.dirs, input.needs);
    set.globs.emplace(g.pattern, std::move(input));
  }
}

}  // namespace

void DirWatch::merge(const DirWatch& other) {
  whole = whole || other.whole;
  toward.insert(other.toward.begin(), other.toward.end());
  matching.insert(other.matching.begin(), other.matching.end());
}

bool DirWatch::covers(const DirWatch& need) const {
  return whole || (!need.whole && std::ranges::includes(toward, need.toward) &&
                   std::ranges::includes(matching, need.matching));
}

void merge_watch_dirs(WatchDirs& dirs, const WatchDirs& more) {
  for (const auto& [dir, how] : more) dirs[dir].merge(how);
}

std::string watch_dir_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? path : path::dir(path);
}

WatchSet watch_set(Engine& engine, const std::vector<Target>& targets) {
  const EngineLayout& layout = engine.layout();
  Scope scope{path::clean(layout.root),
              {path::clean(layout.base_dir),
               path::clean(path::join(layout.root, engine.config().out_dir))}};
  WatchSet set;
  for (const Target& t : targets) {
    Request req = Request::make(t, engine.variant(), {});
    if (auto deep = engine.store().read_deep_info(req)) {
      add_inputs(set, *deep, scope);
    } else if (auto info = engine.store().read_build_info(req)) {
      add_inputs(set, *info, scope);
    }
  }
  return set;
}

std::optional<std::string> unwatched_change(Engine& engine, const WatchSet& set,
                                            const WatchDirs& live) {
  auto seen = [&](const WatchedInput& input) {
    return std::ranges::all_of(input.needs, [&](const auto& need) {
      auto have = live.find(need.first);
      return have != live.end() && have->second.covers(need.second);
    });
  };
  InputCaches& inputs = engine.inputs();
  for (const auto& [path, input] : set.sources) {
    if (seen(input)) continue;
    // A source that cannot be read now has changed, unless it could not be
    // read when it was recorded either (a recipe file's empty hash).
    if (inputs.hash_file(path).value_or("") != input.hash) return path;
  }
  for (const auto& [pattern, input] : set.globs) {
    if (seen(input)) continue;
    auto now = inputs.eval_glob(pattern);
    if (!now || now->hash != input.hash) return pattern;
  }
  return std::nullopt;
}

}  // namespace yot
