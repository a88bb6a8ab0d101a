// What watch mode watches.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace yot {

// The files and directories that the targets' recorded builds read
// (transitively where deep build info exists), for watching: sources, glob
// base directories with their current matches and their ancestors up to the
// project root. Nothing inside the build or output-link directory is
// included, nor any ancestor of the project root. A target never built adds
// nothing.
std::set<std::string> watch_paths(Engine& engine, const std::vector<Target>& targets);

}  // namespace yot
