// Recipe resolution: finds the ".do" file that builds a target by a fixed
// search over its package, the package's ancestors and the configured
// recipe directories, and reports the stem a pattern ("default...") recipe
// matched. The same candidate sequence, unprobed, explains a missing recipe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/config.h"
#include "model/target.h"

namespace yot {

struct ResolvedRecipe {
  std::string do_file;  // the candidate path that exists
  std::string stem;     // what a default recipe matched; "" for an exact one
  bool operator==(const ResolvedRecipe&) const = default;
};

// The first candidate below `root` that exists (one stat each, following
// links; any kind of file counts), or nothing. Only the target's package
// and name take part.
std::optional<ResolvedRecipe> resolve_recipe(std::string_view root,
                                             const std::vector<RecipeDir>& dirs, const Target& t);
// Every candidate in the order resolve_recipe tries them, without touching
// the file system; duplicates are kept.
std::vector<std::string> recipe_search_paths(std::string_view root,
                                             const std::vector<RecipeDir>& dirs, const Target& t);

class Resolver {
 public:
  explicit Resolver(std::vector<RecipeDir> dirs);
  std::optional<ResolvedRecipe> resolve(std::string_view root, const Target& t) const;
  std::vector<std::string> search_paths(std::string_view root, const Target& t) const;
  const std::vector<RecipeDir>& dirs() const;

 private:
  std::vector<RecipeDir> dirs_;
};

}  // namespace yot
