// The remote cache from the command line: `yot rcache push` and builds
// that restore from a remote after the local store is gone, against the
// test server and against a real nginx serving a plain file tree.
#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>

#include "base/fs.h"
#include "base/spawn.h"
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
  // The first build of a fresh checkout (no build directory, no outputs)
  // restores everything from the snapshot "main-1" and the remote without
  // running a recipe: `built` is what machine A's //:a holds.
  void expect_fresh_build_restores(const std::string& built) {
    ASSERT_TRUE(remove_all(root() + "/.yot").has_value());
    ASSERT_TRUE(remove_all(root() + "/.yot-out").has_value());
    RunResult r = run({"build", "-v", "//:a"});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("yot: snapshot restored from remote (main-1, 6 files)\n"));
    EXPECT_THAT(r.err, HasSubstr("ok  (1 remote"));
    EXPECT_EQ(r.err.find("remote cache disabled"), std::string::npos) << r.err;
    EXPECT_EQ(read(".yot-out/a/a"), built);
    EXPECT_EQ(runs(), 2);
  }
  int runs() {
    std::string text = read_file(scratch() + "/runs").value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  static void write_file_or_fail(const std::string& path, std::string_view text) {
    std::ofstream(path) << text;
    ASSERT_TRUE(path_exists(path)) << path;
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

  expect_fresh_build_restores(built);

  // On demand: state recorded here is never replaced, so only requests
  // without any are restored.
  RunResult pull = run({"snapshot", "pull"});
  EXPECT_EQ(pull.code(), 0) << pull.err;
  EXPECT_EQ(pull.err, "yot: snapshot restored from remote (main-1, 0 files)\n");
  ASSERT_TRUE(remove_all(root() + "/.yot/v").has_value());
  pull = run({"snapshot", "pull"});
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

  // A server that refuses uploads fails the push, not the build.
  ASSERT_EQ(run({"build", "//:a"}).code(), 0);
  write(".yot.config", "cache_url " + server_.url("/status/404/") + "\n");
  RunResult refused = run({"rcache", "push", "//:a"});
  EXPECT_EQ(refused.code(), 1);
  EXPECT_THAT(refused.err,
              HasSubstr("yot: push //:a: push tree: PUT " + server_.url("/status/404/cas/tree/")));
  EXPECT_THAT(refused.err, HasSubstr(": 404\nyot: failed to push 1 target(s)\n"));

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

// A server that accepts and never answers holds the first request until
// the client's stall limit (10 seconds under 1 KiB a second), then counts
// as down: the build goes on locally. (Waits out the real limit, hence the
// plain build only.)
TEST_F(RemoteTest, AServerThatNeverAnswersIsGivenUpSlow) {
  write(".yot.config", "cache_url " + server_.url("/hang/") + "\n");
  ASSERT_EQ(run({"build", "//:a"}).code(), 0);
  forget_local_store();
  RunResult r = run({"build", "//:a"}, {.timeout_seconds = 120});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yot: remote cache disabled: "));
  EXPECT_EQ(r.err.find("remote cache disabled"), r.err.rfind("remote cache disabled"));
  EXPECT_EQ(read(".yot-out/a/a"), "bee\n");
  EXPECT_EQ(runs(), 4);
}

// A server that answers 200 and then sends a byte now and then is given up
// at the first request's stall limit (10 seconds under 1 KiB a second),
// once: the other requests stop waiting with it and the build goes on
// locally. (Waits out the real limit, hence the plain build only.)
TEST_F(RemoteTest, ATricklingRemoteIsSwitchedOffOnceSlow) {
  write(".yot.config", "cache_url " + server_.url("/trickle/") + "\n");
  ASSERT_EQ(run({"build", "//:a"}).code(), 0);
  forget_local_store();
  RunResult r = run({"build", "//:a"}, {.timeout_seconds = 120});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yot: remote cache disabled: operation too slow"));
  EXPECT_EQ(r.err.find("remote cache disabled"), r.err.rfind("remote cache disabled"));
  EXPECT_EQ(read(".yot-out/a/a"), "bee\n");
}

// A snapshot of a few hundred kilobytes whose state file inflates past its
// 64 MiB bound is refused before it reaches the disk: nothing is restored,
// the remote is switched off, and the build runs locally.
TEST_F(RemoteTest, ASnapshotThatInflatesPastItsBoundIsRefused) {
  write(".yot.config",
        "cache_url " + server_.url("/files/") + "\ncache_snapshot_key echo main-1\n");
  const std::string state = "v/linux-x64-debug/a/buildinfo";
  const std::string bomb_dir = scratch() + "/bomb";
  ASSERT_TRUE(make_dirs(bomb_dir + "/v/linux-x64-debug/a").has_value());
  {
    std::ofstream big(bomb_dir + "/" + state);
    const std::string mib(1 << 20, '\n');
    for (int i = 0; i < 65; ++i) big << mib;
  }
  write_file_or_fail(bomb_dir + "/list", state + "\n");
  RunResult packed =
      run({"ar", "-o", scratch() + "/bomb.tar.gz", "-T", bomb_dir + "/list", "-C", bomb_dir});
  ASSERT_EQ(packed.code(), 0) << packed.err;
  std::string bomb = read_file(scratch() + "/bomb.tar.gz").value_or("");
  ASSERT_LT(bomb.size(), 1u << 20);
  ASSERT_TRUE(remove_all(bomb_dir).has_value());
  server_.put("snapshot/linux-x64-debug/main-1", bomb);

  RunResult r = run({"build", "-v", "//:a"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yot: remote cache disabled: snapshot \"main-1\": tar stream 0: "
                               "entry " +
                               state + ": larger than 67108864 bytes\n"));
  EXPECT_THAT(r.err, HasSubstr("yot: snapshot miss (no snapshot at any candidate key)\n"));
  EXPECT_EQ(read(".yot-out/a/a"), "bee\n");
  EXPECT_EQ(runs(), 2);
}

// An existing web server used as a plain file tree with PUT enabled: nginx
// with its DAV module, on a loopback port, with a throw-away configuration
// (the one docs/caching.md shows, plus the paths a process of its own needs).
class NginxRemoteTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    const char* nginx = "/usr/sbin/nginx";
    if (!path_exists(nginx)) GTEST_SKIP() << "nginx is not installed (scripts/deps.sh installs it)";
    const std::string dir = scratch() + "/nginx";
    ASSERT_TRUE(make_dirs(dir + "/root").has_value());
    port_ = free_port();
    write_file_or_fail(dir + "/nginx.conf", fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{}}
http {{
  access_log off;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  server {{
    listen 127.0.0.1:{1};
    root {0}/root;
    client_max_body_size 0;
    location /yot-cache/ {{
      dav_methods PUT;
      create_full_put_path on;
    }}
  }}
}}
)",
                                                        dir, port_));
    SpawnOptions opts;
    opts.argv = {nginx, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
    opts.env = current_environment();
    opts.std_in = StdStream::null();
    opts.std_out = StdStream::null();
    opts.new_process_group = true;
    auto pid = spawn_process(opts);
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    nginx_ = *pid;
    ASSERT_TRUE(wait_for_listener(port_))
        << "nginx did not start: " << read_file(dir + "/error.log").value_or("");
    served_ = dir + "/root/yot-cache";
  }
  void TearDown() override {
    if (nginx_ > 0) {
      ::kill(nginx_, SIGKILL);
      (void)wait_process(nginx_);
    }
    RemoteTest::TearDown();
  }
  int port_ = 0;
  pid_t nginx_ = -1;
  std::string served_;  // the directory behind the cache URL
};

// The team scenario against nginx: push results and a snapshot (twice, so
// the second push overwrites every file: nginx answers 204), then build
// from the remote alone.
TEST_F(NginxRemoteTest, ResultsPushedToAPlainWebServerAreRestored) {
  write(".yot.config", fmt::format("cache_url http://127.0.0.1:{}/yot-cache/\n"
                                   "cache_snapshot_key echo main-1\n",
                                   port_));
  ASSERT_EQ(run({"build", "//:a"}).code(), 0);
  for (int i = 0; i < 2; ++i) {
    RunResult pushed = run({"rcache", "push", "-r", "//:a"});
    EXPECT_EQ(pushed.code(), 0) << pushed.err;
    EXPECT_EQ(pushed.err, "yot: pushed //:b\nyot: pushed //:a\n");
    RunResult snap = run({"snapshot", "push", "-r", "//:a"});
    EXPECT_EQ(snap.code(), 0) << snap.err;
  }
  EXPECT_TRUE(path_exists(served_ + "/snapshot/linux-x64-debug/main-1"));
  const std::string built = read(".yot-out/a/a");

  expect_fresh_build_restores(built);

  // With the recorded state kept and the store gone, the traces and trees
  // restore the outputs.
  forget_local_store();
  RunResult traces = run({"build", "-v", "//:a"});
  EXPECT_EQ(traces.code(), 0) << traces.err;
  EXPECT_THAT(traces.err, HasSubstr("remote hit //:a (deep trace)"));
  EXPECT_EQ(read(".yot-out/a/a"), built);
  EXPECT_EQ(runs(), 2);
}

}  // namespace
}  // namespace yot::e2e
