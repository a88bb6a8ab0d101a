// The remote cache from the command line: `yot rcache push` and builds
// that restore from a remote after the local store is gone, against the
// test server and against a real nginx serving a plain file tree.
#include <gmock/gmock.h>
#include <signal.h>

#include <filesystem>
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
    if (!path_exists(kNginx))
      GTEST_SKIP() << "nginx is not installed (scripts/deps.sh installs it)";
    dir_ = scratch() + "/nginx";
    ASSERT_TRUE(make_dirs(dir_ + "/root").has_value());
    served_ = dir_ + "/root/yot-cache";
  }
  // Starts nginx on a free port; `listen` follows the port in the listen
  // line ("ssl"), `server` and `location` are further lines of those
  // blocks.
  void start_nginx(std::string_view listen = "", std::string_view server = "",
                   std::string_view location = "") {
    port_ = free_port();
    write_file_or_fail(dir_ + "/nginx.conf", fmt::format(R"(daemon off;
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
    listen 127.0.0.1:{1} {2};
    root {0}/root;
    client_max_body_size 0;
    {3}
    location /yot-cache/ {{
      dav_methods PUT;
      create_full_put_path on;
      {4}
    }}
  }}
}}
)",
                                                         dir_, port_, listen, server, location));
    SpawnOptions opts;
    opts.argv = {kNginx, "-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"};
    opts.env = current_environment();
    opts.std_in = StdStream::null();
    opts.std_out = StdStream::null();
    opts.new_process_group = true;
    auto pid = spawn_process(opts);
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    nginx_ = *pid;
    ASSERT_TRUE(wait_for_listener(port_))
        << "nginx did not start: " << read_file(dir_ + "/error.log").value_or("");
  }
  void TearDown() override {
    if (nginx_ > 0) {
      ::kill(nginx_, SIGKILL);
      (void)wait_process(nginx_);
    }
    RemoteTest::TearDown();
  }
  static constexpr const char* kNginx = "/usr/sbin/nginx";
  std::string dir_;  // nginx's own files
  int port_ = 0;
  pid_t nginx_ = -1;
  std::string served_;  // the directory behind the cache URL
};

// The team scenario against nginx: push results and a snapshot (twice, so
// the second push overwrites every file: nginx answers 204), then build
// from the remote alone.
TEST_F(NginxRemoteTest, ResultsPushedToAPlainWebServerAreRestored) {
  start_nginx();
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

// The environment of a run with the netrc file `netrc` ("" for none) and
// the further items of `env`.
std::vector<std::string> with_netrc(const std::string& netrc, std::vector<std::string> env = {}) {
  env.push_back("NETRC=" + (netrc.empty() ? std::string("/nonexistent/netrc") : netrc));
  return env;
}

// `yot serve -auth`: a team's server that anyone may read and only holders
// of a write token may fill.
class ServedRemoteTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    srv_ = scratch() + "/srv";
    write_file_or_fail(scratch() + "/tokens", "team-token\nreader read-only\n");
    port_ = free_port();
    server_proc_ = start({"serve", "-addr", fmt::format("127.0.0.1:{}", port_), "-dir", srv_,
                          "-auth", scratch() + "/tokens"},
                         {.cwd = scratch()});
    server_proc_.timeout_seconds = 5;
    ASSERT_TRUE(wait_for_listener(port_)) << "yot serve did not start";
    write(".yot.config",
          fmt::format("cache_url http://127.0.0.1:{}/\ncache_token_env TEAM_TOKEN\n", port_));
  }
  void TearDown() override {
    ::kill(-server_proc_.pid, SIGKILL);
    (void)finish(server_proc_);
    RemoteTest::TearDown();
  }
  std::string srv_;
  int port_ = 0;
  Started server_proc_;
};

TEST_F(ServedRemoteTest, OnlyAWriteTokenUploadsAndNoTokenIsShown) {
  ASSERT_EQ(run({"build", "//:a"}).code(), 0);
  const std::string tree_put = fmt::format("push tree: PUT http://127.0.0.1:{}/cas/tree/", port_);
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string refusal;
  };
  const Case refused[] = {
      {"no credentials", {}, ": 401 (credentials required)\n"},
      {"wrong token", {"TEAM_TOKEN=team-toke"}, ": 401 (credentials not accepted)\n"},
      {"read-only token", {"TEAM_TOKEN=reader"}, ": 403 (token is read-only)\n"},
  };
  for (const Case& c : refused) {
    RunResult r = run({"rcache", "push", "//:a"}, {.env = with_netrc("", c.env)});
    EXPECT_EQ(r.code(), 1) << c.name;
    EXPECT_THAT(r.err, HasSubstr("yot: push //:a: " + tree_put)) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.refusal)) << c.name << ": " << r.err;
    EXPECT_FALSE(path_exists(srv_ + "/cas")) << c.name << ": something was stored";
  }

  // The token as the password of the cache host's netrc login.
  const std::string netrc = scratch() + "/netrc";
  write_file_or_fail(netrc, "machine 127.0.0.1 login ci password team-token\n");
  RunResult pushed = run({"rcache", "push", "-r", "//:a"}, {.env = with_netrc(netrc)});
  EXPECT_EQ(pushed.code(), 0) << pushed.err;
  EXPECT_EQ(pushed.err, "yot: pushed //:b\nyot: pushed //:a\n");

  // Reads are open: a machine without credentials builds from the remote.
  forget_local_store();
  RunResult pulled = run({"build", "-v", "//:a"}, {.env = with_netrc("")});
  EXPECT_EQ(pulled.code(), 0) << pulled.err;
  EXPECT_THAT(pulled.err, HasSubstr("remote hit //:a (deep trace)"));
  EXPECT_EQ(runs(), 2);

  // The token from the named variable uploads too; neither it nor the
  // password of a URL's user information appears in any output.
  RunResult by_env =
      run({"rcache", "push", "-r", "//:a"}, {.env = with_netrc("", {"TEAM_TOKEN=team-token"})});
  EXPECT_EQ(by_env.code(), 0) << by_env.err;
  write(".yot.config", fmt::format("cache_url http://ci:not-the-token@127.0.0.1:{}/\n", port_));
  RunResult in_url = run({"rcache", "push", "//:a"}, {.env = with_netrc("")});
  EXPECT_EQ(in_url.code(), 1);
  EXPECT_THAT(in_url.err, HasSubstr(fmt::format("PUT http://***@127.0.0.1:{}/cas/tree/", port_)));
  EXPECT_THAT(in_url.err, HasSubstr(": 401 (credentials not accepted)\n"));
  RunResult verbose = run({"build", "-v", "//:a"}, {.env = with_netrc(netrc)});
  for (const RunResult* r : {&pushed, &pulled, &by_env, &in_url, &verbose}) {
    EXPECT_EQ(r->out.find("team-token"), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find("team-token"), std::string::npos) << r->err;
    EXPECT_EQ(r->err.find("not-the-token"), std::string::npos) << r->err;
  }
}

// Two checkouts of the example project at different paths, with portable
// paths on: the second restores the first one's snapshot and builds from
// the remote without running a recipe.
TEST_F(ServedRemoteTest, CheckoutsAtDifferentPathsShareResults) {
  const std::string a = scratch() + "/team/a/p";
  const std::string b = scratch() + "/team/b/c/p";
  for (const std::string& dir : {a, b}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::copy(std::string(YOT_EXAMPLES_DIR) + "/greet", dir,
                          std::filesystem::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::ofstream(dir + "/.yot.config", std::ios::app) << fmt::format(
        "cache_url http://127.0.0.1:{}/\ncache_token_env TEAM_TOKEN\n"
        "cache_portable_paths true\ncache_snapshot_key echo main-1\n",
        port_);
  }
  const std::vector<std::string> token = with_netrc("", {"TEAM_TOKEN=team-token"});
  RunResult built = run({"build", "//app:hello"}, {.cwd = a, .env = token});
  ASSERT_EQ(built.code(), 0) << built.err;
  RunResult pushed = run({"rcache", "push", "-r", "//app:hello"}, {.cwd = a, .env = token});
  ASSERT_EQ(pushed.code(), 0) << pushed.err;
  RunResult snap = run({"snapshot", "push", "-r", "//app:hello"}, {.cwd = a, .env = token});
  ASSERT_EQ(snap.code(), 0) << snap.err;
  EXPECT_THAT(snap.err, HasSubstr("yot: snapshot pushed to remote\n"));

  RunResult other = run({"build", "-v", "//app:hello"}, {.cwd = b, .env = with_netrc("")});
  EXPECT_EQ(other.code(), 0) << other.err;
  EXPECT_THAT(other.err, HasSubstr("yot: snapshot restored from remote (main-1, "));
  EXPECT_THAT(other.err, HasSubstr("no recipe ran\n"));
  EXPECT_EQ(other.err.find("remote cache disabled"), std::string::npos) << other.err;
  const std::string program = "/.yot-out/app/hello/hello";
  ASSERT_TRUE(path_exists(b + program)) << other.err;
  EXPECT_TRUE(read_file(b + program).value() == read_file(a + program).value());
  // The restored records name this checkout's files: a second build here
  // finds everything up to date.
  RunResult again = run({"build", "-v", "//app:hello"}, {.cwd = b, .env = with_netrc("")});
  EXPECT_EQ(again.code(), 0) << again.err;
  EXPECT_THAT(again.err, HasSubstr("no recipe ran\n"));
  std::string deep = read_file(b + "/.yot/v/linux-x64-debug/app/hello/buildinfo-deep").value_or("");
  EXPECT_THAT(deep, HasSubstr(" " + b + "/app/hello.do"));
  EXPECT_EQ(deep.find("@root"), std::string::npos) << deep;
  EXPECT_EQ(deep.find(a), std::string::npos) << deep;
}

// A team's nginx: TLS with a certificate from the team's own authority,
// uploads only with a login (auth_basic on every method but GET and HEAD).
class NginxTeamTest : public NginxRemoteTest {
 protected:
  void SetUp() override {
    NginxRemoteTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Two authorities, and a certificate for localhost from the first.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script = fmt::format(
        "cd {0} && "
        "openssl req -x509 {1} -keyout ca.key -out ca.pem -subj /CN=team-ca -days 2 && "
        "openssl req -x509 {1} -keyout other.key -out other-ca.pem -subj /CN=other -days 2 && "
        "openssl req {1} -keyout server.key -out server.csr -subj /CN=localhost && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
        "-out server.pem -days 2 -extfile ext",
        dir_, key);
    const std::string log = dir_ + "/openssl.log";
    ASSERT_EQ(std::system(("(" + script + ") >" + log + " 2>&1").c_str()), 0)
        << read_file(log).value_or("");
    write_file_or_fail(dir_ + "/htpasswd", "ci:{PLAIN}team-token\n");
    start_nginx(
        "ssl",
        fmt::format("ssl_certificate {0}/server.pem;\nssl_certificate_key {0}/server.key;", dir_),
        fmt::format("limit_except GET HEAD {{ auth_basic \"yot\"; "
                    "auth_basic_user_file {}/htpasswd; }}",
                    dir_));
  }
};

TEST_F(NginxTeamTest, AnHttpsCacheWithLoginsAndAPrivateAuthority) {
  const std::string config = fmt::format("cache_url https://localhost:{}/yot-cache/\n", port_);
  write(".yot.config", config + fmt::format("cache_ca_file {}/ca.pem\n", dir_));
  ASSERT_EQ(run({"build", "//:a"}).code(), 0);
  RunResult anonymous = run({"rcache", "push", "//:a"}, {.env = with_netrc("")});
  EXPECT_EQ(anonymous.code(), 1);
  EXPECT_THAT(anonymous.err, HasSubstr(": 401 (401 Authorization Required)\n"));
  EXPECT_FALSE(path_exists(served_ + "/cas"));

  const std::string netrc = scratch() + "/netrc";
  write_file_or_fail(netrc, "machine localhost login ci password team-token\n");
  RunResult pushed = run({"rcache", "push", "-r", "//:a"}, {.env = with_netrc(netrc)});
  EXPECT_EQ(pushed.code(), 0) << pushed.err;
  forget_local_store();
  RunResult pulled = run({"build", "-v", "//:a"}, {.env = with_netrc("")});
  EXPECT_EQ(pulled.code(), 0) << pulled.err;
  EXPECT_THAT(pulled.err, HasSubstr("remote hit //:a (deep trace)"));
  EXPECT_EQ(runs(), 2);

  // The authority from the usual variable, as a CI image sets it.
  write(".yot.config", config);
  forget_local_store();
  RunResult by_env =
      run({"build", "-v", "//:a"}, {.env = with_netrc("", {"SSL_CERT_FILE=" + dir_ + "/ca.pem"})});
  EXPECT_EQ(by_env.code(), 0) << by_env.err;
  EXPECT_THAT(by_env.err, HasSubstr("remote hit //:a (deep trace)"));
  EXPECT_EQ(runs(), 2);

  // A server the trusted authority did not certify: one line, then the
  // build goes on locally; nothing is fetched unverified.
  forget_local_store();
  RunResult wrong_ca =
      run({"build", "//:a"}, {.env = with_netrc("", {"SSL_CERT_FILE=" + dir_ + "/other-ca.pem"})});
  EXPECT_EQ(wrong_ca.code(), 0) << wrong_ca.err;
  EXPECT_THAT(wrong_ca.err, HasSubstr("yot: remote cache disabled: SSL certificate problem"));
  EXPECT_EQ(wrong_ca.err.find("remote cache disabled"),
            wrong_ca.err.rfind("remote cache disabled"));
  EXPECT_EQ(runs(), 4);
  EXPECT_EQ(read(".yot-out/a/a"), "bee\n");
}

}  // namespace
}  // namespace yot::e2e
