// The client of the remote cache: a plain file tree reached over HTTP whose
// layout mirrors the local store directory.
//
//   cas/blob/hh/h         a blob's bytes
//   cas/tree/hh/h         a tree manifest
//   trace/shallow/kk/k    a tree hash and a newline
//   trace/deep/kk/k       a tree hash, a space, a stamp and a newline
//   snapshot/variant/key  a snapshot archive
//
// Builds only read from it; pushes write. A remote problem never fails a
// build: the first transport failure (no answer, a time-out, a transfer
// slower than the stall limit), server error (5xx) or body over its bound
// switches the client off for the rest of the process, with one log line,
// and every later read is a miss. Nothing read from the remote reaches the local
// store unless it hashes to its name, and a trace's tree hash is used only
// when it has the form of a hash.
//
// Blob transfers (of pull_tree and push_request) run on the client's pool
// of at most 24 worker threads, started as they are first needed and kept
// with their connections until the client goes away, so a tree of many
// small blobs is fetched over kept-alive connections. Blobs stream between
// the socket and a file, so pulling or pushing a large output never holds
// it in memory.
//
// Thread safety: every method may be called from any number of threads at
// once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread.h"
#include "metadata/request_store.h"
#include "model/request.h"
#include "net/http.h"
#include "store/cas.h"

namespace yot {

// How long an exchange may take and how large the bodies read whole may
// be. Tests shrink them; everyone else keeps the defaults.
struct RemoteLimits {
  // The whole exchange: connection, head and body.
  std::chrono::milliseconds time_limit{30'000};
  // A transfer averaging fewer than `stall_speed` bytes a second over
  // `stall_time` fails: a server that trickles its answer is as good as
  // down, and must not hold every request for the whole time limit.
  std::chrono::seconds stall_time{10};
  long stall_speed = 1024;
  // A trace is one line: a hash, perhaps a stamp.
  uint64_t trace_bytes = 4096;
  // A manifest line is a path, a hash and a mode, some 100 bytes: a tree
  // of a million files stays well below this.
  uint64_t tree_bytes = uint64_t{256} << 20;
  // A snapshot holds three small state files per request, compressed: a
  // gigabyte is far beyond any project's (it is streamed to a file, never
  // held in memory).
  uint64_t snapshot_bytes = uint64_t{1} << 30;
  // Writes (and the HEAD checks of a push) that fail for a passing reason
  // (no connection, a connection reset, 502, 503, 504) are tried this
  // many times in all, waiting `retry_delay`, then twice as long, between
  // tries. Reads are tried once: a build goes on locally instead.
  int write_attempts = 4;
  std::chrono::milliseconds retry_delay{250};
};

// Who the client says it is and whom it trusts. Credentials never come from
// the project's configuration file, which is committed: a bearer token from
// the environment variable the configuration names (`cache_token_env`), or
// the login for the cache host in the user's netrc file.
struct RemoteAccess {
  std::string bearer_token = {};
  std::string netrc_file = {};  // $NETRC, else ~/.netrc, when it exists
  // https: the certificate authorities to trust (`cache_ca_file`, else
  // $SSL_CERT_FILE, else $CURL_CA_BUNDLE); empty: the system's.
  std::string ca_file = {};
};

// The access the environment gives: `token_env` names the variable holding
// the bearer token (empty: none), `ca_file` the configured authorities
// (relative to `root`).
RemoteAccess remote_access_from_env(std::string_view token_env, std::string_view ca_file,
                                    std::string_view root);

class RemoteCache {
 public:
  using Log = std::function<void(std::string_view)>;

  // `url` is the configured cache URL; trailing "/" are dropped. `log`
  // receives the one "remote cache disabled: <cause>" line. `meter`, if
  // given, counts the bytes of every transfer and must outlive the client.
  // No message of the client shows the credentials: user information in
  // the URL reads "***", and so does the bearer token wherever it appears.
  RemoteCache(std::string_view url, Log log, net::TransferMeter* meter = nullptr,
              RemoteLimits limits = {}, RemoteAccess access = {});
  RemoteCache(const RemoteCache&) = delete;
  RemoteCache& operator=(const RemoteCache&) = delete;
  // Waits for the pool's workers to end; no call may be running.
  ~RemoteCache();

  struct DeepTrace {
    std::string tree_hash;
    std::string stamp;
  };

  // The tree hash of a shallow trace; absent for a miss, any failure or a
  // body that is not a hash.
  std::optional<std::string> pull_trace(std::string_view key);
  // The tree hash and stamp of a deep trace; absent likewise.
  std::optional<DeepTrace> pull_deep_trace(std::string_view key);
  Result<void> push_trace(std::string_view key, std::string_view tree_hash);
  Result<void> push_deep_trace(std::string_view key, std::string_view tree_hash,
                               std::string_view stamp);

  // Makes the tree and all its blobs present in `cas`. False on any
  // failure; a manifest already written stays.
  bool pull_tree(const Cas& cas, std::string_view tree_hash);
  // Uploads one built request's tree, the blobs the server lacks, and its
  // shallow and deep traces, in that order. Errors name the failing step.
  // Nothing is sent unless every blob of the tree is in `cas`.
  // `portable_root` as for trace_key.h.
  Result<void> push_request(const Cas& cas, const RequestStore& store, std::string_view build_stamp,
                            const Request& req, std::string_view portable_root = {});

  Result<void> push_snapshot(std::string_view variant, std::string_view key,
                             std::string_view archive);
  // Streams the snapshot into `fd` (an empty file open for writing); true
  // when it was found and arrived whole. A failure may leave bytes in the
  // file.
  bool pull_snapshot(std::string_view variant, std::string_view key, int fd);

  // Switches the client off with the one log line (only the first call
  // logs): for a caller that finds what the remote sent unusable beyond
  // a plain miss, such as a snapshot that unpacks past its bounds.
  void disable(const Error& cause);

  bool disabled() const { return disabled_.load(); }
  const RemoteLimits& limits() const { return limits_; }
  const std::string& base_url() const { return base_url_; }

 private:
  struct Got {
    std::optional<std::string> body;  // set when found
    std::optional<Error> error;
  };

  std::string url_of(std::string_view path) const;
  // The text with the credentials masked, for every message.
  std::string redact(std::string text) const;
  // One exchange, switching the client off on a transport failure or a
  // server error; tried up to `attempts` times while it fails for a
  // passing reason.
  net::HttpResponse exchange(net::HttpRequest req, int attempts = 1);
  // One exchange each, by the transfer rules: a 5xx or a transport failure
  // disables the client. A GET hands the body of a 200 to `write`; a
  // body over `max_bytes` is refused and disables the client too.
  using Writer = std::function<Result<void>(std::string_view)>;
  Got get_into(const std::string& url, uint64_t max_bytes, const Writer& write);
  Got get(const std::string& url, uint64_t max_bytes);
  Result<bool> head(const std::string& url);
  Result<void> put(const std::string& url, int fd, uint64_t length, std::string_view bytes);
  // Streams a blob into the store; true when it arrived whole and hashes
  // to `hash`. Bytes that do not are never placed, under any name.
  bool get_blob(const Cas& cas, std::string_view hash);

  // Runs every task on the pool and returns when all have finished.
  void run_on_pool(std::vector<std::function<void()>> tasks);
  void worker_loop();

  const std::string base_url_;
  const Log log_;
  net::TransferMeter* const meter_;
  const RemoteLimits limits_;
  const RemoteAccess access_;
  std::atomic<bool> disabled_{false};

  Mutex pool_mu_;
  CondVar pool_cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(pool_mu_);
  std::vector<Thread> workers_ GUARDED_BY(pool_mu_);
  bool stopping_ GUARDED_BY(pool_mu_) = false;
};

}  // namespace yot
