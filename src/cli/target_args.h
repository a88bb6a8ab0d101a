// Target words of the command line: the package of the working directory,
// relative labels resolved against it, "--" arguments, "-c KEY=VAL"
// overrides and "..." wildcards. Every error here is fatal: nothing has
// been built yet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/project.h"
#include "model/config.h"
#include "model/discovery.h"
#include "model/request.h"
#include "model/target.h"

namespace yot {

class Engine;

// The package of the working directory relative to the root ("" at the
// root; a path starting with ".." outside it).
std::string cwd_pkg(const std::string& root);

// The package of a wildcard word (not joined to the current package unless
// the word names none).
std::string resolve_wildcard_pkg(std::string_view word, std::string_view current_pkg);

// The wildcard target of a wildcard word: `@repo//pkg/...` names the
// repository and a package below its root (the current package belongs to
// the project, so it never applies there); other words name a package of
// the project, as resolve_wildcard_pkg says.
Target wildcard_target(std::string_view word, std::string_view current_pkg);

// The package argument of `query targets`, as typed: "@repo" or
// "@repo//pkg" names a package of a repository, anything else one of the
// project. Returns the repository ("" for the project) and the package.
std::pair<std::string, std::string> split_repo_pkg(std::string_view word);

// The targets named by the words of build, test and run. No words name the
// current package's `build` target; words after "--" become the arguments
// of the single target before it. Wildcard words become targets named
// "..." until expand_wildcards replaces them.
std::vector<Target> resolve_target_args(const ProjectEnv& env,
                                        const std::vector<std::string>& words);

// The hint for a failed target that a word without a colon named: such a
// word names a package's `build` target, and a user who typed "sqlite3"
// may have meant the target of that name in the package the word is in.
// When `failed` is such a word's target, has no recipe, and that other
// target has one: "did you mean :sqlite3?" (the label relative to the
// current package, "src:lua" for the word "src/lua"). Otherwise "".
std::string package_word_hint(Engine& engine, const std::vector<std::string>& words,
                              std::string_view current_pkg, const Target& failed);

// What wildcard expansion yields.
struct ExpandedTargets {
  std::vector<Target> targets;
  // Test mode only: discovered targets (without a mode) that no test
  // recipe resolves for, each once, in the order met. They are not tests,
  // so they are neither in `targets` nor failures.
  std::vector<Target> untested;
};

// Replaces wildcard targets (words for which is_wildcard holds, and
// labels whose name is "...") by the targets discovered below their
// package, in their repository when they name one, in discovery order; in
// test mode each gets the mode "test", duplicates within one wildcard are
// dropped, and those whose test form has no recipe go to `untested`.
// Other targets stay as they are (a named test without a recipe fails
// when it is built). List targets met on the way are built.
ExpandedTargets expand_wildcards(Engine& engine, const std::vector<Target>& targets,
                                 bool test_mode);

// The words of `rcache push` and `snapshot push`: "-h"/"--help" anywhere,
// "-r" anywhere, the rest target words.
struct PushArgs {
  bool help = false;
  bool transitive = false;
  std::vector<std::string> words;
};
PushArgs parse_push_args(const std::vector<std::string>& args);

// The requests those commands push: the resolved targets with their
// wildcards expanded (none left is fatal "no targets found"), with the
// engine's variant and no configuration; with `transitive` every recorded
// dependency as well, each before the requests that need it.
std::vector<Request> requests_to_push(Engine& engine, const std::vector<Target>& resolved,
                                      bool transitive);

// Checks a KEY=VAL override: the value may not hold a newline or a
// separator byte.
Result<void> validate_config_spec(std::string_view spec);

// Collects "-c KEY=VAL" words (a later key wins) and returns the other
// words in order; the map is absent when there was no -c.
std::pair<std::optional<ConfigMap>, std::vector<std::string>> split_request_config_args(
    const std::vector<std::string>& words);

// One target word of query and var as a request of the engine's variant.
Request resolve_request_arg(const ProjectEnv& env, const Engine& engine, std::string_view word,
                            const std::optional<ConfigMap>& overrides);

}  // namespace yot
