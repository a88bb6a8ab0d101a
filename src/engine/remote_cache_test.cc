// The remote cache client against a real loopback server that stores what
// it is given and can fail in the ways servers fail.
#include "engine/remote_cache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/test_util.h"
#include "base/unique_fd.h"
#include "metadata/trace_key.h"
#include "net/test_http_server.h"
#include "store/hash.h"

namespace yot {
namespace {

using testing_util::TempDir;
using testing_util::TestHttpServer;

// A loopback URL on a port nothing listens on: one just bound and closed.
std::string closed_port_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

class RemoteCacheTest : public ::testing::Test {
 protected:
  // A client of the server's files below `prefix` that keeps what it logs.
  std::unique_ptr<RemoteCache> client(const std::string& prefix = "/files/",
                                      RemoteLimits limits = {}) {
    return std::make_unique<RemoteCache>(
        server_.url(prefix),
        [this](std::string_view line) {
          MutexLock lock(mu_);
          logged_.emplace_back(line);
        },
        nullptr, limits);
  }
  std::vector<std::string> logged() {
    MutexLock lock(mu_);
    return logged_;
  }
  Cas cas(const std::string& name) {
    Cas c(tmp_.path() + "/" + name + "/cas", tmp_.path() + "/" + name + "/tree-cache");
    EXPECT_TRUE(c.init().has_value());
    return c;
  }

  // A request built into `c` and `store`: two files, its records and
  // stamp written as a build leaves them.
  Request build(const Cas& c, const RequestStore& store) {
    std::string stage = tmp_.path() + "/stage";
    tmp_.write("stage/a", "alpha");
    tmp_.write("stage/sub/b", "beta");
    auto committed = c.commit_stage(stage);
    EXPECT_TRUE(committed.has_value());
    tree_ = committed->tree_hash;
    Request req = Request::make(Target{"", "p", "t", {}}, Variant::make({"YOT_OS"}, {}), {});
    BuildInfo info;
    info.request = req;
    info.sources.push_back({"/src/a.c", hash_bytes("a"), false});
    info.tree_hash = tree_;
    EXPECT_TRUE(store.write_build_info(req, info).has_value());
    EXPECT_TRUE(store.write_stamp(req, "stamp-1").has_value());
    DeepBuildInfo deep;
    static_cast<InputSet&>(deep) = info;
    EXPECT_TRUE(store.write_deep_info(req, deep).has_value());
    return req;
  }

  // The contents of every file below the blob directory, each checked to
  // be the blob of its bytes (no stray or misnamed file), sorted.
  static std::vector<std::string> blob_files(const Cas& c) {
    std::vector<std::string> contents;
    std::error_code ec;
    for (const auto& f : std::filesystem::recursive_directory_iterator(c.blob_dir(), ec)) {
      if (f.is_directory()) continue;
      std::string bytes = read_file(f.path().string()).value_or("<unreadable>");
      EXPECT_EQ(f.path().string(), c.blob_path(hash_bytes(bytes)));
      contents.push_back(std::move(bytes));
    }
    EXPECT_FALSE(ec) << ec.message();
    std::sort(contents.begin(), contents.end());
    return contents;
  }

  TempDir tmp_;
  TestHttpServer server_;
  std::string tree_;
  Mutex mu_;
  std::vector<std::string> logged_ GUARDED_BY(mu_);
};

// What one machine pushes another pulls: tree, blobs, both traces.
TEST_F(RemoteCacheTest, PushedRequestIsPulledElsewhere) {
  Cas a = cas("a");
  RequestStore store_a(tmp_.path() + "/a");
  Request req = build(a, store_a);
  auto push = client()->push_request(a, store_a, "build-stamp", req);
  ASSERT_TRUE(push.has_value()) << push.error().message();
  // Pushing again finds every blob present and sends them no more.
  ASSERT_TRUE(client()->push_request(a, store_a, "build-stamp", req).has_value());

  Cas b = cas("b");
  auto remote = client();
  auto info = store_a.read_build_info(req);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(remote->pull_trace(trace_key_from_build_info(*info, "build-stamp")), tree_);
  auto deep = remote->pull_deep_trace(
      trace_key_from_deep_build_info(req, store_a.read_deep_info(req).value(), "build-stamp"));
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(deep->tree_hash, tree_);
  EXPECT_EQ(deep->stamp, "stamp-1");
  ASSERT_TRUE(remote->pull_tree(b, tree_));
  EXPECT_EQ(read_file(b.blob_path(hash_bytes("alpha"))).value_or(""), "alpha");
  EXPECT_EQ(read_file(b.blob_path(hash_bytes("beta"))).value_or(""), "beta");
  EXPECT_TRUE(path_exists(b.tree_path(tree_)));
  EXPECT_TRUE(logged().empty());
  // A cache URL ending in slashes gives the same paths.
  EXPECT_EQ(client("/files//")->pull_trace(trace_key_from_build_info(*info, "build-stamp")), tree_);
}

// Trace bodies are checked for their shape only; anything else is a miss.
TEST_F(RemoteCacheTest, TraceBodiesOfTheWrongShapeAreMisses) {
  const std::string h = hash_bytes("tree");
  const std::string k = hash_bytes("key");
  const std::string shallow = "trace/shallow/" + k.substr(0, 2) + "/" + k;
  const std::string deep = "trace/deep/" + k.substr(0, 2) + "/" + k;
  struct Case {
    std::string body;
    bool shallow_found;
    bool deep_found;
  };
  const Case cases[] = {
      {h + "\n", true, false},
      {"  " + h + "  \n", true, false},
      {"   \n", false, false},
      {"../../etc/passwd\n", false, false},
      {h.substr(1) + "\n", false, false},
      {h + " stamp\n", false, true},
      {h + "  \t stamp \n", false, true},
      {h + " stamp extra\n", false, false},
      {"HASH stamp\n", false, false},
  };
  auto remote = client();
  for (const Case& c : cases) {
    server_.put(shallow, c.body);
    server_.put(deep, c.body);
    EXPECT_EQ(remote->pull_trace(k).has_value(), c.shallow_found) << c.body;
    EXPECT_EQ(remote->pull_deep_trace(k).has_value(), c.deep_found) << c.body;
  }
  EXPECT_EQ(remote->pull_trace("not-a-key"), std::nullopt);
  EXPECT_FALSE(remote->disabled());
}

// Nothing reaches the local store under a name it does not hash to.
TEST_F(RemoteCacheTest, TreesAndBlobsThatDoNotMatchTheirNamesAreRefused) {
  Cas a = cas("a");
  RequestStore store_a(tmp_.path() + "/a");
  Request req = build(a, store_a);
  ASSERT_TRUE(client()->push_request(a, store_a, "s", req).has_value());
  const std::string alpha = hash_bytes("alpha");

  // A blob with other bytes under its name fails the whole tree, and
  // those bytes are stored under no name: neither its, nor their own.
  server_.put("cas/blob/" + alpha.substr(0, 2) + "/" + alpha, "not alpha");
  Cas b = cas("b");
  EXPECT_FALSE(client()->pull_tree(b, tree_));
  EXPECT_FALSE(path_exists(b.blob_path(alpha)));
  EXPECT_FALSE(path_exists(b.blob_path(hash_bytes("not alpha"))));
  // Only the other, good blob may have arrived before the failure.
  for (const std::string& content : blob_files(b)) EXPECT_EQ(content, "beta");

  // A manifest that hashes to another value is not written.
  const std::string fake = hash_bytes("fake tree");
  server_.put("cas/tree/" + fake.substr(0, 2) + "/" + fake, "a " + alpha + " -\n");
  Cas c = cas("c");
  EXPECT_FALSE(client()->pull_tree(c, fake));
  EXPECT_FALSE(path_exists(c.tree_path(fake)));

  // A body cut short is a failure, not a reason to switch the client off.
  Cas d = cas("d");
  auto dropping = client("/drop/");
  EXPECT_FALSE(dropping->pull_tree(d, tree_));
  EXPECT_FALSE(dropping->disabled());
  EXPECT_TRUE(logged().empty());
}

// A server error or an unreachable server switches the client off once,
// with one line; a refused upload does not.
TEST_F(RemoteCacheTest, FailuresSwitchTheClientOffOnce) {
  const std::string k = hash_bytes("key");
  auto failing = client("/status/503/");
  EXPECT_EQ(failing->pull_trace(k), std::nullopt);
  EXPECT_TRUE(failing->disabled());
  EXPECT_EQ(failing->pull_trace(k), std::nullopt);
  auto put = failing->push_trace(k, k);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().message(), "remote cache disabled");
  EXPECT_EQ(logged(), std::vector<std::string>{"remote cache disabled: server error: 503"});

  auto refusing = client("/status/404/");
  auto refused = refusing->push_trace(k, k);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      "PUT " + server_.url("/status/404/trace/shallow/" + k.substr(0, 2) + "/" + k) + ": 404");
  EXPECT_FALSE(refusing->disabled());

  // A URL that cannot be used is an error of each request, not a failure
  // of the remote.
  RemoteCache malformed("ftp://127.0.0.1/x", nullptr);
  EXPECT_EQ(malformed.pull_trace(k), std::nullopt);
  EXPECT_FALSE(malformed.push_trace(k, k).has_value());
  EXPECT_FALSE(malformed.disabled());

  RemoteCache down(closed_port_url(), [this](std::string_view line) {
    MutexLock lock(mu_);
    logged_.emplace_back(line);
  });
  EXPECT_EQ(down.pull_trace(k), std::nullopt);
  EXPECT_TRUE(down.disabled());
  std::vector<std::string> lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("remote cache disabled: ")) << lines[1];
}

// Credentials go with every request; an upload that fails for a passing
// reason is tried again a bounded number of times; a refusal carries the
// server's own words.
TEST_F(RemoteCacheTest, CredentialsRetriesAndRefusals) {
  const std::string k = hash_bytes("key");
  const std::string trace = "trace/shallow/" + k.substr(0, 2) + "/" + k;
  const RemoteLimits quick{.retry_delay = std::chrono::milliseconds(1)};
  RemoteCache bearer(server_.url("/files/"), nullptr, nullptr, quick, {.bearer_token = "tok"});
  ASSERT_TRUE(bearer.push_trace(k, k).has_value());
  EXPECT_EQ(server_.last_authorization(), "Bearer tok");
  tmp_.write("netrc", "machine 127.0.0.1 login ci password tok\n");
  RemoteCache netrc(server_.url("/files/"), nullptr, nullptr, quick,
                    {.netrc_file = tmp_.path() + "/netrc"});
  ASSERT_TRUE(netrc.push_trace(k, k).has_value());
  EXPECT_EQ(server_.last_authorization(), "Basic Y2k6dG9r");  // ci:tok

  server_.erase_prefix("");
  auto flaky = client("/flaky/", quick);
  server_.fail_puts(quick.write_attempts - 1);
  ASSERT_TRUE(flaky->push_trace(k, k).has_value());
  EXPECT_EQ(server_.stored(trace), k + "\n");
  EXPECT_TRUE(logged().empty());
  server_.fail_puts(quick.write_attempts);
  EXPECT_FALSE(flaky->push_trace(k, k).has_value());
  EXPECT_EQ(logged(), std::vector<std::string>{"remote cache disabled: server error: 503"});

  auto refusing = client("/status/401/");
  auto refused = refusing->push_trace(k, k);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "PUT " + server_.url("/status/401/" + trace) + ": 401 (status body)");
  EXPECT_FALSE(refusing->disabled());
}

// A server that answers 200 and then trickles its body is as good as down:
// the stall limit (or the overall time limit) ends the transfer, and that
// time-out switches the client off like any transport failure, so every
// other request stops waiting too.
TEST_F(RemoteCacheTest, ATricklingServerSwitchesTheClientOff) {
  const std::string k = hash_bytes("key");
  struct Case {
    const char* name;
    RemoteLimits limits;
  };
  const Case cases[] = {
      {"stall", {.stall_time = std::chrono::seconds(1)}},
      {"time limit", {.time_limit = std::chrono::milliseconds(1500), .stall_time = {}}},
  };
  for (const Case& c : cases) {
    {
      MutexLock lock(mu_);
      logged_.clear();
    }
    auto trickling = client("/trickle/", c.limits);
    EXPECT_EQ(trickling->pull_trace(k), std::nullopt) << c.name;
    EXPECT_TRUE(trickling->disabled()) << c.name;
    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with("remote cache disabled: ")) << lines[0];
    // Later reads are misses without a request.
    EXPECT_FALSE(trickling->pull_tree(cas(c.name), k));
    EXPECT_EQ(logged().size(), 1u);
  }
}

// Bodies read whole have bounds; one past its bound is a miss that
// switches the client off, before more than the bound is read.
TEST_F(RemoteCacheTest, BodiesPastTheirBoundsSwitchTheClientOff) {
  const std::string big(4096, 'x');
  const std::string h = hash_bytes(big);
  server_.put("cas/tree/" + h.substr(0, 2) + "/" + h, big);
  server_.put("trace/shallow/" + h.substr(0, 2) + "/" + h, big);
  server_.put("snapshot/v/main", big);
  struct Case {
    const char* name;
    RemoteLimits limits;
    std::function<bool(RemoteCache&, const Cas&)> pull;
    std::string path;
    uint64_t bound;
  };
  const Case cases[] = {
      {"tree",
       {.tree_bytes = 4095},
       [&](RemoteCache& r, const Cas& c) { return r.pull_tree(c, h); },
       "cas/tree/",
       4095},
      {"trace",
       {.trace_bytes = 100},
       [&](RemoteCache& r, const Cas&) { return r.pull_trace(h).has_value(); },
       "trace/shallow/",
       100},
      {"snapshot",
       {.snapshot_bytes = 1000},
       [&](RemoteCache& r, const Cas&) {
         TempDir dir;
         UniqueFd fd(::open((dir.path() + "/s").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
         return r.pull_snapshot("v", "main", fd.get());
       },
       "snapshot/v/main",
       1000},
  };
  for (const Case& c : cases) {
    {
      MutexLock lock(mu_);
      logged_.clear();
    }
    Cas local = cas(c.name);
    auto remote = client("/files/", c.limits);
    EXPECT_FALSE(c.pull(*remote, local)) << c.name;
    EXPECT_TRUE(remote->disabled()) << c.name;
    std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(
        lines[0].starts_with("remote cache disabled: GET " + server_.url("/files/" + c.path)))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(fmt::format(": body larger than {} bytes", c.bound)))
        << lines[0];
    EXPECT_FALSE(path_exists(local.tree_path(h))) << c.name;
  }
  // At its bound, a body is taken.
  Cas local = cas("exact");
  auto remote = client("/files/", {.tree_bytes = 4096});
  (void)remote->pull_tree(local, h);  // whatever it makes of the text, it was read whole
  EXPECT_FALSE(remote->disabled());
  EXPECT_TRUE(path_exists(local.tree_path(h)));
}

// A push names the step that failed.
TEST_F(RemoteCacheTest, PushErrorsNameTheirStep) {
  Cas a = cas("a");
  RequestStore store_a(tmp_.path() + "/a");
  Request req = build(a, store_a);
  ASSERT_TRUE(::unlink(req.deep_info_file(tmp_.path() + "/a").c_str()) == 0);
  auto r = client()->push_request(a, store_a, "s", req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("read deep buildinfo: ")) << r.error().message();
  // Everything before that step reached the server.
  EXPECT_TRUE(server_.stored("cas/tree/" + tree_.substr(0, 2) + "/" + tree_).has_value());

  Request other = Request::make(Target{"", "p", "none", {}}, Variant::make({"YOT_OS"}, {}), {});
  auto missing = client()->push_request(a, store_a, "s", other);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("read buildinfo: "))
      << missing.error().message();
}

// A tree whose blobs are not all in the local store (it was cleared) is
// not pushed: a tree on the server promises its blobs to every reader.
TEST_F(RemoteCacheTest, PushOfATreeWithMissingBlobsSendsNothing) {
  Cas a = cas("a");
  RequestStore store_a(tmp_.path() + "/a");
  Request req = build(a, store_a);
  const std::string beta = hash_bytes("beta");
  ASSERT_EQ(::unlink(a.blob_path(beta).c_str()), 0);
  auto r = client()->push_request(a, store_a, "s", req);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read blob " + beta.substr(0, 12) + ": stat " + a.blob_path(beta) +
                                     ": no such file or directory");
  EXPECT_EQ(server_.stored("cas/tree/" + tree_.substr(0, 2) + "/" + tree_), std::nullopt);
  const std::string alpha = hash_bytes("alpha");
  EXPECT_EQ(server_.stored("cas/blob/" + alpha.substr(0, 2) + "/" + alpha), std::nullopt);
}

}  // namespace
}  // namespace yot
