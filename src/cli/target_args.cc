/*
 * Turns command-line words into targets and requests in two stages. The first needs no engine: it
 * separates arguments from target words, resolves labels against the package of the working
 * directory and marks wildcards as targets named "...". The second asks the engine what each
 * wildcard covers and which recipes exist; requests_to_push runs it for the push commands and adds
 * dependencies on request.
 */
#include "cli/target_args.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "cli/engine_setup.h"
#include "engine/discover_targets.h"
#include "engine/remote_push.h"

namespace yot {

// A working directory that cannot be read, or has no path relative to the root, also gives "", so
// words then resolve as they do at the root.
std::string cwd_pkg(const std::string& root) {
  auto cwd = working_dir();
  if (!cwd) return "";
  auto rel = path::rel(root, *cwd);
  if (!rel || *rel == ".") return "";
  return *rel;
}

// The order of the cuts matters: "//a/b//..." loses its leading "//", then "/...", then the slash
// still left at the end, which gives "a/b". Both "..." and "//..." end up empty and so mean the
// current package.
std::string resolve_wildcard_pkg(std::string_view word, std::string_view current_pkg) {
  if (word.starts_with("//")) word.remove_prefix(2);
  if (word.ends_with("/...")) {
    word.remove_suffix(4);
  } else if (word.ends_with("...")) {
    word.remove_suffix(3);
  }
  if (word.ends_with("/")) word.remove_suffix(1);
  if (word.empty()) return std::string(current_pkg);
  return std::string(word);
}

std::pair<std::string, std::string> split_repo_pkg(std::string_view word) {
  if (!word.starts_with('@')) return {"", std::string(word)};
  // In "@r//sub" the slashes are found at 2, so the repository is the one character from index 1
  // and the package starts at index 4.
  size_t slashes = word.find("//", 1);
  if (slashes == std::string_view::npos) return {std::string(word.substr(1)), ""};
  return {std::string(word.substr(1, slashes - 1)), std::string(word.substr(slashes + 2))};
}

Target wildcard_target(std::string_view word, std::string_view current_pkg) {
  if (!word.starts_with('@')) return Target{"", resolve_wildcard_pkg(word, current_pkg), "...", {}};
  // Without this check split_repo_pkg would take all of "@r/..." after the "@" as the repository's
  // name.
  if (word.find("//", 1) == std::string_view::npos) {
    fatalf("bad target {}: missing // after @repo", quote(word));
  }
  auto [repo, rest] = split_repo_pkg(word);
  // The empty current package makes "@r//..." mean the root of the repository.
  return Target{std::move(repo), resolve_wildcard_pkg("//" + rest, ""), "...", {}};
}

std::vector<Target> resolve_target_args(const ProjectEnv& env,
                                        const std::vector<std::string>& words) {
  const std::string pkg = cwd_pkg(env.root);
  if (words.empty()) return {Target{"", pkg, "build", {}}};
  std::vector<std::string_view> target_words;
  std::vector<std::string> arg_words;
  bool after_dashes = false;
  for (const std::string& w : words) {
    // Tested before "--" is, so a second one is an ordinary argument: "a -- b -- c" gives the
    // arguments "b", "--" and "c".
    if (after_dashes) {
      arg_words.push_back(w);
    } else if (w == "--") {
      after_dashes = true;
    } else {
      target_words.push_back(w);
    }
  }
  // Words were given, so "-- x" is an error rather than a use of the default `build` target.
  if (target_words.empty()) fatal("no targets specified before --");
  std::vector<Target> targets;
  for (std::string_view w : target_words) {
    if (is_wildcard(w)) {
      targets.push_back(wildcard_target(w, pkg));
      continue;
    }
    auto t = resolve_target(w, pkg);
    if (!t) fatalf("bad target {}: {}", quote(w), t.error().message());
    targets.push_back(std::move(*t));
  }
  // A trailing "--" with nothing after it adds no arguments and is accepted even with several
  // targets.
  if (!arg_words.empty()) {
    if (targets.size() > 1) fatal("-- args can only be used with a single target");
    for (const std::string& a : arg_words) {
      // Arguments travel inside request encodings and metadata lines.
      if (a.find_first_of("\n\x1e\x1f") != std::string::npos) {
        fatalf("bad argument {}: newlines and the bytes 0x1e and 0x1f are not allowed", quote(a));
      }
    }
    targets[0].args = std::move(arg_words);
  }
  return targets;
}

std::string package_word_hint(Engine& engine, const std::vector<std::string>& words,
                              std::string_view current_pkg, const Target& failed) {
  // A plain package word resolves to a project target named `build` without arguments, so no other
  // failed target can have come from one.
  if (!failed.repo.empty() || failed.name != "build" || !failed.args.empty()) return "";
  for (const std::string& w : words) {
    if (w == "--") break;
    if (w.empty() || w.find(':') != std::string::npos || w.starts_with("//") ||
        w.starts_with('@') || is_wildcard(w)) {
      continue;
    }
    auto t = resolve_target(w, current_pkg);
    // Looks for the word that `failed` came from; words that do not resolve, or resolve to
    // something else, are passed over.
    if (!t || t->pkg != failed.pkg || t->name != failed.name || !t->args.empty()) continue;
    // The recipe exists, so the target failed for another reason and a hint would mislead.
    if (engine.resolve_recipe(failed)) return "";
    // Reads the last part of the package as a target name: "src/lua" becomes "lua" in package
    // "src", and "sqlite3", which has no slash, becomes "sqlite3" in the root package.
    size_t slash = t->pkg.rfind('/');
    Target meant{"",
                 slash == std::string::npos ? "" : t->pkg.substr(0, slash),
                 slash == std::string::npos ? t->pkg : t->pkg.substr(slash + 1),
                 {}};
    if (meant.name.empty() || !engine.resolve_recipe(meant)) return "";
    std::string_view pkg = meant.pkg;
    if (!current_pkg.empty()) {
      // The word was relative to the current package, so `meant` is in it
      // or below it.
      pkg.remove_prefix(std::min(pkg.size(), current_pkg.size()));
      // From current package "a", a target in "a/b" leaves "/b" and the slash goes too; a target
      // in "a" itself leaves nothing, so the hint starts with the colon.
      if (pkg.starts_with('/')) pkg.remove_prefix(1);
    }
    return fmt::format("did you mean {}:{}?", pkg, meant.name);
  }
  return "";
}

ExpandedTargets expand_wildcards(Engine& engine, const std::vector<Target>& targets,
                                 bool test_mode) {
  ExpandedTargets out;
  // Shared by all wildcards, so overlapping ones list an untested target once. `seen` below starts
  // afresh for each wildcard, so a test that two of them find is listed twice.
  std::set<std::string> untested;
  for (const Target& t : targets) {
    if (t.name != "...") {
      out.targets.push_back(t);
      continue;
    }
    auto found = discover_targets(engine, t.repo, t.pkg, engine.variant(), test_mode);
    if (!found) {
      std::string word = t.pkg + "/...";
      if (!t.repo.empty()) word = "@" + t.repo + "//" + (t.pkg.empty() ? "..." : word);
      fatal_closing(engine, fmt::format("discover {}: {}", word, found.error().message()));
    }
    if (!test_mode) {
      out.targets.insert(out.targets.end(), found->begin(), found->end());
      continue;
    }
    // lib and lib~test of one package are one test.
    std::set<std::string> seen;
    for (const Target& d : *found) {
      Target test = d.with_mode("test");
      if (!seen.insert(test.key()).second) continue;
      // A library that has no test recipe is not a failed test: building
      // its test form could only report the missing recipe.
      if (!engine.resolve_recipe(test)) {
        Target plain = std::move(test);
        plain.name = std::string(plain.base_name());
        if (untested.insert(plain.key()).second) out.untested.push_back(std::move(plain));
        continue;
      }
      out.targets.push_back(std::move(test));
    }
  }
  return out;
}

Result<void> validate_config_spec(std::string_view spec) {
  // The cut is at the first "=": "E=x=y" is the key E with the value "x=y", and a word without "="
  // is a key with an empty value.
  CutResult kv = cut(spec, '=');
  return validate_value(kv.before, kv.after);
}

std::pair<std::optional<ConfigMap>, std::vector<std::string>> split_request_config_args(
    const std::vector<std::string>& words) {
  ConfigMap overrides;
  std::vector<std::string> rest;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "-c") {
      rest.push_back(words[i]);
      continue;
    }
    if (i + 1 >= words.size()) fatal("missing value for -c");
    // The word after -c is taken as its value whatever it looks like, so it never reaches `rest`.
    const std::string& spec = words[++i];
    if (auto ok = validate_config_spec(spec); !ok) fatal(ok.error());
    CutResult kv = cut(spec, '=');
    overrides[std::string(kv.before)] = kv.after;
  }
  // Each accepted -c leaves an entry, so an empty map means that there was none.
  if (overrides.empty()) return {std::nullopt, std::move(rest)};
  return {std::move(overrides), std::move(rest)};
}

Request resolve_request_arg(const ProjectEnv& env, const Engine& engine, std::string_view word,
                            const std::optional<ConfigMap>& overrides) {
  auto t = resolve_target(word, cwd_pkg(env.root));
  if (!t) fatal(t.error());
  return Request::make(std::move(*t), engine.variant(), overrides.value_or(ConfigMap{}));
}

PushArgs parse_push_args(const std::vector<std::string>& args) {
  PushArgs out;
  for (const std::string& a : args) {
    if (a == "-h" || a == "--help") {
      out.help = true;
    } else if (a == "-r") {
      out.transitive = true;
    } else {
      // Unknown flags are not refused here: "-x" is kept as a target word and left to target
      // resolution.
      out.words.push_back(a);
    }
  }
  return out;
}

std::vector<Request> requests_to_push(Engine& engine, const std::vector<Target>& resolved,
                                      bool transitive) {
  // Outside test mode `untested` stays empty, so taking only `targets` drops nothing.
  std::vector<Target> targets = expand_wildcards(engine, resolved, false).targets;
  // Named targets pass through the expansion unchanged, so only wildcards that found nothing can
  // lead here.
  if (targets.empty()) fatal_closing(engine, "no targets found");
  std::vector<Request> requests;
  for (const Target& t : targets) requests.push_back(Request::make(t, engine.variant(), {}));
  // Runs after the wildcards are replaced, so the dependencies of discovered targets are included.
  if (transitive) requests = expand_transitive_requests(engine, requests);
  return requests;
}

}  // namespace yot
