#include "protocol/line_mux.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread.h"
#include "protocol/line_client.h"
#include "protocol/line_reader.h"
#include "protocol/reply_text.h"
#include "protocol/unix_socket.h"

namespace yot {
namespace {

// A connected pair of stream sockets; whichever ends are still open are
// closed at the end of the test.
struct SocketPair {
  int a = -1;
  int b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
  // Hands one end over to an owner that closes it.
  int take_a() { return std::exchange(a, -1); }
};

void write_all(int fd, std::string_view data) { ASSERT_TRUE(send_all(fd, data)); }

// Reads everything until the peer closes.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(ParseLineTest, SplitsAtTheFirstTwoSpacesOnly) {
  struct Case {
    std::string line, first, second, rest;
  };
  const Case cases[] = {
      {"7 skip", "7", "skip", ""},
      {"7 skip ", "7", "skip", ""},
      {"3 fetch a.fetch name", "3", "fetch", "a.fetch name"},
      {"3 fetch  two  spaces ", "3", "fetch", " two  spaces "},
      {"", "", "", ""},
      {"lonely", "lonely", "", ""},
      {" leading", "", "leading", ""},
      {"1 OK ", "1", "OK", ""},
  };
  for (const Case& c : cases) {
    LineFields f = parse_line(c.line);
    EXPECT_EQ(f.first, c.first) << c.line;
    EXPECT_EQ(f.second, c.second) << c.line;
    EXPECT_EQ(f.rest, c.rest) << c.line;
  }
}

// Lines read back from what a writer sent, until the reader stops.
std::vector<std::string> read_all_lines(std::string_view sent, LineReader::Status* final_status) {
  SocketPair sp;
  std::thread writer([&] {
    (void)send_all(sp.a, sent);
    ::shutdown(sp.a, SHUT_WR);
  });
  LineReader reader(sp.b);
  std::vector<std::string> lines;
  std::string_view line;
  LineReader::Status st;
  while ((st = reader.next(&line)) == LineReader::Status::kLine) lines.emplace_back(line);
  *final_status = st;
  // A stopped reader stays stopped.
  EXPECT_EQ(reader.next(&line), st);
  writer.join();
  return lines;
}

TEST(LineReaderTest, LineEndingsAndTheLastLine) {
  LineReader::Status st;
  EXPECT_EQ(read_all_lines("a\r\nb\n\nc\rd\nlast", &st),
            (std::vector<std::string>{"a", "b", "", "c\rd", "last"}));
  EXPECT_EQ(st, LineReader::Status::kEnd);
  EXPECT_EQ(read_all_lines("", &st), std::vector<std::string>{});
  EXPECT_EQ(read_all_lines("end\r", &st), std::vector<std::string>{"end"});
}

TEST(LineReaderTest, LinesUpToTheLimitFitAndLongerOnesStopTheReaderScale) {
  std::string max_line(kMaxProtocolLineBytes, 'x');
  std::string over_line = "7 src-glob " + std::string(kMaxProtocolLineBytes - 10, 'y');
  LineReader::Status st;

  auto lines = read_all_lines("short\n" + max_line + "\nafter\n", &st);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], max_line);
  EXPECT_EQ(lines[2], "after");
  EXPECT_EQ(st, LineReader::Status::kEnd);

  lines = read_all_lines("short\n" + over_line + "\nafter\n", &st);
  EXPECT_EQ(lines, std::vector<std::string>{"short"});
  EXPECT_EQ(st, LineReader::Status::kTooLong);

  // A last line without "\n" obeys the same limit.
  lines = read_all_lines(max_line, &st);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(st, LineReader::Status::kEnd);
  lines = read_all_lines(over_line, &st);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(st, LineReader::Status::kTooLong);

  // The call that stops shows the start of the over-long line.
  SocketPair sp;
  std::thread writer([&] {
    (void)send_all(sp.a, over_line + "\n");
    ::shutdown(sp.a, SHUT_WR);
  });
  LineReader reader(sp.b);
  std::string_view line;
  ASSERT_EQ(reader.next(&line), LineReader::Status::kTooLong);
  EXPECT_EQ(line.size(), kLineBufferMax);
  EXPECT_TRUE(line.starts_with("7 src-glob yyy"));
  ::shutdown(sp.b, SHUT_RD);
  writer.join();
}

// A handler that shows what it received.
Result<std::string> echo(std::string_view id, std::string_view command, std::string_view payload,
                         uint64_t) {
  if (command == "fail") return Error(std::string(payload));
  return fmt::format("[{}|{}|{}]", id, command, payload);
}

TEST(MuxTest, RepliesToEachLineAndClosesAtEndOfInput) {
  SocketPair sp;
  Mux mux(echo);
  std::thread server([&] { mux.serve(sp.take_a()); });
  write_all(sp.b, "7 skip\n");
  write_all(sp.b, "8 skip \n");
  write_all(sp.b, "3 fetch a.fetch name\r\n");
  write_all(sp.b, "\n");
  write_all(sp.b, "9 fail two words\n");
  ::shutdown(sp.b, SHUT_WR);
  std::string out = read_to_end(sp.b);
  server.join();
  // Replies leave in completion order; compare them as a set.
  std::vector<std::string> lines;
  LineReader::Status st;
  for (auto& l : read_all_lines(out, &st)) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       " OK [||]",
                       "3 OK [3|fetch|a.fetch name]",
                       "7 OK [7|skip|]",
                       "8 OK [8|skip|]",
                       "9 ERR two words",
                   }));
}

TEST(MuxTest, EmptyReplyKeepsItsSpace) {
  SocketPair sp;
  Mux mux([](std::string_view, std::string_view, std::string_view,
             uint64_t) -> Result<std::string> { return std::string(); });
  std::thread server([&] { mux.serve(sp.take_a()); });
  write_all(sp.b, "7 skip\n");
  ::shutdown(sp.b, SHUT_WR);
  EXPECT_EQ(read_to_end(sp.b), "7 OK \n");
  server.join();
}

TEST(MuxTest, OverlongLineStopsReadingButRunningHandlersStillReplyScale) {
  SocketPair sp;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  Mux mux([&](std::string_view id, std::string_view, std::string_view,
              uint64_t) -> Result<std::string> {
    if (id == "1") {
      started.set_value();
      released.wait();
    }
    return std::string("done");
  });
  std::thread server([&] { mux.serve(sp.take_a()); });
  write_all(sp.b, "1 slow\n");
  started.get_future().wait();
  std::thread writer(
      [&] { (void)send_all(sp.b, "2 need " + std::string(kLineBufferMax, 'z') + "\n3 never\n"); });
  // The over-long line is answered with what went wrong, under its own
  // identifier; the connection is closed once request 1 has replied, and
  // 3 is never read.
  std::string_view line;
  LineReader reader(sp.b);
  ASSERT_EQ(reader.next(&line), LineReader::Status::kLine);
  EXPECT_EQ(line, "2 ERR request line longer than the 64 MiB line limit");
  release.set_value();
  ASSERT_EQ(reader.next(&line), LineReader::Status::kLine);
  EXPECT_EQ(line, "1 OK done");
  // Closed with the rest of the long line unread: an end or a reset.
  EXPECT_NE(reader.next(&line), LineReader::Status::kLine);
  // The rest of the over-long line finds nobody reading.
  ::shutdown(sp.b, SHUT_WR);
  writer.join();
  server.join();
}

// A reply is one line: one that holds a line break (a glob matching a file
// whose name has one) would cut the list short, or lose a trailing "\r",
// without a word. It becomes an error reply instead.
TEST(MuxTest, ReplyWithALineBreakBecomesAnError) {
  SocketPair sp;
  Mux mux([](std::string_view, std::string_view, std::string_view payload,
             uint64_t) -> Result<std::string> { return std::string(payload); });
  std::thread server([&] { mux.serve(sp.take_a()); });
  // The handler echoes its payload; "\\n" in a payload stays as it is.
  write_all(sp.b, "1 src-glob a\rb\n2 src-glob a\\nb\n3 src-glob a\r\n");
  ::shutdown(sp.b, SHUT_WR);
  std::string out = read_to_end(sp.b);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < out.size();) {
    size_t nl = out.find('\n', pos);
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"1 ERR src-glob: reply holds a line break",
                                             "2 OK a\\nb", "3 OK a"}));
  server.join();
}

// A reply over the limit would stop the recipe side's reader and fail every
// call on the connection with no cause; it is sent as an error instead.
TEST(MuxTest, ReplyOverTheLimitBecomesAnErrorScale) {
  SocketPair sp;
  Mux mux([](std::string_view, std::string_view, std::string_view,
             uint64_t) -> Result<std::string> { return std::string(kMaxProtocolLineBytes, 'p'); });
  std::thread server([&] { mux.serve(sp.take_a()); });
  write_all(sp.b, "1 src-glob **\n");
  ::shutdown(sp.b, SHUT_WR);
  EXPECT_EQ(read_to_end(sp.b), "1 ERR src-glob: reply longer than the 64 MiB line limit\n");
  server.join();
}

// The engine side of a client test: reads request lines and lets the test
// answer them in any order.
class FakeEngine {
 public:
  explicit FakeEngine(int fd) : fd_(fd), reader_(fd) {}
  std::string next_line() {
    std::string_view line;
    if (reader_.next(&line) != LineReader::Status::kLine) return "<end>";
    return std::string(line);
  }
  void reply(std::string_view text) { write_all(fd_, text); }

 private:
  int fd_;
  LineReader reader_;
};

std::unique_ptr<Client> make_client(SocketPair& sp) {
  auto c = new_client(sp.take_a());
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(ClientTest, WritesNumberedRequestLines) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  auto first = std::async(std::launch::async, [&] { return client->call("skip", ""); });
  EXPECT_EQ(engine.next_line(), "1 skip ");
  engine.reply("1 OK \n");
  ASSERT_TRUE(first.get().has_value());
  auto second = std::async(std::launch::async, [&] { return client->call("fetch", "a b"); });
  EXPECT_EQ(engine.next_line(), "2 fetch a b");
  engine.reply("2 OK x y\r\n");
  auto r = second.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "x y");
}

TEST(ClientTest, ConcurrentCallsGetTheirOwnRepliesInAnyOrder) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  auto a = std::async(std::launch::async, [&] { return client->call("need", "a"); });
  std::string first = engine.next_line();
  auto b = std::async(std::launch::async, [&] { return client->call("need", "b"); });
  std::string second = engine.next_line();
  ASSERT_EQ(first, "1 need a");
  ASSERT_EQ(second, "2 need b");
  // Unknown and already answered identifiers are ignored.
  engine.reply("99 OK stray\n2 OK out-b\n2 OK again\n1 ERR build of a failed\n");
  auto rb = b.get();
  auto ra = a.get();
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(*rb, "out-b");
  ASSERT_FALSE(ra.has_value());
  EXPECT_EQ(ra.error().message(), "build of a failed");
}

// A batch goes out at once and its results come back in the order asked,
// whatever the order of the replies; a batch over a closed connection
// fails every call.
TEST(ClientTest, CallAllSendsEveryLineFirstAndOrdersTheResults) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  const std::vector<std::string> payloads = {"a", "b", "c"};
  auto all = std::async(std::launch::async, [&] { return client->call_all("need", payloads); });
  EXPECT_EQ(engine.next_line(), "1 need a");
  EXPECT_EQ(engine.next_line(), "2 need b");
  EXPECT_EQ(engine.next_line(), "3 need c");
  engine.reply("3 OK out-c\n1 OK out-a\n2 ERR no recipe for //:b\n");
  auto results = all.get();
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0].has_value());
  EXPECT_EQ(*results[0], "out-a");
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().message(), "no recipe for //:b");
  ASSERT_TRUE(results[2].has_value());
  EXPECT_EQ(*results[2], "out-c");

  auto open = std::async(std::launch::async, [&] { return client->call_all("need", payloads); });
  for (int i = 0; i < 3; ++i) engine.next_line();
  engine.reply("4 OK only-a\n");
  ::close(std::exchange(sp.b, -1));
  results = open.get();
  EXPECT_EQ(*results[0], "only-a");
  EXPECT_EQ(results[1].error().message(), "connection closed");
  EXPECT_EQ(results[2].error().message(), "connection closed");
}

TEST(ClientTest, MultiLineErrorReachesTheCallerAsItsFirstLine) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  auto a = std::async(std::launch::async, [&] { return client->call("need", "x"); });
  engine.next_line();
  engine.reply("1 ERR no recipe for //x:y; looked at:\n  /p/x/y.do\n  /p/default.do\n");
  auto ra = a.get();
  ASSERT_FALSE(ra.has_value());
  EXPECT_EQ(ra.error().message(), "no recipe for //x:y; looked at:");
  // The continuation lines disturbed nothing.
  auto b = std::async(std::launch::async, [&] { return client->call("src", "f"); });
  EXPECT_EQ(engine.next_line(), "2 src f");
  engine.reply("2 OK /p/f\n");
  EXPECT_EQ(b.get().value(), "/p/f");
}

TEST(ClientTest, EscapedErrorReachesTheCallerWhole) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  auto a = std::async(std::launch::async, [&] { return client->call("need", "x"); });
  engine.next_line();
  engine.reply("1 ERR no recipe for //x:y; searched:\\n  /p/x/y.do\\n  /p/a\\\\b\\q\n");
  auto ra = a.get();
  ASSERT_FALSE(ra.has_value());
  EXPECT_EQ(ra.error().message(), "no recipe for //x:y; searched:\n  /p/x/y.do\n  /p/a\\b\\q");
}

TEST(MuxTest, ErrorTextsTravelAsOneLine) {
  SocketPair sp;
  Mux mux([](std::string_view, std::string_view, std::string_view,
             uint64_t) -> Result<std::string> { return Error("line one\nline two \\n\n"); });
  std::thread server([&] { mux.serve(sp.take_a()); });
  write_all(sp.b, "4 need x\n");
  ::shutdown(sp.b, SHUT_WR);
  std::string out = read_to_end(sp.b);
  server.join();
  EXPECT_EQ(out, "4 ERR line one\\nline two \\\\n\\n\n");
  EXPECT_EQ(unescape_error_text("line one\\nline two \\\\n\\n"), "line one\nline two \\n\n");
}

TEST(ClientTest, WaitingAndLaterCallsFailWhenTheEngineCloses) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  auto a = std::async(std::launch::async, [&] { return client->call("need", "x"); });
  EXPECT_EQ(engine.next_line(), "1 need x");
  ::close(std::exchange(sp.b, -1));
  auto ra = a.get();
  ASSERT_FALSE(ra.has_value());
  EXPECT_EQ(ra.error().message(), "connection closed");
  auto later = client->call("src", "f");
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "connection closed");
  EXPECT_TRUE(client->close().has_value());
}

TEST(ClientTest, OverlongReplyEndsTheReadLoopWithAnErrorThatSaysSoScale) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  auto a = std::async(std::launch::async, [&] { return client->call("src-glob", "*"); });
  engine.next_line();
  // One byte over the limit before "\n".
  engine.reply("1 OK " + std::string(kMaxProtocolLineBytes - 4, 'p') + "\n");
  auto ra = a.get();
  ASSERT_FALSE(ra.has_value());
  EXPECT_EQ(ra.error().message(), "reply line longer than the 64 MiB line limit");
  EXPECT_EQ(client->call("src", "f").error().message(),
            "reply line longer than the 64 MiB line limit");
}

// A glob over a large tree: a reply far past the old 64 KiB limit, and one
// of exactly the limit, arrive whole.
TEST(ClientTest, RepliesUpToTheLimitArriveScale) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  for (size_t size : {size_t{300000}, kMaxProtocolLineBytes - 5}) {
    auto a = std::async(std::launch::async, [&] { return client->call("src-glob", "*"); });
    std::string id = std::string(cut(engine.next_line(), ' ').before);
    std::string payload(size - id.size() + 1, 'p');
    std::string reply = id + " OK " + payload + "\n";
    EXPECT_LE(reply.size() - 1, kMaxProtocolLineBytes);
    engine.reply(reply);
    EXPECT_EQ(a.get().value(), payload);
  }
}

// A request over the limit is never sent: the engine would stop reading
// the connection at it. The caller is told why, and the connection stays
// usable.
TEST(ClientTest, RequestOverTheLimitIsRefusedBeforeSendingScale) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  const std::string huge(kMaxProtocolLineBytes, 'k');
  auto r = client->call("config-get", huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "config-get: request longer than the 64 MiB line limit");
  const std::vector<std::string> batch = {"//a:x", huge};
  for (const auto& each : client->call_all("need", batch)) {
    ASSERT_FALSE(each.has_value());
    EXPECT_EQ(each.error().message(), "need: request longer than the 64 MiB line limit");
  }
  auto ok = std::async(std::launch::async, [&] { return client->call("src", "f"); });
  std::string line = engine.next_line();
  EXPECT_TRUE(line.ends_with(" src f")) << line;
  engine.reply(std::string(cut(line, ' ').before) + " OK /p/f\n");
  EXPECT_EQ(ok.get().value(), "/p/f");
}

TEST(ClientTest, CloseFailsAWaitingCall) {
  SocketPair sp;
  auto client = make_client(sp);
  FakeEngine engine(sp.b);
  auto a = std::async(std::launch::async, [&] { return client->call("need", "x"); });
  EXPECT_EQ(engine.next_line(), "1 need x");
  // close() must not race with call() writing, which has happened by now.
  EXPECT_TRUE(client->close().has_value());
  EXPECT_EQ(a.get().error().message(), "connection closed");
  EXPECT_EQ(engine.next_line(), "<end>");
}

// The two ends together: the engine answers the second request before the
// first, which is still building.
TEST(MuxClientTest, RepliesLeaveInCompletionOrder) {
  SocketPair sp;
  Mutex mu;
  CondVar cv;
  bool fast_done = false;
  std::vector<std::string> order;
  Mux mux([&](std::string_view, std::string_view command, std::string_view payload,
              uint64_t) -> Result<std::string> {
    MutexLock lock(mu);
    if (command == "slow") {
      while (!fast_done) cv.wait(mu);
    }
    if (command == "fast") fast_done = true;
    order.emplace_back(command);
    cv.notify_all();
    return "out-" + std::string(payload);
  });
  std::thread server([&] { mux.serve(sp.take_a()); });
  int client_fd = std::exchange(sp.b, -1);
  auto c = new_client(client_fd);
  ASSERT_TRUE(c.has_value());
  Client& client = **c;
  auto slow = std::async(std::launch::async, [&] { return client.call("slow", "1"); });
  auto fast = std::async(std::launch::async, [&] { return client.call("fast", "2"); });
  EXPECT_EQ(slow.get().value(), "out-1");
  EXPECT_EQ(fast.get().value(), "out-2");
  EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
  ASSERT_TRUE(client.close().has_value());
  server.join();
}

// With no thread to spare the engine answers each line before it reads
// the next, while the recipe side is still writing a batch far larger than
// the socket's buffers: both directions must keep moving.
TEST(MuxClientTest, LargeBatchWithoutSpareThreadsIsAnsweredWhole) {
  set_task_thread_limit(1);
  SocketPair sp;
  const std::string pad(200, 'x');
  Mux mux([&](std::string_view, std::string_view, std::string_view payload,
              uint64_t) -> Result<std::string> { return std::string(payload) + pad; });
  std::thread server([&] { mux.serve(sp.take_a()); });
  auto c = new_client(std::exchange(sp.b, -1));
  ASSERT_TRUE(c.has_value());
  std::vector<std::string> payloads;
  for (int i = 0; i < 20000; ++i) payloads.push_back(fmt::format("{}-{}", i, pad));
  auto results = (*c)->call_all("need", payloads);
  ASSERT_EQ(results.size(), payloads.size());
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i].has_value()) << i;
    EXPECT_EQ(*results[i], payloads[i] + pad);
  }
  ASSERT_TRUE((*c)->close().has_value());
  server.join();
  set_task_thread_limit(0);
}

}  // namespace
}  // namespace yot
