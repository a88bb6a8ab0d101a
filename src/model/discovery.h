// Target discovery: which targets exist below a directory. Nothing declares
// them; a package's targets are the names of its ".do" files (by the naming
// rules below) plus the names its list target prints. The walk and the
// naming rules live here; building the list targets is the engine's, which
// hands it in as an operation.
//
// Discovery never fails because of the tree: a directory that cannot be
// read, a list recipe that fails and a name that cannot be a target all
// contribute nothing.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/target.h"

namespace yot {

// Whether a target word stands for every target below a package: it ends
// with "/..." (so //..., //pkg/... and @repo//... all do) or is "...".
bool is_wildcard(std::string_view word);

// The targets that recipe files named `file_names` (entries of one package
// directory that are not directories, in listing order) yield for package
// `pkg`. For F.do with N = F: N ending in ".list" or ".run", N beginning
// with "default" and N equal to "list" yield nothing; N ending in ".test"
// yields N without ".test" followed by "~test" when tests are included
// (nothing when that is exactly "default" or "list"); any other N yields N.
// Names that are not ".do" files, and names that cannot form a valid
// target, yield nothing.
std::vector<Target> targets_of_recipe_files(const std::vector<std::string>& file_names,
                                            std::string_view pkg, bool include_tests);

// targets_of_recipe_files over the directory's entries, sorted by name.
// An unreadable directory yields nothing.
std::vector<Target> discover_package(std::string_view dir, std::string_view pkg,
                                     bool include_tests);

// Whether a recipe resolves for a target.
using HasRecipeFn = std::function<bool(const Target&)>;
// The names a list target prints (empty on any failure).
using ListNamesFn = std::function<std::vector<std::string>(const Target&)>;

// Every target below root/rel_dir, each once, sorted by key. Directories are
// walked in byte-wise order without following symbolic links; a directory
// named ".yot" or ".git" is skipped with everything below it. Each package
// contributes its recipe files' targets and, when `has_recipe` is given and
// resolves its `list` target (and `list~test` with tests), one target per
// name that `list_names` returns for it. A rel_dir that leaves the root,
// a missing start directory and unreadable directories contribute nothing.
// `skip_dirs` (clean paths relative to root) are skipped like ".yot": the
// project's build and output-link directories, wherever they are
// configured, hold the results of earlier builds, and discovering targets
// there (a root default.do resolves a list target in every directory) would
// grow them with every build.
std::vector<Target> discover_all(std::string_view root, std::string_view rel_dir,
                                 bool include_tests, const HasRecipeFn& has_recipe,
                                 const ListNamesFn& list_names,
                                 const std::vector<std::string>& skip_dirs = {});

// The file of a target's output that keeps what its recipe printed on
// standard output: "list" for a list target (its name up to the last "~" is
// "list"), empty for every other target. It follows from the target alone,
// so every request of a list target produces the same output, whoever asks.
std::string captured_stdout_file(const Target& t);

// The names of a list file: its lines, stripped of surrounding white space,
// without the empty ones.
std::vector<std::string> parse_list_names(std::string_view text);

}  // namespace yot
