#include "protocol/recipe_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "protocol/line_mux.h"

namespace yot {
namespace {

using Strings = std::vector<std::string>;

// A recipe client wired to an engine end that records each request and
// answers with a fixed reply (or an error for the command "fail-me").
class RecipeClientTest : public testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server_ = std::thread([this, fd = fds[0]] {
      Mux mux([this](std::string_view, std::string_view command, std::string_view payload,
                     uint64_t) -> Result<std::string> {
        MutexLock lock(mu_);
        seen_.push_back(std::string(command) + " " + std::string(payload));
        if (reply_ == "<error>") return Error("engine says no");
        if (error_) return Error(*error_);
        return reply_;
      });
      mux.serve(fd);
    });
    auto c = new_client(fds[1]);
    ASSERT_TRUE(c.has_value());
    rc_.emplace(std::move(*c));
  }
  void TearDown() override {
    if (rc_) {
      EXPECT_TRUE(rc_->close().has_value());
    }
    server_.join();
  }

  void reply_with(std::string r) {
    MutexLock lock(mu_);
    reply_ = std::move(r);
  }
  void fail_with(std::string text) {
    MutexLock lock(mu_);
    error_ = std::move(text);
  }
  std::string last_request() {
    MutexLock lock(mu_);
    return seen_.empty() ? "" : seen_.back();
  }

  std::optional<RecipeClient> rc_;
  std::thread server_;
  Mutex mu_;
  std::string reply_ GUARDED_BY(mu_);
  std::optional<std::string> error_ GUARDED_BY(mu_);  // the engine's error text, if set
  Strings seen_ GUARDED_BY(mu_);
};

// Every command's payload form, as the engine receives it.
TEST_F(RecipeClientTest, RequestPayloads) {
  using enum RecipeCommandId;
  const Strings two = {"A=1", "B=2"};
  struct Case {
    RecipeCommandId id;
    std::string head;
    Strings items;
    std::string request;
  };
  const Case cases[] = {
      {kNeed, "//a:b", {}, "need //a:b"},
      {kNeed, "//a:b\x1fx", two,
       "need //a:b\x1fx\x1e"
       "A=1\x1f"
       "B=2"},
      {kNeedSubmit, "//a:b", two,
       "need-submit //a:b\x1e"
       "A=1\x1f"
       "B=2"},
      {kNeedAwait,
       "",
       {"1", "2"},
       "need-await 1\x1f"
       "2"},
      {kTest, "//a:t~test", {}, "test //a:t~test"},
      {kRun, "//a:r~run", two,
       "run //a:r~run\x1e"
       "A=1\x1f"
       "B=2"},
      {kSrc, "dir/my file.c", {}, "src dir/my file.c"},
      {kSrcDepfile, "/w/out.d", {}, "src-depfile /w/out.d"},
      {kSrcGlob, "*.c", {}, "src-glob *.c"},
      {kForward, "//a:b", {}, "forward //a:b"},
      {kForwardSrc, "x.h", {}, "forward-src x.h"},
      {kForwardSrcGlob, "*.h", {}, "forward-src-glob *.h"},
      {kConfigGet,
       "",
       {"CC", "CXX=g++"},
       "config-get CC\x1f"
       "CXX=g++"},
      {kConfigSet, "", {}, "config-set "},
      {kSkip, "", {}, "skip "},
      {kBuildId, "", {}, "build-id "},
      {kVar, "//a:b", {"K"}, "var //a:b\x1eK"},
      {kVarRecursive, "//a:b", {"K"}, "var-r //a:b\x1eK"},
      {kVar, "//a:b", {"K", "L"}, "var //a:b\x1eK\x1fL"},
      {kFetch, "deps.fetch", {""}, "fetch deps.fetch"},
      {kFetch, "deps.fetch", {"zlib"}, "fetch deps.fetch zlib"},
      {kFetchInline, "", {"abc", "u1", "u2"}, "fetch-inline abc\x1fu1\x1fu2"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(rc_->call(c.id, c.head, c.items).has_value()) << c.request;
    EXPECT_EQ(last_request(), c.request);
  }
}

// A line break in any part of any command's payload would end its request
// line early: the engine would answer the part before it (a source "a" for
// "a<LF>b") and read the rest as a request of its own. Nothing is sent.
TEST_F(RecipeClientTest, PayloadsWithALineBreakAreRefusedBeforeSending) {
  using enum RecipeCommandId;
  struct Case {
    RecipeCommandId id;
    std::string head;
    Strings items;
  };
  const Case cases[] = {
      {kNeed,
       "//x:arg\x1f"
       "a\nb",
       {}},
      {kNeed, "//x:arg", {"CC=a\rb"}},
      {kNeedSubmit, "//x:arg\r", {}},
      {kNeedAwait, "", {"1", "2\n3"}},
      {kTest, "//a:t~test", {"K\n=1"}},
      {kRun, "//a:r~run\n", {}},
      {kSrc, "a\nb", {}},
      {kSrc, "a\r", {}},
      {kSrcDepfile, "/w/out\n.d", {}},
      {kSrcGlob, "*.c\n../../**", {}},
      {kForward, "//a:b\n", {}},
      {kForwardSrc, "x\r\n.h", {}},
      {kForwardSrcGlob, "\n*.h", {}},
      {kConfigGet, "", {"K\n9 src /etc/passwd"}},
      {kConfigSet, "", {"A=1", "B\r=2"}},
      {kVar, "//a:b", {"K\nL"}},
      {kVarRecursive, "//a:b", {"K\r"}},
      {kFetch, "deps.fetch", {"zlib\n"}},
      {kFetch, "deps\n.fetch", {""}},
      {kFetchInline, "", {"abc", "u1\nu2"}},
  };
  for (const Case& c : cases) {
    const std::string_view name = recipe_command(c.id).name;
    auto r = rc_->call(c.id, c.head, c.items);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), std::string(name) + ": argument holds a line break");
  }
  // A batch goes out whole or not at all.
  const Strings heads = {"//a:x", "//a:y\nz"};
  for (const auto& r : rc_->call_all(kNeed, heads)) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "need: argument holds a line break");
  }
  EXPECT_EQ(last_request(), "");
  // The connection is still good for the next request.
  EXPECT_TRUE(rc_->call(kSrc, "a b").has_value());
  EXPECT_EQ(last_request(), "src a b");
}

TEST_F(RecipeClientTest, RepliesAndErrors) {
  reply_with("/out/x");
  EXPECT_EQ(rc_->call(RecipeCommandId::kNeed, "//a:x").value(), "/out/x");
  reply_with("<error>");
  auto r = rc_->call(RecipeCommandId::kNeed, "//a:x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "engine says no");
}

// A recipe is told the first line of an error that spans several (the
// engine reports the whole of it); the line arrives as the engine wrote it.
TEST_F(RecipeClientTest, ErrorsReachTheRecipeAsTheirFirstLine) {
  fail_with("no recipe for //a:x\\y; searched:\n  /p/a/x\\y.do\n  /p/default.do");
  const std::string first = "no recipe for //a:x\\y; searched:";
  auto one = rc_->call(RecipeCommandId::kNeed, "//a:x");
  ASSERT_FALSE(one.has_value());
  EXPECT_EQ(one.error().message(), first);
  const Strings heads = {"//a:x", "//a:y"};
  for (const auto& r : rc_->call_all(RecipeCommandId::kNeed, heads)) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), first);
  }
  fail_with("one line");
  EXPECT_EQ(rc_->call(RecipeCommandId::kSrc, "f").error().message(), "one line");
}

TEST(DialAddrTest, MissingSocket) {
  auto rc = dial_addr("/nonexistent-dir/yot-1-x.sock");
  ASSERT_FALSE(rc.has_value());
  EXPECT_EQ(rc.error().message(),
            "connect /nonexistent-dir/yot-1-x.sock: no such file or directory");
  auto too_long = dial_addr("/" + std::string(200, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(),
            "connect /" + std::string(200, 'x') + ": file name too long");
}

}  // namespace
}  // namespace yot
