/*
 * Runs http_get against local servers and checks both what it returns and what reached the sink.
 * Most cases go through get(), which gathers the sink's pieces into one string beside the result;
 * the sink-failure case calls http_get directly to supply a failing sink.
 */
#include "net/http_get.h"

#include <gtest/gtest.h>

#include <string>

#include "net/test_http_server.h"

namespace yot::net {
namespace {

using testing_util::TestHttpServer;

// The body is kept even when the status is an error, so a test can check that nothing reached the
// sink.
struct Got {
  Result<long> status;
  std::string body;
};

Got get(const std::string& url) {
  std::string body;
  auto status = http_get(url, [&](std::string_view d) -> Result<void> {
    body.append(d);
    return {};
  });
  return {std::move(status), std::move(body)};
}

std::string big_content() {
  std::string s;
  // Numbered lines make a lost, repeated or swapped piece change the text. At 3 MiB it is six
  // times the 512 KiB receive buffer, so it arrives in several pieces.
  for (int i = 0; s.size() < 3 * 1024 * 1024; ++i) s += std::to_string(i) + "\n";
  return s;
}

TEST(HttpGetTest, StreamsBodiesFollowingRedirects) {
  TestHttpServer server;
  server.put("a.txt", "hello");
  std::string big = big_content();
  server.put("big", big);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/files/a.txt", "hello"},
      {"/redirect/1/a.txt", "hello"},
      {"/redirect/3/a.txt", "hello"},
      {"/files/big", big},
      {"/slow/big", big},
  };
  for (const Case& c : cases) {
    Got g = get(server.url(c.path));
    ASSERT_TRUE(g.status.has_value()) << c.path << ": " << g.status.error().message();
    EXPECT_EQ(*g.status, 200) << c.path;
    // Compared inside EXPECT_TRUE so that a mismatch prints a size, not megabytes of text.
    EXPECT_TRUE(g.body == c.want) << c.path << ": got " << g.body.size() << " bytes";
  }
}

TEST(HttpGetTest, OtherStatusesArriveWithoutTheirBody) {
  TestHttpServer server;
  // A 204 has no body, so on_data never runs and the status is read after the transfer instead.
  for (long code : {404L, 500L, 204L}) {
    Got g = get(server.url("/status/" + std::to_string(code)));
    ASSERT_TRUE(g.status.has_value()) << g.status.error().message();
    EXPECT_EQ(*g.status, code);
    EXPECT_EQ(g.body, "");
  }
  Got missing = get(server.url("/files/nope"));
  ASSERT_TRUE(missing.status.has_value());
  EXPECT_EQ(*missing.status, 404);
}

TEST(HttpGetTest, TooManyRedirectsFail) {
  TestHttpServer server;
  server.put("a", "x");
  // One past the limit of 10.
  Got g = get(server.url("/redirect/11/a"));
  ASSERT_FALSE(g.status.has_value());
  EXPECT_NE(g.status.error().message().find("redirect"), std::string::npos)
      << g.status.error().message();
}

TEST(HttpGetTest, TransportFailuresAreErrors) {
  TestHttpServer server;
  server.put("big", big_content());
  // The inner scope destroys its server before the request, leaving a port where no listener is
  // expected.
  int closed_port;
  {
    TestHttpServer gone;
    closed_port = gone.port();
  }
  Got refused = get("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_NE(refused.status.error().message().find("127.0.0.1"), std::string::npos)
      << refused.status.error().message();

  Got dropped = get(server.url("/drop/big"));
  ASSERT_FALSE(dropped.status.has_value());
  EXPECT_NE(dropped.status.error().message().find("transfer closed"), std::string::npos)
      << dropped.status.error().message();
}

TEST(HttpGetTest, RedirectsToOtherProtocolsAreRefused) {
  // A server must not be able to point the client at a local file.
  httplib::Server raw;
  // One request per connection: the client's handle outlives the call and could otherwise hold its
  // connection open while the server stops.
  raw.set_keep_alive_max_count(1);
  raw.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  int port = raw.bind_to_any_port("127.0.0.1");
  std::thread t([&] { raw.listen_after_bind(); });
  while (!raw.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Got g = get("http://127.0.0.1:" + std::to_string(port) + "/");
  // Stopped and joined before the assertions: a failing ASSERT returns at once, and destroying a
  // joinable thread terminates the process.
  raw.stop();
  t.join();
  ASSERT_FALSE(g.status.has_value());
  EXPECT_EQ(g.body, "");
}

TEST(HttpGetTest, SinkErrorsStopTheTransfer) {
  TestHttpServer server;
  server.put("big", big_content());
  size_t calls = 0;
  auto status = http_get(server.url("/files/big"), [&](std::string_view) -> Result<void> {
    ++calls;
    return Error("disk full");
  });
  ASSERT_FALSE(status.has_value());
  // on_data returns 0 after the sink's error, which aborts the transfer before a second piece.
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(status.error().message(), "transfer stopped by the receiver");
}

TEST(HttpGetTest, RepeatedAndConcurrentRequests) {
  TestHttpServer server;
  server.put("a", "one");
  // From the second round on, this thread's existing handle is reset and reused.
  for (int i = 0; i < 3; ++i) {
    Got g = get(server.url("/files/a"));
    ASSERT_TRUE(g.status.has_value());
    EXPECT_EQ(g.body, "one");
  }
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(4);
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Each new thread gets its own handle and writes only its own element, so no lock is needed;
    // `i` is copied because the loop changes it.
    threads.emplace_back([&, i] { bodies[i] = get(server.url("/files/a")).body; });
  }
  for (auto& t : threads) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "one");
}

}  // namespace
}  // namespace yot::net
