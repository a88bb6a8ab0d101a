#include "protocol/session.h"

#include <fmt/core.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/spawn.h"
#include "base/thread.h"
#include "base/walk.h"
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

  void set_thread(Thread t) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    accept_thread_ = std::move(t);
  }

  void stop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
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
  Mutex mu_;
  bool stopped_ GUARDED_BY(mu_) = false;
  Thread accept_thread_ GUARDED_BY(mu_);
};

// "yot-<pid>-": every socket of this process starts so, in temp_dir().
std::string socket_prefix() { return fmt::format("yot-{}-", ::getpid()); }

}  // namespace

void remove_session_sockets() {
  const std::string dir = temp_dir();
  const std::string prefix = socket_prefix();
  auto names = list_dir_sorted(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.starts_with(prefix) && name.ends_with(".sock")) {
      (void)::unlink(path::join(dir, name).c_str());
    }
  }
}

std::optional<pid_t> session_socket_owner(std::string_view name) {
  if (!name.starts_with("yot-") || !name.ends_with(".sock")) return std::nullopt;
  name.remove_prefix(4);
  size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return parse_pid(name.substr(0, dash));
}

std::shared_ptr<Session> Session::create(std::string request_key,
                                         std::shared_ptr<CommandHandler> handler) {
  return std::shared_ptr<Session>(new Session(std::move(request_key), std::move(handler)));
}

Session::Session(std::string request_key, std::shared_ptr<CommandHandler> handler)
    : request_key_(std::move(request_key)),
      handler_(std::move(handler)),
      // The session outlives every connection the mux serves for it.
      mux_([this](std::string_view id, std::string_view command, std::string_view payload,
                  uint64_t arrival) { return dispatch(id, command, payload, arrival); }) {}

Result<SessionSocket> Session::serve() {
  std::string name =
      fmt::format("{}{}.sock", socket_prefix(), hash_bytes(request_key_).substr(0, 12));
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
    threads_.add();
    auto served = spawn_detached_thread([self = shared_from_this(), conn] {
      self->mux_.serve(conn);
      self->threads_.done();
    });
    if (!served) {
      // The recipe side sees its connection end and fails its call.
      ::close(conn);
      threads_.done();
    }
  }
}

Result<std::string> Session::dispatch(std::string_view /*id*/, std::string_view command,
                                      std::string_view payload, uint64_t arrival) {
  const RecipeCommand* c = find_wire_command(command);
  if (c == nullptr) return make_error("unknown command: {}", command);
  // No path, pattern, label or value can hold a NUL byte, and the system
  // calls that would see one stop at it, on a different name than the one
  // checked. Only a hand-made client sends one; it gets the command's error.
  if (payload.find('\0') != std::string_view::npos) {
    return make_error("{}: NUL byte in {}", c->name, quote(payload));
  }
  // A line feed cannot arrive inside a line, and a carriage return would be
  // lost at its end: the recipe side refuses both, so a payload that holds
  // one was cut from a longer argument by a hand-made client. Answering it
  // would record a file, target or key the recipe never named.
  if (payload.find_first_of("\r\n") != std::string_view::npos) {
    return make_error("{}: line break in {}", c->name, quote(payload));
  }
  return handler_->handle(*c, payload, arrival);
}

void Session::wait_idle() { threads_.wait(); }

}  // namespace yot
