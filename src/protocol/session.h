// The engine's side of one running recipe.
//
// For every recipe it starts, the engine creates a Session and serves it on
// a fresh Unix-domain socket, whose path the recipe finds in YOT_SOCK. Each
// recipe-side command (`yot need`, `yot src`, ...) is a short-lived process
// that connects, sends one or more request lines and exits. The session
// answers them and keeps the record the engine later stores as the
// request's build info: the source files and glob patterns the recipe
// declared, the configuration keys it read, the targets it depended on
// with their stamps and deep inputs, and whether it skipped itself.
//
// Threads. One thread accepts connections; each connection is served on a
// thread of its own, and each request line runs on yet another (line_mux),
// so a recipe that needs ten targets at once gets ten builds in parallel.
// `need-submit` starts a build on a background thread and replies at once.
// None of these threads is joined by the engine: every one of them holds a
// shared reference to the session, so the session lives until the last of
// them has finished, however long a submitted build that nobody awaits
// keeps running after the recipe has exited.
//
// Locking. One mutex guards the record, the skip flag, the pending
// submitted builds and the reference to the configuration context. It is
// held only for short reads and appends, never across a call into the
// engine (building, hashing, globbing, resolving repositories and roots)
// and never across file reads; the one exception is `config-get`, which
// holds it across its whole loop (it calls nothing) so that a concurrent
// `config-set` lands before or after it, never in the middle. The context
// map itself is immutable: `config-set` installs a new one, so a handler
// that copied the pointer under the lock reads the map without it.
//
// Failure. A handler error becomes an error reply and leaves the record as
// it was before the failing step; steps already completed (earlier entries
// of a depfile, earlier items of a `config-get`, dependencies awaited
// before a failing one) stay recorded.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "metadata/build_info.h"
#include "model/config.h"
#include "model/request.h"
#include "model/target.h"
#include "protocol/callbacks.h"
#include "protocol/line_mux.h"
#include "store/cas.h"

namespace yot {

// What the engine fills in when it creates a session.
struct SessionOptions {
  std::shared_ptr<Callbacks> cb;   // must be non-null
  std::string base_dir;            // the build directory that request paths are formed under
  std::string build_stamp;         // the engine's build stamp, an input of build-id
  Request req;                     // the request whose recipe runs
  std::vector<std::string> chain;  // requests that led here, passed to every build
  ConfigMap defaults;              // the project's `config` defaults
  Cas cas{"", ""};                 // where fetch and fetch-inline put blobs
};

// A served session: where it listens and how to stop listening.
struct SessionSocket {
  std::string path;
  // Closes the listener (ending the accept loop) and removes the socket
  // file; connections already accepted are served until their recipe side
  // closes them. Safe to call more than once and from any thread; the
  // last copy of it to be destroyed stops the listener if nobody did.
  std::function<void()> stop;
};

// Parses configuration overrides: KEY=VALUE items joined by 0x1F, an item
// without "=" being a key with the empty value, a later item replacing an
// earlier one. "" gives an empty map. A value holding a newline or a
// separator fails with validate_value's message and no map.
Result<ConfigMap> parse_config_overrides(std::string_view text);

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> create(SessionOptions opts);

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Listens at "$TMPDIR/yot-<pid>-<hash>.sock" ("/tmp" when TMPDIR is unset
  // or empty; <hash> is the first 12 digits of the hash of the request's
  // key), after removing whatever file is there, and starts accepting
  // connections on a thread of its own. A listen failure is returned
  // unchanged and nothing keeps running. Call at most once.
  Result<SessionSocket> serve();

  // Answers one request line; the handler serve() gives the line protocol.
  // The identifier is not used. Thread-safe.
  Result<std::string> dispatch(std::string_view id, std::string_view command,
                               std::string_view payload);

  // Whether the recipe ran `skip`.
  bool skipped() const;
  // The record so far, for the engine once the recipe has exited: the
  // session's request and its lists in their order; tree_hash is empty.
  BuildInfo build_info() const;
  // The session's own sources, globs and configs, merged with the deep
  // inputs of every target it depended on.
  DeepBuildInfo deep_build_info() const;

  // Waits until every connection of this session has been served to its
  // end and every submitted build has finished. For callers that must
  // know no session thread is still at work (tests, an orderly shutdown);
  // a submitted build that nobody awaits may take as long as it takes.
  void wait_idle();

 private:
  explicit Session(SessionOptions opts);

  struct PendingBuild {
    const Request dep_req;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;                         // guarded by m; result and err are set before
    std::optional<SessionBuildResult> result;  // guarded by m: absent on failure
    std::optional<Error> err;                  // guarded by m: absent on success

    explicit PendingBuild(Request r) : dep_req(std::move(r)) {}
  };

  // Dependency commands.
  Result<std::string> handle_need(std::string_view payload);
  Result<std::string> handle_need_submit(std::string_view payload);
  Result<std::string> handle_need_await(std::string_view payload);
  Result<std::string> handle_test(std::string_view payload);
  Result<std::string> handle_run(std::string_view payload);
  Result<std::string> handle_skip();
  Result<std::string> handle_build_id();
  // Sources, forwards, configuration and variables.
  Result<std::string> handle_src(std::string_view payload);
  Result<std::string> handle_src_depfile(std::string_view payload);
  Result<std::string> handle_src_glob(std::string_view payload);
  Result<std::string> handle_forward(std::string_view payload);
  Result<std::string> handle_forward_src(std::string_view payload);
  Result<std::string> handle_forward_src_glob(std::string_view payload);
  Result<std::string> handle_config_get(std::string_view payload);
  Result<std::string> handle_config_set(std::string_view payload);
  Result<std::string> handle_var(std::string_view payload);
  Result<std::string> handle_var_recursive(std::string_view payload);
  Result<std::string> handle_fetch(std::string_view payload);
  Result<std::string> handle_fetch_inline(std::string_view payload);

  // A target from its encoded form, with its repository resolved.
  Result<Target> resolve_target(std::string_view encoded);
  Result<void> resolve_target_repo(Target* t);
  // The request of need, need-submit, test and run; errors carry `command`.
  Result<Request> make_dep_request(std::string_view command, std::string_view payload);
  // A request for `t` with the session's variant and current context.
  Request make_plain_request(Target t) const;
  std::shared_ptr<const ConfigMap> current_config_ctx() const;
  // Appends a completed dependency to the record. Takes mu_.
  void record_dep(const Request& dep_req, const SessionBuildResult& result, bool forward);
  // Copies what the dependency forwards into the record.
  void inject_forwards(const Request& dep_req);
  std::string resolve_src_path(std::string_view p);
  std::string resolve_config(std::string_view key, std::string_view fallback,
                             const ConfigMap& ctx) const;
  Result<std::string> declare_source(std::string_view payload, bool forward, std::string_view what);
  Result<std::string> declare_glob(std::string_view payload, bool forward, std::string_view what);

  void accept_loop(int listen_fd);
  // The request callback, bracketed as a wait of the recipe.
  Result<SessionBuildResult> build_waiting(const Request& dep_req,
                                           RequestMode mode = RequestMode::kBuild);

  // Bookkeeping for wait_idle(): threads that hold the session.
  void thread_started();
  void thread_finished();

  const std::shared_ptr<Callbacks> cb_;
  const std::string base_dir_;
  const std::string build_stamp_;
  const Request req_;
  const std::vector<std::string> chain_;
  const ConfigMap defaults_;
  const Cas cas_;
  const Mux mux_;

  mutable std::mutex mu_;
  std::shared_ptr<const ConfigMap>
      config_ctx_;                         // guarded by mu_ (the pointer; the map never changes)
  std::vector<SourceDep> sources_;         // guarded by mu_
  std::vector<TargetDep> targets_;         // guarded by mu_
  std::vector<GlobDep> globs_;             // guarded by mu_
  std::vector<ConfigDep> configs_;         // guarded by mu_
  std::vector<DeepBuildInfo> child_deep_;  // guarded by mu_
  bool skipped_ = false;                   // guarded by mu_
  uint64_t pending_id_ = 0;                // guarded by mu_
  std::map<std::string, std::shared_ptr<PendingBuild>> pendings_;  // guarded by mu_

  std::mutex threads_mu_;
  std::condition_variable threads_idle_;
  size_t threads_ = 0;  // guarded by threads_mu_: connection and submitted-build threads running
};

}  // namespace yot
