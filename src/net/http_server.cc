// The connection loop of the HTTP server. Each connection is one coroutine
// that reads a request head, asks the handler what to do, reads the body
// when the handler takes an upload, writes the reply and goes round again
// while the client keeps the connection alive. Every wait (for bytes to
// read, or for room in the socket to write) suspends the coroutine, so the
// few loop threads serve any number of connections.
//
// Beside it runs a watchdog coroutine that closes the socket once the
// connection's deadline passes, which ends whatever wait the connection is
// in. The deadline is a plain time that each step moves: the idle limit
// while waiting for a request, a fixed head limit once its first byte is
// in, the stall limit before each read or write of a body or reply. Moving
// it later costs nothing (the watchdog, woken at the old time, waits
// again); only moving it earlier re-arms the timer.
#include "net/http_server.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread.h"
#include "base/unique_fd.h"
#include "net/file_reply.h"

namespace yot::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Request heads beyond this are refused (431): it bounds the memory of a
// connection and the length of any path a client can send.
constexpr uint32_t kHeaderLimit = 16 * 1024;
// Uploads are read in chunks of this size.
constexpr size_t kBodyChunk = 256 * 1024;
// Files up to this size go out in one write together with the header; a
// separate sendfile costs more than the copy for them.
constexpr uint64_t kInlineFileLimit = 64 * 1024;
// A request body the handler did not want is read and dropped up to this
// size, so the reply reaches the client before the connection closes;
// beyond it the connection is closed after the reply.
constexpr uint64_t kDiscardLimit = 1024 * 1024;

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The Date header's value, formatted once per second per thread.
const std::string& date_now() {
  thread_local time_t last = -1;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    last = now;
    text = http_date(now);
  }
  return text;
}

// A reply's status line and header, ending in the blank line.
// `extra` holds further complete header lines.
std::string reply_head(int status, std::string_view content_type, std::optional<uint64_t> length,
                       std::string_view extra, bool keep_alive, bool http10) {
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\nDate: {}\r\n", status,
                  view(http::obsolete_reason(static_cast<http::status>(status))), date_now());
  if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
  if (length) head += fmt::format("Content-Length: {}\r\n", *length);
  head += extra;
  if (!keep_alive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return head;
}

// What one exchange needs to know about its request while replying.
struct Exchange {
  bool head_only = false;  // a HEAD request: header, no body
  bool keep_alive = true;
  bool http10 = false;
  bool body_left = false;  // the request's body was not read to its end
};

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  Connection(tcp::socket socket, const HttpHandler& handler, const ServerLimits& limits,
             const std::atomic<bool>& draining)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        handler_(handler),
        limits_(limits),
        draining_(draining),
        deadline_(Clock::now() + limits.idle_timeout) {}

  // On the connection's own loop, once the server drains: a connection
  // waiting for its next request closes; one in an exchange finishes it
  // and then closes.
  void drain() {
    if (!idle_) return;
    error_code ec;
    socket_.close(ec);
  }

  asio::awaitable<void> serve() {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    // sendfile writes to the descriptor directly and must not block.
    socket_.native_non_blocking(true, ec);
    if (!ec) {
      while (co_await exchange()) {
      }
    }
    done_ = true;
    timer_.cancel();
    socket_.close(ec);
  }

  // Closes the socket once the deadline passes; runs until serve ends.
  // `self` keeps the connection alive as long as this runs.
  asio::awaitable<void> watch([[maybe_unused]] std::shared_ptr<Connection> self) {
    while (!done_) {
      timer_.expires_at(deadline_);
      error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (done_) break;
      if (Clock::now() >= deadline_) {
        socket_.close(ec);
        break;
      }
    }
  }

 private:
  void set_deadline(Clock::duration from_now) {
    deadline_ = Clock::now() + from_now;
    // Wakes the watchdog to wait for the earlier time.
    if (deadline_ < timer_.expiry()) timer_.expires_at(deadline_);
  }
  // Before each read or write of a body or reply.
  void expect_progress() { set_deadline(limits_.stall_timeout); }

  // One request and its reply; false when the connection is done.
  asio::awaitable<bool> exchange() {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    error_code ec;
    if (draining_.load()) co_return false;
    if (buffer_.size() == 0) {
      set_deadline(limits_.idle_timeout);
      idle_ = true;
      co_await socket_.async_wait(tcp::socket::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
      idle_ = false;
      if (ec || draining_.load()) co_return false;
    }
    // Fixed from the head's first byte: a head trickling in a byte at a
    // time must not hold the connection for ever.
    set_deadline(limits_.head_timeout);
    co_await http::async_read_header(socket_, buffer_, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      Exchange closing{.keep_alive = false};
      bool refused = ec.category() == http::make_error_code(http::error::bad_target).category() &&
                     ec != http::error::end_of_stream;
      if (refused) {
        // Named, not a temporary in the co_await: GCC 12 destroys such
        // temporaries twice.
        TextReply refusal = ec == http::error::header_limit
                                ? TextReply{431, "request header too large\n"}
                                : TextReply{400, "bad request\n"};
        co_await send_text(closing, refusal);
        co_await linger();
      }
      co_return false;
    }
    expect_progress();
    auto& req = parser.get();
    Exchange ex{.head_only = req.method() == http::verb::head,
                .keep_alive = req.keep_alive(),
                .http10 = req.version() == 10};
    HttpRequestHead head{.method = view(req.method_string()),
                         .target = view(req.target()),
                         .header = [&req](std::string_view name) -> std::string_view {
                           auto it = req.find(beast::string_view(name.data(), name.size()));
                           return it == req.end() ? std::string_view() : view(it->value());
                         }};
    HttpReply reply = handler_(head);

    if (auto* upload = std::get_if<UploadReply>(&reply)) {
      std::optional<TextReply> done = co_await receive_upload(parser, *upload->sink);
      if (!done) co_return false;
      upload->sink.reset();
      reply = std::move(*done);
    } else if (!parser.is_done() && !co_await discard_body(parser)) {
      ex.keep_alive = false;
      ex.body_left = true;
    }

    // A shutdown that came while the request was read: this is its last.
    if (draining_.load()) ex.keep_alive = false;
    bool sent = false;
    if (auto* text = std::get_if<TextReply>(&reply)) {
      sent = co_await send_text(ex, *text);
    } else if (auto* file = std::get_if<FileReply>(&reply)) {
      sent = co_await send_file(ex, file->path, head);
    }
    if (sent && ex.body_left) co_await linger();
    co_return sent&& ex.keep_alive;
  }

  // Before a connection closes with a request still arriving, the reply is
  // sent, the sending side shut and what the client still sends read and
  // dropped (up to a bound): closing with unread bytes would reset the
  // connection and could destroy the reply before the client reads it.
  asio::awaitable<void> linger() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 * 1024);
    uint64_t dropped = buffer_.size();
    while (!ec && dropped < kDiscardLimit) {
      expect_progress();
      size_t n = co_await socket_.async_read_some(asio::buffer(sink),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      dropped += n;
    }
  }

  // Streams the body into the sink. nullopt when the connection broke. A
  // failing write answers 500 with its text; the rest of the body is still
  // read (and dropped), so the client, which is busy sending it, gets to
  // read the answer.
  asio::awaitable<std::optional<TextReply>> receive_upload(
      http::request_parser<http::buffer_body>& parser, UploadSink& sink) {
    auto& req = parser.get();
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!co_await write_all(kContinue)) co_return std::nullopt;
    }
    auto chunk = std::make_unique_for_overwrite<char[]>(kBodyChunk);
    // The parser reads from the socket into buffer_, as much as its free
    // room: left at the size a request head needed, that is 512 bytes a
    // system call, which made large uploads crawl.
    buffer_.reserve(kBodyChunk);
    std::optional<TextReply> failed;
    while (!parser.is_done()) {
      expect_progress();
      req.body().data = chunk.get();
      req.body().size = kBodyChunk;
      error_code ec;
      co_await http::async_read(socket_, buffer_, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return std::nullopt;
      size_t got = kBodyChunk - req.body().size;
      if (got == 0 || failed) continue;
      if (Result<void> w = sink.write(std::string_view(chunk.get(), got)); !w) {
        failed = TextReply{500, w.error().message()};
      }
    }
    if (failed) co_return failed;
    co_return sink.finish();
  }

  // Reads and drops a body nobody wants, when it is small; false when it
  // is too large or the read failed (the connection then closes).
  asio::awaitable<bool> discard_body(http::request_parser<http::buffer_body>& parser) {
    auto& req = parser.get();
    if (!parser.content_length() || *parser.content_length() > kDiscardLimit) co_return false;
    std::vector<char> sink(64 * 1024);
    while (!parser.is_done()) {
      expect_progress();
      req.body().data = sink.data();
      req.body().size = sink.size();
      error_code ec;
      co_await http::async_read(socket_, buffer_, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec && ec != http::error::need_buffer) co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> send_text(const Exchange& ex, const TextReply& reply) {
    std::string out = reply_head(reply.status, "text/plain; charset=utf-8", reply.body.size(),
                                 reply.headers, ex.keep_alive, ex.http10);
    if (!ex.head_only) out += reply.body;
    co_return co_await write_all(out);
  }

  asio::awaitable<bool> send_file(Exchange& ex, const std::string& path,
                                  const HttpRequestHead& head) {
    // O_NONBLOCK: opening a FIFO must not hang the loop; it is refused below.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      TextReply missing{404, "404 page not found\n"};
      co_return co_await send_text(ex, missing);
    }
    FilePlan plan = plan_file_reply(static_cast<uint64_t>(st.st_size), st.st_mtime,
                                    {.if_modified_since = head.header("If-Modified-Since"),
                                     .if_unmodified_since = head.header("If-Unmodified-Since"),
                                     .if_range = head.header("If-Range"),
                                     .range = head.header("Range")});
    std::string extra =
        fmt::format("Last-Modified: {}\r\nAccept-Ranges: bytes\r\n", http_date(st.st_mtime));
    if (!plan.content_range.empty()) {
      extra += fmt::format("Content-Range: {}\r\n", plan.content_range);
    }
    bool has_body = plan.status == 200 || plan.status == 206;
    std::optional<uint64_t> length;
    if (has_body) {
      length = plan.length;
    } else if (plan.status != 304) {
      length = 0;
    }
    std::string out = reply_head(plan.status, has_body ? "application/octet-stream" : "", length,
                                 extra, ex.keep_alive, ex.http10);
    if (ex.head_only || !has_body || plan.length == 0) co_return co_await write_all(out);

    if (plan.length <= kInlineFileLimit) {
      size_t head_size = out.size();
      out.resize(head_size + plan.length);
      ssize_t n =
          ::pread(fd.get(), out.data() + head_size, plan.length, static_cast<off_t>(plan.offset));
      // A file cut short under us cannot honour the length already promised.
      if (n != static_cast<ssize_t>(plan.length)) co_return false;
      co_return co_await write_all(out);
    }
    // Corked while the file streams, so that each sendfile's bytes go out
    // in full segments rather than in whatever fits as the window opens;
    // uncorking at the end sends the tail at once.
    set_cork(true);
    bool sent = co_await write_all(out);
    if (sent) sent = co_await send_file_range(fd.get(), plan.offset, plan.length);
    set_cork(false);
    co_return sent;
  }

  void set_cork(bool on) {
    int value = on ? 1 : 0;
    (void)::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
  }

  // Copies the span of the file to the socket in the kernel.
  asio::awaitable<bool> send_file_range(int file, uint64_t offset, uint64_t length) {
    off_t pos = static_cast<off_t>(offset);
    uint64_t left = length;
    while (left > 0) {
      expect_progress();
      ssize_t n = ::sendfile(socket_.native_handle(), file, &pos,
                             static_cast<size_t>(std::min<uint64_t>(left, 1 << 30)));
      if (n > 0) {
        left -= static_cast<uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        error_code ec;
        co_await socket_.async_wait(tcp::socket::wait_write,
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return false;
        continue;
      }
      co_return false;  // the peer went away, or the file shrank
    }
    co_return true;
  }

  asio::awaitable<bool> write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      expect_progress();
      error_code ec;
      size_t n = co_await socket_.async_send(asio::buffer(bytes.data(), bytes.size()), 0,
                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      bytes.remove_prefix(n);
    }
    co_return true;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  const HttpHandler& handler_;
  const ServerLimits& limits_;
  const std::atomic<bool>& draining_;
  Clock::time_point deadline_;
  bool done_ = false;
  bool idle_ = false;  // waiting for the first byte of a request
  beast::flat_buffer buffer_;
};

// The connections being served, for a shutdown to reach.
class ConnectionSet {
 public:
  void add(const std::shared_ptr<Connection>& c, asio::any_io_executor where) {
    MutexLock lock(mu_);
    live_.emplace(c.get(), Member{c, std::move(where)});
  }
  void remove(Connection* c) {
    MutexLock lock(mu_);
    live_.erase(c);
  }
  // Asks every connection, on its own loop, to drain.
  void drain_all() {
    MutexLock lock(mu_);
    for (auto& [ptr, member] : live_) {
      asio::post(member.where, [weak = member.connection] {
        if (auto c = weak.lock()) c->drain();
      });
    }
  }

 private:
  struct Member {
    std::weak_ptr<Connection> connection;
    asio::any_io_executor where;
  };
  Mutex mu_;
  std::unordered_map<Connection*, Member> live_ GUARDED_BY(mu_);
};

// `live` was counted up for this connection; it is counted down when the
// connection ends.
asio::awaitable<void> serve_connection(tcp::socket socket, const HttpHandler& handler,
                                       const ServerLimits& limits, std::atomic<size_t>& live,
                                       const std::atomic<bool>& draining, ConnectionSet& set) {
  struct Uncount {
    std::atomic<size_t>& live;
    ~Uncount() { live.fetch_sub(1); }
  } uncount{live};
  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Connection>(std::move(socket), handler, limits, draining);
  set.add(connection, executor);
  struct Unlist {
    ConnectionSet& set;
    Connection* c;
    ~Unlist() { set.remove(c); }
  } unlist{set, connection.get()};
  asio::co_spawn(executor, connection->watch(connection), asio::detached);
  co_await connection->serve();
}

// Accept failures that pass: the process is out of descriptors or memory
// for a moment, or a client gave up before it was accepted.
bool accept_error_passes(const error_code& ec) {
  int e = ec.value();
  return ec.category() == boost::system::system_category() &&
         (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED ||
          e == EPROTO || e == EPERM || e == EINTR);
}

// One event loop per thread, each with its connections: a connection
// stays on the loop that accepted it, so its steps never hop threads or
// contend for one loop's lock, and a quiet connection costs no thread.
class BeastServer final : public HttpServer {
 public:
  BeastServer(std::string address, HttpHandler handler, ServerLimits limits)
      : address_(std::move(address)), handler_(std::move(handler)), limits_(limits) {
    unsigned loops = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < loops; ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
    acceptor_.emplace(*loops_[0]);
    if (limits_.max_connections == 0) {
      struct rlimit nofile {};
      uint64_t descriptors = 1024;
      if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
        descriptors = nofile.rlim_cur;
      } else if (nofile.rlim_cur == RLIM_INFINITY) {
        descriptors = UINT64_MAX;
      }
      limits_.max_connections = connection_limit(descriptors, loops_.size());
    }
  }

  Result<void> bind() {
    size_t colon = address_.rfind(':');
    if (colon == std::string::npos) {
      return make_error("listen {}: missing port in address", address_);
    }
    std::string host = address_.substr(0, colon);
    std::string port = address_.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    std::vector<tcp::endpoint> endpoints;
    if (host.empty()) {
      // Every interface: IPv6 that also takes IPv4, or IPv4 alone where
      // the system has no IPv6.
      unsigned long number = 0;
      auto [end, parse_ec] = std::from_chars(port.data(), port.data() + port.size(), number);
      if (parse_ec != std::errc() || end != port.data() + port.size() || number > 65535) {
        return make_error("listen {}: invalid port {}", address_, port);
      }
      endpoints = {tcp::endpoint(tcp::v6(), static_cast<uint16_t>(number)),
                   tcp::endpoint(tcp::v4(), static_cast<uint16_t>(number))};
    } else {
      error_code ec;
      tcp::resolver resolver(*loops_[0]);
      auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
      if (ec) return make_error("listen {}: {}", address_, lower(ec.message()));
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    Result<void> bound = make_error("listen {}: no address", address_);
    for (const tcp::endpoint& endpoint : endpoints) {
      bound = bind_to(endpoint);
      if (bound) break;
    }
    return bound;
  }

  uint16_t port() const override { return acceptor_->local_endpoint().port(); }

  Result<void> run() override {
    error_code failure;
    asio::co_spawn(*loops_[0], accept_loop(&failure), asio::detached);
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running;
    for (auto& loop : loops_) keep_running.push_back(asio::make_work_guard(*loop));
    std::vector<Thread> threads;
    for (size_t i = 1; i < loops_.size(); ++i) {
      Result<Thread> t = spawn_thread([loop = loops_[i].get()] { loop->run(); });
      if (!t) {
        stop_all();
        return make_error("serve {}: {}", address_, t.error().message());
      }
      threads.push_back(std::move(*t));
    }
    loops_[0]->run();
    stop_all();
    for (Thread& t : threads) t.join();
    if (draining_.load()) return {};
    return make_error("serve {}: {}", address_, lower(failure.message()));
  }

 private:
  static std::string lower(std::string text) {
    if (!text.empty()) {
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
  }

  void stop() override {
    asio::post(*loops_[0], [this] {
      error_code ec;
      acceptor_->close(ec);
    });
  }

  void shutdown() override {
    asio::post(*loops_[0], [this] {
      draining_.store(true);
      error_code ec;
      acceptor_->close(ec);
      connections_.drain_all();
    });
  }

  void stop_all() {
    for (auto& loop : loops_) loop->stop();
  }

  // After a shutdown: the loops stop once the last connection has ended.
  asio::awaitable<void> finish_draining() {
    error_code ec;
    while (live_.load() > 0) {
      asio::steady_timer pause(*loops_[0], std::chrono::milliseconds(10));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    stop_all();
  }

  Result<void> bind_to(const tcp::endpoint& endpoint) {
    error_code ec;
    acceptor_->close(ec);
    acceptor_->open(endpoint.protocol(), ec);
    if (ec) return make_error("listen {}: socket: {}", address_, lower(ec.message()));
    ::fcntl(acceptor_->native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor_->set_option(asio::ip::v6_only(false), ec);
    acceptor_->bind(endpoint, ec);
    if (ec) return make_error("listen {}: bind: {}", address_, lower(ec.message()));
    acceptor_->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return make_error("listen {}: {}", address_, lower(ec.message()));
    return {};
  }

  asio::awaitable<void> accept_loop(error_code* failure) {
    for (size_t next = 0;; next = (next + 1) % loops_.size()) {
      error_code ec;
      // At the bound, new connections wait in the kernel's queue until
      // one ends (the deadlines see that one does).
      while (live_.load() >= limits_.max_connections && acceptor_->is_open()) {
        asio::steady_timer pause(*loops_[0], std::chrono::milliseconds(5));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      asio::io_context& loop = *loops_[next];
      tcp::socket socket =
          co_await acceptor_->async_accept(loop, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        live_.fetch_add(1);
        asio::co_spawn(
            loop,
            serve_connection(std::move(socket), handler_, limits_, live_, draining_, connections_),
            asio::detached);
        continue;
      }
      if (draining_.load()) {
        co_await finish_draining();
        co_return;
      }
      if (!accept_error_passes(ec)) {
        *failure = ec;
        stop_all();
        co_return;
      }
      asio::steady_timer pause(*loops_[0], std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::string address_;
  HttpHandler handler_;
  ServerLimits limits_;
  std::atomic<size_t> live_{0};  // connections being served
  std::atomic<bool> draining_{false};
  ConnectionSet connections_;
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::optional<tcp::acceptor> acceptor_;
};

}  // namespace

size_t connection_limit(uint64_t descriptors, size_t loops) {
  // Each loop holds an epoll descriptor, a wake-up descriptor and a timer;
  // the rest covers the listener, standard streams and the odd library.
  const uint64_t reserved = 16 + 4 * uint64_t{loops};
  // Past what any machine serves.
  constexpr uint64_t kMost = uint64_t{1} << 20;
  if (descriptors <= reserved + 2) return 1;
  return static_cast<size_t>(std::min((descriptors - reserved) / 2, kMost));
}

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view address,
                                                       HttpHandler handler, ServerLimits limits) {
  auto server = std::make_unique<BeastServer>(std::string(address), std::move(handler), limits);
  TRY(server->bind());
  return std::unique_ptr<HttpServer>(std::move(server));
}

}  // namespace yot::net
