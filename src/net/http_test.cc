#include "net/http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/curl_api.h"
#include "net/test_http_server.h"

namespace yot::net {
namespace {

using testing_util::TestHttpServer;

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
    EXPECT_TRUE(g.body == c.want) << c.path << ": got " << g.body.size() << " bytes";
  }
}

TEST(HttpGetTest, OtherStatusesArriveWithoutTheirBody) {
  TestHttpServer server;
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
  Got g = get(server.url("/redirect/11/a"));
  ASSERT_FALSE(g.status.has_value());
  EXPECT_NE(g.status.error().message().find("redirect"), std::string::npos)
      << g.status.error().message();
}

TEST(HttpGetTest, TransportFailuresAreErrors) {
  TestHttpServer server;
  server.put("big", big_content());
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
  raw.set_keep_alive_max_count(1);
  raw.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  int port = raw.bind_to_any_port("127.0.0.1");
  std::thread t([&] { raw.listen_after_bind(); });
  while (!raw.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Got g = get("http://127.0.0.1:" + std::to_string(port) + "/");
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
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(status.error().message(), "transfer stopped by the receiver");
}

TEST(HttpGetTest, RepeatedAndConcurrentRequests) {
  TestHttpServer server;
  server.put("a", "one");
  for (int i = 0; i < 3; ++i) {
    Got g = get(server.url("/files/a"));
    ASSERT_TRUE(g.status.has_value());
    EXPECT_EQ(g.body, "one");
  }
  std::vector<std::thread> threads;
  std::vector<std::string> bodies(4);
  for (size_t i = 0; i < bodies.size(); ++i) {
    threads.emplace_back([&, i] { bodies[i] = get(server.url("/files/a")).body; });
  }
  for (auto& t : threads) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "one");
}

// Uploads from memory and from a file, with their exact length; a server
// that replaces a file answers 204, which is still success to the caller.
TEST(HttpPerformTest, PutAndHead) {
  TestHttpServer server;
  HttpRequest put{.method = HttpMethod::kPut, .url = server.url("/files/a")};
  put.body_bytes = "hello";
  put.body_length = 5;
  HttpResponse r = http_perform(put);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(server.stored("a").value_or("<none>"), "hello");

  std::string content = big_content();
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
  std::fflush(f);
  HttpRequest from_file{.method = HttpMethod::kPut, .url = server.url("/files/a")};
  from_file.body_fd = ::fileno(f);
  from_file.body_length = content.size();
  r = http_perform(from_file);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(server.stored("a"), content);
  // A file shorter than announced is never sent short.
  from_file.body_length = content.size() + 10;
  r = http_perform(from_file);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "read request body: file ended early");
  std::fclose(f);

  HttpRequest head{.method = HttpMethod::kHead, .url = server.url("/files/a")};
  EXPECT_EQ(http_perform(head).status, 200);
  head.url = server.url("/files/none");
  EXPECT_EQ(http_perform(head).status, 404);
}

// A meter sums the bodies of every transfer that reports to it, from any
// thread: the bytes moved and the lengths announced, never a redirect's or
// a refused status's body; a body without a length is counted as such.
TEST(HttpPerformTest, MeterCountsBodiesOfEveryTransfer) {
  TestHttpServer server;
  server.put("a.txt", "hello");
  std::string big = big_content();
  server.put("big", big);
  TransferMeter meter;
  auto discard = [](std::string_view) -> Result<void> { return {}; };
  auto get_with_meter = [&](const std::string& path) {
    return http_get(server.url(path), discard, &meter);
  };

  ASSERT_EQ(get_with_meter("/redirect/2/a.txt").value_or(0), 200);
  ASSERT_EQ(get_with_meter("/status/404").value_or(0), 404);
  EXPECT_EQ(meter.done, 5u);
  EXPECT_EQ(meter.total, 5u);
  EXPECT_EQ(meter.open_ended, 0u);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)get_with_meter("/slow/big"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(meter.done, 5 + 4 * big.size());
  EXPECT_EQ(meter.total, 5 + 4 * big.size());

  HttpRequest put{.method = HttpMethod::kPut, .url = server.url("/files/b"), .meter = &meter};
  put.body_bytes = "world!";
  put.body_length = 6;
  EXPECT_EQ(http_perform(put).status, 201);
  EXPECT_EQ(meter.done, 11 + 4 * big.size());
  EXPECT_EQ(meter.total, 11 + 4 * big.size());

  // Without a length the bytes still count; a body cut short leaves its
  // announced length unmet.
  meter.done = meter.total = 0;
  ASSERT_EQ(get_with_meter("/chunked/a.txt").value_or(0), 200);
  EXPECT_EQ(meter.done, 5u);
  EXPECT_EQ(meter.total, 0u);
  EXPECT_EQ(meter.open_ended, 1u);
  EXPECT_FALSE(get_with_meter("/drop/big"));
  EXPECT_EQ(meter.total, big.size());
  EXPECT_LT(meter.done, 5 + big.size());
}

// Without a sink a 200 body is not read; redirects are followed only when
// asked for.
TEST(HttpPerformTest, StatusesAndRedirects) {
  TestHttpServer server;
  server.put("x", "body");
  HttpRequest get{.url = server.url("/redirect/1/x")};
  HttpResponse r = http_perform(get);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.status, 302);
  get.url = server.url("/status/503");
  EXPECT_EQ(http_perform(get).status, 503);
  HttpRequest put{.method = HttpMethod::kPut, .url = server.url("/status/404")};
  EXPECT_EQ(http_perform(put).status, 404);
}

// A time limit, a stall limit and a cancellation each end a transfer that
// would hang.
TEST(HttpPerformTest, TimeLimitAndCancellation) {
  TestHttpServer server;
  HttpRequest get{.url = server.url("/hang"), .time_limit = std::chrono::milliseconds(200)};
  HttpResponse r = http_perform(get);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error->message().find("timed out"), std::string::npos) << r.error->message();

  // A server that accepts and then sends nothing fails a transfer with a
  // stall limit; downloads have one (they had none and hung for ever).
  HttpRequest stalled{.url = server.url("/hang"), .stall_limit = std::chrono::seconds(1)};
  r = http_perform(stalled);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.error->message().find("too slow"), std::string::npos) << r.error->message();
  BodySink sink = [](std::string_view) -> Result<void> { return {}; };
  HttpRequest download = http_get_request(server.url("/x"), sink);
  EXPECT_EQ(download.stall_limit, std::chrono::seconds(60));
  EXPECT_EQ(download.time_limit.count(), 0);
  EXPECT_TRUE(download.follow_redirects);

  std::atomic<bool> cancelled{true};
  HttpRequest cancel{.url = server.url("/hang"), .cancelled = &cancelled};
  r = http_perform(cancel);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.status, 0);
}

// The http/https restriction takes the form the library knows; a library
// that knows neither, or speaks no http, is refused rather than used
// without it.
TEST(CurlApiTest, ProtocolRestrictionByLibraryVersion) {
  const char* const with_http[] = {"file", "ftp", "http", "https", nullptr};
  const char* const without_http[] = {"file", "ftp", nullptr};
  struct Case {
    unsigned version;
    const char* const* protocols;
    std::optional<ProtocolOption> want;
    std::string error;
  };
  const Case cases[] = {
      {0x075801, with_http, ProtocolOption::kNames, ""},
      {0x075500, with_http, ProtocolOption::kNames, ""},
      {0x0754ff, with_http, ProtocolOption::kBitmask, ""},
      {0x071304, with_http, ProtocolOption::kBitmask, ""},
      {0x071303, with_http, std::nullopt,
       "libcurl 7.19.3 cannot be limited to http and https (7.19.4 or newer can)"},
      {0x075801, without_http, std::nullopt, "libcurl 7.88.1 does not speak http"},
      {0x075801, nullptr, std::nullopt, "libcurl 7.88.1 does not speak http"},
  };
  for (const Case& c : cases) {
    auto got = protocol_option(c.version, c.protocols);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << std::hex << c.version << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << std::hex << c.version;
    } else {
      ASSERT_FALSE(got.has_value()) << std::hex << c.version;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }

  // The library of this machine is used with the form it knows.
  auto api = curl_api();
  ASSERT_TRUE(api.has_value()) << api.error().message();
  const curl_version_info_data* info = (*api)->version_info(CURLVERSION_NOW);
  EXPECT_EQ((*api)->protocols, protocol_option(info->version_num, info->protocols).value());
}

// An option the library refuses fails the transfer before anything is
// sent, naming the option, instead of being left unset.
TEST(HttpPerformTest, ARefusedOptionFailsTheTransfer) {
  TestHttpServer server;
  HttpRequest put{.method = HttpMethod::kPut,
                  .url = server.url("/files/a"),
                  .stall_limit = std::chrono::seconds(-1)};
  put.body_bytes = "hello";
  put.body_length = 5;
  HttpResponse r = http_perform(put);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "HTTP client option CURLOPT_LOW_SPEED_TIME: a libcurl function was given a bad "
            "argument");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.malformed);
  EXPECT_EQ(server.stored("a"), std::nullopt);

  // The thread's handle still serves the next request.
  put.stall_limit = std::chrono::seconds(0);
  r = http_perform(put);
  EXPECT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(server.stored("a").value_or("<none>"), "hello");
}

}  // namespace
}  // namespace yot::net
