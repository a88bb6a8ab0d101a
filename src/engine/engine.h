// The Engine: the one object through which every command builds or inspects
// anything. It owns the project's store layout (content store, tree cache,
// traces, request directories), the in-flight map that joins concurrent
// requests for the same thing, the per-engine caches of file hashes, glob
// results and recipe resolutions, the external repositories, and the job
// limit on recipe processes.
//
// Thread safety: every public method may be called from any number of
// threads at once once the hooks are set. The hooks are plain members that
// the front end fills after construction and before the first build.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/concurrent_map.h"
#include "engine/job_slots.h"
#include "engine/lock_waits.h"
#include "metadata/build_info.h"
#include "model/config.h"
#include "model/recipe.h"
#include "model/request.h"
#include "model/target.h"
#include "model/variant.h"
#include "store/cas.h"
#include "store/trace_store.h"

namespace yot {

// What building one request yields.
struct BuildResult {
  Request request;
  std::string stamp;  // the request's stamp, "skip" or "run"
  bool cached = false;
  bool remote_hit = false;
  std::chrono::nanoseconds duration{0};
  std::string out_dir;  // the request's out link; empty for skipped and interactive runs
  std::optional<DeepBuildInfo> deep_info;
  std::string reason;  // why this result was chosen ("cache hit", "no prior build", ...)
};

// One failed target of a multi-target build.
struct BuildFailure {
  Target target;
  Error err;
};

// A recipe process that failed, with what it printed when that was
// captured (empty when its output streamed live).
struct RecipeFailure {
  Target target;
  std::string do_file;
  std::string output;
};

// One node of a request's recorded dependency tree.
struct DepNode {
  Request request;
  std::vector<DepNode> children;  // recorded target dependencies, in order
  bool cycle = false;             // met earlier in the same walk; no children
  bool not_built = false;         // root only: the request has no stamp
};

// A configuration key a request read: as recorded, and what it resolves to
// now for that request.
struct ConfigEntry {
  std::string key;
  std::string value;
  std::string default_value;
  std::string current;
};

// What is recorded about a request.
struct RequestInfo {
  Request request;
  std::string stamp;  // "" when there is none
  std::string out_dir;
  std::optional<BuildInfo> build_info;  // absent when missing or unreadable
};

class EngineCallbacks;

class Engine {
 public:
  // Sets up the store layout below root/<build_dir>, the build stamp (the
  // given one, else the hash of the running program), the temporary bin
  // directory with a `yot` link to this program, the base variant from the
  // environment, and builds the recipe directories given as labels. Fails
  // only when a recipe directory cannot be resolved.
  static Result<std::unique_ptr<Engine>> create(std::string root, Config config,
                                                std::string build_stamp);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Waits for builds still running in the background (dependency checks
  // and submitted builds that nobody awaited), then removes the temporary
  // bin directory. Called once, on every way out of a command.
  void close();

  // Front-end hooks; an empty hook is skipped.
  std::function<void(std::string_view)> infof;  // progress and cache decisions
  std::function<void(std::string_view)> warnf;
  std::function<void(const RecipeFailure&)> on_recipe_failure;
  int recipe_stdout_fd = -1;  // where recipe output streams live, or -1 to capture it
  int recipe_stderr_fd = -1;

  // The limit on recipe processes doing their own work at once.
  void set_jobs(int jobs) { slots_.set_limit(jobs); }

  const std::string& root() const { return root_; }
  const std::string& base_dir() const { return base_dir_; }
  const std::string& store_dir() const { return store_dir_; }
  const std::string& variant_dir() const { return variant_dir_; }
  const std::string& build_stamp() const { return build_stamp_; }
  const std::string& bin_dir() const { return bin_dir_; }
  const Variant& variant() const { return variant_; }
  const Config& config() const { return config_; }
  const Cas& cas() const { return cas_; }

  // Builds or reuses one request: the single way anything gets built.
  // `chain` lists the keys of the requests that led here (cycle detection).
  Result<BuildResult> request(const std::vector<std::string>& chain, const Request& req);

  // The root directory of a repository ("" is the project itself),
  // fetching it on first use.
  Result<std::string> repo_root(const std::string& key);
  Result<std::string> target_root(const Target& t) { return repo_root(t.repo); }
  // The key of repository `name` named inside repository `parent`.
  Result<std::string> resolve_repo(const std::string& name, const std::string& parent);

  // Per-engine caches. Failures are never cached.
  Result<std::string> hash_file_cached(const std::string& path);
  struct GlobEval {
    std::string hash;
    std::vector<std::string> paths;
  };
  Result<GlobEval> eval_glob_cached(const std::string& pattern);
  std::optional<ResolvedRecipe> resolve_recipe_cached(const Target& t);
  Result<std::vector<std::string>> recipe_search_paths(const Target& t);
  // "no recipe for //p:t; searched:" with the first 8 candidates.
  Error no_recipe_error(const Target& t);
  // Empties the caches, so the next build sees the file system afresh.
  void clear_caches();

  // The files and directories that the targets' recorded builds read
  // (transitively where deep build info exists), for watching: sources,
  // glob base directories with their current matches and their ancestors.
  // A target never built adds nothing.
  std::set<std::string> watch_paths(const std::vector<Target>& targets);

  // Every target below the package directory rel_dir, sorted by key.
  // List targets met on the way are built (for `variant`) to learn the
  // names they print. Never fails for anything found in the tree.
  Result<std::vector<Target>> discover_targets(std::string_view rel_dir, const Variant& variant,
                                               bool include_tests);
  // Builds a list target and returns the names in its "list" file; any
  // failure gives none.
  std::vector<std::string> build_list_target(const Variant& variant, const Target& t);

  // Introspection of recorded state: none of these builds, locks or fails
  // because state is missing (introspection.cc).
  //
  // Why the request would rebuild, or "" when it is fresh. Goes through the
  // engine's hash and glob caches.
  std::string check_stale(const Request& req);
  // The recorded dependency tree; a request met twice is a cycle leaf.
  DepNode deps_tree(const Request& req);
  // The requests of the engine's variant whose build info records `req`
  // as a dependency, in the lexical order of their build-info paths.
  std::vector<Request> reverse_deps(const Request& req);
  RequestInfo request_info(const Request& req);
  // Absent when the build info cannot be read.
  std::optional<std::vector<ConfigEntry>> request_config(const Request& req);
  // The variables the request's output publishes in its "yot.vars" file.
  Result<std::map<std::string, std::string>> read_request_vars(const Request& req);
  // One of them; "" when the file lacks it.
  Result<std::string> read_request_var(std::string_view key, const Request& req);

  // Removes a request's stamp, build info, deep build info and out link.
  void invalidate_request(const Request& req);
  // The same for the request and, dependencies first, everything its
  // recorded build infos reach.
  void invalidate_transitive(const Request& req);

 private:
  friend class EngineCallbacks;

  Engine() = default;

  Result<void> resolve_recipe_dirs();

  // The request path.
  Result<BuildResult> request_inner(const std::vector<std::string>& chain, const Request& req);
  std::optional<BuildResult> try_deep_restore(const ResolvedRecipe& recipe,
                                              std::chrono::steady_clock::time_point start,
                                              const Request& req);
  std::pair<bool, std::string> check_staleness(const BuildInfo& info,
                                               const std::vector<std::string>& chain,
                                               const Request& req);
  std::optional<BuildInfo> refreshed_build_info(const BuildInfo& info,
                                                const std::vector<std::string>& chain,
                                                const Request& req);
  std::optional<InputSet> refresh_input_set(const InputSet& in, const ConfigMap& ctx);
  bool restore_output(const std::string& tree_hash, const std::string& out);
  // Whether a request's `out` path is the request directory of another
  // target (//p/a:out's directory is where //p:a's out link belongs).
  static bool is_other_request_dir(const std::string& out);

  // Running recipes and recording results.
  class RecipeSession;
  Result<std::unique_ptr<RecipeSession>> open_recipe_session(const ResolvedRecipe& recipe,
                                                             const std::vector<std::string>& chain,
                                                             const Request& req);
  Result<BuildResult> build_with_recipe(const ResolvedRecipe& recipe,
                                        const std::vector<std::string>& chain,
                                        std::chrono::steady_clock::time_point start,
                                        const Request& req, const std::string& reason);
  Result<BuildResult> run_recipe(const ResolvedRecipe& recipe,
                                 const std::vector<std::string>& chain,
                                 std::chrono::steady_clock::time_point start, const Request& req);
  std::string commit_result(BuildInfo info, const std::string& tree_hash,
                            std::optional<DeepBuildInfo> deep, const Request& req);

  void report(std::string_view message) const {
    if (infof) infof(message);
  }

  // Work that runs on threads nobody joins (staleness checks of
  // dependencies, submitted builds) is counted here so close() can wait
  // for it: the engine must outlive every thread that uses it.
  void background_started();
  void background_finished();

  std::string root_;
  std::string base_dir_;
  std::string store_dir_;
  std::string bin_dir_;
  std::string program_;
  Cas cas_{"", ""};
  TraceStore traces_{""};
  Config config_;
  Variant variant_;
  std::string variant_dir_;
  std::string build_stamp_;
  std::unique_ptr<Resolver> resolver_;
  JobSlots slots_;
  LockWaits lock_waits_{""};

  // In-flight requests of this process, and who waits for whom among them
  // (to refuse cycles that cross independent requesters instead of
  // hanging).
  using BuildFuture = std::shared_future<Result<BuildResult>>;
  std::mutex mu_;
  std::map<std::string, BuildFuture> inflight_;        // guarded by mu_
  std::multimap<std::string, std::string> waits_for_;  // guarded by mu_: waiter key -> key
  std::optional<std::string> find_wait_cycle(const std::string& from, const std::string& to);

  struct RepoEntry {
    std::string fetch_target;  // label of the target whose output is the repository
    std::string fetch_repo;    // repository in which that label is built
    std::string root;          // set once fetched
    std::optional<Config> config;
  };
  std::mutex repo_mu_;
  std::map<std::string, RepoEntry> repos_;  // guarded by repo_mu_

  ConcurrentMap<std::string, std::string> hash_cache_;
  ConcurrentMap<std::string, GlobEval> glob_cache_;
  ConcurrentMap<std::string, std::optional<ResolvedRecipe>> recipe_cache_;

  std::mutex background_mu_;
  std::condition_variable background_idle_;
  int background_ = 0;  // guarded by background_mu_
  bool closed_ = false;
};

// Builds every target at once, each as a request of the engine's base
// variant on a thread of its own; returns the results and failures in
// completion order. Every target gets an outcome.
std::pair<std::vector<BuildResult>, std::vector<BuildFailure>> build_all(
    Engine& engine, const std::vector<Target>& targets);

// The request of a target for a multi-target build: the base variant, no
// configuration, and for a target whose base name is "list" its standard
// output captured into a file named "list" in its output.
Request new_list_aware_request(const Target& t, const Variant& variant);

}  // namespace yot
