// The recipe search. One generator produces the candidate sequence; the
// resolver probes it and stops at the first hit, the search-path listing
// collects all of it, so the two can never disagree about the order.
//
// Order, for base name B, mode suffix M (".test" or "") and package P:
//   1. P/B M.do, then B M.do in each recipe directory (package-relative
//      ones below P, root-only ones as they are), in configuration order;
//   2. for each dotted suffix X of B, longest first, default X M.do in P and
//      each ancestor of P (each followed by its package-relative recipe
//      directories), then in each root-only directory; stem: B without X;
//   3. the same with default M.do; stem: B.
#include "model/recipe.h"

#include <sys/stat.h>

#include "base/path.h"

namespace yot {
namespace {

// The package, then each parent package, ending at the root package "".
// Packages are written as the user wrote them ("x/d/", "x/./d"); a parent
// that names the same directory as the one before it is left out.
std::vector<std::string_view> pkg_ancestors(std::string_view pkg) {
  std::vector<std::string_view> out{pkg};
  std::string last = path::clean(pkg);
  while (!pkg.empty()) {
    size_t slash = pkg.rfind('/');
    pkg = slash == std::string_view::npos ? std::string_view() : pkg.substr(0, slash);
    std::string cleaned = path::clean(pkg);
    if (cleaned == last) continue;
    out.push_back(pkg);
    last = std::move(cleaned);
  }
  return out;
}

// The tails of the base name starting at each '.', left to right (longest
// first): "foo.tar.gz" -> ".tar.gz", ".gz".
std::vector<std::string_view> name_suffixes(std::string_view base) {
  std::vector<std::string_view> out;
  for (size_t i = base.find('.'); i != std::string_view::npos; i = base.find('.', i + 1)) {
    out.push_back(base.substr(i));
  }
  return out;
}

// Calls visit(path, stem) for each candidate in search order until it
// returns true; returns whether it did.
template <typename Visit>
bool for_each_candidate(std::string_view root, const std::vector<RecipeDir>& dirs, const Target& t,
                        Visit&& visit) {
  const std::string_view base = t.base_name();
  const std::string m = t.mode_dot_suffix();
  const std::string exact = std::string(base) + m + ".do";

  if (visit(path::join({root, t.pkg, exact}), std::string_view())) return true;
  for (const RecipeDir& d : dirs) {
    std::string p =
        d.root_only ? path::join(d.path, exact) : path::join({root, t.pkg, d.path, exact});
    if (visit(p, std::string_view())) return true;
  }

  const std::vector<std::string_view> ancestors = pkg_ancestors(t.pkg);
  // One default file name F with its stem, over ancestors then root-only dirs.
  auto defaults = [&](const std::string& file, std::string_view stem) {
    for (std::string_view a : ancestors) {
      if (visit(path::join({root, a, file}), stem)) return true;
      for (const RecipeDir& d : dirs) {
        if (!d.root_only && visit(path::join({root, a, d.path, file}), stem)) return true;
      }
    }
    for (const RecipeDir& d : dirs) {
      if (d.root_only && visit(path::join(d.path, file), stem)) return true;
    }
    return false;
  };
  for (std::string_view x : name_suffixes(base)) {
    std::string file = "default" + std::string(x) + m + ".do";
    if (defaults(file, base.substr(0, base.size() - x.size()))) return true;
  }
  return defaults("default" + m + ".do", base);
}

}  // namespace

std::optional<ResolvedRecipe> resolve_recipe(std::string_view root,
                                             const std::vector<RecipeDir>& dirs, const Target& t) {
  std::optional<ResolvedRecipe> found;
  for_each_candidate(root, dirs, t, [&](const std::string& p, std::string_view stem) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return false;
    found = ResolvedRecipe{p, std::string(stem)};
    return true;
  });
  return found;
}

std::vector<std::string> recipe_search_paths(std::string_view root,
                                             const std::vector<RecipeDir>& dirs, const Target& t) {
  std::vector<std::string> out;
  for_each_candidate(root, dirs, t, [&](std::string p, std::string_view) {
    out.push_back(std::move(p));
    return false;
  });
  return out;
}

Resolver::Resolver(std::vector<RecipeDir> dirs) : dirs_(std::move(dirs)) {}

std::optional<ResolvedRecipe> Resolver::resolve(std::string_view root, const Target& t) const {
  return resolve_recipe(root, dirs_, t);
}

std::vector<std::string> Resolver::search_paths(std::string_view root, const Target& t) const {
  return recipe_search_paths(root, dirs_, t);
}

const std::vector<RecipeDir>& Resolver::dirs() const { return dirs_; }

}  // namespace yot
