// `yot serve` end to end: the flag forms, and the real server on a
// loopback port answering the cache protocol to a small raw HTTP client
// (raw, so that paths, methods and headers reach the server exactly as
// written, not as a client library would tidy them).
#include <gmock/gmock.h>
#include <signal.h>
#include <unistd.h>

#include <map>

#include "base/fs.h"
#include "base/unique_fd.h"
#include "base/walk.h"
#include "e2e_fixture.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Strings = std::vector<std::string>;

constexpr std::string_view kUsage = "usage: yot serve [-addr :8781] [-dir .yot/store]\n";

struct HttpResult {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// Sends one request (with "Connection: close") and reads the reply to the
// end of the connection.
HttpResult request(int port, std::string_view method, std::string_view target,
                   std::string_view body = "", std::string_view extra_headers = "") {
  UniqueFd fd = connect_loopback(port);
  EXPECT_TRUE(fd.valid()) << "connect to port " << port;
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}", method,
                                 target, extra_headers);
  if (method == "PUT" || !body.empty()) text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  EXPECT_TRUE(write_full(fd.get(), text, "socket"));
  std::string reply;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) reply.append(buf, n);
  HttpResult out;
  size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) {
    ADD_FAILURE() << "no reply head: " << reply;
    return out;
  }
  out.body = reply.substr(end + 4);
  std::string_view head(reply.data(), end);
  out.status = std::stoi(std::string(head.substr(9, 3)));
  for (size_t pos = head.find("\r\n"); pos != head.npos;) {
    size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == head.npos ? head.npos : next - pos - 2);
    size_t colon = line.find(':');
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.headers[name] = std::string(line.substr(colon + 2));
    pos = next;
  }
  return out;
}

std::string blob_path(const std::string& h) { return "cas/blob/" + h.substr(0, 2) + "/" + h; }

class ServeTest : public E2eTest {
 protected:
  void TearDown() override {
    for (const Started& s : servers_) {
      ::kill(-s.pid, SIGKILL);
      finish(s);
    }
    E2eTest::TearDown();
  }

  // Starts `yot serve` with the words and waits until it accepts
  // connections on `port`.
  void serve(int port, const Strings& words, const RunOptions& opts = {}) {
    Strings args = {"serve", "-addr", fmt::format("127.0.0.1:{}", port)};
    args.insert(args.end(), words.begin(), words.end());
    Started s = start(args, opts);
    s.timeout_seconds = 5;  // only collected after the kill above
    servers_.push_back(s);
    ASSERT_TRUE(wait_for_listener(port)) << "yot serve did not start";
  }

  // Every file below `dir`, relative to it.
  static Strings files_below(const std::string& dir) {
    Strings out;
    (void)walk_sorted(dir, [&](const WalkEntry& e) -> Result<WalkAction> {
      if (e.kind != EntryKind::kDir) out.emplace_back(e.rel);
      return WalkAction::kContinue;
    });
    return out;
  }

  std::vector<Started> servers_;
};

TEST_F(ServeTest, FlagForms) {
  struct Case {
    Strings args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"serve", "-h"}, 0, std::string(kUsage)},
      {{"serve", "--help"}, 0, std::string(kUsage)},
      {{"serve", "-dir"}, 1, "yot: missing value for -dir\n"},
      {{"serve", "-dir", "/x", "-addr"}, 1, "yot: missing value for -addr\n"},
      {{"serve", "-port", "1"}, 1, "yot: unknown flag \"-port\"\n"},
      {{"serve", "-dir", "/x", "extra"}, 1, "yot: unknown flag \"extra\"\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args, {.cwd = scratch()});
    EXPECT_EQ(r.code(), c.code) << c.args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST_F(ServeTest, ABusyAddressIsFatalAfterTheLogLine) {
  int port = free_port();
  std::string dir = scratch() + "/srv";
  serve(port, {"-dir", dir});
  std::string addr = fmt::format("127.0.0.1:{}", port);
  RunResult r = run({"serve", "-addr", addr, "-dir", dir}, {.cwd = scratch()});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err,
            fmt::format("yot: serving {} on {}\nyot: listen {}: bind: address already in use\n",
                        dir, addr, addr));
}

TEST_F(ServeTest, DefaultDirectoryIsTheProjectStore) {
  write(".yot.config", "");
  const std::string h = hash_bytes("stored");
  write(".yot/store/" + blob_path(h), "stored");
  int port = free_port();
  serve(port, {});
  HttpResult got = request(port, "GET", "/" + blob_path(h));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "stored");
}

TEST_F(ServeTest, AnswersTheCacheProtocol) {
  std::string dir = scratch() + "/srv";
  int port = free_port();
  serve(port, {"-dir", dir});
  const std::string body = "blob bytes";
  const std::string h = hash_bytes(body);
  const std::string key = "12" + hash_bytes("key").substr(2);

  HttpResult put = request(port, "PUT", "/" + blob_path(h), body);
  EXPECT_EQ(put.status, 201);
  EXPECT_EQ(put.body, "");
  HttpResult got = request(port, "GET", "/" + blob_path(h));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(request(port, "HEAD", "/" + blob_path(h)).status, 200);
  EXPECT_EQ(request(port, "HEAD", "/" + blob_path(hash_bytes("absent"))).status, 404);
  EXPECT_EQ(request(port, "GET", "/" + blob_path(hash_bytes("absent"))).status, 404);

  // A trace is stored as given, its directories made on the way.
  EXPECT_EQ(request(port, "PUT", "/trace/shallow/12/" + key, "not checked\n").status, 201);
  EXPECT_EQ(request(port, "HEAD", "/trace/shallow/12/" + key).status, 200);
  EXPECT_EQ(read_file(dir + "/trace/shallow/12/" + key).value_or(""), "not checked\n");

  // A content-addressed upload that does not match its name is refused
  // with one line, and nothing is stored.
  const std::string other = hash_bytes("other");
  HttpResult lie = request(port, "PUT", "/" + blob_path(other), body);
  EXPECT_EQ(lie.status, 400);
  EXPECT_EQ(lie.body, "content hash " + h + " does not match the path's hash " + other + "\n");
  HttpResult misplaced = request(port, "PUT", "/cas/blob/00/" + h, body);
  EXPECT_EQ(misplaced.status, 400);
  EXPECT_EQ(misplaced.body, "not a content address: /cas/blob/00/" + h + "\n");
  EXPECT_EQ(files_below(dir), (Strings{blob_path(h), "trace/shallow/12/" + key}));

  struct Refusal {
    std::string_view method;
    std::string_view target;
    int status;
    std::string_view body;
  };
  const Refusal refusals[] = {
      {"DELETE", "/x", 405, "method not allowed"}, {"POST", "/x", 405, "method not allowed"},
      {"get", "/x", 405, "method not allowed"},    {"put", "/x", 405, "method not allowed"},
      {"GET", "/a..b", 400, "bad path"},           {"PUT", "/a/b..", 400, "bad path"},
      {"GET", "/x%2e%2e/y", 400, "bad path"},      {"GET", "/x%00y", 400, "bad path"},
  };
  for (const Refusal& r : refusals) {
    HttpResult got2 = request(port, r.method, r.target, r.method == "POST" ? "data" : "");
    EXPECT_EQ(got2.status, r.status) << r.method << " " << r.target;
    EXPECT_EQ(got2.body, r.body) << r.method << " " << r.target;
  }
  // Climbing out is cleaned away: these name files inside the directory.
  for (std::string_view target :
       {"/../../etc/passwd", "/a/../../etc/passwd", "/%2e%2e/%2e%2e/etc/passwd"}) {
    EXPECT_EQ(request(port, "GET", target).status, 404) << target;
  }
  EXPECT_EQ(request(port, "PUT", "/%2e%2e/escaped", "x").status, 201);
  EXPECT_EQ(read_file(dir + "/escaped").value_or(""), "x");
  EXPECT_FALSE(path_exists(scratch() + "/escaped"));

  // A path longer than any request head the server takes.
  HttpResult long_path = request(port, "GET", "/" + std::string(100000, 'a'));
  EXPECT_EQ(long_path.status, 431);
}

TEST_F(ServeTest, RangesConditionsAndLargeBodies) {
  std::string dir = scratch() + "/srv";
  int port = free_port();
  serve(port, {"-dir", dir});
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += fmt::format("line {}\n", i);
  const std::string h = hash_bytes(big);
  ASSERT_EQ(request(port, "PUT", "/" + blob_path(h), big).status, 201);
  HttpResult whole = request(port, "GET", "/" + blob_path(h));
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == big) << "the body read back differs";

  HttpResult part = request(port, "GET", "/" + blob_path(h), "", "Range: bytes=5-9\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, big.substr(5, 5));
  EXPECT_EQ(part.headers["content-range"], fmt::format("bytes 5-9/{}", big.size()));
  HttpResult tail = request(port, "GET", "/" + blob_path(h), "", "Range: bytes=-100000\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(big.size() - 100000));
  EXPECT_EQ(request(port, "GET", "/" + blob_path(h), "", "Range: bytes=99999999-\r\n").status, 416);

  std::string since = "If-Modified-Since: " + whole.headers["last-modified"] + "\r\n";
  HttpResult cached = request(port, "GET", "/" + blob_path(h), "", since);
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");
}

TEST_F(ServeTest, AnUploadThatCannotBeWrittenLeavesNothing) {
  std::string dir = scratch() + "/srv";
  int port = free_port();
  // Files of the server may not grow past 512 KiB: the write fails as it
  // would on a full disk.
  serve(port, {"-dir", dir}, {.shell_prefix = "ulimit -f 1024; trap '' XFSZ;"});
  std::string big(2 * 1024 * 1024, 'x');
  HttpResult r = request(port, "PUT", "/" + blob_path(hash_bytes(big)), big);
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, StartsWith("write " + dir + "/" + blob_path(hash_bytes(big)) + ".tmp."));
  EXPECT_THAT(r.body, HasSubstr("file too large"));
  EXPECT_EQ(files_below(dir), Strings{});
  // The server is still there.
  EXPECT_EQ(request(port, "PUT", "/small", "ok").status, 201);
}

// With -auth, uploads need a token allowed to write; nothing is stored
// for one refused, and reads stay open unless -auth-reads closes them too.
TEST_F(ServeTest, TokensGuardUploads) {
  std::string dir = scratch() + "/srv";
  write("tokens", "# the team\nwriter\nreader read-only\n");
  int port = free_port();
  serve(port, {"-dir", dir, "-auth", root() + "/tokens"});
  const std::string body = "blob bytes";
  const std::string target = "/" + blob_path(hash_bytes(body));
  struct Case {
    std::string_view header;
    int status;
    std::string_view answer;
  };
  const Case refused[] = {
      {"", 401, "credentials required\n"},
      {"Authorization: Bearer writer2\r\n", 401, "credentials not accepted\n"},
      {"Authorization: Basic Y2k6d3Jvbmc=\r\n", 401, "credentials not accepted\n"},  // ci:wrong
      {"Authorization: Bearer reader\r\n", 403, "token is read-only\n"},
  };
  for (const Case& c : refused) {
    HttpResult r = request(port, "PUT", target, body, c.header);
    EXPECT_EQ(r.status, c.status) << c.header;
    EXPECT_EQ(r.body, c.answer) << c.header;
    if (c.status == 401) {
      EXPECT_EQ(r.headers["www-authenticate"], "Bearer realm=\"yot\"");
    }
  }
  EXPECT_EQ(files_below(dir), Strings{});
  EXPECT_EQ(request(port, "PUT", target, body, "Authorization: Bearer writer\r\n").status, 201);
  // ci:writer, as a netrc login sends it.
  EXPECT_EQ(request(port, "PUT", target, body, "Authorization: Basic Y2k6d3JpdGVy\r\n").status,
            201);
  EXPECT_EQ(request(port, "GET", target).status, 200);
  EXPECT_EQ(request(port, "HEAD", target).status, 200);

  int closed = free_port();
  serve(closed, {"-dir", dir, "-auth", root() + "/tokens", "-auth-reads"});
  EXPECT_EQ(request(closed, "GET", target).status, 401);
  EXPECT_EQ(request(closed, "GET", target, "", "Authorization: Bearer reader\r\n").status, 200);

  write("empty-tokens", "# nobody\n");
  RunResult no_tokens = run({"serve", "-dir", dir, "-auth", root() + "/empty-tokens"});
  EXPECT_EQ(no_tokens.code(), 1);
  EXPECT_EQ(no_tokens.err, "yot: -auth: " + root() + "/empty-tokens: no tokens\n");
}

// -max-size keeps the directory within its bound while uploads go on,
// least recently used first; /status tells what the server holds and did,
// and -log has one line per request.
TEST_F(ServeTest, ASizeBoundStatusAndLog) {
  std::string dir = scratch() + "/srv";
  const std::string log = scratch() + "/access.log";
  int port = free_port();
  serve(port, {"-dir", dir, "-max-size", "1M", "-log", log});
  auto dir_bytes = [&] {
    uint64_t total = 0;
    for (const std::string& rel : files_below(dir)) {
      total += read_file(dir + "/" + rel).value_or("").size();
    }
    return total;
  };
  const std::string first = std::string(100 * 1000, 'a');
  const std::string first_target = "/" + blob_path(hash_bytes(first));
  ASSERT_EQ(request(port, "PUT", first_target, first).status, 201);
  uint64_t most = 0;
  for (int i = 0; i < 40; ++i) {
    std::string body = fmt::format("{:08}", i) + std::string(100 * 1000, 'b');
    ASSERT_EQ(request(port, "PUT", "/" + blob_path(hash_bytes(body)), body).status, 201);
    // Kept in use: never the one to go.
    ASSERT_EQ(request(port, "GET", first_target).status, 200) << i;
    most = std::max(most, dir_bytes());
  }
  // Within the limit, but for the uploads that crossed it while the
  // removals ran (a loaded machine may let a few pass first); unbounded,
  // the directory would hold 4 MB.
  EXPECT_LE(most, (1u << 20) + 5 * 100'008u);
  EXPECT_GT(most, 900'000u);
  EXPECT_EQ(request(port, "GET", first_target).body, first);

  HttpResult status = request(port, "GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_THAT(status.body, HasSubstr(",\"limit\":1048576,"));
  EXPECT_THAT(status.body, HasSubstr("\"hits\":41,\"misses\":0,\"uploads\":41,"
                                     "\"refused_uploads\":0,\"uptime_seconds\":"));
  std::string log_text = read_file(log).value_or("");
  EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), 41 + 40 + 1 + 1);
  EXPECT_THAT(log_text, HasSubstr(" PUT \"" + first_target + "\" 201\n"));
  EXPECT_THAT(log_text, HasSubstr(" GET \"/status\" 200\n"));

  for (const auto& [size, err] :
       {std::pair<std::string, std::string>{"lots", "invalid size \"lots\""},
        {"0", "a bound must be more than 0 bytes"}}) {
    RunResult bad = run({"serve", "-dir", dir, "-max-size", size});
    EXPECT_EQ(bad.code(), 1);
    EXPECT_EQ(bad.err, "yot: -max-size: " + err + "\n");
  }
}

// SIGTERM: no new connections, the upload in flight is answered and stored,
// then the server exits with status 0.
TEST_F(ServeTest, TermFinishesTheRequestInFlight) {
  std::string dir = scratch() + "/srv";
  int port = free_port();
  Started s =
      start({"serve", "-addr", fmt::format("127.0.0.1:{}", port), "-dir", dir}, {.cwd = scratch()});
  ASSERT_TRUE(wait_for_listener(port));
  UniqueFd idle = connect_loopback(port);
  UniqueFd busy = connect_loopback(port);
  const std::string body(64 * 1024, 'z');
  const std::string target = "/" + blob_path(hash_bytes(body));
  std::string head =
      fmt::format("PUT {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", target, body.size());
  ASSERT_TRUE(write_full(busy.get(), head + body.substr(0, 1000), "socket"));
  // The request is in flight once its temporary file is there.
  for (int i = 0; i < 3000 && files_below(dir).empty(); ++i) ::usleep(10'000);
  ASSERT_EQ(files_below(dir).size(), 1u);
  ASSERT_EQ(::kill(s.pid, SIGTERM), 0);
  // No more connections are taken.
  for (int i = 0; i < 3000; ++i) {
    UniqueFd probe = connect_loopback(port);
    if (!probe.valid()) break;
    ::usleep(10'000);
  }
  ASSERT_TRUE(write_full(busy.get(), body.substr(1000), "socket"));
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::read(busy.get(), buf, sizeof buf)) > 0;) reply.append(buf, n);
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 201 "));
  EXPECT_THAT(reply, HasSubstr("Connection: close\r\n"));
  RunResult ended = finish(s);
  EXPECT_EQ(ended.code(), 0) << ended.err;
  EXPECT_EQ(read_file(dir + target).value_or(""), body);
  // The idle connection was closed, not left waiting.
  EXPECT_EQ(::read(idle.get(), buf, sizeof buf), 0);
}

}  // namespace
}  // namespace yot::e2e
