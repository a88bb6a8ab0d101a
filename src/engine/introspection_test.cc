// Introspection over recorded state written directly, so that shapes no
// real build leaves behind (a recorded cycle, damaged files) are covered.
#include "engine/introspection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/test_util.h"
#include "metadata/request_store.h"
#include "store/hash.h"

namespace yot {

using testing_util::ScopedEnv;
namespace {

// Each test writes stamps and build info straight through the engine's own store, without running
// a recipe, and then checks what the introspection functions read back. Nothing is recorded until
// a test calls record().
class IntrospectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineOptions options;
    options.root = tmp_.path();
    options.config = default_config();
    options.build_stamp = "stamp";
    auto e = Engine::create(std::move(options));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = std::move(*e);
  }
  void TearDown() override {
    // googletest runs TearDown even after a fatal failure in SetUp, so engine_ is still null here
    // when Engine::create failed.
    if (engine_) engine_->close();
  }

  // A YOT_MODE entry in a config selects the request's variant; an entry such as K=V stays in its
  // context and shows in str(), as in "//p:tool {K=V}".
  Request req(std::string_view name, const ConfigMap& config = {}) {
    return Request::make(Target{"", "p", std::string(name), {}}, engine_->variant(), config);
  }
  const std::string& base() const { return engine_->layout().base_dir; }
  const RequestStore& store() const { return engine_->store(); }

  // Records a built request: a stamp, an output directory and build info
  // needing `deps` with their current stamps.
  void record(const Request& r, const std::vector<Request>& deps, BuildInfo info = {}) {
    ASSERT_TRUE(store().write_stamp(r, "s-" + r.target.name));
    ASSERT_TRUE(make_dirs(r.out_dir(base())));
    info.request = r;
    // The dependency's stamp is derived from its name, not read from the store, so a dependency
    // may be recorded later or not at all. Once record(u) has run, its stamp "s-u" matches what t
    // recorded for it.
    for (const Request& d : deps) info.targets.push_back({d, "s-" + d.target.name, false});
    ASSERT_TRUE(store().write_build_info(r, info));
  }

  // str() does not show the variant, so a test that cares about it has to check variant.str()
  // separately.
  std::vector<std::string> names(const std::vector<Request>& reqs) {
    std::vector<std::string> out;
    for (const Request& r : reqs) out.push_back(r.str());
    return out;
  }

  // Declared before engine_, so it is destroyed after it: the engine never outlives the directory
  // object its root comes from.
  testing_util::TempDir tmp_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(IntrospectionTest, CycleAndSharedDependencyLeaves) {
  record(req("a"), {req("b")});
  // Walking from a reaches b and then a again while a is still among the ancestors, which makes
  // that second a a cycle leaf.
  record(req("b"), {req("a"), req("c")});
  DepNode root = deps_tree(*engine_, req("a"));
  EXPECT_FALSE(root.not_built);
  EXPECT_FALSE(root.cycle);
  ASSERT_EQ(root.children.size(), 1u);
  const DepNode& b = root.children[0];
  EXPECT_EQ(b.request.str(), "//p:b");
  ASSERT_EQ(b.children.size(), 2u);
  EXPECT_EQ(b.children[0].request.str(), "//p:a");
  EXPECT_TRUE(b.children[0].cycle);
  EXPECT_TRUE(b.children[0].children.empty());
  EXPECT_EQ(b.children[1].request.str(), "//p:c");  // never built: a leaf
  EXPECT_FALSE(b.children[1].cycle);
  EXPECT_TRUE(b.children[1].children.empty());

  // b's second need of a is a cycle; a shared dependency is not.
  record(req("top"), {req("l"), req("r")});
  record(req("l"), {req("shared")});
  record(req("r"), {req("shared")});
  record(req("shared"), {req("leaf")});
  DepNode top = deps_tree(*engine_, req("top"));
  ASSERT_EQ(top.children.size(), 2u);
  // Children keep the recorded order, so l is walked before r and its copy of shared is the one
  // that gets expanded. By the time r needs shared, it has left the ancestors but stays in the
  // shown set, hence seen and not cycle.
  const DepNode& first = top.children[0].children.at(0);
  const DepNode& again = top.children[1].children.at(0);
  EXPECT_EQ(first.request.str(), "//p:shared");
  EXPECT_FALSE(first.seen || first.cycle);
  EXPECT_EQ(first.children.size(), 1u);
  EXPECT_EQ(again.request.str(), "//p:shared");
  EXPECT_TRUE(again.seen);
  EXPECT_FALSE(again.cycle);
  EXPECT_TRUE(again.children.empty());

  // With neither stamp nor build info, the root is still returned, as a leaf with not_built set.
  DepNode never = deps_tree(*engine_, req("zz"));
  EXPECT_TRUE(never.not_built);
  EXPECT_TRUE(never.children.empty());
}

TEST_F(IntrospectionTest, ReverseDepsScanTheVariantsBuildInfos) {
  const Request d = req("d");
  record(d, {});
  record(req("y"), {d});
  // The same request with a configuration context has the same key.
  record(req("x"), {req("d", {{"K", "V"}})});
  // Both dependencies have d's key; the scan of a build info stops at its first match.
  record(req("x2"), {req("d"), req("d", {{"K", "W"}})});  // listed once
  // Mentions d's encoding without depending on it.
  BuildInfo mentions;
  // The path contains "//p:d", so this file passes the cheap text search and is dropped only when
  // the keys of its parsed targets are compared.
  mentions.sources.push_back({"/src//p:d", std::string(64, '0'), false});
  record(req("m"), {}, mentions);
  // Unparsable although it names d.
  record(req("bad"), {});
  // Replaces the build info that record() just wrote. The temporary stream closes at the end of
  // the statement, so the text is on disk before the scan.
  std::ofstream(req("bad").build_info_file(base())) << "request //p:bad\ntarget s-d //p:d/..\n";
  // Another variant's dependent lives in another directory, and is one
  // (a build-time tool is needed across variants).
  Request other =
      Request::make(Target{"", "p", "o", {}}, engine_->variant(), {{"YOT_MODE", "release"}});
  BuildInfo other_info;
  other_info.request = other;
  other_info.targets.push_back({d, "s-d", false});
  // No stamp is written for o: reverse_deps reads build infos alone.
  ASSERT_TRUE(store().write_build_info(other, other_info));

  std::vector<Request> found = reverse_deps(*engine_, d);
  // Paths sort by variant directory first, so o in the release variant follows y although its name
  // sorts before x.
  EXPECT_EQ(names(found), (std::vector<std::string>{"//p:x", "//p:x2", "//p:y", "//p:o"}));
  EXPECT_EQ(found.back().variant.str(), "linux-x64-release");
  EXPECT_TRUE(reverse_deps(*engine_, req("y")).empty());
}

TEST_F(IntrospectionTest, OtherVariantsARequestIsBuiltIn) {
  auto in = [&](std::string_view mode, std::string_view name) {
    return Request::make(Target{"", "p", std::string(name), {}}, engine_->variant(),
                         {{"YOT_MODE", std::string(mode)}});
  };
  record(in("release", "tool"), {});
  record(in("profile", "tool"), {});
  record(in("debug", "app"), {in("release", "tool")});
  // Build info without a stamp: not built there.
  BuildInfo half;
  half.request = in("asan", "tool");
  // asan gets past the directory and build-info checks and is dropped by the stamp check.
  ASSERT_TRUE(store().write_build_info(half.request, half));

  std::vector<Request> others = built_in_other_variants(*engine_, req("tool", {{"K", "V"}}));
  ASSERT_EQ(others.size(), 2u);
  EXPECT_EQ(others[0].variant.str(), "linux-x64-profile");
  EXPECT_EQ(others[1].variant.str(), "linux-x64-release");
  EXPECT_EQ(others[1].str(), "//p:tool {K=V}");  // the context asked with
  // app is recorded only in the variant asked from, and that directory is skipped.
  EXPECT_TRUE(built_in_other_variants(*engine_, req("app")).empty());
  // Asked from release, the release directory is the one skipped, which leaves profile.
  EXPECT_EQ(built_in_other_variants(*engine_, in("release", "tool")).size(), 1u);
}

TEST_F(IntrospectionTest, StalenessAndConfigOfRecordedState) {
  const std::string src = tmp_ / "src.txt";
  tmp_.write("src.txt", "one");
  BuildInfo info;
  info.sources.push_back({src, hash_bytes("one"), false});
  // The default comes before the value here, whereas ConfigEntry lists the value first: "D" is the
  // default and "1" what was read.
  info.configs.push_back({"INTRO_K", "D", "1"});
  record(req("t"), {req("u")}, info);
  record(req("u"), {});

  // Makes the key resolve to the recorded "1" instead of its default "D"; otherwise t would not be
  // up to date below.
  ScopedEnv env("INTRO_K", "1");
  EXPECT_EQ(engine_->check_stale(req("t")).query_text(), "");
  auto config = request_config(*engine_, req("t"));
  ASSERT_TRUE(config);
  ASSERT_EQ(config->size(), 1u);
  EXPECT_EQ((*config)[0].key, "INTRO_K");
  EXPECT_EQ((*config)[0].value, "1");
  EXPECT_EQ((*config)[0].default_value, "D");
  EXPECT_EQ((*config)[0].current, "1");
  // The request's own context wins over the environment, and the quote inside the value is escaped
  // in the text.
  EXPECT_EQ(engine_->check_stale(req("t", {{"INTRO_K", "a\"b"}})).query_text(),
            "config changed: INTRO_K (\"1\" -> \"a\\\"b\")");

  // t recorded "s-u" for u, so a new stamp alone makes t stale.
  ASSERT_TRUE(store().write_stamp(req("u"), "s-new"));
  EXPECT_EQ(engine_->check_stale(req("t")).query_text(), "dep changed: //p:u");
  ::unlink(req("u").stamp_file(base()).c_str());
  EXPECT_EQ(engine_->check_stale(req("t")).query_text(), "dep not built: //p:u");

  // A request with build info but no configuration has an empty list; one
  // without build info has none at all.
  EXPECT_TRUE(request_config(*engine_, req("u")).value().empty());
  EXPECT_FALSE(request_config(*engine_, req("never")).has_value());
  ::unlink(req("u").build_info_file(base()).c_str());
  // The stamp has to be there again, or the answer would be about a missing build and not the
  // missing build info.
  ASSERT_TRUE(store().write_stamp(req("u"), "s-u"));
  EXPECT_EQ(engine_->check_stale(req("u")).query_text(), "no build info");
  EXPECT_EQ(engine_->check_stale(req("never")).query_text(), "no prior build");
}

TEST_F(IntrospectionTest, RequestInfoOfANeverBuiltRequest) {
  RequestInfo info = request_info(*engine_, req("n"));
  EXPECT_EQ(info.stamp, "");
  EXPECT_FALSE(info.build_info.has_value());
  // The output directory is computed from the request, so it is reported even though nothing was
  // built there.
  EXPECT_EQ(info.out_dir, req("n").out_dir(base()));
  auto vars = store().read_vars(req("n"));
  ASSERT_FALSE(vars);
  EXPECT_EQ(vars.error().message(),
            "open " + req("n").out_dir(base()) + "/yot.vars: no such file or directory");
}

}  // namespace
}  // namespace yot
