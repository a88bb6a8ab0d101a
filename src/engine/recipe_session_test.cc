/*
 * Drives a RecipeSession end to end: commands travel over a Unix socket to a Session, which passes
 * them to the RecipeSession, which calls back into an in-memory engine. A test fills the engine's
 * tables, starts the session, sends commands through a raw or a typed client, and then compares
 * the reply text, what build_info() recorded and the events the engine logged. Records of other
 * requests are real files below a temporary build directory, written through the same store the
 * session reads. Teardown closes both clients before it stops the socket and waits for the session
 * to go idle.
 */
#include "engine/recipe_session.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/test_util.h"
#include "metadata/request_store.h"
#include "metadata/trace_key.h"
#include "protocol/line_client.h"
#include "protocol/line_reader.h"
#include "protocol/recipe_client.h"
#include "protocol/session.h"
#include "protocol/unix_socket.h"
#include "store/hash.h"

namespace yot {
namespace {

using testing_util::ScopedEnv;
using testing_util::TempDir;
using Strings = std::vector<std::string>;

// The order shows in expected variant strings: setting YOT_OS to arm64 gives arm64-x64-debug, and
// YOT_MODE to release gives linux-x64-release.
const Strings kVariantKeys = {"YOT_OS", "YOT_ARCH", "YOT_MODE"};

// With no settings passed, the tests expect this variant to print as linux-x64-debug.
Variant base_variant() { return Variant::make(kVariantKeys, {}); }

// Takes the repository last so that project targets can omit it, while Target itself puts it
// first. Arguments start out empty.
Target tgt(std::string pkg, std::string name, std::string repo = "") {
  return Target{std::move(repo), std::move(pkg), std::move(name), {}};
}

// The engine as the session sees it: hashes and globs from tables, builds
// that succeed unless told otherwise (optionally held at a gate), records
// of other requests below a build directory, and a log of every build and
// wait bracket in order.
class FakeEngine : public RecipeHost {
 public:
  // SessionTest passes its own build directory here, so records written by write_info() lie where
  // the session looks them up.
  explicit FakeEngine(std::string base_dir) : store(std::move(base_dir)) {}

 public:
  // A pattern missing from the table is an error, while one mapped to an empty match list
  // succeeds. Tests need both outcomes.
  Result<GlobResult> eval_glob(const std::string& pattern) override {
    MutexLock lock(mu);
    auto it = globs.find(pattern);
    if (it == globs.end()) return Error("bad pattern " + pattern);
    return it->second;
  }

  // The table decides, not the disk: a file that exists but has no entry fails with ENOENT, which
  // gives "open <path>: no such file or directory".
  Result<std::string> hash_file(const std::string& path) override {
    MutexLock lock(mu);
    auto it = hashes.find(path);
    if (it == hashes.end()) return os_error("open", path, ENOENT);
    return it->second;
  }

  // Works in two locked halves with the gate between them: the first logs the request and saves
  // its arguments, the second logs the end and picks the outcome. A held build is therefore
  // already visible in built and events.
  Result<BuildResult> request(const Request& req, const Strings& chain, RequestMode mode) override {
    std::string name = req.target.str();
    // Copied out under the lock and waited on after it is released. Waiting with mu held would
    // block other requests and any test that locks mu to look at built.
    std::shared_future<void> gate;
    {
      MutexLock lock(mu);
      events.push_back("request " + name);
      built.push_back(req);
      modes.push_back(mode);
      chains.push_back(chain);
      if (auto it = gates.find(name); it != gates.end()) gate = it->second;
    }
    // Builds without a gate leave this future default-constructed, and waiting on such a future is
    // undefined.
    if (gate.valid()) gate.wait();
    MutexLock lock(mu);
    // Logged before the failure check, so "built" marks the end of a build and not its success.
    events.push_back("built " + name);
    if (failing.contains(name)) return Error("recipe " + name + " failed");
    BuildResult r;
    r.request = req;
    r.stamp = "stamp-" + req.target.name;
    r.out_dir = "/out/" + req.target.name;
    r.deep_info = DeepBuildInfo{};
    // A source named after the target lets tests see that a result's deep trace reached
    // deep_build_info().
    r.deep_info->sources.push_back(SourceDep{"/deep/" + req.target.name, "dh", false});
    // Without a table entry r.forwards stays unset, and the session then takes the forwards from
    // the record files in the store.
    if (auto it = forwards.find(name); it != forwards.end()) r.forwards = it->second;
    return r;
  }

  // Nested repositories become paths: "dep" asked for from "ext" gives "ext/dep", and from the
  // project, whose repository is empty, just "dep".
  Result<std::string> resolve_repo(const std::string& name, const std::string& parent) override {
    if (name == "bad") return Error("unknown repository bad");
    return parent.empty() ? name : parent + "/" + name;
  }

  // Source paths and globs resolve below this root: /p for the project, /p/.yot/repos/ext for
  // repository ext.
  Result<std::string> target_root(const Target& t) override {
    if (no_root) return Error("no root");
    return t.repo.empty() ? std::string("/p") : "/p/.yot/repos/" + t.repo;
  }

  const RequestStore& requests() override { return store; }

  void begin_wait() override { log("begin"); }
  void end_wait() override { log("end"); }

  void log(std::string e) {
    MutexLock lock(mu);
    events.push_back(std::move(e));
  }
  // Empties the log as it reads it, so a second call returns what happened since the first.
  Strings take_events() {
    MutexLock lock(mu);
    return std::exchange(events, {});
  }
  // Clears built alone. modes and chains keep growing, so index 0 there stays the first request of
  // the whole test.
  std::vector<Request> take_requests() {
    MutexLock lock(mu);
    return std::exchange(built, {});
  }

  // Set in the constructor and const from then on, so requests() can hand out a reference without
  // taking mu.
  const RequestStore store;
  Mutex mu;
  // Guarded by mu while a session runs, like everything below; tests set
  // them up before it starts.
  std::map<std::string, std::string> hashes;
  std::map<std::string, GlobResult> globs;
  std::set<std::string> failing;  // target display forms whose build fails
  // What results report their records to forward, by target display form.
  std::map<std::string, BuildResult::Forwards> forwards;
  // Shared futures, because request() waits on its own copy while the table keeps the original.
  // The test holds the promise and sets it to let the build go on.
  std::map<std::string, std::shared_future<void>> gates;
  bool no_root = false;
  Strings events;
  std::vector<Request> built;
  std::vector<RequestMode> modes;
  std::vector<Strings> chains;
};

// Gives forms such as "//lib:b {OPT=1} sb fwd": target and context, then the stamp, then whether
// the dependency is forwarded on.
std::string describe(const TargetDep& t) {
  return fmt::format("{} {} {}", t.request.str(), t.stamp, t.forward ? "fwd" : "-");
}
Strings describe(const std::vector<TargetDep>& ts) {
  Strings out;
  for (const TargetDep& t : ts) out.push_back(describe(t));
  return out;
}

class SessionTest : public testing::Test {
 protected:
  // Points TMPDIR into the fixture's directory for as long as the fixture lives. This relies on
  // tmp_ being declared before tmpdir_env_, since members are initialised in declaration order.
  SessionTest() : tmpdir_env_("TMPDIR", tmp_.path().c_str()) {}

  // A test may already have called stop() or dropped some handles, so the steps in stop() check
  // what is still there.
  void TearDown() override { stop(); }

  // The default target explains many expected values: relative paths land below /p/app/cli, and
  // dependencies inherit OPT=1.
  Request session_request(Target t = tgt("app/cli", "main")) {
    return Request::make(std::move(t), base_variant(), {{"OPT", "1"}});
  }

  void start(Request req, ConfigMap defaults = {}) {
    // Tests find these literals again: "chain-1" in the chains the engine receives, "build-stamp"
    // in the trace key that build-id returns.
    session_ = RecipeSession::create(
        RecipeSessionOptions{req, {"chain-1"}, "build-stamp", std::move(defaults), cas_}, engine_);
    wire_ = Session::create(req.key(), session_);
    // The socket has to be served before either client below can dial it.
    auto served = wire_->serve();
    ASSERT_TRUE(served.has_value()) << served.error().message();
    socket_ = *served;
    auto rc = dial_addr(socket_.path);
    ASSERT_TRUE(rc.has_value()) << rc.error().message();
    rc_.emplace(std::move(*rc));
    // A second connection to the same session. The typed client builds payloads from a command id
    // and items, while this one sends them as written, which malformed input needs.
    auto fd = dial_unix(socket_.path);
    ASSERT_TRUE(fd.has_value());
    auto raw = new_client(*fd);
    ASSERT_TRUE(raw.has_value());
    raw_ = std::move(*raw);
  }
  void start() { start(session_request()); }

  // Order matters: the clients hang up first, then the socket stops, and the waits come last, when
  // no new command can arrive. Submitted builds may run on after their command was answered, hence
  // the wait on the session itself.
  void stop() {
    if (rc_) (void)rc_->close();
    rc_.reset();
    if (raw_) (void)raw_->close();
    raw_.reset();
    if (socket_.stop) socket_.stop();
    if (wire_) wire_->wait_idle();
    if (session_) session_->wait_idle();
  }

  // One request over the session's socket.
  Result<std::string> call(std::string_view command, std::string_view payload) {
    return raw_->call(command, payload);
  }
  std::string ok(std::string_view command, std::string_view payload) {
    auto r = call(command, payload);
    // The streamed operands are evaluated only when the expectation fails, so r.error() is not
    // touched on a successful result.
    EXPECT_TRUE(r.has_value()) << command << ": " << r.error().message();
    // The placeholder keeps a failed call from dereferencing an empty result, and the caller's own
    // comparison then fails as well.
    return r ? *r : "<error>";
  }
  // One request through the recipe client.
  Result<std::string> send(RecipeCommandId id, std::string_view head, Strings items = {}) {
    return rc_->call(id, head, items);
  }
  // Splits the reply by the form the command table gives for id, so the caller compares a list and
  // not separator bytes. A failed call returns its error before any decoding.
  Result<Strings> send_items(RecipeCommandId id, std::string_view head, Strings items = {}) {
    TRY_ASSIGN(std::string reply, send(id, head, std::move(items)));
    return decode_reply(recipe_command(id).reply, reply);
  }
  // The mirror of ok(): a call that succeeds fails the test and yields "<ok>", which matches no
  // expected message.
  std::string err(std::string_view command, std::string_view payload) {
    auto r = call(command, payload);
    EXPECT_FALSE(r.has_value()) << command << " replied " << *r;
    return r ? "<ok>" : r.error().message();
  }

  // Writes the build-info file of a request below the build directory.
  void write_info(const Request& req, std::vector<SourceDep> sources, std::vector<GlobDep> globs,
                  std::vector<TargetDep> targets) {
    BuildInfo info;
    info.request = req;
    info.sources = std::move(sources);
    info.globs = std::move(globs);
    info.targets = std::move(targets);
    // Uses the store that FakeEngine::requests() gives the session. Records are found by request,
    // so req must have the variant and context the session will compute for that dependency.
    auto w = engine_->store.write_build_info(req, info);
    ASSERT_TRUE(w.has_value()) << w.error().message();
  }

  // Declaration order is initialisation order here: the environment override and base_dir_ use
  // tmp_, and engine_ and cas_ use base_dir_.
  TempDir tmp_;
  ScopedEnv tmpdir_env_;
  const std::string base_dir_ = tmp_.path() + "/build";
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>(base_dir_);
  // start() hands this same store to the session, so blob_path() in an expectation names the file
  // the session wrote.
  const Cas cas_{base_dir_ + "/store/cas", base_dir_ + "/tree-cache"};
  std::shared_ptr<RecipeSession> session_;
  std::shared_ptr<Session> wire_;
  SessionSocket socket_;
  std::optional<RecipeClient> rc_;
  std::unique_ptr<Client> raw_;
};

// Fetches. The blobs come from local files, so no transport but the file
// one is involved; the transports have tests of their own.

TEST_F(SessionTest, FetchRecordsTheFileAndRepliesWithBlobPaths) {
  std::string dir = tmp_.path();
  std::ofstream(dir + "/a.txt") << "alpha";
  std::ofstream(dir + "/b.txt") << "beta";
  std::string ha = hash_bytes("alpha"), hb = hash_bytes("beta");
  std::string fetch_file = dir + "/deps.fetch";
  // An entry is a line with name and hash followed by its URLs, and a blank line ends it.
  std::ofstream(fetch_file) << "a " << ha << "\nfile://" << dir << "/a.txt\n\nb " << hb
                            << "\nfile://" << dir << "/b.txt\n";
  // The session reads the fetch file from disk but takes its hash from the engine, so a made-up
  // value is enough and shows up in the record.
  engine_->hashes[fetch_file] = "fh";
  start();
  // Entries come back as name=path joined by the byte 0x1f. The literal is split before "b="
  // because a hex escape takes in all hex digits that follow, so "\x1fb" would be one escape.
  EXPECT_EQ(ok("fetch", fetch_file),
            "a=" + cas_.blob_path(ha) + "\x1f" + "b=" + cas_.blob_path(hb));
  EXPECT_EQ(ok("fetch", fetch_file + " b"), "b=" + cas_.blob_path(hb));
  EXPECT_EQ(err("fetch", fetch_file + " c"), "fetch: no entry named \"c\"");
  EXPECT_EQ(read_file(cas_.blob_path(hb)).value_or("<missing>"), "beta");
  BuildInfo info = session_->build_info();
  // Three fetch commands, three records: the file is recorded again for the same path, and also by
  // the command that asked for the unknown entry c.
  ASSERT_EQ(info.sources.size(), 3u);
  EXPECT_EQ(info.sources[0], (SourceDep{fetch_file, "fh", false}));
}

TEST_F(SessionTest, FetchKeepsTheFileRecordedWhenItsEntriesFail) {
  std::string dir = tmp_.path();
  // A well-formed hash of content that lies at no URL, so the failure comes from the transfer and
  // not from parsing.
  std::string h = hash_bytes("gone");
  std::ofstream(dir + "/bad.fetch") << "x " << h << "\nfile://" << dir << "/missing\n";
  std::ofstream(dir + "/broken.fetch") << "1x " << h << "\n";
  engine_->hashes[dir + "/bad.fetch"] = "h1";
  engine_->hashes[dir + "/broken.fetch"] = "h2";
  start();
  // The message shows the first 12 characters of the hash and the error of the last URL tried.
  EXPECT_EQ(err("fetch", dir + "/bad.fetch x"), "fetch x (" + h.substr(0, 12) +
                                                    "): all URLs failed; last error: open " + dir +
                                                    "/missing: no such file or directory");
  EXPECT_EQ(
      err("fetch", dir + "/broken.fetch"),
      "fetch: " + dir + "/broken.fetch:1: invalid name \"1x\" (must be a valid shell identifier)");
  // A relative file names one of the target's package, and a file that
  // cannot be hashed records nothing.
  EXPECT_EQ(err("fetch", "deps.fetch"),
            "fetch: open /p/app/cli/deps.fetch: no such file or directory");
  BuildInfo info = session_->build_info();
  // Both files were hashed before their entries failed, which is why they count. The third command
  // failed at hashing.
  ASSERT_EQ(info.sources.size(), 2u);
  EXPECT_EQ(info.sources[0].path, dir + "/bad.fetch");
  EXPECT_EQ(info.sources[1].path, dir + "/broken.fetch");
}

TEST_F(SessionTest, FetchInlineRecordsNothing) {
  std::string dir = tmp_.path();
  std::ofstream(dir + "/c.txt") << "gamma";
  std::string h = hash_bytes("gamma");
  start();
  // The payload is the hash, then URLs in the order to try them. The first one fails, so the blob
  // comes from the second.
  EXPECT_EQ(ok("fetch-inline", h + "\x1f" + "file:///nope\x1f" + "file://" + dir + "/c.txt"),
            cas_.blob_path(h));
  EXPECT_EQ(err("fetch-inline", h), "fetch-inline: expected hash and at least one URL");
  // The literal is split after the separator because the "f" of "file" is a hex digit and would
  // join the escape.
  EXPECT_EQ(err("fetch-inline", "abc\x1f" + std::string("file:///x")),
            "fetch: hash must be 64 hex chars, got 3");
  EXPECT_TRUE(session_->build_info().sources.empty());
}

// need, run, test and the dependency request.

TEST_F(SessionTest, NeedBuildsRecordsAndRepliesWithTheOutputDirectory) {
  start();
  EXPECT_EQ(send(RecipeCommandId::kNeed, "//lib:a").value(), "/out/a");
  // The build lies inside the begin and end bracket, since need blocks the recipe until the build
  // is done.
  EXPECT_EQ(engine_->take_events(), (Strings{"begin", "request //lib:a", "built //lib:a", "end"}));
  std::vector<Request> reqs = engine_->take_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].variant.str(), "linux-x64-debug");
  // Nothing was overridden, so the dependency takes on the session's own context.
  EXPECT_EQ(reqs[0].config_ctx, (ConfigMap{{"OPT", "1"}}));
  EXPECT_EQ(engine_->modes.at(0), RequestMode::kBuild);
  EXPECT_EQ(engine_->chains[0], Strings{"chain-1"});

  BuildInfo info = session_->build_info();
  EXPECT_EQ(info.request.encode(), session_request().encode());
  EXPECT_EQ(describe(info.targets), Strings{"//lib:a {OPT=1} stamp-a -"});
  EXPECT_TRUE(info.tree_hash.empty());
  DeepBuildInfo deep = session_->deep_build_info();
  // Comes from the deep_info in the engine's result, while the direct record above holds the
  // target and its stamp.
  EXPECT_EQ(deep.sources, (std::vector<SourceDep>{{"/deep/a", "dh", false}}));
}

TEST_F(SessionTest, DependencyRequestsTakeOverridesAndTheContext) {
  start();
  struct Case {
    std::string payload;
    std::string variant;
    ConfigMap ctx;
  };
  // 0x1e ends the target and 0x1f separates the overrides, which are laid over the context:
  // CC=clang and OPT=2 over OPT=1 give CC=clang, OPT=2. A variant key such as YOT_OS changes the
  // variant and stays out of the context. Text after a second 0x1e has no effect.
  const Case cases[] = {
      {"//lib:a", "linux-x64-debug", {{"OPT", "1"}}},
      {"//lib:a\x1e", "linux-x64-debug", {{"OPT", "1"}}},
      {"//lib:a\x1eYOT_OS=arm64", "arm64-x64-debug", {{"OPT", "1"}}},
      {"//lib:a\x1e"
       "CC=clang\x1fOPT=2",
       "linux-x64-debug",
       {{"CC", "clang"}, {"OPT", "2"}}},
      {"//lib:a\x1e"
       "CC=clang\x1eignored=1",
       "linux-x64-debug",
       {{"CC", "clang"}, {"OPT", "1"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ok("need", c.payload), "/out/a");
    std::vector<Request> reqs = engine_->take_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].variant.str(), c.variant) << c.payload;
    EXPECT_EQ(reqs[0].config_ctx, c.ctx) << c.payload;
  }
  // Arguments travel in the encoded target.
  EXPECT_EQ(ok("need", "//lib:a\x1fx\x1fy"), "/out/a");
  // With no 0x1e in the payload, the pieces after 0x1f belong to the target, so x and y are
  // arguments and not overrides.
  EXPECT_EQ(engine_->take_requests().at(0).target.args, (Strings{"x", "y"}));
}

TEST_F(SessionTest, DependencyCommandErrors) {
  start();
  for (std::string command : {"need", "need-submit", "test", "run"}) {
    EXPECT_EQ(err(command, ""), command + ": missing target");
    EXPECT_EQ(err(command,
                  "\x1e"
                  "CC=x"),
              command + ": missing target");
    EXPECT_EQ(err(command, "@bad//lib:a"), command + ": unknown repository bad");
    // The expected text is taken from the parser itself, so a change in its wording does not break
    // this test.
    auto parse = parse_target("lib:a");
    ASSERT_FALSE(parse.has_value());
    EXPECT_EQ(err(command, "lib:a"), command + ": " + parse.error().message());
    // A newline cannot cross the socket, and the session refuses a payload
    // holding one before any handler sees it.
    auto bad = wire_->dispatch("1", command,
                               "//lib:a\x1e"
                               "CC=a\nb",
                               0);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), command + ": line break in \"//lib:a\\x1eCC=a\\nb\"");
  }
  // All the refusals above happen before the engine is asked to build anything.
  EXPECT_TRUE(engine_->take_requests().empty());
  engine_->failing.insert("//lib:broken");
  // A failed build's message passes through without the command's prefix, unlike the errors found
  // before the build.
  EXPECT_EQ(err("need", "//lib:broken"), "recipe //lib:broken failed");
  EXPECT_EQ(err("run", "//lib:broken"), "recipe //lib:broken failed");
  EXPECT_TRUE(session_->build_info().targets.empty());
}

TEST_F(SessionTest, RepositoriesOfDependencies) {
  // In the project, @ext stays ext; in ext, //lib:a means ext's package and
  // @dep becomes ext's nested dep.
  start();
  EXPECT_EQ(ok("need", "@ext//lib:a"), "/out/a");
  EXPECT_EQ(engine_->take_requests().at(0).target.repo, "ext");
  // The engine outlives the session and keeps its tables and logs. take_requests() has just
  // emptied built, so index 0 below is the second session's first request.
  stop();
  start(session_request(tgt("app", "main", "ext")));
  EXPECT_EQ(ok("need", "//lib:a"), "/out/a");
  EXPECT_EQ(ok("need", "@dep//lib:b"), "/out/b");
  std::vector<Request> reqs = engine_->take_requests();
  EXPECT_EQ(reqs.at(0).target.repo, "ext");
  EXPECT_EQ(reqs.at(1).target.repo, "ext/dep");
  EXPECT_EQ(describe(session_->build_info().targets),
            (Strings{"@ext//lib:a {OPT=1} stamp-a -", "@ext/dep//lib:b {OPT=1} stamp-b -"}));
}

// A recipe's `yot need x y` builds both at once; y finishing first must
// not put it first in the record, which is to follow the recipe alone.
TEST_F(SessionTest, ParallelNeedsRecordInTheOrderTheyArrived) {
  std::promise<void> release_x;
  // Holds x inside the engine so that y is certain to finish first.
  engine_->gates["//lib:x"] = release_x.get_future().share();
  start();
  // Needs its own thread because the call returns only when x is built. Both calls share rc_, so
  // y's reply arrives while x is still outstanding.
  auto x = std::async(std::launch::async, [&] { return send(RecipeCommandId::kNeed, "//lib:x"); });
  // Once x's build has begun, its line has been read and numbered.
  auto requested = [&] {
    MutexLock lock(engine_->mu);
    return !engine_->built.empty();
  };
  // Gives up after 60000 rounds of at least a millisecond, a minute or more. built is filled
  // before the gate, so a held build shows up here.
  for (int i = 0; i < 60000 && !requested(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(requested());
  EXPECT_EQ(send(RecipeCommandId::kNeed, "//lib:y").value(), "/out/y");
  release_x.set_value();
  EXPECT_EQ(x.get().value(), "/out/x");
  EXPECT_EQ(describe(session_->build_info().targets),
            (Strings{"//lib:x {OPT=1} stamp-x -", "//lib:y {OPT=1} stamp-y -"}));
}

TEST_F(SessionTest, TestRepliesPassOrFail) {
  engine_->failing.insert("//t:bad~test");
  start();
  // A failing test is still a successful command: the reply counts passed, then failed, so 0 1
  // means none passed and one failed.
  EXPECT_EQ(send(RecipeCommandId::kTest, "//t:bad~test").value(), "FAIL 0 1");
  // A failed test is recorded with a stamp no result has, so the recipe
  // runs again when the test may pass; no deep trace stands for it.
  EXPECT_EQ(describe(session_->build_info().targets), Strings{"//t:bad~test {OPT=1} fail -"});
  ASSERT_EQ(session_->deep_build_info().sources.size(), 1u);
  EXPECT_EQ(session_->deep_build_info().sources[0].hash, "fail");
  EXPECT_EQ(send(RecipeCommandId::kTest, "//t:good~test", {"CC=gcc"}).value(), "PASS 1 0");
  EXPECT_EQ(
      describe(session_->build_info().targets),
      (Strings{"//t:bad~test {OPT=1} fail -", "//t:good~test {CC=gcc, OPT=1} stamp-good~test -"}));
  EXPECT_EQ(engine_->take_events(),
            (Strings{"begin", "request //t:bad~test", "built //t:bad~test", "end", "begin",
                     "request //t:good~test", "built //t:good~test", "end"}));
}

TEST_F(SessionTest, RunMarksTheRequestInteractive) {
  start();
  EXPECT_EQ(send(RecipeCommandId::kRun, "//app:tool~run").value(), "/out/tool~run");
  std::vector<Request> reqs = engine_->take_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The mode is what sets run apart from need. The reply, the wait bracket and the record have the
  // same shape.
  EXPECT_EQ(engine_->modes.at(0), RequestMode::kInteractive);
  EXPECT_EQ(engine_->take_events(),
            (Strings{"begin", "request //app:tool~run", "built //app:tool~run", "end"}));
  EXPECT_EQ(session_->build_info().targets.size(), 1u);
}

// need-submit and need-await.

TEST_F(SessionTest, SubmitRepliesAtOnceAndAwaitRecordsInIdentifierOrder) {
  std::promise<void> release_a;
  engine_->gates["//lib:a"] = release_a.get_future().share();
  start();
  // The first build is still held when its identifier comes back.
  EXPECT_EQ(send(RecipeCommandId::kNeedSubmit, "//lib:a").value(), "1");
  EXPECT_EQ(send(RecipeCommandId::kNeedSubmit, "//lib:b", {"CC=clang"}).value(), "2");
  // Submitting records nothing. A dependency enters the build info when it is awaited.
  EXPECT_TRUE(session_->build_info().targets.empty());
  release_a.set_value();
  // Replies and records both follow the order of the ids asked for, so 2 comes before 1 here
  // although 1 was submitted first.
  EXPECT_EQ(send_items(RecipeCommandId::kNeedAwait, "", {"2", "1"}).value(),
            (Strings{"/out/b", "/out/a"}));
  EXPECT_EQ(describe(session_->build_info().targets),
            (Strings{"//lib:b {CC=clang, OPT=1} stamp-b -", "//lib:a {OPT=1} stamp-a -"}));
  // Submitted builds run outside the wait bracket; the await is one wait.
  Strings events = engine_->take_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "begin"), 1);
  EXPECT_EQ(events.back(), "end");

  // A successful await uses the id up, so asking for it again is the same as asking for one never
  // given out.
  auto again = send_items(RecipeCommandId::kNeedAwait, "", {"2"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "need-await: unknown id 2");
  // Ids are checked in the order given, so 7 is reported although 1 is just as unknown by now.
  EXPECT_EQ(err("need-await",
                "7\x1f"
                "1"),
            "need-await: unknown id 7");
  // An empty payload counts as one empty id, so nothing follows the space at the end of the
  // message.
  EXPECT_EQ(err("need-await", ""), "need-await: unknown id ");
}

TEST_F(SessionTest, AwaitStopsAtTheFirstFailedBuild) {
  engine_->failing.insert("//lib:b");
  start();
  EXPECT_EQ(ok("need-submit", "//lib:a"), "1");
  EXPECT_EQ(ok("need-submit", "//lib:b"), "2");
  EXPECT_EQ(ok("need-submit", "//lib:c"), "3");
  // Ids are handled one by one: 1 is recorded, 2 fails and ends the command, and 3 is not looked
  // at.
  EXPECT_EQ(err("need-await",
                "1\x1f"
                "2\x1f"
                "3"),
            "recipe //lib:b failed");
  // 1 is recorded and gone; 2 and 3 wait to be awaited again.
  EXPECT_EQ(describe(session_->build_info().targets), Strings{"//lib:a {OPT=1} stamp-a -"});
  EXPECT_EQ(err("need-await", "1"), "need-await: unknown id 1");
  EXPECT_EQ(ok("need-await", "3"), "/out/c");
  // A failed build keeps its id, so awaiting it again gives the same error and not "unknown id".
  EXPECT_EQ(err("need-await", "2"), "recipe //lib:b failed");
  // These are a, from the await that failed part way, and c, from the one after it.
  EXPECT_EQ(session_->build_info().targets.size(), 2u);
}

TEST_F(SessionTest, SubmittedBuildOutlivesTheSessionHandle) {
  std::promise<void> release;
  engine_->gates["//lib:slow"] = release.get_future().share();
  start();
  EXPECT_EQ(ok("need-submit", "//lib:slow"), "1");
  // Everything but waiting for the session's threads.
  (void)rc_->close();
  (void)raw_->close();
  socket_.stop();
  // Watches the session's lifetime without extending it, which a shared pointer would do.
  std::weak_ptr<RecipeSession> weak = session_;
  // With these two handles empty, the waits in stop() are skipped at teardown.
  session_.reset();
  wire_.reset();
  // The build thread still holds the session.
  EXPECT_FALSE(weak.expired());
  release.set_value();
  while (!weak.expired()) std::this_thread::yield();
  // No begin or end appears, because nothing awaited this build.
  EXPECT_EQ(engine_->take_events(), (Strings{"request //lib:slow", "built //lib:slow"}));
}

// skip and build-id.

TEST_F(SessionTest, BuildIdCoversWhatWasDeclaredSoFar) {
  engine_->hashes["/p/app/cli/main.c"] = "h-main";
  start();
  std::string before = send(RecipeCommandId::kBuildId, "").value();
  // Before any declaration the key covers just the target, variant and stamp, with all the input
  // lists empty. None of the arguments carries the session's OPT=1 context.
  EXPECT_EQ(before, compute_trace_key(tgt("app/cli", "main"), base_variant(), "build-stamp", {}, {},
                                      {}, {}));
  ASSERT_TRUE(send(RecipeCommandId::kSrc, "main.c").has_value());
  std::string after = ok("build-id", "payload is ignored");
  EXPECT_NE(before, after);
  std::vector<SourceDep> sources = {{"/p/app/cli/main.c", "h-main", false}};
  // One src command adds one source, with its resolved path and the engine's hash, and that alone
  // changes the key.
  EXPECT_EQ(after, compute_trace_key(tgt("app/cli", "main"), base_variant(), "build-stamp", sources,
                                     {}, {}, {}));
  EXPECT_FALSE(session_->skipped());
  ASSERT_TRUE(send(RecipeCommandId::kSkip, "").has_value());
  EXPECT_TRUE(session_->skipped());
}

// Forwarded inputs of dependencies.

TEST_F(SessionTest, NeedInjectsForwardedSourcesAndTargets) {
  start();
  ConfigMap ctx = {{"OPT", "1"}};
  // Has to equal the request the session derives for //lib:a, with the same variant and inherited
  // context, or the record written below would not be found.
  Request a = Request::make(tgt("lib", "a"), base_variant(), ctx);
  Request b = Request::make(tgt("lib", "b"), base_variant(), ctx);
  Request c = Request::make(tgt("lib", "c"), base_variant(), ctx);
  Request d = Request::make(tgt("lib", "d"), base_variant(), ctx);
  // Mixes forwarded and plain inputs: a.h, the glob, b and d carry the forward flag, while a.c and
  // c do not and must stay out of the result.
  write_info(a, {{"/p/lib/a.h", "ha", true}, {"/p/lib/a.c", "hc", false}},
             {{"/p/lib/*.h", "g", true}}, {{b, "sb", true}, {c, "sc", false}, {d, "sd", true}});
  write_info(b, {{"/p/lib/b.h", "hb", true}}, {}, {});
  write_info(d, {{"/p/lib/d.h", "hd", true}}, {}, {});
  EXPECT_EQ(ok("need", "//lib:a"), "/out/a");
  BuildInfo info = session_->build_info();
  // The walk is depth first: a's own forwarded sources, then those of b, then those of d.
  EXPECT_EQ(info.sources, (std::vector<SourceDep>{
                              {"/p/lib/a.h", "ha", true},
                              {"/p/lib/b.h", "hb", true},
                              {"/p/lib/d.h", "hd", true},
                          }));
  // Globs do not travel this way, even when marked as forwarded.
  EXPECT_TRUE(info.globs.empty());
  // The needed target itself is not marked forwarded. b and d are, and they keep the stamps sb and
  // sd from a's record, since need did not build them.
  EXPECT_EQ(describe(info.targets), (Strings{
                                        "//lib:a {OPT=1} stamp-a -",
                                        "//lib:b {OPT=1} sb fwd",
                                        "//lib:d {OPT=1} sd fwd",
                                    }));
  // test does not inject.
  EXPECT_EQ(ok("test", "//lib:a"), "PASS 1 0");
  EXPECT_EQ(session_->build_info().sources.size(), 3u);
}

// A result that brings its record's forwards is taken at its word (no
// file is read for it); what it forwards is looked up in the files.
TEST_F(SessionTest, NeedTakesTheForwardsThatComeWithTheResult) {
  start();
  ConfigMap ctx = {{"OPT", "1"}};
  Request a = Request::make(tgt("lib", "a"), base_variant(), ctx);
  Request b = Request::make(tgt("lib", "b"), base_variant(), ctx);
  // Contradicts the forwards set below on purpose: if stale.h turned up in the sources, the
  // session would have read this file.
  write_info(a, {{"/p/stale.h", "old", true}}, {}, {});
  write_info(b, {{"/p/lib/b.h", "hb", true}}, {}, {});
  engine_->forwards["//lib:a"] = {{{"/p/lib/a.h", "ha", true}}, {{b, "sb", true}}};
  EXPECT_EQ(ok("need", "//lib:a"), "/out/a");
  BuildInfo info = session_->build_info();
  // a.h comes from the result, while b.h is read from b's record file because the result only
  // names b.
  EXPECT_EQ(info.sources,
            (std::vector<SourceDep>{{"/p/lib/a.h", "ha", true}, {"/p/lib/b.h", "hb", true}}));
  EXPECT_EQ(describe(info.targets),
            (Strings{"//lib:a {OPT=1} stamp-a -", "//lib:b {OPT=1} sb fwd"}));
}

TEST_F(SessionTest, ForwardsThatFormACircleEnd) {
  start();
  ConfigMap ctx = {{"OPT", "1"}};
  Request a = Request::make(tgt("lib", "a"), base_variant(), ctx);
  Request b = Request::make(tgt("lib", "b"), base_variant(), ctx);
  // a forwards b and b forwards a, so following records without remembering the visited ones would
  // not end.
  write_info(a, {{"/p/a.h", "ha", true}}, {}, {{b, "sb", true}});
  write_info(b, {{"/p/b.h", "hb", true}}, {}, {{a, "sa", true}});
  EXPECT_EQ(ok("need", "//lib:a"), "/out/a");
  BuildInfo info = session_->build_info();
  // Meeting a again records it once more as a target, with the stamp sa from b's record, but does
  // not open it a second time, so a.h appears once in the sources.
  EXPECT_EQ(describe(info.targets), (Strings{"//lib:a {OPT=1} stamp-a -", "//lib:b {OPT=1} sb fwd",
                                             "//lib:a {OPT=1} sa fwd"}));
  EXPECT_EQ(info.sources, (std::vector<SourceDep>{{"/p/a.h", "ha", true}, {"/p/b.h", "hb", true}}));
}

TEST_F(SessionTest, ForwardRecordsAForwardedTarget) {
  start();
  Request b = Request::make(tgt("lib", "b"), base_variant(), {{"OPT", "1"}});
  write_info(b, {{"/p/lib/b.h", "hb", true}}, {}, {});
  EXPECT_EQ(send(RecipeCommandId::kForward, "//lib:b").value(), "/out/b");
  EXPECT_EQ(engine_->take_events(), (Strings{"begin", "request //lib:b", "built //lib:b", "end"}));
  BuildInfo info = session_->build_info();
  EXPECT_EQ(describe(info.targets), Strings{"//lib:b {OPT=1} stamp-b fwd"});
  EXPECT_EQ(info.sources, (std::vector<SourceDep>{{"/p/lib/b.h", "hb", true}}));
  // The deep trace holds the result's own sources first, then the sources that b forwards.
  EXPECT_EQ(session_->deep_build_info().sources,
            (std::vector<SourceDep>{{"/deep/b", "dh", false}, {"/p/lib/b.h", "hb", true}}));

  // The whole payload is the target: no overrides.
  auto not_a_target = parse_target(
      "//lib:b\x1e"
      "CC=x");
  ASSERT_FALSE(not_a_target.has_value());
  // need would split this payload at 0x1e, but forward parses it whole, so the target itself is
  // invalid.
  EXPECT_EQ(err("forward",
                "//lib:b\x1e"
                "CC=x"),
            "forward: " + not_a_target.error().message());
  engine_->failing.insert("//lib:bad");
  EXPECT_EQ(err("forward", "//lib:bad"), "recipe //lib:bad failed");
  EXPECT_EQ(session_->build_info().targets.size(), 1u);
}

// Sources, depfiles and globs.

TEST_F(SessionTest, SourcePathsResolveAgainstThePackage) {
  struct Case {
    std::string sent;
    std::string resolved;
  };
  // Plain paths start at the target's package, // starts at its root, and absolute paths stay as
  // they are. Dots and double slashes are folded away: ../x/./y.c from /p/app/cli becomes
  // /p/app/x/y.c.
  const Case cases[] = {
      {"main.c", "/p/app/cli/main.c"},
      {"//lib/x.h", "/p/lib/x.h"},
      {"/usr/include/stdio.h", "/usr/include/stdio.h"},
      {"../x/./y.c", "/p/app/x/y.c"},
      {"sub//z.c", "/p/app/cli/sub/z.c"},
  };
  // Hashes are keyed by the resolved path, so a path resolved wrongly would fail to hash.
  for (const Case& c : cases) engine_->hashes[c.resolved] = "h:" + c.resolved;
  start();
  std::vector<SourceDep> want;
  for (const Case& c : cases) {
    EXPECT_EQ(send(RecipeCommandId::kSrc, c.sent).value(), c.resolved);
    want.push_back({c.resolved, "h:" + c.resolved, false});
  }
  EXPECT_EQ(session_->build_info().sources, want);
  EXPECT_EQ(err("src", "missing.c"),
            "src missing.c: open /p/app/cli/missing.c: no such file or directory");
  // A source that cannot be hashed leaves no record behind.
  EXPECT_EQ(session_->build_info().sources.size(), want.size());
}

TEST_F(SessionTest, SourcesWithoutATargetRootStayRelative) {
  // target_root() now fails. The session does not pass that error on and uses the package path
  // app/cli alone as the prefix.
  engine_->no_root = true;
  engine_->hashes["app/cli/main.c"] = "h";
  start();
  EXPECT_EQ(ok("src", "main.c"), "app/cli/main.c");
}

TEST_F(SessionTest, ForwardSrcRepliesWithTheHash) {
  std::string hash(64, 'e');
  engine_->hashes["/p/app/cli/api.h"] = hash;
  start();
  // Unlike src, which replies with the resolved path, this command replies with the file's hash.
  EXPECT_EQ(ok("forward-src", "api.h"), hash);
  EXPECT_TRUE(send(RecipeCommandId::kForwardSrc, "api.h").has_value());
  // Two commands leave two equal records, as repeated declarations are not merged.
  EXPECT_EQ(
      session_->build_info().sources,
      (std::vector<SourceDep>{{"/p/app/cli/api.h", hash, true}, {"/p/app/cli/api.h", hash, true}}));
  EXPECT_EQ(err("forward-src", "gone.h"),
            "forward-src gone.h: open /p/app/cli/gone.h: no such file or directory");
}

TEST_F(SessionTest, GlobsRecordTheirPatternAndHash) {
  engine_->globs["/p/app/cli/*.c"] = GlobResult{"g1", {"/p/app/cli/a.c", "/p/app/cli/b.c"}};
  engine_->globs["/p/none/*"] = GlobResult{"g0", {}};
  start();
  EXPECT_EQ(send_items(RecipeCommandId::kSrcGlob, "*.c").value(),
            (Strings{"/p/app/cli/a.c", "/p/app/cli/b.c"}));
  EXPECT_EQ(ok("src-glob", "//none/*"), "");
  // An empty reply decodes to no items, not to one empty item.
  EXPECT_EQ(send_items(RecipeCommandId::kForwardSrcGlob, "//none/*").value(), Strings{});
  // A pattern without matches is recorded like any other, and the forward flag tells the two
  // commands apart.
  EXPECT_EQ(session_->build_info().globs, (std::vector<GlobDep>{
                                              {"/p/app/cli/*.c", "g1", false},
                                              {"/p/none/*", "g0", false},
                                              {"/p/none/*", "g0", true},
                                          }));
  // The pattern is joined to the package path before it is evaluated, so the error shows the full
  // form.
  EXPECT_EQ(err("src-glob", "[x"), "src-glob: bad pattern /p/app/cli/[x");
  EXPECT_EQ(err("forward-src-glob", "[x"), "forward-src-glob: bad pattern /p/app/cli/[x");
  EXPECT_EQ(session_->build_info().globs.size(), 3u);
}

TEST_F(SessionTest, DepfilesDeclareEveryListedFile) {
  std::string dir = tmp_.path();
  std::string d = dir + "/out.d";
  // A backslash before the newline continues the rule. Relative names resolve against the
  // depfile's directory, not the package.
  std::ofstream(d) << "out.o: a.c inc/b.h \\\n  /usr/include/c.h\n";
  engine_->hashes[dir + "/a.c"] = "ha";
  engine_->hashes["/usr/include/c.h"] = "hc";
  start();
  // inc/b.h cannot be hashed: a.c stays recorded, c.h is never reached.
  EXPECT_EQ(err("src-depfile", d),
            "src-depfile " + dir + "/inc/b.h: open " + dir + "/inc/b.h: no such file or directory");
  EXPECT_EQ(session_->build_info().sources, (std::vector<SourceDep>{{dir + "/a.c", "ha", false}}));
  engine_->hashes[dir + "/inc/b.h"] = "hb";
  EXPECT_TRUE(send(RecipeCommandId::kSrcDepfile, d).has_value());
  // One record is left from the failed attempt (a.c) and three come from this one, which starts
  // over and records a.c again.
  EXPECT_EQ(session_->build_info().sources.size(), 4u);
  EXPECT_EQ(session_->build_info().sources.back(), (SourceDep{"/usr/include/c.h", "hc", false}));

  EXPECT_EQ(err("src-depfile", dir + "/missing.d"),
            "src-depfile: open " + dir + "/missing.d: no such file or directory");
  std::ofstream(dir + "/bad.d") << "nocolon\n";
  EXPECT_EQ(err("src-depfile", dir + "/bad.d"),
            "src-depfile: missing ':' in depfile rule \"nocolon\"");
}

// Configuration.

TEST_F(SessionTest, ConfigGetResolvesAndRecords) {
  // Takes CC out of the environment, so a value set on the machine running the test cannot change
  // the replies.
  ScopedEnv cc("CC", nullptr);
  ScopedEnv ld("LD", "gold");
  start(session_request(), {{"CXX", "g++"}});
  EXPECT_EQ(send_items(RecipeCommandId::kConfigGet, "", {"CC"}).value(), Strings{"CC="});
  EXPECT_EQ(ok("config-get", "CC=gcc"), "CC=gcc");
  // Shows where values come from: OPT from the session's context, CXX from the defaults passed to
  // start(), LD from the environment and YOT_MODE from the variant. A value after = in the
  // question is a fallback, used when none of these has one, as for CC=gcc above.
  EXPECT_EQ(
      send_items(RecipeCommandId::kConfigGet, "", {"OPT=9", "CXX=c++", "LD", "YOT_MODE=x"}).value(),
      (Strings{"OPT=1", "CXX=g++", "LD=gold", "YOT_MODE=debug"}));
  EXPECT_TRUE(send(RecipeCommandId::kConfigSet, "", {"CC=clang", "YOT_MODE=release"}).has_value());
  // The value that was set beats the fallback, but YOT_MODE still reads debug, since the session's
  // own variant does not change.
  EXPECT_EQ(ok("config-get", "CC=gcc\x1fYOT_MODE"), "CC=clang\x1fYOT_MODE=debug");
  // Entries hold the key, the fallback asked with and the value returned. Repeated questions are
  // recorded again, while variant keys and config-set leave no entry.
  EXPECT_EQ(session_->build_info().configs, (std::vector<ConfigDep>{
                                                {"CC", "", ""},
                                                {"CC", "gcc", "gcc"},
                                                {"OPT", "9", "1"},
                                                {"CXX", "c++", "g++"},
                                                {"LD", "", "gold"},
                                                {"CC", "gcc", "clang"},
                                            }));
  // The session's own request is untouched; later dependencies see the
  // new context, variant keys going into their variant.
  EXPECT_EQ(session_->build_info().request.encode(), session_request().encode());
  EXPECT_EQ(ok("need", "//lib:a"), "/out/a");
  Request dep = engine_->take_requests().at(0);
  EXPECT_EQ(dep.variant.str(), "linux-x64-release");
  EXPECT_EQ(dep.config_ctx, (ConfigMap{{"CC", "clang"}, {"OPT", "1"}}));
}

TEST_F(SessionTest, ConfigGetStopsAtAnInvalidValue) {
  ScopedEnv bad("BADVAL", "line1\nline2");
  start();
  // Keys are handled in order: A is recorded, BADVAL fails, and B is not reached.
  EXPECT_EQ(err("config-get",
                "A=1\x1f"
                "BADVAL\x1f"
                "B=2"),
            "config-get: config BADVAL value contains unsupported newline");
  EXPECT_EQ(session_->build_info().configs, (std::vector<ConfigDep>{{"A", "1", "1"}}));
  auto set = wire_->dispatch("1", "config-set", "A=x\ny", 0);
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "config-set: line break in \"A=x\\ny\"");
  // The refused set stored nothing. The fallback 1 from the earlier question is not remembered
  // either, so A is empty.
  EXPECT_EQ(ok("config-get", "A"), "A=");
}

TEST_F(SessionTest, ConcurrentConfigSetLandsBeforeOrAfterAWholeGet) {
  start();
  std::string items;
  // Builds K0 to K199 joined by 0x1f. A long list gives a concurrent set more time to land between
  // the first and the last key.
  for (int i = 0; i < 200; ++i) items += fmt::format("{}K{}", i ? "\x1f" : "", i);
  // Writes the same number to the first and last key in one command, so a get that sees two
  // different numbers was interrupted by a set.
  auto setter = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(
          wire_->dispatch("s", "config-set", fmt::format("K0={}\x1fK199={}", i, i), 0).has_value());
    }
  });
  for (int i = 0; i < 50; ++i) {
    // Calls dispatch directly, so both threads are inside the session at once without the socket
    // between them.
    auto got = wire_->dispatch("g", "config-get", items, 0);
    ASSERT_TRUE(got.has_value());
    std::string_view first = std::string_view(*got).substr(0, got->find('\x1f'));
    std::string_view last = std::string_view(*got).substr(got->rfind('\x1f') + 1);
    // Skips "K0=", 3 characters, and "K199=", 5 characters, leaving the values. Before the first
    // set both are empty, which also counts as equal.
    EXPECT_EQ(first.substr(3), last.substr(5)) << first << " vs " << last;
  }
  setter.get();
}

// Variables.

TEST_F(SessionTest, VarReadsTheVariablesOfABuiltTarget) {
  start();
  Request a = Request::make(tgt("lib", "a"), base_variant(), {{"OPT", "1"}});
  ASSERT_TRUE(make_dirs(a.out_dir(base_dir_)).has_value());
  // Stands in for a finished build: the command reads yot.vars from the output directory of the
  // request, so the context of a must match the session's.
  std::ofstream(a.out_dir(base_dir_) + "/yot.vars") << "CFLAGS: -O2\nLIBS: -lm\n";
  // One key replies with the bare value, and an unknown key with an empty one.
  EXPECT_EQ(send(RecipeCommandId::kVar, "//lib:a", {"CFLAGS"}).value(), "-O2");
  EXPECT_EQ(send(RecipeCommandId::kVar, "//lib:a", {"NOPE"}).value(), "");
  // Several keys reply as KEY=value in the order asked, so the caller can tell which value is
  // missing.
  EXPECT_EQ(
      decode_reply(ReplyForm::kValues,
                   send(RecipeCommandId::kVar, "//lib:a", {"LIBS", "NOPE", "CFLAGS"}).value()),
      (Strings{"LIBS=-lm", "NOPE=", "CFLAGS=-O2"}));
  // Reading variables neither builds the target nor makes it a dependency.
  EXPECT_TRUE(engine_->take_requests().empty());
  EXPECT_TRUE(session_->build_info().targets.empty());

  Request b = Request::make(tgt("lib", "b"), base_variant(), {{"OPT", "1"}});
  std::string vars_b = b.out_dir(base_dir_) + "/yot.vars";
  // The message names the key when just one was asked for. With two, as below, it names the target
  // alone.
  EXPECT_EQ(err("var", "//lib:b\x1eK"),
            "var //lib:b K: open " + vars_b + ": no such file or directory");
  EXPECT_EQ(err("var", "//lib:b\x1eK\x1fL"),
            "var //lib:b: open " + vars_b + ": no such file or directory");
  EXPECT_EQ(err("var", "//lib:a"), "var: expected target\x1ekey");
  EXPECT_EQ(err("var", "@bad//x:y\x1eK"), "var: unknown repository bad");
}

TEST_F(SessionTest, VarRecursiveGathersOverRecordedDependencies) {
  start();
  ConfigMap ctx = {{"OPT", "1"}};
  Request a = Request::make(tgt("lib", "a"), base_variant(), ctx);
  Request b = Request::make(tgt("lib", "b"), base_variant(), ctx);
  for (const auto& [req, libs] : {std::pair{a, "-la -lm"}, std::pair{b, "-lb -lm"}}) {
    ASSERT_TRUE(make_dirs(req.out_dir(base_dir_)).has_value());
    std::ofstream(req.out_dir(base_dir_) + "/yot.vars") << "LIBS: " << libs << "\n";
  }
  // b is a plain dependency, not a forwarded one, and its variables are gathered all the same.
  write_info(a, {}, {}, {{b, "sb", false}});
  // Words are gathered from a first, then b, and a repeated word keeps its first place: "-la -lm"
  // followed by "-lb -lm" gives "-la -lm -lb".
  EXPECT_EQ(send(RecipeCommandId::kVarRecursive, "//lib:a", {"LIBS"}).value(), "-la -lm -lb");
  // A target without a variables file adds nothing here, while plain var reports an error for it.
  EXPECT_EQ(send(RecipeCommandId::kVarRecursive, "//lib:none", {"LIBS"}).value(), "");
  EXPECT_EQ(err("var-r", "//lib:a"), "var-r: expected target\x1ekey");
  EXPECT_EQ(err("var-r", "@bad//x:y\x1eK"), "var-r: unknown repository bad");
}

}  // namespace
}  // namespace yot
