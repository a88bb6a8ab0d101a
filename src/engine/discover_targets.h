// Target discovery with the engine: whether a recipe resolves (through the
// recipe cache) and what a list target prints, which takes building it like
// any other request, so lists are cached, locked and recorded as usual.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace yot {

// Every target below the package directory rel_dir of repository `repo`
// ("" for the project), sorted by key: the walk starts at the repository's
// root and its recipes decide, so a repository's wildcard never reaches
// the project. List targets met on the way are built (for `variant`) to
// learn the names they print. Fails only when the repository cannot be
// fetched; never for anything found in the tree.
Result<std::vector<Target>> discover_targets(Engine& engine, const std::string& repo,
                                             std::string_view rel_dir, const Variant& variant,
                                             bool include_tests);

// Builds a list target and returns the names in its "list" file; any
// failure gives none.
std::vector<std::string> build_list_target(Engine& engine, const Variant& variant, const Target& t);

}  // namespace yot
