// The engine's record of one running recipe, and the commands that fill it.
//
// Every command a recipe sends (`yot need`, `yot src`, ...) reaches the
// session's handle(), through the socket the process runner serves or
// directly from an in-process runner in tests. The session answers it and
// keeps the record the engine later stores as the request's build info:
// the source files and glob patterns the recipe declared, the
// configuration keys it read, the targets it depended on with their stamps
// and deep inputs, and whether it skipped itself. It reaches the engine,
// and the records of other requests, only through its RecipeHost.
//
// Threads. handle() runs on many threads at once (one per request line);
// `need-submit` starts a build on a background thread and replies at once.
// Those threads hold a shared reference to the session, so it lives until
// the last of them has finished, however long a submitted build that
// nobody awaits keeps running after the recipe has exited.
//
// Locking. One mutex guards the record, the skip flag, the pending
// submitted builds and the reference to the configuration context. It is
// held only for short reads and appends, never across a call into the host
// (building, hashing, globbing, resolving repositories and roots) and never
// across file reads; the one exception is `config-get`, which holds it
// across its whole loop (it calls nothing) so that a concurrent
// `config-set` lands before or after it, never in the middle. The context
// map itself is immutable: `config-set` installs a new one, so a handler
// that copied the pointer under the lock reads the map without it.
//
// Failure. A handler error becomes an error reply and leaves the record as
// it was before the failing step; steps already completed (earlier entries
// of a depfile, earlier items of a `config-get`, dependencies awaited
// before a failing one) stay recorded.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/wait_group.h"
#include "engine/arrival_ordered.h"
#include "engine/recipe_runner.h"
#include "metadata/build_info.h"
#include "model/config.h"
#include "model/request.h"
#include "model/target.h"
#include "protocol/session.h"
#include "store/cas.h"

namespace yot {

// An output path handed to the recipe in a reply, and the tree it named
// then.
struct GivenOutput {
  Request request;
  std::string tree_hash;
};

struct RecipeSessionOptions {
  Request req;                     // the request whose recipe runs
  std::vector<std::string> chain;  // requests that led here, ending with req's key
  std::string build_stamp;         // the engine's build stamp, an input of build-id
  ConfigMap defaults;              // the project's `config` defaults
  Cas cas{"", ""};                 // where fetch and fetch-inline put blobs
  // The run's own staging and scratch directories: files below them are
  // the recipe's own copies, gone when it ends, and never sources.
  std::vector<std::string> own_dirs = {};
};

class RecipeSession : public CommandHandler, public std::enable_shared_from_this<RecipeSession> {
 public:
  // `host` must be non-null.
  static std::shared_ptr<RecipeSession> create(RecipeSessionOptions opts,
                                               std::shared_ptr<RecipeHost> host);

  RecipeSession(const RecipeSession&) = delete;
  RecipeSession& operator=(const RecipeSession&) = delete;

  const Request& request() const { return req_; }

  // Answers one command; thread-safe. What it records goes into the
  // record's lists in `arrival` order, with the other commands'.
  Result<std::string> handle(const RecipeCommand& command, std::string_view payload,
                             uint64_t arrival) override;
  // The same, for a command by its identifier.
  Result<std::string> handle(RecipeCommandId id, std::string_view payload, uint64_t arrival) {
    return handle(recipe_command(id), payload, arrival);
  }

  // The recipe's process has ended (see RecipeHost::recipe_exited).
  void recipe_exited() { host_->recipe_exited(); }

  // Whether the recipe ran `skip`.
  bool skipped() const;
  // The record so far: the session's request and its lists in their
  // order; tree_hash is empty.
  BuildInfo build_info() const;
  // The session's own sources, globs and configs, merged with the deep
  // inputs of every target it depended on.
  DeepBuildInfo deep_build_info() const;
  // Every output path handed to the recipe so far, in reply order.
  std::vector<GivenOutput> given_outputs() const;

  // Waits until every submitted build has finished. For callers that must
  // know no session thread is still at work.
  void wait_idle();

 private:
  RecipeSession(RecipeSessionOptions opts, std::shared_ptr<RecipeHost> host);

  struct PendingBuild {
    const Request dep_req;
    Mutex m;
    CondVar cv;
    bool done GUARDED_BY(m) = false;
    // Written under m before done is set, read only after done was seen;
    // never written again.
    std::optional<BuildResult> result;  // absent on failure
    std::optional<Error> err;           // absent on success

    explicit PendingBuild(Request r) : dep_req(std::move(r)) {}
  };

  // Dependency commands (recipe_session_deps.cc).
  Result<std::string> handle_need(std::string_view payload, uint64_t arrival);
  Result<std::string> handle_need_submit(std::string_view payload);
  Result<std::string> handle_need_await(std::string_view payload, uint64_t arrival);
  Result<std::string> handle_test(std::string_view payload, uint64_t arrival);
  Result<std::string> handle_run(std::string_view payload, uint64_t arrival);
  Result<std::string> handle_forward(std::string_view payload, uint64_t arrival);
  Result<std::string> handle_skip();
  Result<std::string> handle_build_id();
  // Sources, configuration, variables and fetches (recipe_session_inputs.cc).
  Result<std::string> handle_src_depfile(std::string_view payload, uint64_t arrival);
  Result<std::string> handle_config_get(std::string_view payload, uint64_t arrival);
  Result<std::string> handle_config_set(std::string_view payload);
  Result<std::string> handle_var(std::string_view payload);
  Result<std::string> handle_var_recursive(std::string_view payload, uint64_t arrival);
  Result<std::string> handle_fetch(std::string_view payload, uint64_t arrival);
  Result<std::string> handle_fetch_inline(std::string_view payload);

  // A target from its encoded form, with its repository resolved.
  Result<Target> resolve_target(std::string_view encoded);
  // The request of need, need-submit, test and run; errors carry `command`.
  Result<Request> make_dep_request(std::string_view command, std::string_view payload);
  // A request for `t` with the session's variant and current context.
  Request make_plain_request(Target t) const;
  std::shared_ptr<const ConfigMap> current_config_ctx() const;
  // Builds a dependency, bracketed as a wait of the recipe.
  Result<BuildResult> build_waiting(const Request& dep_req, RequestMode mode = RequestMode::kBuild);
  // A dependency's failure as the recipe is told it: naming the
  // dependency, unless the text does already.
  static Error name_dependency(const Request& dep_req, Error err);
  // Adds a completed dependency to the record.
  void record_dep(const Request& dep_req, const BuildResult& result, bool forward,
                  uint64_t arrival);
  // Notes the output handed to the recipe and returns its path.
  std::string hand_out(const Request& dep_req, const BuildResult& result);
  // Copies what the dependency forwards into the record, after it.
  void inject_forwards(const Request& dep_req, const BuildResult& result, uint64_t arrival);
  std::string resolve_src_path(std::string_view p);
  std::string resolve_config(std::string_view key, std::string_view fallback,
                             const ConfigMap& ctx) const;
  Result<std::string> declare_source(std::string_view payload, bool forward, std::string_view what,
                                     uint64_t arrival);
  Result<std::string> declare_glob(std::string_view payload, bool forward, std::string_view what,
                                   uint64_t arrival);
  // Whether a path lies below one of the run's own directories.
  bool below_own_dir(std::string_view path) const;

  const std::shared_ptr<RecipeHost> host_;
  const Request req_;
  const std::vector<std::string> chain_;
  const std::string build_stamp_;
  const ConfigMap defaults_;
  const Cas cas_;
  // own_dirs, each as given and, where it differs, with its links
  // resolved (the form a tool that asks for its working directory writes).
  std::vector<std::string> own_dirs_;

  mutable Mutex mu_;
  // The pointer; the map it points to never changes.
  std::shared_ptr<const ConfigMap> config_ctx_ GUARDED_BY(mu_);
  // The record's lists, in the order their commands arrived.
  ArrivalOrdered<SourceDep> sources_ GUARDED_BY(mu_);
  ArrivalOrdered<TargetDep> targets_ GUARDED_BY(mu_);
  ArrivalOrdered<GlobDep> globs_ GUARDED_BY(mu_);
  ArrivalOrdered<ConfigDep> configs_ GUARDED_BY(mu_);
  ArrivalOrdered<DeepBuildInfo> child_deep_ GUARDED_BY(mu_);
  std::vector<GivenOutput> given_ GUARDED_BY(mu_);
  bool skipped_ GUARDED_BY(mu_) = false;
  uint64_t pending_id_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::shared_ptr<PendingBuild>> pendings_ GUARDED_BY(mu_);

  WaitGroup threads_;  // submitted builds running
};

}  // namespace yot
