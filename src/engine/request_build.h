// The request path: how one request becomes a result.
//
// Engine::request refuses what cannot be built (`__pkg__` targets, cycles
// along the requester chain), joins concurrent requests for one key through
// the scheduler, and hands the owner's work to a RequestBuild: one object
// per request being produced, holding the request, its chain, its start
// time, its recipe and its lock. A target of an external repository first
// requests the repository's fetch target: it is a dependency of every such
// target, recorded and checked like one its recipe needed, and a fetch
// that fails is the request's failure. It resolves the recipe, takes the
// request's lock file (which serialises processes; before blocking on a
// lock held elsewhere it checks that the holder is not waiting, through
// others perhaps, for a request of its own chain), and then tries, in a
// fixed order:
//
//   1. deep trace hit: the transitive inputs are unchanged and the tree the
//      deep trace names is already in place; nothing is written;
//   2. the reuse decision (reuse.h), with every recorded dependency
//      requested again concurrently while the local inputs are checked:
//      fresh with the output in place is a cache hit; fresh without it, the
//      output is restored from the store;
//   3. trace hit: the inputs changed, but a shallow trace for the refreshed
//      inputs names a stored tree;
//   4. otherwise the recipe runs through the engine's RecipeRunner, and its
//      staged output is committed to the store and recorded.
//
// A dependency's reply is its out link, which another process (or a
// request of this one with another configuration context) may point at
// another tree while the recipe reads through it. So before a result is
// committed, every output handed to the recipe must still name the tree
// it named in the reply (one readlink each). If one moved, the result is
// not recorded: a context that needs another output is an error naming
// both requests; otherwise the recipe runs once more, and a second move
// fails the request naming the dependency.
//
// Failures inside the reuse attempts never fail the request: they fall
// through to the next step and finally to running the recipe. Recording a
// result that cannot be written does fail it, after forgetting whatever was
// half written, so the next build produces it again.
#pragma once

#include <time.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/build_result.h"
#include "engine/engine_parts.h"
#include "engine/reuse.h"
#include "metadata/request_store.h"
#include "model/recipe.h"
#include "store/store_lock.h"

namespace yot {

class Engine;
class DepRequests;
class RecipeSession;

class RequestBuild {
 public:
  // `chain` ends with the request's own key.
  RequestBuild(Engine& engine, EngineParts& parts, std::vector<std::string> chain,
               const Request& req);
  ~RequestBuild();

  // Produces or reuses the result.
  Result<BuildResult> build();
  // Runs the recipe once, attached to the terminal; nothing is locked,
  // stored or recorded.
  Result<BuildResult> run_interactive();

 private:
  using Clock = std::chrono::steady_clock;

  Result<void> take_lock();
  // For a target of an external repository: requests the repository's
  // fetch target, which every such target depends on like on a recorded
  // dependency, so a changed pin or overlay reaches everything built from
  // the repository in the build that notices it.
  Result<void> request_repository();
  // The deep trace hit, judged against the recorded state read under the
  // lock; nothing is written.
  std::optional<BuildResult> try_deep_restore(const RecordedState& recorded);
  ReuseDecision decide(const RecordedState& recorded);
  // Requests, and waits for, every request whose out link one of the
  // sources is read through, so that no such file is hashed before its
  // request has its result of this build.
  void settle_linked_sources(const std::vector<SourceDep>& sources);
  // Adds to a deep record the recipe files of the directories searched
  // before the recipe that resolved (a pattern "<dir>/*.do" each): the
  // record of everything built on this request then changes when a more
  // specific recipe appears, which this request's own check sees as
  // another .do file, but the deep check of a request above it would not.
  void append_recipe_search(DeepBuildInfo& deep);
  // Records every source of the run (the .do file among them) whose file
  // changed after the recipe started with a hash no file has, so the next
  // build runs the recipe again over what the file holds then.
  void mark_changed_during_run(std::vector<SourceDep>& sources,
                               std::vector<SourceDep>& deep_sources, SourceDep& do_dep);
  std::optional<BuildInfo> refreshed_build_info(const BuildInfo& info);
  // Where the output came from, when it could be placed.
  struct OutputRestore {
    bool ok = false;
    bool remote = false;  // its tree was pulled from the remote cache
    explicit operator bool() const { return ok; }
  };
  // Points the out link at the tree, from the local store or else the
  // remote cache.
  OutputRestore restore_output(const std::string& tree_hash);
  // Whether the tree cache's files of the tree are what the store holds,
  // once whatever an edit in place changed there is put back from the
  // store (or the remote cache); false when the stored content is gone
  // too, and the recipe must make it again. One status query per file
  // when nothing changed.
  bool tree_intact(const std::string& tree_hash);
  // Holds the store lock shared (store_lock.h) while the returned object
  // lives: around each sequence in which a tree is this request's before
  // a record names it, so that a collection cannot remove it meanwhile.
  // When the lock file cannot be had, nothing is held and the build goes
  // on: it would not be collected from either.
  StoreLock hold_store() const;
  // Points the out link at the tree's directory and marks the tree, and
  // the one the link named before, as used now.
  Result<void> link_output(const std::string& tree_hash, const std::string& dir);
  // The deep trace of the remote cache, when the local store has none.
  std::optional<BuildResult> try_remote_deep_trace(const std::string& key, InputSet fresh);
  // A shallow trace for the refreshed inputs, local or remote; absent when
  // neither names a tree that can be placed.
  std::optional<Result<BuildResult>> try_trace(BuildInfo fresh, const std::string& why);
  Result<BuildResult> reuse(BuildInfo info, const std::string& tree_hash, std::string stamp,
                            std::string reason);
  Result<BuildResult> build_with_recipe(const std::string& reason);
  // How a recipe run ended, and the session that recorded what it declared.
  struct RecipeRun {
    RecipeOutcome outcome;
    std::shared_ptr<RecipeSession> session;
    std::optional<RecipeLog> log;  // what the recipe printed; none when interactive
  };
  // An output handed to the recipe whose out link names another tree now.
  struct MovedOutput {
    Request dep;
    // The request it was rebuilt for since, when that one's context needs
    // another output.
    std::optional<Request> other_context;
  };
  // The first output handed to the recipe that moved while it ran: the
  // recipe may have read some of the old and some of the new tree.
  std::optional<MovedOutput> moved_output(const RecipeSession& session);
  // Runs the recipe through the engine's runner, holding a job slot.
  Result<RecipeRun> run_recipe(const std::string& stage, const std::string& scratch,
                               bool interactive);
  // Records a result: the stamp, the build info, the deep build info and
  // the deep trace, each written only when its bytes change. Sets the tree
  // hash in `info`. Returns the stamp.
  Result<std::string> commit_result(BuildInfo& info, const std::string& tree_hash,
                                    const DeepBuildInfo& deep);
  // The deep record of a reused result: its own inputs and the deep
  // records of the dependency results this build has (one that has none
  // is named as unknowable, never left out).
  DeepBuildInfo reused_deep_info(const BuildInfo& info);
  // The result of the recipe run, from its outcome.
  Result<BuildResult> record_run(RecipeRun run, const std::string& stage,
                                 const std::string& reason);
  BuildResult result(std::string stamp, std::string reason) const;
  // A result with its record: it forwards what the record forwards.
  BuildResult result(std::string stamp, std::string reason, const BuildInfo& record) const;

  Engine& engine_;
  EngineParts& p_;
  const std::vector<std::string> chain_;
  const Request& req_;
  const Clock::time_point start_;
  const std::string out_;
  std::optional<ResolvedRecipe> recipe_;
  RequestLock lock_;
  std::shared_ptr<DepRequests> deps_;  // the dependency checks once started
  std::optional<TargetDep> repo_dep_;  // the repository's fetch target and its stamp
  std::optional<DeepBuildInfo> repo_deep_;
  bool forced_ = false;        // a forced build (-f, -F) takes this request up
  bool tree_lost_ = false;     // the deep trace's tree was edited beyond repair
  timespec recipe_started_{};  // the last run's start, by the realtime clock
};

}  // namespace yot
