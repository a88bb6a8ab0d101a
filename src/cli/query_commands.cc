// `yot query` and `yot var`: reports on the recorded build state and the
// variables built targets publish. Nothing asked about is built (only list
// targets, which `query targets` needs to learn their names). The
// subcommands that report on state exit with status 0 whatever they find;
// usage errors and failures to read what must be read are fatal.
//
// Target words are checked before the engine exists, so a bad word leaves
// no temporary directory behind; from then on every way out closes the
// engine.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>

#include "base/log.h"
#include "base/quote.h"
#include "cli/command_handlers.h"
#include "cli/engine_setup.h"
#include "cli/project.h"
#include "cli/recipe_side.h"
#include "cli/target_args.h"
#include "engine/discover_targets.h"
#include "engine/introspection.h"
#include "store/hash.h"

namespace yot {
namespace {

constexpr std::string_view kSubcommandList =
    "subcommands: targets, stale, deps, rdeps, info, config, recipe, store\n";
constexpr std::string_view kVarUsage = "usage: yot var [-r] [-e] [-c KEY=VAL]... <target> <key...>";

// Hashes and stamps for people: their first 12 characters.

void print(std::string_view text) { write_all(STDOUT_FILENO, text); }

// What a single-target query works on: the engine and the request.
struct QueryCtx {
  ProjectEnv env;
  std::unique_ptr<Engine> engine;
  Request request;
};

// A request as a query shows it: with its variant when that is not the
// engine's (a build-time tool is built for the host in release mode).
std::string shown(const Engine& engine, const Request& r) {
  if (r.variant == engine.variant()) return r.str();
  return fmt::format("{} (variant {})", r.str(), r.variant.str());
}

// A request never built in its variant may be built in others (a tool
// needed with need-tool exists only in the host's release variant): with
// one, the query answers for it; with several, it names them. Either way
// it says so on standard error.
void look_in_other_variants(Engine& engine, Request& req) {
  if (!engine.store().read_stamp(req).value_or("").empty()) return;
  std::vector<Request> others = built_in_other_variants(engine, req);
  if (others.empty()) return;
  if (others.size() == 1) {
    write_all(STDERR_FILENO,
              fmt::format("note: {} is not built in variant {}; showing variant {}\n", req.str(),
                          req.variant.str(), others[0].variant.str()));
    req = std::move(others[0]);
    return;
  }
  std::string names;
  for (const Request& r : others) names += (names.empty() ? "" : ", ") + r.variant.str();
  std::string pick;
  for (const Variant::Pair& p : others[0].variant.pairs()) {
    if (req.variant.is_key(p.key) &&
        std::ranges::find(req.variant.pairs(), p) == req.variant.pairs().end()) {
      pick += fmt::format(" -c {}={}", p.key, p.val);
    }
  }
  write_all(
      STDERR_FILENO,
      fmt::format("note: {} is not built in variant {}, only in variants {}; name one with -c "
                  "(for example{})\n",
                  req.str(), req.variant.str(), names, pick));
}

// Opens the project and the engine for the one target word of a
// subcommand, after splitting off its -c overrides; anything but exactly
// one word is the subcommand's usage error. Queries of recorded state
// look in other variants for a request never built in its own.
QueryCtx open_single_target(std::string_view sub, const std::vector<std::string>& args) {
  auto [overrides, words] = split_request_config_args(args);
  if (words.size() != 1) fatalf("usage: yot query {} [-c KEY=VAL]... <target>", sub);
  ProjectEnv env = open_project();
  if (auto t = resolve_target(words[0], cwd_pkg(env.root)); !t) fatal(t.error());
  std::unique_ptr<Engine> engine = make_engine(env, false);
  Request req = resolve_request_arg(env, *engine, words[0], overrides);
  if (sub != "recipe") look_in_other_variants(*engine, req);
  return QueryCtx{std::move(env), std::move(engine), std::move(req)};
}

int query_targets(const std::vector<std::string>& args) {
  // The package as typed: not resolved against the working directory.
  const auto [repo, pkg] = split_repo_pkg(args.empty() ? "" : args[0]);
  ProjectEnv env = open_project();
  std::unique_ptr<Engine> engine = make_engine(env, false);
  auto targets = discover_targets(*engine, repo, pkg, engine->variant(), false);
  if (!targets) fatal_closing(*engine, targets.error().message());
  std::string out;
  for (const Target& t : *targets) out += t.str() + "\n";
  engine->close();
  print(out);
  return 0;
}

void query_stale(QueryCtx& q) {
  std::string reason = q.engine->check_stale(q.request).query_text();
  print(reason.empty() ? "not stale\n" : "stale: " + reason + "\n");
}

void print_dep_node(const Engine& engine, const DepNode& node, int depth, std::string& out) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  std::string mark = node.cycle ? " (cycle)" : node.seen ? " (see above)" : "";
  out += fmt::format("{}{}{}\n", indent, shown(engine, node.request), mark);
  for (const DepNode& child : node.children) print_dep_node(engine, child, depth + 1, out);
}

void query_deps(QueryCtx& q) {
  DepNode root = deps_tree(*q.engine, q.request);
  if (root.not_built) {
    write_all(STDERR_FILENO,
              fmt::format("warning: {} has not been built; dependency info may be incomplete\n",
                          q.request.str()));
  }
  std::string out;
  print_dep_node(*q.engine, root, 0, out);
  print(out);
}

void query_rdeps(QueryCtx& q) {
  std::string out;
  for (const Request& r : reverse_deps(*q.engine, q.request)) out += shown(*q.engine, r) + "\n";
  print(out);
}

void query_info(QueryCtx& q) {
  RequestInfo info = request_info(*q.engine, q.request);
  if (info.stamp.empty()) {
    print("not built\n");
    return;
  }
  std::string out;
  out += fmt::format("request: {}\n", info.request.str());
  out += fmt::format("variant: {}\n", info.request.variant.str());
  out += fmt::format("stamp: {}\n", info.stamp);
  out += fmt::format("out: {}\n", info.out_dir);
  if (info.build_info) {
    const BuildInfo& b = *info.build_info;
    auto fwd = [](bool forward) { return forward ? " (forward)" : ""; };
    if (!b.tree_hash.empty()) out += fmt::format("tree-hash: {}\n", b.tree_hash);
    if (!b.sources.empty()) out += "sources:\n";
    for (const SourceDep& s : b.sources) {
      out += fmt::format("  {}  {}{}\n", short_hash(s.hash), s.path, fwd(s.forward));
    }
    if (!b.targets.empty()) out += "deps:\n";
    for (const TargetDep& d : b.targets) {
      out += fmt::format("  {}  {}{}\n", short_hash(d.stamp), shown(*q.engine, d.request),
                         fwd(d.forward));
    }
    if (!b.globs.empty()) out += "globs:\n";
    for (const GlobDep& g : b.globs)
      out += fmt::format("  {}  {}\n", short_hash(g.hash), g.pattern);
    if (!b.configs.empty()) out += "configs:\n";
    for (const ConfigDep& c : b.configs) {
      out += fmt::format("  {} = {} (default: {})\n", c.key, c.value, c.default_value);
    }
  }
  print(out);
}

void query_config(QueryCtx& q) {
  std::optional<std::vector<ConfigEntry>> entries = request_config(*q.engine, q.request);
  if (!entries) {
    print("not built (no config info available)\n");
    return;
  }
  if (entries->empty()) {
    print("no config keys\n");
    return;
  }
  std::string out;
  for (const ConfigEntry& e : *entries) {
    std::string now = e.current == e.value ? "" : fmt::format("  (now: {})", e.current);
    out += fmt::format("{} = {}  (default: {}){}\n", e.key, e.value, e.default_value, now);
  }
  print(out);
}

// Status 1 when no recipe resolves, after the report.
int query_recipe(QueryCtx& q) {
  const Target& t = q.request.target;
  std::optional<ResolvedRecipe> recipe = q.engine->resolve_recipe(t);
  auto paths = q.engine->recipe_search_paths(t);
  if (!paths) fatal_closing(*q.engine, fmt::format("recipe search: {}", paths.error().message()));
  std::string out;
  if (!recipe) {
    out += fmt::format("no recipe for {}\n", t.str());
    if (!paths->empty()) out += "search paths tried:\n";
    for (const std::string& p : *paths) out += fmt::format("  {}\n", p);
    print(out);
    return 1;
  }
  out += fmt::format("recipe: {}\n", recipe->do_file);
  if (!recipe->stem.empty()) out += fmt::format("stem:   {}\n", recipe->stem);
  if (!paths->empty()) out += "search paths (checked in order):\n";
  for (const std::string& p : *paths) {
    out += fmt::format("  {} {}\n", p == recipe->do_file ? "*" : " ", p);
  }
  print(out);
  return 0;
}

using SingleTargetQuery = std::function<int(QueryCtx&)>;

int run_single_target(std::string_view sub, const std::vector<std::string>& args,
                      const SingleTargetQuery& query) {
  QueryCtx q = open_single_target(sub, args);
  int status = query(q);
  q.engine->close();
  return status;
}

// Wraps a query that always exits with status 0.
SingleTargetQuery always_ok(void (*query)(QueryCtx&)) {
  return [query](QueryCtx& q) {
    query(q);
    return 0;
  };
}

}  // namespace

int cmd_query(const std::vector<std::string>& args) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help") {
    write_all(STDERR_FILENO,
              fmt::format("usage: yot query <subcommand> [args...]\n\n{}", kSubcommandList));
    return args.empty() ? 1 : 0;
  }
  const std::string& sub = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "targets") return query_targets(rest);
  if (sub == "store") return query_store(rest);
  const std::map<std::string_view, SingleTargetQuery> single = {
      {"stale", always_ok(query_stale)},   {"deps", always_ok(query_deps)},
      {"rdeps", always_ok(query_rdeps)},   {"info", always_ok(query_info)},
      {"config", always_ok(query_config)}, {"recipe", query_recipe},
  };
  if (auto it = single.find(sub); it != single.end()) {
    return run_single_target(sub, rest, it->second);
  }
  write_all(STDERR_FILENO,
            fmt::format("yot query: unknown subcommand {}\n{}", quote(sub), kSubcommandList));
  return 1;
}

int cmd_var(const std::vector<std::string>& args) {
  bool shell = false, recursive = false;
  std::vector<std::string> positional;
  for (const std::string& a : args) {
    if (a == "-e") {
      shell = true;
    } else if (a == "-r") {
      recursive = true;
    } else if (a == "-h" || a == "--help") {
      write_all(STDERR_FILENO, fmt::format("{}\n", kVarUsage));
      return 0;
    } else {
      positional.push_back(a);
    }
  }
  if (positional.size() < 2) fatal(kVarUsage);
  ProjectEnv env = open_project();
  auto [overrides, words] = split_request_config_args(positional);
  if (words.size() < 2) fatal(kVarUsage);
  if (auto t = resolve_target(words[0], cwd_pkg(env.root)); !t) fatal(t.error());
  std::unique_ptr<Engine> engine = make_engine(env, false);
  Request req = resolve_request_arg(env, *engine, words[0], overrides);
  std::vector<std::string> keys(words.begin() + 1, words.end());

  std::string out;
  if (recursive) {
    for (const std::string& key : keys) {
      std::string value = engine->store().read_var_recursive(req, key);
      out += shell ? fmt::format("{}={}\n", key, shell_quote(value)) : value + "\n";
    }
  } else if (shell || keys.size() > 1) {
    auto vars = engine->store().read_vars(req);
    if (!vars) fatal_closing(*engine, vars.error().message());
    for (const std::string& key : keys) {
      auto it = vars->find(key);
      std::string value = it == vars->end() ? "" : it->second;
      out += fmt::format("{}={}\n", key, shell ? shell_quote(value) : value);
    }
  } else {
    auto value = engine->store().read_var(req, keys[0]);
    if (!value) fatal_closing(*engine, value.error().message());
    out += *value + "\n";
  }
  engine->close();
  print(out);
  return 0;
}

}  // namespace yot
