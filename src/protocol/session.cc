// The session's socket, command table and record; the command handlers
// live in session_deps.cc and session_inputs.cc.
#include "protocol/session.h"

#include <fmt/core.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/fs.h"
#include "base/path.h"
#include "base/thread.h"
#include "metadata/request_store.h"
#include "protocol/payload.h"
#include "protocol/unix_socket.h"
#include "store/hash.h"

namespace yot {
namespace {

// The listening socket and its accept thread, owned by the stop function.
class Listener {
 public:
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener() { stop(); }

  void set_thread(Thread t) { accept_thread_ = std::move(t); }

  void stop() {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Shutting the listener down wakes the blocked accept, which then
    // fails and ends the loop; the descriptor is closed only after the
    // thread is gone, so its number cannot be reused under it.
    ::shutdown(fd_, SHUT_RDWR);
    accept_thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  const int fd_;
  const std::string path_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  Thread accept_thread_;  // guarded by mu_ once serve() has returned
};

}  // namespace

Result<ConfigMap> parse_config_overrides(std::string_view text) {
  ConfigMap overrides;
  if (text.empty()) return overrides;
  for (std::string_view item : split_all(text, kUnitSep)) {
    CutResult kv = cut(item, '=');
    TRY(validate_value(kv.before, kv.after));
    overrides[std::string(kv.before)] = std::string(kv.after);
  }
  return overrides;
}

std::shared_ptr<Session> Session::create(SessionOptions opts) {
  return std::shared_ptr<Session>(new Session(std::move(opts)));
}

Session::Session(SessionOptions opts)
    : cb_(std::move(opts.cb)),
      base_dir_(std::move(opts.base_dir)),
      build_stamp_(std::move(opts.build_stamp)),
      req_(std::move(opts.req)),
      chain_(std::move(opts.chain)),
      defaults_(std::move(opts.defaults)),
      cas_(std::move(opts.cas)),
      // The session outlives every connection the mux serves for it.
      mux_([this](std::string_view id, std::string_view command, std::string_view payload) {
        return dispatch(id, command, payload);
      }),
      config_ctx_(std::make_shared<const ConfigMap>(req_.config_ctx)) {}

Result<SessionSocket> Session::serve() {
  std::string name =
      fmt::format("yot-{}-{}.sock", ::getpid(), hash_bytes(req_.key()).substr(0, 12));
  std::string sock = path::join(temp_dir(), name);
  // A socket left behind by an earlier run of the same process id.
  ::unlink(sock.c_str());
  TRY_ASSIGN(int fd, listen_unix(sock));
  auto listener = std::make_shared<Listener>(fd, sock);
  auto thread = spawn_thread([self = shared_from_this(), fd] { self->accept_loop(fd); });
  if (!thread) {
    ::close(fd);
    ::unlink(sock.c_str());
    return thread.error();
  }
  listener->set_thread(std::move(*thread));
  return SessionSocket{sock, [listener] { listener->stop(); }};
}

void Session::accept_loop(int listen_fd) {
  for (;;) {
    int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory for now: the recipe's connection
        // waits in the backlog, so ending the loop would hang it forever.
        ::usleep(10000);
        continue;
      }
      return;  // also how stop() ends the loop
    }
    thread_started();
    auto served = spawn_detached_thread([self = shared_from_this(), conn] {
      self->mux_.serve(conn);
      self->thread_finished();
    });
    if (!served) {
      // The recipe side sees its connection end and fails its call.
      ::close(conn);
      thread_finished();
    }
  }
}

Result<std::string> Session::dispatch(std::string_view /*id*/, std::string_view command,
                                      std::string_view payload) {
  using Handler = Result<std::string> (*)(Session&, std::string_view);
  struct Command {
    std::string_view name;
    Handler handler;
  };
  static constexpr Command kCommands[] = {
      {"need", [](Session& s, std::string_view p) { return s.handle_need(p); }},
      {"need-submit", [](Session& s, std::string_view p) { return s.handle_need_submit(p); }},
      {"need-await", [](Session& s, std::string_view p) { return s.handle_need_await(p); }},
      {"test", [](Session& s, std::string_view p) { return s.handle_test(p); }},
      {"run", [](Session& s, std::string_view p) { return s.handle_run(p); }},
      {"skip", [](Session& s, std::string_view) { return s.handle_skip(); }},
      {"build-id", [](Session& s, std::string_view) { return s.handle_build_id(); }},
      {"src", [](Session& s, std::string_view p) { return s.handle_src(p); }},
      {"src-depfile", [](Session& s, std::string_view p) { return s.handle_src_depfile(p); }},
      {"src-glob", [](Session& s, std::string_view p) { return s.handle_src_glob(p); }},
      {"forward", [](Session& s, std::string_view p) { return s.handle_forward(p); }},
      {"forward-src", [](Session& s, std::string_view p) { return s.handle_forward_src(p); }},
      {"forward-src-glob",
       [](Session& s, std::string_view p) { return s.handle_forward_src_glob(p); }},
      {"config-get", [](Session& s, std::string_view p) { return s.handle_config_get(p); }},
      {"config-set", [](Session& s, std::string_view p) { return s.handle_config_set(p); }},
      {"var", [](Session& s, std::string_view p) { return s.handle_var(p); }},
      {"var-r", [](Session& s, std::string_view p) { return s.handle_var_recursive(p); }},
      {"fetch", [](Session& s, std::string_view p) { return s.handle_fetch(p); }},
      {"fetch-inline", [](Session& s, std::string_view p) { return s.handle_fetch_inline(p); }},
  };
  for (const Command& c : kCommands) {
    if (c.name == command) return c.handler(*this, payload);
  }
  return make_error("unknown command: {}", command);
}

bool Session::skipped() const {
  std::lock_guard lock(mu_);
  return skipped_;
}

BuildInfo Session::build_info() const {
  BuildInfo info;
  info.request = req_;
  std::lock_guard lock(mu_);
  info.sources = sources_;
  info.globs = globs_;
  info.configs = configs_;
  info.targets = targets_;
  return info;
}

DeepBuildInfo Session::deep_build_info() const {
  DeepBuildInfo deep;
  std::vector<DeepBuildInfo> children;
  {
    std::lock_guard lock(mu_);
    deep.sources = sources_;
    deep.globs = globs_;
    deep.configs = configs_;
    children = child_deep_;
  }
  for (const DeepBuildInfo& child : children) deep.union_with(child);
  return deep;
}

void Session::wait_idle() {
  std::unique_lock lock(threads_mu_);
  threads_idle_.wait(lock, [&] { return threads_ == 0; });
}

void Session::thread_started() {
  std::lock_guard lock(threads_mu_);
  ++threads_;
}

void Session::thread_finished() {
  std::lock_guard lock(threads_mu_);
  if (--threads_ == 0) threads_idle_.notify_all();
}

// Helpers shared by the handlers.

Result<Target> Session::resolve_target(std::string_view encoded) {
  TRY_ASSIGN(Target t, parse_target(encoded));
  TRY(resolve_target_repo(&t));
  return t;
}

Result<void> Session::resolve_target_repo(Target* t) {
  if (t->repo.empty()) {
    // A plain //pkg:name in an external repository's recipe means that
    // repository's package.
    t->repo = req_.target.repo;
    return {};
  }
  TRY_ASSIGN(t->repo, cb_->resolve_repo(t->repo, req_.target.repo));
  return {};
}

std::shared_ptr<const ConfigMap> Session::current_config_ctx() const {
  std::lock_guard lock(mu_);
  return config_ctx_;
}

Request Session::make_plain_request(Target t) const {
  return Request::make(std::move(t), req_.variant, *current_config_ctx());
}

Result<Request> Session::make_dep_request(std::string_view command, std::string_view payload) {
  std::vector<std::string_view> parts = split_all(payload, kRecordSep);
  if (parts[0].empty()) return make_error("{}: missing target", command);
  auto target = resolve_target(parts[0]);
  if (!target) return wrap(target.error(), "{}", command);
  std::shared_ptr<const ConfigMap> ctx = current_config_ctx();
  if (parts.size() < 2 || parts[1].empty()) {
    return Request::make(std::move(*target), req_.variant, *ctx);
  }
  auto overrides = parse_config_overrides(parts[1]);
  if (!overrides) return wrap(overrides.error(), "{}", command);
  ConfigMap config = *ctx;
  for (auto& [key, value] : *overrides) config[key] = std::move(value);
  return Request::make(std::move(*target), req_.variant, config);
}

Result<SessionBuildResult> Session::build_waiting(const Request& dep_req, RequestMode mode) {
  WaitScope wait(*cb_);
  return cb_->request(dep_req, chain_, mode);
}

void Session::record_dep(const Request& dep_req, const SessionBuildResult& result, bool forward) {
  std::lock_guard lock(mu_);
  targets_.push_back(TargetDep{dep_req, result.stamp, forward});
  if (result.deep_info) child_deep_.push_back(*result.deep_info);
}

// Copies the dependency's forwarded sources and targets into the record,
// and those of every forwarded target in turn, depth first in file order.
// The walk keeps its own stack (session threads have small stacks) and
// never enters a request that is already on it: build-info files written
// at different times can forward each other in a circle, and following one
// would never end.
void Session::inject_forwards(const Request& dep_req) {
  struct Frame {
    std::string key;
    std::vector<TargetDep> targets;  // forwarded targets still to copy, from `next` on
    size_t next = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const Request& req) {
    auto info = RequestStore(base_dir_).read_build_info(req);
    if (!info) return;  // nothing known about it, nothing forwarded
    {
      std::lock_guard lock(mu_);
      for (const SourceDep& s : info->sources) {
        if (s.forward) sources_.push_back(s);
      }
    }
    stack.push_back(Frame{req.key(), info->forwarded_targets()});
  };
  enter(dep_req);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.targets.size()) {
      stack.pop_back();
      continue;
    }
    TargetDep t = top.targets[top.next++];
    {
      std::lock_guard lock(mu_);
      targets_.push_back(t);
    }
    std::string key = t.request.key();
    bool on_stack = false;
    for (const Frame& f : stack) on_stack = on_stack || f.key == key;
    if (!on_stack) enter(t.request);
  }
}

}  // namespace yot
