#include "engine/discover_targets.h"

#include "base/fs.h"
#include "base/path.h"
#include "model/discovery.h"

namespace yot {

Result<std::vector<Target>> discover_targets(Engine& engine, const std::string& repo,
                                             std::string_view rel_dir, const Variant& variant,
                                             bool include_tests) {
  TRY_ASSIGN(std::string root, engine.repo_root(repo));
  // A repository's root is an out link; the walk, which follows no link,
  // starts where it leads.
  if (!repo.empty()) root = real_path(root).value_or(root);
  // The walk names targets by package and name; they belong to the
  // repository.
  auto in_repo = [&](Target t) {
    t.repo = repo;
    return t;
  };
  HasRecipeFn has_recipe = [&](const Target& t) {
    return engine.resolve_recipe(in_repo(t)).has_value();
  };
  ListNamesFn list_names = [&](const Target& t) {
    return build_list_target(engine, variant, in_repo(t));
  };
  // The build and output-link directories hold earlier results, not
  // packages, wherever they are configured. A repository's tree is a
  // stored output and has neither.
  std::vector<std::string> skip;
  if (repo.empty()) {
    for (const std::string& dir : {engine.config().build_dir, engine.config().out_dir}) {
      auto rel = path::rel(root, path::join(root, dir));
      if (rel && *rel != "." && path::is_local(*rel)) skip.push_back(*rel);
    }
  }
  std::vector<Target> found =
      discover_all(root, rel_dir, include_tests, has_recipe, list_names, skip);
  for (Target& t : found) t.repo = repo;
  return found;
}

std::vector<std::string> build_list_target(Engine& engine, const Variant& variant,
                                           const Target& t) {
  auto result = engine.request({}, Request::make(t, variant, {}));
  if (!result || result->out_dir.empty()) return {};
  auto text = read_file(path::join(result->out_dir, "list"));
  if (!text) return {};
  return parse_list_names(*text);
}

}  // namespace yot
