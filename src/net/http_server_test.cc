// The server's defences against clients that hold connections without
// using them: deadlines for idle connections and request heads, and a bound
// on connections served at once.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "net/http.h"

namespace yot::net {
namespace {

using namespace std::chrono_literals;

// A server on a loopback port, served on a thread until the object goes.
class RunningServer {
 public:
  explicit RunningServer(ServerLimits limits) {
    auto server = HttpServer::listen(
        "127.0.0.1:0",
        [](const HttpRequestHead&) -> HttpReply {
          return TextReply{200, "ok\n"};
        },
        limits);
    EXPECT_TRUE(server.has_value()) << server.error().message();
    if (!server) return;
    server_ = std::move(*server);
    thread_ = std::thread([this] { (void)server_->run(); });
  }
  ~RunningServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  uint16_t port() const { return server_ ? server_->port() : 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()) + "/x"; }

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// A connected client socket (the connection may still wait in the
// server's queue).
UniqueFd connect_to(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Whether the server closes the connection by `until` (reading and
// dropping what it sends first).
bool closed_by(int fd, std::chrono::steady_clock::time_point until) {
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(ConnectionLimitTest, LeavesRoomForFilesAndTheProcess) {
  struct Case {
    uint64_t descriptors;
    size_t loops;
    size_t limit;
  };
  const Case cases[] = {
      {1024, 2, 500},              // (1024 - 24) / 2
      {1024, 8, 488},              // (1024 - 48) / 2
      {64, 2, 20},    {26, 2, 1},  // nothing to spare: still one
      {0, 2, 1},      {UINT64_MAX, 2, size_t{1} << 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connection_limit(c.descriptors, c.loops), c.limit) << c.descriptors;
  }
}

// Clients that connect and send nothing, send part of a head and stop, or
// trickle a head a byte at a time, together more than the server takes at
// once: a normal request is still answered, once the deadlines have
// closed the connections ahead of it.
TEST(HttpServerTest, SlowAndIdleClientsDoNotStarveOthers) {
  RunningServer server(
      {.idle_timeout = 1s, .head_timeout = 1s, .stall_timeout = 2s, .max_connections = 16});
  ASSERT_NE(server.port(), 0);
  std::vector<UniqueFd> silent, partial, trickling;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(connect_to(server.port()));
    partial.push_back(connect_to(server.port()));
    trickling.push_back(connect_to(server.port()));
    const std::string_view head = "GET /x HTTP/1.1\r\nHost: a\r\n";
    ASSERT_EQ(::send(partial.back().get(), head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // One byte of a head that never ends, to each, every 200 ms.
    while (!stop.load()) {
      for (const UniqueFd& fd : trickling) (void)::send(fd.get(), "X", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(200ms);
    }
  });

  std::string body;
  BodySink sink = [&](std::string_view data) -> Result<void> {
    body.append(data);
    return {};
  };
  HttpResponse r =
      http_perform({.url = server.url(), .sink = &sink, .time_limit = std::chrono::minutes(2)});
  stop.store(true);
  trickle.join();
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body, "ok\n");
  // Every slow client was let go: none holds a descriptor for ever.
  auto until = std::chrono::steady_clock::now() + 60s;
  for (auto* group : {&silent, &partial, &trickling}) {
    for (const UniqueFd& fd : *group) EXPECT_TRUE(closed_by(fd.get(), until));
  }
}

// A keep-alive connection is served as long as it is used, and closed
// once it stays idle past its limit.
TEST(HttpServerTest, IdleKeepAliveConnectionsAreClosed) {
  RunningServer server({.idle_timeout = 1s, .head_timeout = 30s, .stall_timeout = 30s});
  ASSERT_NE(server.port(), 0);
  UniqueFd fd = connect_to(server.port());
  const std::string_view request = "GET /x HTTP/1.1\r\nHost: a\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    while (!reply.ends_with("ok\n")) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
      ASSERT_GT(n, 0) << "closed before reply " << i;
      reply.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  }
  EXPECT_TRUE(closed_by(fd.get(), std::chrono::steady_clock::now() + 60s));
}

}  // namespace
}  // namespace yot::net
