// Target discovery with the engine's two operations: whether a recipe
// resolves (through the recipe cache) and what a list target prints, which
// takes building it like any other request, so lists are cached, locked and
// recorded as usual.
#include "base/fs.h"
#include "base/path.h"
#include "engine/engine.h"
#include "model/discovery.h"

namespace yot {

Result<std::vector<Target>> Engine::discover_targets(std::string_view rel_dir,
                                                     const Variant& variant, bool include_tests) {
  HasRecipeFn has_recipe = [this](const Target& t) { return resolve_recipe_cached(t).has_value(); };
  ListNamesFn list_names = [this, &variant](const Target& t) {
    return build_list_target(variant, t);
  };
  // The build and output-link directories hold earlier results, not
  // packages, wherever they are configured.
  std::vector<std::string> skip;
  for (const std::string& dir : {config_.build_dir, config_.out_dir}) {
    auto rel = path::rel(root_, path::join(root_, dir));
    if (rel && *rel != "." && path::is_local(*rel)) skip.push_back(*rel);
  }
  return discover_all(root_, rel_dir, include_tests, has_recipe, list_names, skip);
}

std::vector<std::string> Engine::build_list_target(const Variant& variant, const Target& t) {
  auto result = request({}, new_list_aware_request(t, variant));
  if (!result || result->out_dir.empty()) return {};
  auto text = read_file(path::join(result->out_dir, "list"));
  if (!text) return {};
  return parse_list_names(*text);
}

}  // namespace yot
