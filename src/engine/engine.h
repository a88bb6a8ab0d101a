// The Engine: the one object through which every command builds or inspects
// anything.
//
// An engine belongs to one project. It owns the store layout below the
// build directory (content store, tree cache, traces, request directories),
// the scheduler that joins concurrent requests for the same thing, the
// caches of file hashes, glob results and recipe resolutions, the external
// repositories, the job limit on recipe processes and the recipe runner.
//
// Thread safety: every method may be called from any number of threads at
// once, except clear_caches(), invalidate_request()
// and force(), which are for the moments between builds when no request
// runs. The hooks are fixed when the engine is created.
//
// Errors: request() fails only with the messages of the request path (a
// `__pkg__` target, a dependency cycle, a missing recipe, a lock failure, a
// recipe that failed, a result that could not be stored or recorded); every
// failure inside a reuse attempt falls through to running the recipe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "engine/build_result.h"
#include "engine/concurrent_map.h"
#include "engine/input_caches.h"
#include "engine/recipe_runner.h"
#include "engine/reuse.h"
#include "metadata/request_store.h"
#include "model/config.h"
#include "model/recipe.h"
#include "model/request.h"
#include "model/target.h"
#include "model/variant.h"
#include "store/cas.h"

namespace yot {

struct EngineParts;

// How to set an engine up.
struct EngineOptions {
  std::string root;  // the project root
  Config config;     // the project's configuration
  // Summarises the program that builds; empty: the hash of the running
  // program.
  std::string build_stamp;
  EngineHooks hooks;
  int jobs = 0;  // recipe processes doing their own work at once; 0: the CPUs plus two
  // Runs the recipes; null runs them as child processes.
  std::unique_ptr<RecipeRunner> runner;
};

// Where an engine keeps things.
struct EngineLayout {
  std::string root;         // the project root
  std::string base_dir;     // the build directory
  std::string variant_dir;  // request directories of the base variant
  std::string bin_dir;      // the temporary bin directory; empty if none could be made
};

class RemoteCache;

class Engine {
 public:
  // Sets up the store layout below root/<build_dir>, the build stamp, the
  // temporary bin directory with a `yot` link to this program, the base
  // variant from the environment, and builds the recipe directories given
  // as labels. Fails only when a recipe directory cannot be resolved.
  static Result<std::unique_ptr<Engine>> create(EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Waits for builds still running in the background (dependency checks
  // and submitted builds that nobody awaited), then removes the temporary
  // bin directory. Called once on every way out of a command; later calls
  // only wait.
  void close();

  // Builds or reuses one request (or runs it once, interactive): the single
  // way anything gets built. `chain` lists the keys of the requests that
  // led here, for cycle detection.
  Result<BuildResult> request(const std::vector<std::string>& chain, const Request& req,
                              RequestMode mode = RequestMode::kBuild);

  // Whether the request's recorded result would be reused as it stands,
  // and if not, why: the decision the next build makes, with recorded
  // dependency stamps read rather than requested. Builds nothing, takes no
  // lock, fails never.
  Staleness check_stale(const Request& req);

  // Forgets a request's result: its stamp, build info, deep build info and
  // out link, under the request's lock (waiting for another process that
  // builds it). The store and the traces keep everything.
  Result<void> invalidate_request(const Request& req);
  // Forces a rebuild (-f, -F) in the next build: the request's recipe runs
  // whatever its state, with `transitive` the recipe of every request it
  // reaches too (force_set.h). A forced request's result is forgotten when
  // the build takes it up; its commit re-verifies the stored tree and
  // replaces whatever no longer matches (Cas::commit_stage with repair);
  // and a dependency handed to its recipe whose stored files are damaged
  // is rebuilt first.
  void force(const Request& req, bool transitive);
  // Empties the caches, so the next build sees the file system afresh; the
  // failed requests are forgotten, and so are the marks of force().
  void clear_caches();

  // The root directory of a repository ("" is the project itself),
  // fetching it on first use. A failed fetch is kept until clear_caches(),
  // so every target that needs the repository reports that one failure
  // instead of running the fetch again.
  Result<std::string> repo_root(const std::string& key);
  // Requests the repository's fetch target (built in the repository that
  // names it, with the base variant) on behalf of `chain`, and fixes the
  // repository's root and configuration on its first success. Targets of
  // the repository depend on this result like on any recorded dependency.
  Result<BuildResult> fetch_repo(const std::string& key, const std::vector<std::string>& chain);
  // The key of repository `name` named inside repository `parent`.
  Result<std::string> resolve_repo(const std::string& name, const std::string& parent);

  // The recipe of a target, cached per engine (arguments aside); absent when
  // none resolves.
  std::optional<ResolvedRecipe> resolve_recipe(const Target& t);
  // Every path a recipe of the target is looked for at, in order.
  Result<std::vector<std::string>> recipe_search_paths(const Target& t);
  // "no recipe for //p:t; searched:" with the first 8 candidates.
  Error no_recipe_error(const Target& t);

  const EngineLayout& layout() const { return layout_; }
  // Whether a request placed an output in the store or the tree cache
  // since the last call (or the engine's creation): a build that did not
  // cannot have grown the store.
  bool take_store_grew();
  const Variant& variant() const;
  const Config& config() const;
  const std::string& build_stamp() const;
  // The root that trace keys and snapshots name paths relative to, when
  // `cache_portable_paths` is on; empty otherwise.
  std::string_view portable_root() const;
  const Cas& cas() const;
  const RequestStore& store() const;
  InputCaches& inputs();
  // The remote cache client; null without a cache URL.
  RemoteCache* remote() const;
  // A client of its own for the cache URL, for a push whose failures must
  // not switch the engine's client off; it logs and counts its bytes like
  // the engine's (`quiet`: without the line that it switched itself off).
  // Null without a cache URL.
  std::unique_ptr<RemoteCache> new_remote_client(bool quiet = false) const;

  // Restores recorded build state from a snapshot, the first time it is
  // called after creation or clear_caches(); concurrent callers wait for
  // that one attempt. Reports through the on_snapshot hook; never fails.
  void ensure_snapshot_restored();

 private:
  Engine() = default;
  Result<void> resolve_recipe_dirs();

  EngineLayout layout_;
  std::unique_ptr<EngineParts> parts_;
  std::unique_ptr<Resolver> resolver_;
  ConcurrentMap<std::string, std::optional<ResolvedRecipe>> recipes_;

  struct RepoEntry {
    std::string fetch_target;  // label of the target whose output is the repository
    std::string fetch_repo;    // repository in which that label is built
    std::string root;          // set once fetched
    std::optional<Config> config;
    std::optional<Error> failure;  // the fetch's error, until clear_caches()
  };
  Mutex repo_mu_;
  std::map<std::string, RepoEntry> repos_ GUARDED_BY(repo_mu_);

  Mutex close_mu_;
  bool closed_ GUARDED_BY(close_mu_) = false;
};

// One failed target of a multi-target build.
struct BuildFailure {
  Target target;
  Error err;
};

// Builds every target at once, each as a request of the engine's base
// variant on a thread of its own; returns the results and failures in
// completion order. Every target gets an outcome.
std::pair<std::vector<BuildResult>, std::vector<BuildFailure>> build_all(
    Engine& engine, const std::vector<Target>& targets);

}  // namespace yot
