// The request path with recipes played in-process by a fake runner: every
// reuse step and reason text, skips, failures, cycles, the job limit and a
// large graph, without starting a process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "base/fs.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/test_util.h"
#include "base/thread.h"
#include "base/walk.h"
#include "engine/engine.h"
#include "engine/introspection.h"
#include "engine/recipe_session.h"
#include "engine/remote_cache.h"
#include "net/test_http_server.h"
#include "store/hash.h"

// Recipes below name only the fields they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace yot {
namespace {

// What one fake recipe declares and writes.
struct FakeRecipe {
  std::vector<std::string> needs;    // target names in package p
  std::vector<std::string> sources;  // paths below the project root
  std::vector<std::string> globs;    // patterns below the project root
  std::vector<std::string> configs;  // keys, with default "d"
  bool fail = false;
  bool skip = false;
  std::string prints;  // what the recipe prints before it ends
};

class FakeRunner : public RecipeRunner {
 public:
  explicit FakeRunner(std::string root) : root_(std::move(root)) {}

  void set(const std::string& name, FakeRecipe r) {
    MutexLock lock(mu_);
    recipes_[name] = std::move(r);
  }
  int runs(const std::string& name) {
    MutexLock lock(mu_);
    return runs_[name];
  }

  // Plays the recipe through its session, as the recipe's commands would.
  Result<RecipeOutcome> run(const RecipeJob& job, std::shared_ptr<RecipeSession> session) override {
    const Request& req = job.request;
    FakeRecipe r;
    {
      MutexLock lock(mu_);
      r = recipes_[req.target.name];
      ++runs_[req.target.name];
    }
    RecipeOutcome o;
    std::string content = req.target.name + ":";
    uint64_t arrival = 0;  // the commands' order, as a session's wire numbers them
    for (const std::string& s : r.sources) {
      TRY_ASSIGN(std::string p, session->handle(RecipeCommandId::kSrc, "//" + s, arrival++));
      content += read_file(p).value_or("?");
    }
    for (const std::string& g : r.globs) {
      TRY_ASSIGN(std::string matches,
                 session->handle(RecipeCommandId::kSrcGlob, "//" + g, arrival++));
      content += std::to_string(decode_reply(ReplyForm::kItemList, matches).size());
    }
    for (const std::string& k : r.configs) {
      TRY_ASSIGN(std::string kv, session->handle(RecipeCommandId::kConfigGet, k + "=d", arrival++));
      content += cut(kv, '=').after;
    }
    // Like a recipe's `yot need a b c`, every need at once, each on a
    // thread of its own.
    std::vector<Result<std::string>> results(r.needs.size(), Error(""));
    {
      std::vector<Thread> threads;
      for (size_t i = 0; i < r.needs.size(); ++i) {
        threads.push_back(*spawn_thread([&, i, n = arrival++] {
          results[i] = session->handle(RecipeCommandId::kNeed, "//p:" + r.needs[i], n);
        }));
      }
      for (Thread& t : threads) t.join();
    }
    for (size_t i = 0; i < r.needs.size(); ++i) {
      if (!results[i]) {
        o.failure = Error("exit status 1");
        print(job, "need " + r.needs[i] + ": " + results[i].error().message() + "\n");
        return o;
      }
      std::string dep_output = read_file(path::join(*results[i], "f")).value_or("");
      content += hash_bytes(dep_output).substr(0, 8);
    }
    print(job, r.prints);
    if (r.fail) {
      o.failure = Error("exit status 1");
      print(job, "boom\n");
      return o;
    }
    if (r.skip) {
      TRY(session->handle(RecipeCommandId::kSkip, "", arrival++));
    }
    if (!job.stage.empty()) {
      int fd = ::open(path::join(job.stage, "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        (void)!::write(fd, content.data(), content.size());
        ::close(fd);
      }
    }
    return o;
  }

 private:
  // What a recipe prints goes where the job says, as a process's would.
  static void print(const RecipeJob& job, std::string_view text) {
    if (job.output_fd >= 0) write_all(job.output_fd, text);
  }

  std::string root_;
  Mutex mu_;
  std::map<std::string, FakeRecipe> recipes_ GUARDED_BY(mu_);
  std::map<std::string, int> runs_ GUARDED_BY(mu_);
};

// Where the test projects live: in memory where the system offers it, so
// graphs of thousands of targets are quick to commit and remove.
std::string project_parent() {
  return ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : ::testing::TempDir();
}

class RequestBuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runner_ = std::make_shared<FakeRunner>(tmp_.path());
    tmp_.write(".yot.config", "");
  }

  // A target with a recipe file of its own.
  void recipe(const std::string& name, FakeRecipe r, const std::string& do_file = "") {
    tmp_.write(do_file.empty() ? "p/" + name + ".do" : do_file, "# " + name + "\n", 0755);
    runner_->set(name, std::move(r));
  }

  // A new engine, as a new command would make: caches start empty.
  std::unique_ptr<Engine> engine(int jobs = 0) {
    EngineHooks hooks;
    hooks.infof = [this](std::string_view m) {
      MutexLock lock(mu_);
      info_.emplace_back(m);
    };
    hooks.on_event = [this](const BuildEvent& e) {
      static constexpr const char* kKinds[] = {"start",  "recipe",     "wait",
                                               "resume", "recipe end", "end"};
      std::string line = fmt::format("{} {}", kKinds[static_cast<int>(e.kind)], e.request.str());
      if (e.kind == BuildEvent::Kind::kRecipeFinished) {
        line += fmt::format(" {} bytes{}", e.output_bytes, e.log_file.empty() ? "" : " kept");
      }
      if (e.failed) line += " failed";
      if (e.cached) line += " cached";
      MutexLock lock(mu_);
      events_.push_back(std::move(line));
    };
    hooks.on_recipe_failure = [this](const RecipeFailure& f) {
      std::string printed(64, '\0');
      ssize_t n = ::pread(f.output_fd, printed.data(), printed.size(), 0);
      printed.resize(n > 0 ? static_cast<size_t>(n) : 0);
      MutexLock lock(mu_);
      failures_.push_back(fmt::format("{}: {} kept in {}", f.target.str(), quote(printed),
                                      f.log_file.empty() ? "nothing" : f.log_file));
    };
    Config config = default_config();
    config.cache_url = cache_url_;
    auto e = Engine::create(EngineOptions{tmp_.path(), std::move(config), "stamp", std::move(hooks),
                                          jobs, std::make_unique<Forward>(runner_)});
    EXPECT_TRUE(e) << e.error().message();
    return std::move(*e);
  }

  Request req(const std::string& name, const ConfigMap& ctx = {}) {
    return Request::make(Target{"", "p", name, {}}, Variant::compute(default_config().variant_keys),
                         ctx);
  }

  // Builds a target with a new engine: the result or the error text, and
  // what the engine reported.
  struct Built {
    std::string reason;  // or "error: <text>"
    std::string stamp;
    std::vector<std::string> info;
  };
  Built build(const std::string& name, const ConfigMap& ctx = {}) {
    auto e = engine();
    {
      MutexLock lock(mu_);
      info_.clear();
    }
    auto r = e->request({}, req(name, ctx));
    e->close();
    MutexLock lock(mu_);
    if (!r) return {"error: " + r.error().message(), "", info_};
    return {r->reason, r->stamp, info_};
  }
  std::string stale(const std::string& name, const ConfigMap& ctx = {}) {
    auto e = engine();
    std::string s = e->check_stale(req(name, ctx)).query_text();
    e->close();
    return s;
  }
  std::string out(const std::string& name) { return req(name).out_dir(tmp_ / ".yot"); }

  // The engine owns its runner; the test keeps the fake.
  struct Forward : RecipeRunner {
    explicit Forward(std::shared_ptr<FakeRunner> f) : fake(std::move(f)) {}
    Result<RecipeOutcome> run(const RecipeJob& job,
                              std::shared_ptr<RecipeSession> session) override {
      return fake->run(job, std::move(session));
    }
    std::shared_ptr<FakeRunner> fake;
  };

  testing_util::TempDir tmp_{project_parent()};
  std::string cache_url_;  // the engines' remote cache, if any
  std::shared_ptr<FakeRunner> runner_;
  Mutex mu_;
  std::vector<std::string> info_ GUARDED_BY(mu_);
  std::vector<std::string> events_ GUARDED_BY(mu_);
  std::vector<std::string> failures_ GUARDED_BY(mu_);
};

TEST_F(RequestBuildTest, EveryReuseStepWithItsReason) {
  tmp_.write("src.txt", "one");
  recipe("b", {.sources = {"src.txt"}});
  recipe("a", {.needs = {"b"}, .configs = {"K"}});
  const std::string src = tmp_ / "src.txt";

  EXPECT_EQ(build("a").reason, "no prior build");
  EXPECT_EQ(read_file(out("a") + "/f").value_or(""),
            "a:d" + hash_bytes(read_file(out("b") + "/f").value_or("")).substr(0, 8));
  // Every reuse is named, as every rebuild is.
  Built deep = build("a");
  EXPECT_EQ(deep.reason, "deep trace hit");
  EXPECT_EQ(deep.info, std::vector<std::string>{"deep trace hit //p:a"});
  ::unlink(req("a").deep_info_file(tmp_ / ".yot").c_str());
  Built hit = build("a");
  EXPECT_EQ(hit.reason, "cache hit");
  EXPECT_EQ(hit.info, (std::vector<std::string>{"deep trace hit //p:b", "cache hit //p:a"}));
  ::unlink(out("a").c_str());
  Built restored = build("a");
  EXPECT_EQ(restored.reason, "cache hit (output restored)");
  EXPECT_EQ(restored.info.back(), "cache hit //p:a (output restored)");

  // b is asked for by the check and again by the recipe.
  Built changed = build("a", {{"K", "2"}});
  EXPECT_EQ(changed.reason, "cache miss");
  EXPECT_EQ(changed.info,
            (std::vector<std::string>{"deep trace hit //p:b", "rebuild //p:a: config changed: K",
                                      "build //p:a: cache miss", "deep trace hit //p:b"}));
  Built back = build("a");
  EXPECT_EQ(back.reason, "trace hit (config changed: K)");

  tmp_.write("src.txt", "two");
  Built dep = build("a");
  EXPECT_EQ(dep.reason, "cache miss");
  EXPECT_EQ(dep.info, (std::vector<std::string>{
                          "rebuild //p:b: source changed: " + src, "build //p:b: cache miss",
                          "rebuild //p:a: dep changed: " + req("b").key(),
                          "build //p:a: cache miss", "deep trace hit //p:b"}));
  EXPECT_EQ(runner_->runs("a"), 3);
  EXPECT_EQ(runner_->runs("b"), 2);

  // A dependency that fails makes its dependent stale; the dependent's own
  // recipe then fails when it asks for it.
  recipe("b", {.sources = {"src.txt"}, .fail = true});
  tmp_.write("src.txt", "three");
  Built failed = build("a");
  EXPECT_EQ(failed.reason, "error: recipe " + (tmp_ / "p/a.do") + " failed: exit status 1");
  EXPECT_EQ(failed.info.at(2), "rebuild //p:a: dep failed: " + req("b").key() + ": recipe " +
                                   (tmp_ / "p/b.do") + " failed: exit status 1");
}

TEST_F(RequestBuildTest, RecipeMovedIsASourceChangeWithoutTraceHit) {
  recipe("a", {}, "p/default.do");
  EXPECT_EQ(build("a").reason, "no prior build");
  recipe("a", {});  // p/a.do is more specific than p/default.do
  Built moved = build("a");
  EXPECT_EQ(moved.reason, "cache miss");
  EXPECT_EQ(moved.info[0], "rebuild //p:a: source changed: " + (tmp_ / "p/a.do"));
  EXPECT_EQ(runner_->runs("a"), 2);
}

TEST_F(RequestBuildTest, SkipFailureAndRecordedState) {
  recipe("s", {.skip = true});
  Built first = build("s");
  EXPECT_EQ(first.reason, "skipped (no prior build)");
  EXPECT_EQ(first.stamp, "skip");
  EXPECT_FALSE(path_exists(out("s")));
  EXPECT_EQ(build("s").reason, "skipped (cache miss)");

  recipe("f", {.fail = true});
  recipe("g", {.needs = {"f"}});
  Built failed = build("g");
  EXPECT_EQ(failed.reason, "error: recipe " + (tmp_ / "p/g.do") + " failed: exit status 1");
  for (const char* name : {"f", "g"}) {
    EXPECT_FALSE(path_exists(req(name).stamp_file(tmp_ / ".yot"))) << name;
    EXPECT_FALSE(path_exists(out(name))) << name;
  }
  // A record that cannot be written fails the request and leaves no stamp
  // that would pass for a result.
  recipe("r", {});
  tmp_.mkdir(".yot/v/" + req("r").variant.str() + "/p/r/buildinfo/x");
  Built unrecorded = build("r");
  EXPECT_TRUE(unrecorded.reason.starts_with("error: record //p:r: ")) << unrecorded.reason;
  EXPECT_FALSE(path_exists(req("r").stamp_file(tmp_ / ".yot")));

  EXPECT_TRUE(build("nothing").reason.starts_with(
      "error: no recipe for //p:nothing; searched:\n  " + (tmp_ / "p/nothing.do") + "\n"));
  EXPECT_FALSE(path_exists(req("nothing").lock_file(tmp_ / ".yot")));
}

// Every recipe run keeps what it printed as its request's log, replacing
// the log of the run before; a failed run's output reaches the failure
// hook through the kept file. The front end learns of each step through
// events, in order.
TEST_F(RequestBuildTest, RecipeOutputIsKeptAndEventsTellEachStep) {
  const std::string log = req("a").log_file(tmp_ / ".yot");
  recipe("b", {.prints = "warning: b\n"});
  recipe("a", {.needs = {"b"}});
  build("a");
  EXPECT_EQ(read_file(log).value_or("<none>"), "<none>");
  EXPECT_EQ(read_file(req("b").log_file(tmp_ / ".yot")).value_or(""), "warning: b\n");
  auto events_of = [&](const std::string& label) {
    MutexLock lock(mu_);
    std::vector<std::string> of;
    for (const std::string& e : events_) {
      if (e.ends_with(" " + label) || e.find(" " + label + " ") != std::string::npos) {
        of.push_back(e);
      }
    }
    events_.clear();
    return of;
  };
  EXPECT_EQ(events_of("//p:b"),
            (std::vector<std::string>{"start //p:b", "recipe //p:b",
                                      "recipe end //p:b 11 bytes kept", "end //p:b"}));
  build("a");
  EXPECT_EQ(events_of("//p:a"), (std::vector<std::string>{"start //p:a", "end //p:a cached"}));

  // A new run replaces the log; one that prints nothing leaves none.
  recipe("a", {.needs = {"b"}, .prints = "first\n"});
  tmp_.write("p/a.do", "# a, edited\n", 0755);
  build("a");
  EXPECT_EQ(read_file(log).value_or(""), "first\n");
  recipe("a", {.needs = {"b"}});
  tmp_.write("p/a.do", "# a, edited again\n", 0755);
  build("a");
  EXPECT_FALSE(path_exists(log));

  (void)events_of("");  // forget the runs above
  recipe("a", {.needs = {"b"}, .fail = true, .prints = "compiling\n"});
  tmp_.write("p/a.do", "# a, failing\n", 0755);
  EXPECT_TRUE(build("a").reason.starts_with("error: recipe "));
  EXPECT_EQ(read_file(log).value_or(""), "compiling\nboom\n");
  // Its need of b is a wait: the front end does not count it as working.
  EXPECT_EQ(events_of("//p:a"), (std::vector<std::string>{
                                    "start //p:a", "recipe //p:a", "wait //p:a", "resume //p:a",
                                    "recipe end //p:a 15 bytes kept failed", "end //p:a failed"}));
  MutexLock lock(mu_);
  EXPECT_EQ(failures_, (std::vector<std::string>{"//p:a: \"compiling\\nboom\\n\" kept in " + log}));
  auto left = list_dir_sorted(path::dir(log)).value_or(std::vector<std::string>{});
  EXPECT_EQ(left, (std::vector<std::string>{"lock", "log"})) << "no temporary log is left behind";
}

// What `query stale` says and what the next build does come from one
// decision: for each way a result can go stale, the query's reason and the
// build's report agree.
TEST_F(RequestBuildTest, QueryStaleAndTheNextBuildAgree) {
  tmp_.write("g/x.c", "x");
  recipe("b", {.sources = {"dep.txt"}});
  recipe("a", {.needs = {"b"}, .sources = {"src.txt"}, .globs = {"g/*.c"}, .configs = {"K"}});
  const std::string src = tmp_ / "src.txt";
  struct Case {
    std::string what;
    std::function<void()> change;
    ConfigMap ctx;
    std::string query;    // what query stale says
    std::string rebuild;  // the "rebuild" report, or "" for none
    std::string reason;   // the build's reason
  };
  std::vector<Case> cases = {
      {"untouched", [] {}, {}, "", "", "deep trace hit"},
      {"output removed",
       [&] { ::unlink(out("a").c_str()); },
       {},
       "output missing",
       "",
       "cache hit (output restored)"},
      {"source edited",
       [&] { tmp_.write("src.txt", "two"); },
       {},
       "source changed: " + src,
       "rebuild //p:a: source changed: " + src,
       "cache miss"},
      {"source removed",
       [&] { ::unlink(src.c_str()); },
       {},
       "source missing: " + src,
       "rebuild //p:a: source changed: " + src,
       "error"},
      {"glob match added",
       [&] { tmp_.write("g/y.c", "y"); },
       {},
       "glob changed: " + (tmp_ / "g/*.c"),
       "rebuild //p:a: glob changed: " + (tmp_ / "g/*.c"),
       "cache miss"},
      {"config changed",
       [] {},
       {{"K", "2"}},
       "config changed: K (\"d\" -> \"2\")",
       "rebuild //p:a: config changed: K",
       "cache miss"},
      {"dependency rebuilt",
       [&] {
         tmp_.write("dep.txt", "two");
         build("b");
       },
       {},
       "dep changed: //p:b",
       "",
       "cache miss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a first build, so no record of an earlier
    // case's context remains.
    ASSERT_TRUE(remove_all(tmp_ / ".yot").has_value());
    tmp_.write("src.txt", "one");
    tmp_.write("dep.txt", "one");
    ::unlink((tmp_ / "g/y.c").c_str());
    build("a");
    ASSERT_EQ(build("a").reason, "deep trace hit");
    c.change();
    EXPECT_EQ(stale("a", c.ctx), c.query);
    Built b = build("a", c.ctx);
    if (c.reason == "error") {
      EXPECT_TRUE(b.reason.starts_with("error: ")) << b.reason;
    } else {
      EXPECT_EQ(b.reason, c.reason);
    }
    if (!c.rebuild.empty()) {
      EXPECT_NE(std::find(b.info.begin(), b.info.end(), c.rebuild), b.info.end());
    }
    if (c.what == "dependency rebuilt") {
      // After b's own lines (its reuse or rebuild), the first of a.
      auto first_of_a = std::find_if(b.info.begin(), b.info.end(), [](const std::string& line) {
        return line.contains("//p:a");
      });
      ASSERT_NE(first_of_a, b.info.end());
      EXPECT_EQ(*first_of_a, "rebuild //p:a: dep changed: " + req("b").key());
    }
  }
}

// A request that failed fails again at once for every later requester of
// the same engine: the dependents' staleness checks, their recipes' needs
// and other targets that need it do not run its recipe again.
TEST_F(RequestBuildTest, AFailedRequestRunsOncePerEngine) {
  struct Case {
    int depth;  // t0 needs t1 ... needs t<depth-1>, the leaf
    int jobs;
  };
  for (Case c : std::vector<Case>{{2, 0}, {3, 1}, {6, 0}, {6, 1}}) {
    SCOPED_TRACE(fmt::format("depth {} jobs {}", c.depth, c.jobs));
    const std::string prefix = fmt::format("d{}j{}t", c.depth, c.jobs);
    auto name = [&](int i) { return prefix + std::to_string(i); };
    const std::string leaf_src = prefix + ".txt";
    tmp_.write(leaf_src, "one");
    for (int i = 0; i < c.depth; ++i) {
      FakeRecipe r;
      if (i + 1 < c.depth) r.needs.push_back(name(i + 1));
      if (i + 1 == c.depth) r.sources.push_back(leaf_src);
      recipe(name(i), r);
    }
    recipe(prefix + "other", {.needs = {name(c.depth - 1)}});
    for (const std::string& top : {name(0), prefix + "other"}) (void)build(top);
    // The leaf's source changes and its recipe now fails on it.
    recipe(name(c.depth - 1), {.sources = {leaf_src}, .fail = true});
    tmp_.write(leaf_src, "two");

    auto e = engine(c.jobs);
    auto [results, failures] =
        build_all(*e, {Target{"", "p", name(0), {}}, Target{"", "p", prefix + "other", {}}});
    EXPECT_EQ(failures.size(), 2u);
    for (int i = 0; i < c.depth; ++i) EXPECT_EQ(runner_->runs(name(i)), 2) << name(i);
    EXPECT_EQ(runner_->runs(prefix + "other"), 2);
    // A later requester gets the same error without a run.
    auto first = e->request({}, req(name(c.depth - 1)));
    auto again = e->request({}, req(name(c.depth - 1)));
    ASSERT_FALSE(first);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "recipe " + (tmp_ / ("p/" + name(c.depth - 1) + ".do")) + " failed: exit status 1");
    EXPECT_EQ(runner_->runs(name(c.depth - 1)), 2);
    // Clearing the caches (watch mode between passes) forgets the failure.
    e->clear_caches();
    EXPECT_FALSE(e->request({}, req(name(c.depth - 1))));
    EXPECT_EQ(runner_->runs(name(c.depth - 1)), 3);
    e->close();
  }
}

// A skipped request's inputs, and everything below it, stay in its
// dependents' deep sets: a change or a failure below a skipped target
// reaches the targets above it, while an untouched graph stays a deep trace
// hit without running the skipped recipe again.
TEST_F(RequestBuildTest, ChangesBelowASkippedTargetReachItsDependents) {
  struct Case {
    std::string what;
    bool leaf_fails;
    std::string reason;  // of //p:top after the leaf's source changed
  };
  for (const Case& c :
       std::vector<Case>{{"source change", false, "cache hit"}, {"failure", true, "error"}}) {
    SCOPED_TRACE(c.what);
    std::string n = c.leaf_fails ? "f" : "s";
    tmp_.write(n + "leaf.txt", "one");
    recipe(n + "leaf", {.sources = {n + "leaf.txt"}});
    recipe(n + "agg", {.needs = {n + "leaf"}, .skip = true});
    recipe(n + "top", {.needs = {n + "agg"}});
    EXPECT_EQ(build(n + "top").reason, "no prior build");
    EXPECT_EQ(build(n + "top").reason, "deep trace hit");
    EXPECT_EQ(runner_->runs(n + "agg"), 1);

    recipe(n + "leaf", {.sources = {n + "leaf.txt"}, .fail = c.leaf_fails});
    tmp_.write(n + "leaf.txt", "two");
    Built b = build(n + "top");
    if (c.reason == "error") {
      EXPECT_EQ(b.reason,
                "error: recipe " + (tmp_ / ("p/" + n + "top.do")) + " failed: exit status 1");
    } else {
      EXPECT_EQ(b.reason, c.reason);
    }
    EXPECT_EQ(runner_->runs(n + "leaf"), 2);
    EXPECT_EQ(runner_->runs(n + "agg"), 2);
  }
}

// An edit undone: the build restores the earlier output through a trace
// and records the inputs it was built from, so `query stale` agrees with
// the next build that nothing is to be done.
TEST_F(RequestBuildTest, QueryStaleAfterAnUndoneEdit) {
  tmp_.write("greet.h", "int greet(void);\n");
  recipe("o", {.sources = {"greet.h"}});
  recipe("lib", {.needs = {"o"}});
  for (std::string top : {"o", "lib"}) {
    SCOPED_TRACE(top);
    build(top);
    tmp_.write("greet.h", "int greet(void); /* note */\n");
    build(top);
    tmp_.write("greet.h", "int greet(void);\n");
    Built undone = build(top);
    EXPECT_TRUE(undone.reason.starts_with("trace hit (")) << undone.reason;
    EXPECT_EQ(stale("o"), "");
    EXPECT_EQ(stale(top), "");
    int runs = runner_->runs("o");
    EXPECT_TRUE(build(top).reason.ends_with("hit")) << build(top).reason;
    EXPECT_EQ(runner_->runs("o"), runs);
    EXPECT_EQ(stale("o"), "");
  }
}

TEST_F(RequestBuildTest, CyclesAreRefusedAlongChainsAndAcrossRequesters) {
  recipe("x", {.needs = {"y"}});
  recipe("y", {.needs = {"x"}});
  EXPECT_EQ(build("x").reason, "error: recipe " + (tmp_ / "p/x.do") + " failed: exit status 1");

  // Both members requested at once: each reaches the other through the
  // other's build, and neither hangs.
  auto e = engine();
  std::vector<Result<BuildResult>> results(2, Error(""));
  std::vector<Thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.push_back(*spawn_thread([&, i] { results[i] = e->request({}, req(i ? "y" : "x")); }));
  }
  for (Thread& t : threads) t.join();
  for (auto& r : results) EXPECT_FALSE(r);
  e->close();
  EXPECT_EQ(build("__pkg__").reason,
            "error: //p:__pkg__ is not a build target (use it in recipe_dir, or reference source "
            "files via `yot src`)");
}

// With one job slot, a recipe that waits for its dependencies lends its
// slot to them; otherwise this chain could never finish.
// Each reuse step that can take its tree or trace from the remote cache,
// once the local store has lost them.
TEST_F(RequestBuildTest, RemoteReuseSteps) {
  testing_util::TestHttpServer server;
  cache_url_ = server.url("/files/");
  tmp_.write("src.txt", "one");
  recipe("a", {.sources = {"src.txt"}});
  auto push = [&] {
    auto e = engine();
    RemoteCache remote(cache_url_, nullptr);
    auto r = remote.push_request(e->cas(), e->store(), "stamp", req("a"));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    e->close();
  };
  auto forget_local = [&](bool traces) {
    ASSERT_TRUE(remove_all(tmp_ / ".yot/store/cas").has_value());
    ASSERT_TRUE(remove_all(tmp_ / ".yot/tree-cache").has_value());
    if (traces) {
      ASSERT_TRUE(remove_all(tmp_ / ".yot/store/trace").has_value());
    }
    ::unlink(out("a").c_str());
  };
  EXPECT_EQ(build("a").reason, "no prior build");
  push();
  const std::string first = read_file(out("a") + "/f").value_or("");

  forget_local(false);
  EXPECT_EQ(build("a").reason, "remote hit (output restored)");
  EXPECT_EQ(read_file(out("a") + "/f").value_or(""), first);

  forget_local(true);
  EXPECT_EQ(build("a").reason, "remote hit (deep trace)");
  EXPECT_EQ(runner_->runs("a"), 1);

  tmp_.write("src.txt", "two");
  EXPECT_EQ(build("a").reason, "cache miss");
  tmp_.write("src.txt", "one");
  forget_local(true);
  // The deep trace names the first tree again: it is found remotely before
  // the shallow one is asked for.
  EXPECT_EQ(build("a").reason, "remote hit (deep trace)");
  EXPECT_EQ(read_file(out("a") + "/f").value_or(""), first);
  EXPECT_EQ(runner_->runs("a"), 2);

  // Without deep traces the shallow one of the changed inputs serves.
  tmp_.write("src.txt", "two");
  EXPECT_EQ(build("a").reason, "cache miss");
  push();
  server.erase_prefix("trace/deep/");
  tmp_.write("src.txt", "one");
  forget_local(true);
  Built b = build("a");
  EXPECT_EQ(b.reason, "remote hit (trace)");
  EXPECT_NE(std::find(b.info.begin(), b.info.end(), "remote hit //p:a (trace)"), b.info.end());
  EXPECT_EQ(read_file(out("a") + "/f").value_or(""), first);
  EXPECT_EQ(runner_->runs("a"), 3);
}

// Two thousand targets in forty groups under one top target: the request
// path's own cost per target, with small deep records. Runs in every
// configuration, the thread checker's included.
TEST_F(RequestBuildTest, WideGraphOfTwoThousandTargets) {
  constexpr int kGroups = 40, kMembers = 49;
  FakeRecipe top;
  for (int g = 0; g < kGroups; ++g) {
    FakeRecipe head;
    for (int m = 0; m < kMembers; ++m) {
      std::string member = "m" + std::to_string(g) + "_" + std::to_string(m);
      recipe(member, {});
      head.needs.push_back(member);
    }
    recipe("g" + std::to_string(g), head);
    top.needs.push_back("g" + std::to_string(g));
  }
  recipe("top", top);
  EXPECT_EQ(build("top").reason, "no prior build");
  EXPECT_EQ(runner_->runs("m39_48"), 1);
  EXPECT_EQ(build("top").reason, "deep trace hit");
}

// A graph of chains whose deep records grow with their depth (the top
// one's names all 2,000 recipes), built with one job slot: slot lending
// while recipes wait on their dependencies.
TEST_F(RequestBuildTest, LargeGraphWithOneJobSlotScale) {
  constexpr int kTargets = 2000;
  for (int i = 0; i < kTargets; ++i) {
    FakeRecipe r;
    if (i + 1 < kTargets && i % 50 != 49) r.needs.push_back("t" + std::to_string(i + 1));
    if (i + 50 < kTargets) r.needs.push_back("t" + std::to_string(i + 50));
    recipe("t" + std::to_string(i), r);
  }
  auto e = engine(1);
  std::vector<Target> targets;
  for (int i = 0; i < kTargets; i += 100)
    targets.push_back(Target{"", "p", "t" + std::to_string(i), {}});
  auto [results, failures] = build_all(*e, targets);
  e->close();
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(results.size(), targets.size());
  for (int i = 0; i < kTargets; i += 7) EXPECT_EQ(runner_->runs("t" + std::to_string(i)), 1);
}

}  // namespace
}  // namespace yot
