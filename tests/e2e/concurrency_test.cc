// Concurrency seen from the outside: builds of one project by two processes
// at once, shared dependencies built once, dependency cycles (also those
// that cross independent requesters), and the job limit on recipe
// processes, down to one slot and up to thousands of waiting targets.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

#include "base/fs.h"
#include "e2e_fixture.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;

class ConcurrencyTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }
  // The request key of //pkg:name in the base variant, as cycle messages
  // print it.
  static std::string key(std::string_view label) {
    return fmt::format("linux-x64-debug\x1e{}", label);
  }
  // //c:a and //c:b, each asking for the other once both have started.
  void write_cycle_recipes() {
    for (const auto& [self, other] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
      write_recipe(fmt::format("c/{}.do", self), recipe_with_waits(fmt::format(R"sh(
touch "$YOT_ROOT/started-{0}"
wait_until test -e "$YOT_ROOT/started-{1}" || exit 1
yot need :{1}
)sh",
                                                                               self, other)));
    }
  }
  // Removes what the cycle recipes announced, before a run of them.
  void forget_started() {
    for (const char* name : {"started-a", "started-b"}) {
      (void)::unlink((root() + "/" + name).c_str());
    }
  }
};

TEST_F(ConcurrencyTest, TwoProcessesBuildingOneProjectRunASharedRecipeOnce) {
  // The shared recipe runs until the other process blocks on its lock, so
  // both processes reach it while it runs; the second must wait for the
  // first and then reuse its result.
  write_recipe("s/shared.do", recipe_with_waits(R"sh(
echo run >> "$YOT_ROOT/log"
wait_until lock_awaited "$YOT_ROOT/.yot/v/linux-x64-debug/s/shared/lock" || exit 1
echo shared > "$YOT_OUT/f"
)sh"));
  write_recipe("s/default.do", R"sh(#!/bin/sh
set -e
d=$(yot need :shared)
cp "$d/f" "$YOT_OUT/$YOT_T_NAME"
)sh");

  Started one = start({"build", "//s:one"});
  Started two = start({"build", "//s:two"});
  RunResult r1 = finish(one);
  RunResult r2 = finish(two);
  EXPECT_EQ(r1.code(), 0) << r1.err;
  EXPECT_EQ(r2.code(), 0) << r2.err;
  EXPECT_EQ(read("log"), "run\n");
  EXPECT_EQ(read(".yot-out/s/one/one"), "shared\n");
  EXPECT_EQ(read(".yot-out/s/two/two"), "shared\n");

  // The state both left behind is whole: everything is reused.
  RunResult again = run({"build", "//s:one", "//s:two", "//s:shared"});
  EXPECT_EQ(without_durations(again.err), "ok  3 targets (3 cached, T)\n");
  EXPECT_EQ(read("log"), "run\n");
}

TEST_F(ConcurrencyTest, SameTargetFromTwoProcessesAtOnce) {
  // The recipe of whichever process took the lock first ends only once the
  // other process waits for that lock.
  write_recipe("s/slow.do", recipe_with_waits(R"sh(
echo run >> "$YOT_ROOT/log"
wait_until lock_awaited "$YOT_ROOT/.yot/v/linux-x64-debug/s/slow/lock" || exit 1
echo slow > "$YOT_OUT/f"
)sh"));
  Started a = start({"build", "//s:slow"});
  Started b = start({"build", "//s:slow"});
  RunResult ra = finish(a);
  RunResult rb = finish(b);
  EXPECT_EQ(ra.code(), 0) << ra.err;
  EXPECT_EQ(rb.code(), 0) << rb.err;
  EXPECT_EQ(read("log"), "run\n");
  // One of them built, the other reused.
  std::string both = without_durations(ra.err) + without_durations(rb.err);
  EXPECT_THAT(both, HasSubstr("ok  (1 built, T)\n"));
  EXPECT_THAT(both, HasSubstr("ok  (1 cached, T)\n"));
}

TEST_F(ConcurrencyTest, DiamondDependencyIsBuiltOnce) {
  write_recipe("d/top.do", R"sh(#!/bin/sh
set -e
yot need :left :right > "$YOT_OUT/dirs"
)sh");
  // Both sides ask for base while it runs: each names its process, which
  // becomes the `need` itself, and base ends once both needs await their
  // reply and the engine has taken them in.
  constexpr std::string_view side = R"sh(#!/bin/sh
set -e
echo $$ > "$YOT_ROOT/asker-$YOT_T_NAME"
exec yot need :base >/dev/null
)sh";
  write_recipe("d/left.do", side);
  write_recipe("d/right.do", side);
  write_recipe("d/base.do", recipe_with_waits(R"sh(
echo base >> "$YOT_ROOT/log"
asked() { asleep_in_yot "$(cat "$YOT_ROOT/asker-$1" 2>/dev/null)"; }
wait_until asked left || exit 1
wait_until asked right || exit 1
wait_until engine_idle || exit 1
rm "$YOT_ROOT/asker-left" "$YOT_ROOT/asker-right"
)sh"));

  RunResult r = run({"build", "//d:top"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read("log"), "base\n");
  const std::string v = real_root() + "/" + std::string(kVariantDir);
  EXPECT_EQ(read(".yot-out/d/top/dirs"), v + "/d/left/out\n" + v + "/d/right/out\n");

  // Forcing everything rebuilds the shared dependency once again.
  r = run({"build", "-F", "//d:top", "//d:left", "//d:right"});
  EXPECT_EQ(without_durations(r.err), "ok  3 targets (3 built, T)\n");
  EXPECT_EQ(read("log"), "base\nbase\n");
}

TEST_F(ConcurrencyTest, DependencyCycleIsRefusedWithItsKeys) {
  write_recipe("c/a.do", "#!/bin/sh\nyot need :b\n");
  write_recipe("c/b.do", "#!/bin/sh\nyot need :a\n");
  write_recipe("c/self.do", "#!/bin/sh\nyot need :self\n");
  const std::string a_do = real_root() + "/c/a.do";
  const std::string b_do = real_root() + "/c/b.do";

  RunResult r = run({"build", "//c:a"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(without_durations(r.err),
            "---- recipe output: //c:b ----\n"
            "yot: dependency cycle: " +
                key("//c:a") + " -> " + key("//c:b") + " -> " + key("//c:a") +
                "\n---- end recipe output: //c:b ----\n"
                "---- recipe output: //c:a ----\n"
                "yot: //c:b: recipe " +
                b_do +
                " failed: exit status 1\n"
                "---- end recipe output: //c:a ----\n"
                "FAILED 1/1 targets (T)\n"
                "  //c:a: recipe " +
                a_do + " failed: exit status 1\n");

  r = run({"build", "//c:self"});
  EXPECT_THAT(r.err, HasSubstr("yot: dependency cycle: " + key("//c:self") + " -> " +
                               key("//c:self") + "\n"));
  EXPECT_FALSE(exists(std::string(kVariantDir) + "/c/a/stamp"));
}

TEST_F(ConcurrencyTest, CycleMembersRequestedIndependentlyDoNotHang) {
  // Both recipes start before either asks for the other, so each reaches
  // the other through the in-flight build instead of its own chain.
  write_cycle_recipes();
  for (int i = 0; i < 3; ++i) {
    forget_started();
    RunResult r = run({"build", "//c:a", "//c:b"}, {.timeout_seconds = 30});
    EXPECT_EQ(r.code(), 1);
    EXPECT_THAT(r.err, HasSubstr("yot: dependency cycle: "));
    EXPECT_THAT(without_durations(r.err), HasSubstr("FAILED 2/2 targets (T)\n"));
  }

  // Breaking the cycle builds both; nothing of the refused runs lingers.
  forget_started();
  write_recipe("c/b.do", "#!/bin/sh\ntouch \"$YOT_ROOT/started-b\"\necho b > \"$YOT_OUT/f\"\n");
  RunResult r = run({"build", "//c:a", "//c:b"});
  EXPECT_EQ(without_durations(r.err), "ok  2 targets (2 built, T)\n");
}

TEST_F(ConcurrencyTest, CycleMembersBuiltByTwoProcessesDoNotHang) {
  // Each process holds the lock of its own member before either asks for
  // the other.
  write_cycle_recipes();
  Started a = start({"build", "//c:a"}, {.timeout_seconds = 20});
  Started b = start({"build", "//c:b"}, {.timeout_seconds = 20});
  RunResult ra = finish(a);
  RunResult rb = finish(b);
  EXPECT_EQ(ra.code(), 1);
  EXPECT_EQ(rb.code(), 1);
  EXPECT_THAT(ra.err + rb.err, HasSubstr("dependency cycle: "));
  // The waits each process announced are gone with its waits.
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(real_root() + "/.yot/waits", ec) || ec) << ec.message();
}

TEST_F(ConcurrencyTest, CycleAcrossProcessesFailsWhenWaitsCannotBeAnnounced) {
  // Neither process can record its wait where the other would look (the
  // directory is a file), so neither can see the cycle: each refuses to
  // wait rather than wait for ever.
  write(".yot/waits", "");
  write_cycle_recipes();
  Started a = start({"build", "//c:a"}, {.timeout_seconds = 20});
  Started b = start({"build", "//c:b"}, {.timeout_seconds = 20});
  RunResult ra = finish(a);
  RunResult rb = finish(b);
  EXPECT_EQ(ra.code(), 1) << ra.err;
  EXPECT_EQ(rb.code(), 1) << rb.err;
  EXPECT_THAT(ra.err + rb.err, HasSubstr(" (not ruled out: announce lock wait: mkdir " +
                                         real_root() + "/.yot/waits: not a directory)\n"));
}

// A recipe that records how many recipes of its kind run at this moment
// (each announces itself with a file while it works), so a test can check
// the job limit from the outside.
constexpr std::string_view kCountingRecipe = R"sh(#!/bin/sh
mkdir -p "$YOT_ROOT/running"
touch "$YOT_ROOT/running/$YOT_T_NAME"
ls "$YOT_ROOT/running" | wc -l | tr -d ' ' >> "$YOT_ROOT/counts"
sleep 0.1
rm "$YOT_ROOT/running/$YOT_T_NAME"
)sh";

// A dependency's reply is its out link. When another process rebuilds the
// dependency while a dependent reads through that link, the dependent's
// output mixes two versions, and its record would vouch for the first.
class MovedDependencyTest : public ConcurrencyTest {
 protected:
  void SetUp() override {
    ConcurrencyTest::SetUp();
    write("val.txt", "1\n");
    write_recipe("dep.do", "#!/bin/sh\nset -e\ncp \"$(yot src val.txt)\" \"$YOT_OUT/f\"\n");
    // Run N of the user's recipe says when it holds the reply, and reads
    // through it only once told to go on.
    write_recipe("user.do", recipe_with_waits(R"sh(
n=$(($(cat "$YOT_ROOT/runs" 2>/dev/null || echo 0) + 1))
echo $n > "$YOT_ROOT/runs"
d=$(yot need :dep)
touch "$YOT_ROOT/needed-$n"
wait_until test -e "$YOT_ROOT/go-$n" || exit 1
cat "$d/f" > "$YOT_OUT/f"
)sh"));
    ASSERT_EQ(run({"build", "//:dep"}).code(), 0);
  }
  // While run N of the user's recipe holds its reply, a second process
  // builds the dependency from `value`; then run N goes on.
  void rebuild_dep_under_run(int n, std::string_view value) {
    ASSERT_TRUE(wait_for(fmt::format("needed-{}", n)));
    write("val.txt", value);
    RunResult r = run({"build", "//:dep"});
    ASSERT_EQ(r.code(), 0) << r.err;
    write(fmt::format("go-{}", n), "");
  }
};

TEST_F(MovedDependencyTest, RecipeRunsAgainWhenADependencyMovedUnderIt) {
  write("go-2", "");
  Started user = start({"build", "//:user"});
  rebuild_dep_under_run(1, "2\n");
  RunResult r = finish(user);
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read("runs"), "2\n");
  // The second run read the dependency as this process knows it, and its
  // record says so.
  const std::string dep_out = std::string(kVariantDir) + "/dep/out/f";
  EXPECT_EQ(read(".yot-out/user/f"), read(dep_out));

  // With the first value back, everything stands as built, and the user
  // holds that value (it used to keep the second for good).
  write("val.txt", "1\n");
  r = run({"build", "//:dep", "//:user"});
  EXPECT_EQ(without_durations(r.err), "ok  2 targets (2 cached, T)\n");
  EXPECT_EQ(read(".yot-out/user/f"), "1\n");
  EXPECT_EQ(read(dep_out), "1\n");
  r = run({"query", "stale", "//:user"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.out, "not stale\n");
}

TEST_F(MovedDependencyTest, SecondMoveFailsNamingTheDependency) {
  Started user = start({"build", "//:user"});
  rebuild_dep_under_run(1, "2\n");
  rebuild_dep_under_run(2, "3\n");
  RunResult r = finish(user);
  EXPECT_EQ(without_durations(r.err),
            "FAILED 1/1 targets (T)\n  //:user: dependency //:dep changed while the recipe ran\n");
  EXPECT_FALSE(exists(std::string(kVariantDir) + "/user/stamp"));
  EXPECT_FALSE(exists(std::string(kVariantDir) + "/user/out"));

  write("go-3", "");
  r = run({"build", "//:user"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  EXPECT_EQ(read(".yot-out/user/f"), "3\n");
}

// Requests that differ only in their configuration context share one out
// link. A recipe that needs one target with two contexts must never read
// one context's output as the other's.
TEST_F(ConcurrencyTest, OneTargetWithTwoContextsInOneBuild) {
  write_recipe("x.do", "#!/bin/sh\nyot config-get V=default > \"$YOT_OUT/f\"\n");
  write_recipe("tool.do", "#!/bin/sh\necho tool > \"$YOT_OUT/f\"\n");
  // The second request joins the first one's build while it runs: the
  // first holds on until the recipe awaits both.
  write_recipe("slow.do", recipe_with_waits(R"sh(
awaiting() { asleep_in_yot "$(cat "$YOT_ROOT/awaiting" 2>/dev/null)"; }
wait_until awaiting || exit 1
wait_until engine_idle || exit 1
yot config-get V=default > "$YOT_OUT/f"
)sh"));
  const std::string conflict = "configuration contexts conflict: ";
  struct Case {
    std::string_view name;
    std::string_view body;          // what the top recipe does
    std::vector<std::string> want;  // each in the build's standard error
  } cases[] = {
      {"one after the other",
       "a=$(yot need -c V=1 :x)\nb=$(yot need -c V=2 :x)\ncat \"$a/f\" \"$b/f\" > \"$YOT_OUT/f\"\n",
       {"yot: " + conflict + "//:x {V=1} and //:x {V=2} share one output\n"}},
      {"at once",
       "a=$(yot need-submit -c V=1 :slow)\nb=$(yot need-submit -c V=2 :slow)\n"
       "echo $$ > \"$YOT_ROOT/awaiting\"\nexec yot need-await $a $b > \"$YOT_OUT/dirs\"\n",
       // Whichever request came first owns the build.
       {"yot: " + conflict, "//:slow {V=1}", "//:slow {V=2}", " share one output\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(remove_all(root() + "/.yot"));
    write_recipe("top.do", "#!/bin/sh\nset -e\n" + std::string(c.body));
    RunResult r = run({"build", "//:top"});
    EXPECT_EQ(r.code(), 1);
    for (const std::string& want : c.want) EXPECT_THAT(r.err, HasSubstr(want));
    EXPECT_FALSE(exists(std::string(kVariantDir) + "/top/stamp"));
  }

  // A target that reads no value of the contexts serves both.
  write_recipe("top.do", R"sh(#!/bin/sh
set -e
a=$(yot need -c V=1 :tool)
b=$(yot need -c V=2 :tool)
cat "$a/f" "$b/f" > "$YOT_OUT/f"
)sh");
  RunResult r = run({"build", "//:top"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  EXPECT_EQ(read(".yot-out/top/f"), "tool\ntool\n");
}

// A dependent reused in one process while another forces its dependency:
// the forced build forgets the dependency's records while its recipe runs,
// and the dependent's record must still name every source below it (it
// used to be written without them, and its deep trace then held over a
// changed source).
TEST_F(ConcurrencyTest, ReuseBesideAForcedDependencyKeepsItsSources) {
  write("s.txt", "one\n");
  // Run 2 (the dependent's build) holds on until the forced build waits
  // for the lock; run 3 (the forced one) holds until told to go on.
  const std::string a_body = R"sh(
n=$(($(cat "$YOT_ROOT/a-runs" 2>/dev/null || echo 0) + 1))
echo $n > "$YOT_ROOT/a-runs"
touch "$YOT_ROOT/a-run-$n"
if [ $n = 2 ]; then
  wait_until lock_awaited "$YOT_ROOT/.yot/v/linux-x64-debug/a/lock" || exit 1
elif [ $n = 3 ]; then
  touch "$YOT_ROOT/forced-started"
  wait_until test -e "$YOT_ROOT/go" || exit 1
fi
cp "$(yot src "$YOT_ROOT/s.txt")" "$YOT_OUT/f"
)sh";
  // The other dependency ends only once the forced run has begun, so the
  // dependent is recorded while the forced build has no records.
  const std::string c_body = R"sh(
if [ -e "$YOT_ROOT/a-runs" ] && [ "$(cat "$YOT_ROOT/a-runs")" -ge 2 ]; then
  wait_until test -e "$YOT_ROOT/forced-started" || exit 1
fi
echo c > "$YOT_OUT/f"
)sh";
  write_recipe("a.do", recipe_with_waits(a_body));
  write_recipe("c.do", recipe_with_waits(c_body));
  write_recipe(
      "b.do",
      "#!/bin/sh\nset -e\nyot need :a :c >/dev/null\ncp \"$(yot need :a)/f\" \"$YOT_OUT/f\"\n");
  RunResult first = run({"build", "//:b"});
  ASSERT_EQ(first.code(), 0) << first.err;

  // New recipe text, the same outputs: the dependent is reused, not rerun.
  write_recipe("a.do", recipe_with_waits(a_body + "# edited\n"));
  write_recipe("c.do", recipe_with_waits(c_body + "# edited\n"));
  Started dependent = start({"build", "//:b"});
  ASSERT_TRUE(wait_for("a-run-2"));
  Started forced = start({"build", "-f", "//:a"});
  ASSERT_TRUE(wait_for("forced-started"));
  RunResult rb = finish(dependent);
  // Until the forced result replaces it, a reader still finds the old one.
  EXPECT_EQ(read(std::string(kVariantDir) + "/a/out/f"), "one\n");
  write("go", "");
  RunResult ra = finish(forced);
  EXPECT_EQ(rb.code(), 0) << rb.err;
  EXPECT_EQ(ra.code(), 0) << ra.err;
  EXPECT_EQ(read("a-runs"), "3\n");

  write("s.txt", "two\n");
  RunResult r = run({"build", "//:b"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/b/f"), "two\n");
}

TEST_F(ConcurrencyTest, JobLimitBoundsRunningRecipes) {
  write_recipe("j/all.do", "#!/bin/sh\nset -e\nyot need :l1 :l2 :l3 :l4 :l5 :l6 >/dev/null\n");
  write_recipe("j/default.do", kCountingRecipe);

  // The recipe that waits for its six dependencies lends its slot out, so
  // even one slot is enough.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"build", "-j", "1", "//j:all"}, {}},
      {{"build", "-j2", "//j:all"}, {}},
      {{"build", "//j:all"}, {"YOT_JOBS=1"}},
      // The flag wins over the environment.
      {{"build", "-j", "2", "//j:all"}, {"YOT_JOBS=1"}},
  };
  for (const auto& [args, env] : cases) {
    write("counts", "");
    // -F: every case runs all six recipes again.
    std::vector<std::string> forced = args;
    forced.push_back("-F");
    RunResult r = run(forced, {.env = env});
    ASSERT_EQ(r.code(), 0) << r.err;
    std::string counts = read("counts");
    int limit = args[1] == "-j2" || (args[1] == "-j" && args[2] == "2") ? 2 : 1;
    int runs = 0;
    for (char c : counts) {
      if (c == '\n') ++runs;
      if (c >= '0' && c <= '9') {
        EXPECT_LE(c - '0', limit) << fmt::format("{}", fmt::join(args, " "));
      }
    }
    EXPECT_EQ(runs, 6) << counts;
  }

  for (const auto& [args, env, text] :
       std::vector<std::tuple<std::vector<std::string>, std::vector<std::string>, std::string>>{
           {{"build", "-j", "0", "//j:all"}, {}, "yot: invalid job count \"0\"\n"},
           {{"build", "//j:all"}, {"YOT_JOBS=many"}, "yot: invalid job count \"many\"\n"},
           {{"build", "//j:all", "-j"},
            {},
            "yot: usage: yot build [-v] [-f|-F] [-w] <targets...>\n"},
       }) {
    RunResult r = run(args, {.env = env});
    EXPECT_EQ(r.code(), 1);
    EXPECT_THAT(r.err, HasSubstr(text));
  }
}

TEST_F(ConcurrencyTest, NeedLeftRunningAfterItsRecipeExitsKeepsNoSlot) {
  // //x:a starts a `need` in the background and exits once that build has
  // begun. The need's reply arrives after the recipe is gone (slow ends
  // only once a is recorded); taking a job slot back for it would keep that
  // slot forever, and with one slot the rest of the build would never run.
  // c asks for b only once slow is recorded and the engine, idle, has dealt
  // with that reply.
  write_recipe("x/a.do", recipe_with_waits(R"sh(
yot need :slow >/dev/null 2>&1 &
wait_until test -e "$YOT_ROOT/slow-started"
)sh"));
  write_recipe("x/slow.do", recipe_with_waits(R"sh(
touch "$YOT_ROOT/slow-started"
wait_until test -e "$YOT_ROOT/.yot/v/linux-x64-debug/x/a/buildinfo-deep" || exit 1
)sh"));
  write_recipe("x/b.do", "#!/bin/sh\necho b > \"$YOT_OUT/f\"\n");
  write_recipe("x/c.do", recipe_with_waits(R"sh(
set -e
yot need :a >/dev/null
wait_until test -e "$YOT_ROOT/.yot/v/linux-x64-debug/x/slow/buildinfo-deep"
wait_until engine_idle
yot need :b >/dev/null
)sh"));
  RunResult r = run({"build", "-j", "1", "//x:c"}, {.timeout_seconds = 20});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
}

// A graph of 2,000 trivial leaves below one aggregate: the engine holds
// thousands of waiting requests (threads, lock files) while at most a few
// recipes run. Checked for correctness, not speed.
TEST_F(ConcurrencyTest, TwoThousandTargetsWithOneSlotAndWithTheDefaultScale) {
  constexpr int kLeaves = 2000;
  write_recipe("big/all.do", fmt::format(R"sh(#!/bin/sh
set -e
i=0; args=""
while [ $i -lt {} ]; do args="$args :leaf$i"; i=$((i+1)); done
yot need $args > "$YOT_OUT/dirs"
)sh",
                                         kLeaves));
  write_recipe("big/default.do", "#!/bin/sh\necho \"$YOT_T_NAME\" > \"$YOT_OUT/name\"\n");

  const std::string v = real_root() + "/" + std::string(kVariantDir);
  auto check = [&](std::string_view how) {
    std::string want_dirs;
    for (int i = 0; i < kLeaves; ++i) want_dirs += fmt::format("{}/big/leaf{}/out\n", v, i);
    EXPECT_EQ(read(".yot-out/big/all/dirs"), want_dirs) << how;
    int wrong = 0;
    for (int i = 0; i < kLeaves; ++i) {
      if (read(fmt::format("{}/big/leaf{}/out/name", kVariantDir, i)) !=
          fmt::format("leaf{}\n", i)) {
        ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << how;
  };

  // A soft descriptor limit below one descriptor per waiting request must
  // not matter: the engine raises it to what the system allows.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 3 * kLeaves) {
    GTEST_SKIP() << "the hard descriptor limit " << saved.rlim_max
                 << " is below what a graph this wide needs";
  }
  struct rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  RunResult r = run({"build", "-j", "1", "//big:all"}, {.timeout_seconds = 300});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  check("-j 1");

  r = run({"build", "-F", "//big:all"}, {.timeout_seconds = 300});
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  check("default");
}

}  // namespace
}  // namespace yot::e2e
