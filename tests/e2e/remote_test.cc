// The remote cache from the command line: `yot rcache push` and builds
// that restore from a remote after the local store is gone.
#include <gmock/gmock.h>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "net/test_http_server.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using testing_util::TestHttpServer;

class RemoteTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "cache_url " + server_.url("/files/") + "\n");
    write_recipe("b.do", fmt::format("#!/bin/sh\necho b >> {}/runs\n"
                                     "cat \"$(yot src b.txt)\" > \"$YOT_OUT/b\"\n",
                                     scratch()));
    write_recipe("a.do", fmt::format("#!/bin/sh\necho a >> {}/runs\n"
                                     "d=$(yot need :b)\ncat \"$d/b\" > \"$YOT_OUT/a\"\n",
                                     scratch()));
    write("b.txt", "bee\n");
  }
  // Everything the local store held, and the output links.
  void forget_local_store() {
    ASSERT_TRUE(remove_all(root() + "/.yot/store").has_value());
    ASSERT_TRUE(remove_all(root() + "/.yot/tree-cache").has_value());
    ASSERT_TRUE(remove_all(root() + "/.yot-out").has_value());
  }
  int runs() {
    std::string text = read_file(scratch() + "/runs").value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  TestHttpServer server_;
};

TEST_F(RemoteTest, PushedResultsAreRestoredWithoutRunningARecipe) {
  ASSERT_EQ(run({"build", "//:a"}).code(), 0);
  RunResult pushed = run({"rcache", "push", "-r", "//:a"});
  EXPECT_EQ(pushed.code(), 0) << pushed.err;
  // Dependencies first.
  EXPECT_EQ(pushed.err, "yot: pushed //:b\nyot: pushed //:a\n");
  EXPECT_EQ(runs(), 2);

  forget_local_store();
  RunResult again = run({"build", "-v", "//:a"});
  EXPECT_EQ(again.code(), 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("remote hit //:a (deep trace)"));
  EXPECT_EQ(read(".yot-out/a/a"), "bee\n");
  EXPECT_EQ(runs(), 2);
}

// The team scenario: one machine builds and pushes results and a
// snapshot; another, with the same checkout path and no build directory,
// builds everything from the remote without running a recipe.
TEST_F(RemoteTest, AFreshBuildDirectoryBuildsFromTheRemote) {
  write(".yot.config",
        "cache_url " + server_.url("/files/") + "\ncache_snapshot_key echo main-1\n");
  ASSERT_EQ(run({"build", "//:a"}).code(), 0);
  ASSERT_EQ(run({"rcache", "push", "-r", "//:a"}).code(), 0);
  RunResult snap = run({"snapshot", "push", "-r", "//:a"});
  EXPECT_EQ(snap.code(), 0) << snap.err;
  EXPECT_THAT(snap.err, HasSubstr("yot: snapshot written ("));
  EXPECT_THAT(snap.err, HasSubstr(" bytes, key main-1)\nyot: snapshot pushed to remote\n"));
  const std::string built = read(".yot-out/a/a");

  ASSERT_TRUE(remove_all(root() + "/.yot").has_value());
  ASSERT_TRUE(remove_all(root() + "/.yot-out").has_value());
  RunResult r = run({"build", "-v", "//:a"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yot: snapshot restored from remote (main-1, 6 files)\n"));
  EXPECT_THAT(r.err, HasSubstr("ok  (1 remote"));
  EXPECT_EQ(read(".yot-out/a/a"), built);
  EXPECT_EQ(runs(), 2);

  // On demand, and from the local store once pushed there.
  RunResult pull = run({"snapshot", "pull"});
  EXPECT_EQ(pull.code(), 0) << pull.err;
  EXPECT_EQ(pull.err, "yot: snapshot restored from remote (main-1, 6 files)\n");
}

TEST_F(RemoteTest, PushFailuresAndUsage) {
  RunResult unbuilt = run({"rcache", "push", "//:a"});
  EXPECT_EQ(unbuilt.code(), 1);
  EXPECT_THAT(unbuilt.err, HasSubstr("yot: push //:a: read buildinfo: "));
  EXPECT_THAT(unbuilt.err, HasSubstr("yot: failed to push 1 target(s)\n"));

  RunResult usage = run({"rcache"});
  EXPECT_EQ(usage.code(), 1);
  EXPECT_EQ(usage.err, "usage: yot rcache push [-r] <targets...>\n");
  RunResult pull = run({"rcache", "pull"});
  EXPECT_EQ(pull.code(), 1);
  EXPECT_EQ(pull.err, "yot: unknown rcache subcommand \"pull\"\n");

  write(".yot.config", "");
  RunResult unset = run({"rcache", "push", "//:a"});
  EXPECT_EQ(unset.code(), 1);
  EXPECT_EQ(unset.err, "yot: cache_url not configured\n");
}

// A remote that fails is switched off once and the build goes on locally.
TEST_F(RemoteTest, AFailingRemoteNeverFailsABuild) {
  write(".yot.config", "cache_url " + server_.url("/status/503/") + "\n");
  ASSERT_EQ(run({"build", "//:a"}).code(), 0);
  forget_local_store();
  RunResult r = run({"build", "//:a"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yot: remote cache disabled: server error: 503\n"));
  EXPECT_EQ(r.err.find("remote cache disabled"), r.err.rfind("remote cache disabled"));
  EXPECT_EQ(read(".yot-out/a/a"), "bee\n");
}

}  // namespace
}  // namespace yot::e2e
