#include "engine/discover_targets.h"

#include "base/fs.h"
#include "base/path.h"
#include "model/discovery.h"

namespace yot {

Result<std::vector<Target>> discover_targets(Engine& engine, std::string_view rel_dir,
                                             const Variant& variant, bool include_tests) {
  HasRecipeFn has_recipe = [&](const Target& t) { return engine.resolve_recipe(t).has_value(); };
  ListNamesFn list_names = [&](const Target& t) { return build_list_target(engine, variant, t); };
  // The build and output-link directories hold earlier results, not
  // packages, wherever they are configured.
  const std::string& root = engine.layout().root;
  std::vector<std::string> skip;
  for (const std::string& dir : {engine.config().build_dir, engine.config().out_dir}) {
    auto rel = path::rel(root, path::join(root, dir));
    if (rel && *rel != "." && path::is_local(*rel)) skip.push_back(*rel);
  }
  return discover_all(root, rel_dir, include_tests, has_recipe, list_names, skip);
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
