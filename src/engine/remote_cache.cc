/*
 * Reads and writes a content-addressed file tree on an HTTP server, treating a remote that
 * misbehaves as a run of misses. Reads and writes pass through exchange(), which adds the
 * credentials, repeats passing failures and decides whether to set the shared `disabled_` flag;
 * that flag also cancels transfers in flight. Small bodies go through get() and put(), while
 * get_blob() streams into the local store and checks the hash before committing. pull_tree() and
 * push_request() turn a manifest into one task per blob and wait for a pool of threads that
 * concurrent callers share. A push sends its traces last, so a trace is only offered once its tree
 * and blobs went through.
 */
#include "engine/remote_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "base/wait_group.h"
#include "fetch/blob_sink.h"
#include "metadata/trace_key.h"
#include "net/http.h"
#include "store/atomic_fs.h"
#include "store/hash.h"

namespace yot {
namespace {

// The bound holds per client, not per call: concurrent pulls and pushes share these workers and
// one queue.
constexpr size_t kPoolSize = 24;

// For "cas/blob" and a hash starting "ab12", this gives "cas/blob/ab/ab12...". A hash shorter than
// two characters doesn't throw, since substr(0, 2) takes what there is.
std::string fan_out(std::string_view dir, std::string_view hash) {
  return fmt::format("{}/{}/{}", dir, hash.substr(0, 2), hash);
}

// Takes an unsigned char so that bytes of 0x80 and above fall outside each range and get encoded;
// the result doesn't depend on the locale.
bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// A path of names, each percent-encoded outside the unreserved characters
// so that "#", "?" or a space reach the server as part of the name.
std::string encode_path(std::string_view path) {
  // "a b#1" becomes "a%20b%231". A "%" is encoded too, as "%25", so a path must be encoded exactly
  // once. "/" passes through, so one inside a name acts as a separator.
  std::string out;
  for (unsigned char c : path) {
    if (is_unreserved(c) || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The first error of several workers.
class FirstError {
 public:
  void set(Error e) {
    MutexLock lock(mu_);
    // Later errors are dropped; which one comes first depends on how the workers are scheduled.
    if (!error_) error_ = std::move(e);
  }
  // Call it once, after the workers are done: moving out of an optional leaves it engaged, so a
  // second call would return a hollow error rather than none.
  std::optional<Error> take() {
    MutexLock lock(mu_);
    return std::move(error_);
  }

 private:
  Mutex mu_;
  std::optional<Error> error_ GUARDED_BY(mu_);
};

}  // namespace

RemoteAccess remote_access_from_env(std::string_view token_env, std::string_view ca_file,
                                    std::string_view root) {
  // An unset variable and an empty one look the same to the code below, so setting a variable to
  // nothing also selects the fallback.
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  RemoteAccess access;
  // The copy into a std::string supplies the terminating null that getenv needs and a string_view
  // doesn't promise.
  if (!token_env.empty()) access.bearer_token = env(std::string(token_env).c_str());
  std::string netrc = env("NETRC");
  if (netrc.empty() && !env("HOME").empty()) netrc = path::join(env("HOME"), ".netrc");
  // A $NETRC that names a missing file leaves the field empty; ~/.netrc isn't tried in its place,
  // because it was only considered when $NETRC was empty.
  if (!netrc.empty() && path_exists(netrc)) access.netrc_file = netrc;
  if (!ca_file.empty()) {
    // A configured file wins over both environment variables. Its existence isn't checked here.
    access.ca_file = ca_file.starts_with('/') ? std::string(ca_file) : path::join(root, ca_file);
  } else if (!env("SSL_CERT_FILE").empty()) {
    access.ca_file = env("SSL_CERT_FILE");
  } else {
    access.ca_file = env("CURL_CA_BUNDLE");
  }
  return access;
}

RemoteCache::RemoteCache(std::string_view url, Log log, net::TransferMeter* meter,
                         RemoteLimits limits, RemoteAccess access)
    : base_url_([&] {
        std::string_view u = url;
        while (u.ends_with('/')) u.remove_suffix(1);
        return std::string(u);
      }()),
      log_(std::move(log)),
      meter_(meter),
      limits_(limits),
      access_(std::move(access)) {}

RemoteCache::~RemoteCache() {
  std::vector<Thread> workers;
  {
    MutexLock lock(pool_mu_);
    stopping_ = true;
    // The threads are moved out so that they can be joined without holding pool_mu_. Each worker
    // needs that mutex to notice stopping_, so joining under it would deadlock.
    workers.swap(workers_);
  }
  pool_cv_.notify_all();
  for (Thread& t : workers) t.join();
}

std::string RemoteCache::url_of(std::string_view path) const {
  return base_url_ + "/" + std::string(path);
}

std::string RemoteCache::redact(std::string text) const {
  auto replace_all = [&](std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so a client without a token must skip the
    // replacement.
    if (from.empty()) return;
    // The search resumes after the inserted text, so a replacement that contains the pattern can't
    // loop forever.
    for (size_t at = text.find(from); at != text.npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  std::string shown = net::redact_url(base_url_);
  // The two are equal when the URL has nothing to mask, and the text then needs no change.
  if (shown != base_url_) replace_all(base_url_, shown);
  replace_all(access_.bearer_token, "***");
  return text;
}

void RemoteCache::disable(const Error& cause) {
  bool expected = false;
  // The atomic exchange lets exactly one of several failing threads through, which is what keeps
  // the log to a single line.
  if (!disabled_.compare_exchange_strong(expected, true)) return;
  // Transfers still running see the flag and abort.
  if (log_) log_(redact(fmt::format("remote cache disabled: {}", cause.message())));
}

namespace {

// The options every exchange of the client shares; `cancel` aborts it.
net::HttpRequest request(net::HttpMethod method, const std::string& url,
                         const std::atomic<bool>* cancel, const RemoteLimits& limits) {
  net::HttpRequest req;
  req.method = method;
  req.url = url;
  req.time_limit = limits.time_limit;
  req.stall_limit = limits.stall_time;
  req.stall_speed = limits.stall_speed;
  req.env_proxy = false;
  // The pointer is to the client's own `disabled_`, so a failure seen by one thread also ends the
  // transfers of the others.
  req.cancelled = cancel;
  return req;
}

// A server that is restarting or overloaded answers these for a moment.
bool passing_status(long status) { return status == 502 || status == 503 || status == 504; }

// The first line of a server's answer (the title of an HTML page),
// printable and short, for a message.
std::string answer_line(std::string_view answer) {
  // An answer of "<html><title>Forbidden</title>" gives "Forbidden". Without a closing tag, find()
  // returns npos and the rest of the text is kept; the newline cut below still applies.
  if (size_t title = answer.find("<title>"); title != answer.npos) {
    answer = answer.substr(title + 7);
    answer = answer.substr(0, answer.find("</title>"));
  }
  std::string line(trim(answer.substr(0, answer.find('\n'))));
  for (char& c : line) {
    // Control bytes, escape sequences among them, would otherwise let the server's text alter a
    // terminal or break up a log line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

}  // namespace

// A transport failure before any response, a time-out at any point (a
// server that answers 200 and then trickles is as good as down), or a
// server error switches the client off; a body cut short after a 200 does
// not, nor does a request that could not be formed (its error is returned
// each time). Only the last of several tries counts.
net::HttpResponse RemoteCache::exchange(net::HttpRequest req, int attempts) {
  // The request was passed by value, so the client's credentials and meter are added to this copy
  // and stay out of the caller's.
  req.meter = meter_;
  req.bearer_token = access_.bearer_token;
  req.netrc_file = access_.netrc_file;
  req.ca_file = access_.ca_file;
  net::HttpResponse r;
  auto delay = limits_.retry_delay;
  for (int attempt = 1;; ++attempt) {
    // Each try starts with an empty answer, so an error message quotes the last response and not
    // several run together. A `sink` has no such reset: requests that stream a body use the
    // default of one attempt, or bytes of a failed try would precede those of the next.
    if (req.answer != nullptr) req.answer->clear();
    r = net::http_perform(req);
    bool passing = (r.error && r.transient) || (!r.error && passing_status(r.status));
    // A client disabled meanwhile by another thread stops retrying here rather than sleeping
    // through its remaining tries.
    if (!passing || attempt >= attempts || disabled()) break;
    std::this_thread::sleep_for(delay);
    // With the default limits, four tries wait 250, 500 and 1000 ms, at most 1.75 seconds of sleep
    // in all.
    delay *= 2;
  }
  // Masked before it is used, since the same error goes both to disable() and back to the caller.
  if (r.error) r.error = Error(redact(r.error->message()));
  // Status 0 means that no response arrived. A body cut short after a 200 has an error but a
  // status of 200, so it matches neither branch and the client stays on.
  if (r.error && (r.timed_out || (r.status == 0 && !r.malformed))) {
    disable(*r.error);
  } else if (r.status >= 500) {
    disable(Error(fmt::format("server error: {}", r.status)));
  }
  return r;
}

// A body over its bound is not one this program wrote: the remote is
// hostile or broken, and reading on would cost memory or disk without end.
RemoteCache::Got RemoteCache::get_into(const std::string& url, uint64_t max_bytes,
                                       const Writer& write) {
  // Neither body nor error is set, which callers read as a plain miss.
  if (disabled()) return {};
  uint64_t received = 0;
  bool too_large = false;
  net::BodySink sink = [&](std::string_view data) -> Result<void> {
    // Counted before writing, so the chunk that crosses the bound never reaches `write`. With a
    // bound of 4096, a body of 4096 bytes passes and one of 4097 is refused.
    received += data.size();
    if (received > max_bytes) {
      too_large = true;
      return Error("body too large");
    }
    return write(data);
  };
  net::HttpRequest req = request(net::HttpMethod::kGet, url, &disabled_, limits_);
  req.sink = &sink;
  net::HttpResponse r = exchange(req);
  // Tested before r.error, because the sink's refusal also surfaces as a transfer error there.
  // exchange() sees that as a failure after a 200 and leaves the client on, so it has to be
  // disabled here.
  if (too_large) {
    Error cause = make_error("GET {}: body larger than {} bytes", net::redact_url(url), max_bytes);
    disable(cause);
    return Got{std::nullopt, std::move(cause)};
  }
  if (r.error) return Got{std::nullopt, std::move(r.error)};
  if (r.status != 200) return {};
  // The empty string only marks the body as found; its bytes have already gone to `write`.
  return Got{std::string(), std::nullopt};
}

RemoteCache::Got RemoteCache::get(const std::string& url, uint64_t max_bytes) {
  std::string body;
  Got got = get_into(url, max_bytes, [&](std::string_view data) -> Result<void> {
    body.append(data);
    return {};
  });
  // Filled in only on success, so a partly received body is dropped.
  if (got.body) got.body = std::move(body);
  return got;
}

Result<bool> RemoteCache::head(const std::string& url) {
  if (disabled()) return false;
  net::HttpRequest req = request(net::HttpMethod::kHead, url, &disabled_, limits_);
  net::HttpResponse r = exchange(req, limits_.write_attempts);
  if (r.error) return std::move(*r.error);
  // Any other answer below 500, such as 403, counts as absent; the PUT that follows in
  // push_request() then reports the refusal.
  return r.status == 200;
}

// Sends the file when `fd` is not negative, otherwise `bytes`, whose own size then replaces
// `length`. The call is synchronous, so `bytes` may view a temporary of the caller's statement, as
// the trace pushes do.
Result<void> RemoteCache::put(const std::string& url, int fd, uint64_t length,
                              std::string_view bytes) {
  if (disabled()) return Error("remote cache disabled");
  net::HttpRequest req = request(net::HttpMethod::kPut, url, &disabled_, limits_);
  req.body_fd = fd;
  req.body_length = fd >= 0 ? length : bytes.size();
  req.body_bytes = bytes;
  std::string answer;
  req.answer = &answer;
  net::HttpResponse r = exchange(req, limits_.write_attempts);
  if (r.error) return std::move(*r.error);
  // Any 2xx: a web server that replaces an existing file answers 204.
  if (r.status >= 200 && r.status < 300) return {};
  Error refused = make_error("PUT {}: {}", net::redact_url(url), r.status);
  // Refused credentials: what the server said tells a CI job's log why.
  if ((r.status == 401 || r.status == 403) && !answer_line(answer).empty()) {
    // Masked because a server may echo the token it refused.
    refused = make_error("{} ({})", refused.message(), redact(answer_line(answer)));
  }
  return refused;
}

bool RemoteCache::get_blob(const Cas& cas, std::string_view hash) {
  if (disabled()) return false;
  auto sink_or = fetch::BlobSink::create(cas);
  if (!sink_or) return false;
  fetch::BlobSink& blob = *sink_or;
  // The sink hashes too, but tells the hash only once it has placed the
  // blob: bytes that do not match their name must never get that far.
  Hasher hasher;
  net::BodySink sink = [&](std::string_view data) {
    hasher.update(data);
    return blob.write(data);
  };
  net::HttpRequest req =
      request(net::HttpMethod::kGet, url_of(fan_out("cas/blob", hash)), &disabled_, limits_);
  req.sink = &sink;
  net::HttpResponse r = exchange(req);
  if (r.error || r.status != 200) return false;
  // Discarding the sink removes its temporary file.
  if (hash_from_hasher(hasher) != hash) return false;
  auto got = blob.commit();
  return got && *got == hash;
}

std::optional<std::string> RemoteCache::pull_trace(std::string_view key) {
  // A key that isn't a hash ends here without a request.
  if (!is_hash(key)) return std::nullopt;
  Got got = get(url_of(fan_out("trace/shallow", key)), limits_.trace_bytes);
  if (!got.body) return std::nullopt;
  std::vector<std::string> f = split_fields(*got.body);
  if (f.size() != 1 || !is_hash(f[0])) return std::nullopt;
  return std::move(f[0]);
}

std::optional<RemoteCache::DeepTrace> RemoteCache::pull_deep_trace(std::string_view key) {
  if (!is_hash(key)) return std::nullopt;
  Got got = get(url_of(fan_out("trace/deep", key)), limits_.trace_bytes);
  if (!got.body) return std::nullopt;
  std::vector<std::string> f = split_fields(*got.body);
  // Two fields are required, so a shallow trace stored at this path is a miss. Only the hash is
  // checked for form; the stamp is handed on as received.
  if (f.size() != 2 || !is_hash(f[0])) return std::nullopt;
  return DeepTrace{std::move(f[0]), std::move(f[1])};
}

Result<void> RemoteCache::push_trace(std::string_view key, std::string_view tree_hash) {
  return put(url_of(fan_out("trace/shallow", key)), -1, 0, fmt::format("{}\n", tree_hash));
}

Result<void> RemoteCache::push_deep_trace(std::string_view key, std::string_view tree_hash,
                                          std::string_view stamp) {
  return put(url_of(fan_out("trace/deep", key)), -1, 0, fmt::format("{} {}\n", tree_hash, stamp));
}

bool RemoteCache::pull_snapshot(std::string_view variant, std::string_view key, int fd) {
  // push_snapshot() builds its path with the same format and encoding; the two must change
  // together or snapshots are no longer found.
  Got got = get_into(url_of(encode_path(fmt::format("snapshot/{}/{}", variant, key))),
                     limits_.snapshot_bytes,
                     [fd](std::string_view data) { return write_full(fd, data, "snapshot"); });
  return got.body.has_value();
}

Result<void> RemoteCache::push_snapshot(std::string_view variant, std::string_view key,
                                        std::string_view archive) {
  return put(url_of(encode_path(fmt::format("snapshot/{}/{}", variant, key))), -1, 0, archive);
}

bool RemoteCache::pull_tree(const Cas& cas, std::string_view tree_hash) {
  if (!is_hash(tree_hash)) return false;
  Got got = get(url_of(fan_out("cas/tree", tree_hash)), limits_.tree_bytes);
  if (!got.body || hash_bytes(*got.body) != tree_hash) return false;
  // Written before any blob is fetched, so a manifest in the store doesn't prove that its blobs
  // are there.
  if (!atomic_write(cas.tree_path(tree_hash), *got.body)) return false;
  std::vector<TreeEntry> entries;
  if (!parse_tree_manifest(*got.body, entries)) return false;
  for (const TreeEntry& e : entries) {
    // These hashes become local paths and URLs below, so all of them are checked before the first
    // transfer starts.
    if (!is_hash(e.blob_hash)) return false;
  }
  auto failed = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::function<void()>> tasks;
  for (const TreeEntry& e : entries) {
    struct stat st;
    // A blob that exists is taken as present without hashing it again.
    if (::stat(cas.blob_path(e.blob_hash).c_str(), &st) == 0) continue;
    // Capturing `cas` by reference works because run_on_pool() returns only after the last task
    // has finished. A hash listed twice in the manifest and missing locally gives two tasks.
    tasks.push_back([this, &cas, failed, hash = e.blob_hash] {
      // After one failure the tree can't be completed, so the tasks still queued drain without a
      // request.
      if (failed->load() || disabled()) return;
      if (!get_blob(cas, hash)) failed->store(true);
    });
  }
  run_on_pool(std::move(tasks));
  // Tasks skipped because the client was disabled don't set `failed`, so both flags have to be
  // clear.
  return !failed->load() && !disabled();
}

Result<void> RemoteCache::push_request(const Cas& cas, const RequestStore& store,
                                       std::string_view build_stamp, const Request& req,
                                       std::string_view portable_root) {
  auto info = store.read_build_info(req);
  if (!info) return wrap(info.error(), "read buildinfo");
  const std::string tree = info->tree_hash;
  if (tree.empty()) return Error("no tree hash in buildinfo");
  // The stamp is only used by the deep trace at the end, but reading it here makes a missing one
  // fail before anything is sent.
  auto stamp = store.read_stamp(req);
  if (!stamp) return wrap(stamp.error(), "read stamp");
  auto manifest = read_file(cas.tree_path(tree));
  if (!manifest) return wrap(manifest.error(), "read tree manifest");
  std::vector<TreeEntry> entries;
  if (auto r = parse_tree_manifest(*manifest, entries); !r) {
    return wrap(r.error(), "parse manifest");
  }
  // A tree on the server promises its blobs to every reader: one whose
  // blobs are not all here (a local store that was cleared) is not sent.
  for (const TreeEntry& e : entries) {
    std::string path = cas.blob_path(e.blob_hash);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return wrap(os_error("stat", path, errno), "read blob {}", short_hash(e.blob_hash));
    }
  }
  if (auto r = put(url_of(fan_out("cas/tree", tree)), -1, 0, *manifest); !r) {
    return wrap(r.error(), "push tree");
  }

  auto first_error = std::make_shared<FirstError>();
  std::vector<std::function<void()>> tasks;
  for (const TreeEntry& e : entries) {
    tasks.push_back([this, &cas, first_error, hash = e.blob_hash] {
      // Returning without an error can't let a trace out: if no task recorded one, push_trace()
      // below fails because the client is disabled.
      if (disabled()) return;
      std::string_view shown = short_hash(hash);
      std::string url = url_of(fan_out("cas/blob", hash));
      auto present = head(url);
      if (!present) return first_error->set(wrap(present.error(), "head blob {}", shown));
      if (*present) return;
      std::string path = cas.blob_path(hash);
      UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st;
      // The size is taken from the open descriptor, so it belongs to the file being sent even if
      // the path changes after the open.
      if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        return first_error->set(wrap(os_error("open", path, errno), "read blob {}", shown));
      }
      if (auto r = put(url, fd.get(), static_cast<uint64_t>(st.st_size), {}); !r) {
        first_error->set(wrap(r.error(), "push blob {}", shown));
      }
    });
  }
  run_on_pool(std::move(tasks));
  if (auto e = first_error->take()) return std::move(*e);

  // The traces make the tree discoverable, so they wait until the blob uploads have ended without
  // error.
  std::string key = trace_key_from_build_info(*info, build_stamp, portable_root);
  if (auto r = push_trace(key, tree); !r) return wrap(r.error(), "push trace");
  // Read after the shallow trace is pushed: a failure here leaves the tree, its blobs and that
  // trace on the server.
  auto deep = store.read_deep_info(req);
  if (!deep) return wrap(deep.error(), "read deep buildinfo");
  std::string deep_key = trace_key_from_deep_build_info(req, *deep, build_stamp, portable_root);
  if (auto r = push_deep_trace(deep_key, tree, *stamp); !r)
    return wrap(r.error(), "push deep trace");
  return {};
}

// Must not be called from within a task: the worker would block in wait() while the new tasks may
// need that same worker to run.
void RemoteCache::run_on_pool(std::vector<std::function<void()>> tasks) {
  if (tasks.empty()) return;
  WaitGroup group(tasks.size());
  bool have_workers = false;
  {
    MutexLock lock(pool_mu_);
    // Five tasks on a fresh client start five workers; a later call with three tasks and an empty
    // queue starts none. Work already queued counts too, up to kPoolSize.
    while (workers_.size() < kPoolSize && workers_.size() < queue_.size() + tasks.size()) {
      auto t = spawn_thread([this] { worker_loop(); });
      // A failed spawn isn't an error as long as one worker exists; the tasks then share fewer
      // threads.
      if (!t) break;
      workers_.push_back(std::move(*t));
    }
    have_workers = !workers_.empty();
    if (have_workers) {
      for (auto& task : tasks) {
        // `group` lives on this stack frame, and the wait() below keeps it alive until each task
        // has called done().
        queue_.push_back([&group, task = std::move(task)] {
          task();
          group.done();
        });
      }
    }
  }
  if (!have_workers) {
    // No thread to be had: run them here, one after the other.
    for (auto& task : tasks) task();
    return;
  }
  pool_cv_.notify_all();
  group.wait();
}

void RemoteCache::worker_loop() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(pool_mu_);
      while (!stopping_ && queue_.empty()) pool_cv_.wait(pool_mu_);
      // Tests the queue and not stopping_, so tasks still queued at shutdown are run before the
      // worker ends.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run with the mutex released; otherwise one transfer would hold up every other worker and
    // caller.
    task();
  }
}

}  // namespace yot
