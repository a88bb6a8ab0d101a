#include "protocol/recipe_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
      Mux mux([this](std::string_view, std::string_view command,
                     std::string_view payload) -> Result<std::string> {
        std::lock_guard lock(mu_);
        seen_.push_back(std::string(command) + " " + std::string(payload));
        if (reply_ == "<error>") return Error("engine says no");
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
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  std::string last_request() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? "" : seen_.back();
  }

  std::optional<RecipeClient> rc_;
  std::thread server_;
  std::mutex mu_;
  std::string reply_;  // guarded by mu_
  Strings seen_;       // guarded by mu_
};

TEST_F(RecipeClientTest, RequestPayloads) {
  const Strings none;
  const Strings two = {"A=1", "B=2"};
  struct Case {
    std::function<bool(RecipeClient&)> send;
    std::string request;
  };
  const Case cases[] = {
      {[&](RecipeClient& c) { return c.need("//a:b", none).has_value(); }, "need //a:b"},
      {[&](RecipeClient& c) { return c.need("//a:b\x1fx", two).has_value(); },
       "need //a:b\x1fx\x1e"
       "A=1\x1f"
       "B=2"},
      {[&](RecipeClient& c) { return c.need_submit("//a:b", two).has_value(); },
       "need-submit //a:b\x1e"
       "A=1\x1f"
       "B=2"},
      {[&](RecipeClient& c) {
         return c.need_await({"1", "2"}).has_value();
       },
       "need-await 1\x1f"
       "2"},
      {[&](RecipeClient& c) { return c.test("//a:t~test", none).has_value(); }, "test //a:t~test"},
      {[&](RecipeClient& c) { return c.run("//a:r~run", two).has_value(); },
       "run //a:r~run\x1e"
       "A=1\x1f"
       "B=2"},
      {[&](RecipeClient& c) { return c.src("dir/my file.c").has_value(); }, "src dir/my file.c"},
      {[&](RecipeClient& c) { return c.src_depfile("/w/out.d").has_value(); },
       "src-depfile /w/out.d"},
      {[&](RecipeClient& c) { return c.src_glob("*.c").has_value(); }, "src-glob *.c"},
      {[&](RecipeClient& c) { return c.forward("//a:b").has_value(); }, "forward //a:b"},
      {[&](RecipeClient& c) { return c.forward_src("x.h").has_value(); }, "forward-src x.h"},
      {[&](RecipeClient& c) { return c.forward_src_glob("*.h").has_value(); },
       "forward-src-glob *.h"},
      {[&](RecipeClient& c) {
         return c.config_get({"CC", "CXX=g++"}).has_value();
       },
       "config-get CC\x1f"
       "CXX=g++"},
      {[&](RecipeClient& c) { return c.config_set({}).has_value(); }, "config-set "},
      {[&](RecipeClient& c) { return c.skip().has_value(); }, "skip "},
      {[&](RecipeClient& c) { return c.build_id().has_value(); }, "build-id "},
      {[&](RecipeClient& c) { return c.var("//a:b", "K").has_value(); }, "var //a:b\x1eK"},
      {[&](RecipeClient& c) { return c.var_recursive("//a:b", "K").has_value(); },
       "var-r //a:b\x1eK"},
      {[&](RecipeClient& c) {
         return c.vars("//a:b", {"K", "L"}).has_value();
       },
       "var //a:b\x1eK\x1fL"},
      {[&](RecipeClient& c) { return c.fetch("deps.fetch", "").has_value(); }, "fetch deps.fetch"},
      {[&](RecipeClient& c) { return c.fetch("deps.fetch", "zlib").has_value(); },
       "fetch deps.fetch zlib"},
      {[&](RecipeClient& c) {
         return c.fetch_inline("abc", {"u1", "u2"}).has_value();
       },
       "fetch-inline abc\x1fu1\x1fu2"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.send(*rc_)) << c.request;
    EXPECT_EQ(last_request(), c.request);
  }
}

TEST_F(RecipeClientTest, ListReplies) {
  reply_with("");
  EXPECT_EQ(rc_->src_glob("*").value(), Strings{});
  EXPECT_EQ(rc_->forward_src_glob("*").value(), Strings{});
  EXPECT_EQ(rc_->fetch("f", "").value(), Strings{});
  // A list the engine never leaves empty keeps its one empty item: one
  // awaited build whose output is empty because it skipped itself.
  EXPECT_EQ(rc_->need_await({"1"}).value(), Strings{""});
  reply_with(
      "A=1\x1f"
      "B=");
  EXPECT_EQ(rc_->config_get({"A", "B"}).value(), (Strings{"A=1", "B="}));
  EXPECT_EQ(rc_->vars("//a:b", {"A", "B"}).value(), (Strings{"A=1", "B="}));
  EXPECT_EQ(rc_->src_glob("*").value(), (Strings{"A=1", "B="}));
  reply_with("/out/x");
  EXPECT_EQ(rc_->need("//a:x", {}).value(), "/out/x");
  EXPECT_EQ(rc_->src("x").value(), "/out/x");
}

TEST_F(RecipeClientTest, ErrorRepliesCarryTheEngineText) {
  reply_with("<error>");
  auto r = rc_->need("//a:x", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "engine says no");
  auto v = rc_->skip();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "engine says no");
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
