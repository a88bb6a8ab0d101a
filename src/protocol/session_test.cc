#include "protocol/session.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/test_util.h"
#include "protocol/line_client.h"
#include "protocol/line_reader.h"
#include "protocol/unix_socket.h"
#include "store/hash.h"

namespace yot {
namespace {

using testing_util::ScopedEnv;
using testing_util::TempDir;

// Answers every command with its name and payload.
class EchoHandler : public CommandHandler {
 public:
  Result<std::string> handle(const RecipeCommand& command, std::string_view payload,
                             uint64_t) override {
    return fmt::format("{}:{}", command.name, payload);
  }
};

const std::string kKey = "linux-x64-debug\x1e//app:main";

class SessionTest : public testing::Test {
 protected:
  SessionTest() : tmpdir_env_("TMPDIR", tmp_.path().c_str()) {}

  std::shared_ptr<Session> make() { return Session::create(kKey, std::make_shared<EchoHandler>()); }

  TempDir tmp_;
  ScopedEnv tmpdir_env_;
};

TEST_F(SessionTest, ListensAtANamedSocketAndRemovesAStaleFile) {
  std::string want =
      fmt::format("{}/yot-{}-{}.sock", tmp_.path(), ::getpid(), hash_bytes(kKey).substr(0, 12));
  std::ofstream(want) << "stale";
  auto session = make();
  auto served = session->serve();
  ASSERT_TRUE(served.has_value()) << served.error().message();
  EXPECT_EQ(served->path, want);
  auto fd = dial_unix(want);
  ASSERT_TRUE(fd.has_value());
  auto client = new_client(*fd);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->call("skip", "ignored").value(), "skip:ignored");

  served->stop();
  EXPECT_FALSE(path_exists(want));
  auto refused = dial_unix(want);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "connect " + want + ": no such file or directory");
  // A connection accepted before the stop is still served; stopping twice
  // is harmless.
  EXPECT_EQ((*client)->call("build-id", "").value(), "build-id:");
  served->stop();
  (void)(*client)->close();
  session->wait_idle();
}

TEST_F(SessionTest, SocketDirectoryFallsBackToTmp) {
  for (const char* value : {"", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("TMPDIR", value);
    auto served = make()->serve();
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->path.starts_with(fmt::format("/tmp/yot-{}-", ::getpid()))) << served->path;
    EXPECT_TRUE(path_exists(served->path));
    served->stop();
    EXPECT_FALSE(path_exists(served->path));
  }
}

TEST_F(SessionTest, SocketPathTooLongFailsToServe) {
  std::string dir = tmp_.path() + "/" + std::string(120, 'd');
  ScopedEnv env("TMPDIR", dir.c_str());
  auto served = make()->serve();
  ASSERT_FALSE(served.has_value());
  EXPECT_TRUE(served.error().message().starts_with("listen " + dir + "/yot-"));
  EXPECT_TRUE(served.error().message().ends_with(".sock: file name too long"));
}

// Only the commands the table serves reach the handler, compared byte for
// byte; a word typed in recipes but sent as another is not one of them.
TEST_F(SessionTest, PayloadsWithANulByteNeverReachTheHandler) {
  // The file system would see only the part before the NUL: the engine
  // crashed on "src-glob \0/**" before this check.
  auto session = make();
  const struct {
    std::string command;
    std::string payload;
    std::string message;
  } cases[] = {
      {"src-glob", std::string("\0/**", 4), "src-glob: NUL byte in \"\\x00/**\""},
      {"src", std::string("a\0b", 3), "src: NUL byte in \"a\\x00b\""},
      {"need", std::string("//a:b\0", 6), "need: NUL byte in \"//a:b\\x00\""},
      {"src-depfile", std::string("\0", 1), "src-depfile: NUL byte in \"\\x00\""},
      {"config-get", std::string("K=\0", 3), "config-get: NUL byte in \"K=\\x00\""},
  };
  for (const auto& c : cases) {
    auto r = session->dispatch("1", c.command, c.payload, 0);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A carriage return survives inside a line and a line feed cannot arrive
// in one, but either would mean a hand-made client cut an argument short;
// the session answers neither, as it answers no NUL.
TEST_F(SessionTest, PayloadsWithALineBreakNeverReachTheHandler) {
  auto session = make();
  const struct {
    std::string command;
    std::string payload;
    std::string message;
  } cases[] = {
      {"src", "a\rb", "src: line break in \"a\\rb\""},
      {"need",
       "//x:arg\x1f"
       "a\nb",
       "need: line break in \"//x:arg\\x1fa\\nb\""},
      {"config-get", "K\r", "config-get: line break in \"K\\r\""},
      {"var", "//a:b\x1eK\r\nL", "var: line break in \"//a:b\\x1eK\\r\\nL\""},
  };
  for (const auto& c : cases) {
    auto r = session->dispatch("1", c.command, c.payload, 0);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // Through the socket: the carriage return in the middle of the line
  // reaches the session and is refused there.
  auto served = session->serve();
  ASSERT_TRUE(served.has_value());
  auto fd = dial_unix(served->path);
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(send_all(*fd, "4 src a\rb\n"));
  ::shutdown(*fd, SHUT_WR);
  LineReader reader(*fd);
  std::string_view line;
  ASSERT_EQ(reader.next(&line), LineReader::Status::kLine);
  // The error text's backslash travels escaped.
  EXPECT_EQ(line, "4 ERR src: line break in \"a\\\\rb\"");
  ::close(*fd);
  served->stop();
  session->wait_idle();
}

TEST_F(SessionTest, UnknownCommandsAndTheEmptyLine) {
  auto session = make();
  for (std::string command : {"NEED", "Need", "needs", "fetch-Inline", "need-tool"}) {
    auto r = session->dispatch("1", command, "x", 0);
    ASSERT_FALSE(r.has_value()) << command;
    EXPECT_EQ(r.error().message(), "unknown command: " + command);
  }
  EXPECT_EQ(session->dispatch("1", "var-r", "x", 0).value(), "var-r:x");
  // An empty request line reaches the session with three empty fields.
  auto served = session->serve();
  ASSERT_TRUE(served.has_value());
  auto fd = dial_unix(served->path);
  ASSERT_TRUE(fd.has_value());
  ASSERT_TRUE(send_all(*fd, "\n"));
  ::shutdown(*fd, SHUT_WR);
  LineReader reader(*fd);
  std::string_view line;
  ASSERT_EQ(reader.next(&line), LineReader::Status::kLine);
  EXPECT_EQ(line, " ERR unknown command: ");
  EXPECT_EQ(reader.next(&line), LineReader::Status::kEnd);
  ::close(*fd);
  served->stop();
  session->wait_idle();
}

}  // namespace
}  // namespace yot
