// `yot gc`, the configured store limits and `yot query store`, seen from
// the outside: what is kept (current outputs of every variant, the most
// recently used of the rest), what goes, and collection beside running
// builds.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "e2e_fixture.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

namespace fs = std::filesystem;

class GcTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
    // //:a copies its source, padded to a size the limits below can tell
    // apart, and notes each run.
    write_recipe("a.do", R"sh(#!/bin/sh
set -e
src=$(yot src a.txt)
echo a >> "$YOT_ROOT/runs"
cat "$src" > "$YOT_OUT/a"
head -c 100000 /dev/zero >> "$YOT_OUT/a"
)sh");
  }

  // Builds //:a with the source text; the build must succeed.
  void build_a(std::string_view text, const std::vector<std::string>& flags = {}) {
    write("a.txt", text);
    std::vector<std::string> words = flags;
    words.push_back("//:a");
    RunResult r = run([&] {
      std::vector<std::string> args{"build"};
      args.insert(args.end(), words.begin(), words.end());
      return args;
    }());
    ASSERT_EQ(r.code(), 0) << r.err;
    last_err_ = r.err;
  }

  // The tree manifests in the store, by hash.
  std::vector<std::string> manifests() const {
    std::vector<std::string> out;
    const fs::path dir = fs::path(root()) / ".yot/store/cas/tree";
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file() && e.path().filename().string().size() == 64) {
        out.push_back(e.path().filename().string());
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The tree that //:a's out link names now.
  std::string current_tree() const {
    return fs::path(link_text(fmt::format("{}/a/out", kVariantDir))).filename().string();
  }

  // Sets the time of last use of a tree `days` back.
  void age_tree(const std::string& tree, int days) {
    const std::string file =
        fmt::format("{}/.yot/store/cas/tree/{}/{}", root(), tree.substr(0, 2), tree);
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= days * 86400;
    times[1] = times[0];
    ASSERT_EQ(::utimes(file.c_str(), times), 0) << file;
  }

  std::string first_line_of_a() const {
    std::string text = read(".yot-out/a/a");
    return text.substr(0, text.find('\n'));
  }

  std::string last_err_;
};

const char* const kSummary =
    "gc: removed [0-9,]+ files, [0-9.]+ (B|KiB|MiB); kept [0-9.]+ (B|KiB|MiB)\n";

TEST_F(GcTest, KeepsCurrentOutputsAndTheMostRecentlyUsedOfTheRest) {
  build_a("one\n");
  const std::string one = current_tree();
  build_a("two\n");
  const std::string two = current_tree();
  build_a("three\n");
  const std::string three = current_tree();
  EXPECT_EQ(runs(), "a\na\na\n");
  ASSERT_EQ(manifests().size(), 3u);

  // Room for the current output and one more: the tree replaced last stays.
  RunResult r = run({"gc", "--max-size", "250K", "--grace", "0s"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex(kSummary));
  EXPECT_EQ(manifests(), (std::vector<std::string>{std::min(two, three), std::max(two, three)}));
  EXPECT_FALSE(exists(fmt::format(".yot/tree-cache/{}/{}", one.substr(0, 2), one)));

  // The current output is whole and reused; the kept one is still a trace
  // hit; the collected one is built again, correctly.
  build_a("three\n");
  EXPECT_EQ(runs(), "");
  EXPECT_EQ(first_line_of_a(), "three");
  build_a("two\n");
  EXPECT_EQ(runs(), "");
  EXPECT_EQ(first_line_of_a(), "two");
  build_a("one\n");
  EXPECT_EQ(runs(), "a\n");
  EXPECT_EQ(first_line_of_a(), "one");

  // Nothing but the current output: every other tree goes, and a build
  // afterwards reuses what is current.
  r = run({"gc", "--max-size", "0", "--grace", "0s"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(manifests(), std::vector<std::string>{one});
  build_a("one\n");
  EXPECT_EQ(runs(), "");
  EXPECT_EQ(first_line_of_a(), "one");
}

TEST_F(GcTest, AgeLimitDryRunAndGrace) {
  build_a("one\n");
  const std::string one = current_tree();
  build_a("two\n");
  const std::string two = current_tree();
  build_a("three\n");
  age_tree(one, 30);
  age_tree(two, 3);

  // A dry run tells and removes nothing.
  RunResult r = run({"gc", "--max-age", "14d", "--dry-run"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("gc: would remove [0-9,]+ files, [0-9.]+ KiB; kept .*\n"));
  EXPECT_EQ(manifests().size(), 3u);

  r = run({"gc", "--max-age", "14d"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(manifests(), Not(::testing::Contains(one)));
  EXPECT_EQ(manifests().size(), 2u);

  // Trees get no grace: the output the last build replaced goes too.
  r = run({"gc", "--max-size", "0"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(manifests(), std::vector<std::string>{current_tree()});

  // A blob no manifest lists (a download a fetch has just handed to a
  // recipe) waits out the grace period.
  const std::string blob = ".yot/store/cas/blob/ab/ab" + std::string(62, 'c');
  write(blob, "fetched\n");
  r = run({"gc", "--max-size", "0"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_TRUE(exists(blob));
  r = run({"gc", "--max-size", "0", "--grace", "0s"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_FALSE(exists(blob));
}

TEST_F(GcTest, KeepsTheCurrentOutputsOfEveryVariant) {
  build_a("one\n");
  const std::string debug = current_tree();
  write("a.txt", "release\n");
  RunResult r = run({"build", "//:a"}, {.env = {"YOT_MODE=release"}});
  ASSERT_EQ(r.code(), 0) << r.err;
  build_a("two\n");
  r = run({"gc", "--max-size", "0", "--grace", "0s"});
  ASSERT_EQ(r.code(), 0) << r.err;
  // The debug variant's current output and the release one stay.
  EXPECT_EQ(manifests().size(), 2u);
  EXPECT_THAT(manifests(), Not(::testing::Contains(debug)));
  EXPECT_EQ(read(".yot/v/linux-x64-release/a/out/a").substr(0, 8), "release\n");
}

TEST_F(GcTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"gc"},
            "yot: gc: no limit given: use --max-size or --max-age, or set store_max_size in "
            ".yot.config\n"},
           {{"gc", "--max-size"}, "yot: missing value for --max-size\n"},
           {{"gc", "--max-size", "10X"}, "yot: invalid size \"10X\"\n"},
           {{"gc", "--max-age", "14"}, "yot: invalid age \"14\"\n"},
           {{"gc", "--fast"}, "yot: unknown flag \"--fast\"\n"},
           {{"query", "store", "-x"}, "yot: unknown flag \"-x\"\n"},
       }) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.code(), 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
  write(".yot.config", "store_max_size lots\n");
  RunResult r = run({"build", "//:a"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_THAT(r.err, HasSubstr(".yot.config:1: invalid size \"lots\""));
}

TEST_F(GcTest, ConfiguredLimitCollectsAfterABuildThatStoredSomething) {
  build_a("one\n");
  const std::string one = current_tree();
  build_a("two\n");
  age_tree(one, 1);
  // Without a limit, a build never collects.
  build_a("three\n", {"-v"});
  EXPECT_THAT(last_err_, Not(HasSubstr("gc:")));
  EXPECT_EQ(manifests().size(), 3u);

  write(".yot.config", "store_max_size 0\n");
  // A build that stores nothing does not look at the store.
  build_a("three\n", {"-v"});
  EXPECT_THAT(last_err_, Not(HasSubstr("gc:")));
  EXPECT_EQ(manifests().size(), 3u);
  // One that does collects once, after its summary.
  build_a("four\n", {"-v"});
  EXPECT_THAT(last_err_, MatchesRegex("(.|\n)*\nok  [^\n]*\ngc: removed [0-9,]+ files, [^\n]*\n"));
  EXPECT_EQ(manifests(), std::vector<std::string>{current_tree()});
  EXPECT_EQ(first_line_of_a(), "four");
}

TEST_F(GcTest, QueryStoreCountsByKind) {
  build_a("one\n");
  build_a("two\n");
  RunResult r = run({"query", "store", "-v"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.out, MatchesRegex("blobs +2 files +[0-9.]+ KiB +reachable +1 files +[0-9.]+ KiB\n"
                                  "trees +2 files [^\n]*reachable +1 files [^\n]*\n"
                                  "tree cache +2 files [^\n]*reachable +1 files [^\n]*\n"
                                  "shallow traces +2 files [^\n]*reachable +1 files [^\n]*\n"
                                  "deep traces +2 files [^\n]*reachable +1 files [^\n]*\n"
                                  "snapshots +0 files [^\n]*\n"
                                  "leftovers +0 files +0 B\n"
                                  "hash cache +[0-9.]+ (B|KiB)\n"
                                  "total +[0-9.]+ KiB\n"
                                  "\n"
                                  "largest current outputs:\n"
                                  " +97.[0-9] KiB  linux-x64-debug //:a\n"));
}

// Collection beside builds: processes that each build their own target
// (all needing one shared dependency) round after round, their sources
// cycling through three versions, so they commit new trees, restore
// collected ones and reuse kept ones through traces, while collections
// with no size and no grace run one after another until the builders are
// done. No build may fail, every output must be the one its source asks
// for, and no out link may dangle. (bench/gc/soak.sh does the same for
// minutes.)
TEST_F(GcTest, CollectionBesideBuildsLosesNothing) {
  constexpr int kBuilders = 4;
  constexpr int kRounds = 8;
  write_recipe("lib.do", "#!/bin/sh\nset -e\ncp \"$(yot src lib.txt)\" \"$YOT_OUT/lib\"\n");
  write("lib.txt", "lib\n");
  write_recipe("default.do", R"sh(#!/bin/sh
set -e
yot need //:lib
src=$(yot src "$YOT_T_NAME.txt")
cat "$src" "$YOT_ROOT/.yot/v/linux-x64-debug/lib/out/lib" > "$YOT_OUT/t"
)sh");
  // Each builder is a shell loop run by the process that then becomes
  // `yot version`; "$0" is the program under test. Failures go to the
  // file "failures".
  std::vector<Started> builders;
  for (int i = 0; i < kBuilders; ++i) {
    builders.push_back(start({"version"}, {.shell_prefix = fmt::format(R"sh(
i={0}; r=0
while [ $r -lt {1} ]; do
  printf 't%d v%d\n' $i $((r % 3)) > t$i.txt
  "$0" build //:t$i > log$i 2>&1 || {{ echo "build of t$i in round $r failed:"; cat log$i; }} >> failures
  want=$(printf 't%d v%d\nlib' $i $((r % 3)))
  got=$(cat .yot/v/linux-x64-debug/t$i/out/t 2>&1) || true
  [ "$got" = "$want" ] || echo "t$i in round $r: $got" >> failures
  r=$((r + 1))
done
touch done$i
)sh",
                                                                       i, kRounds)}));
  }
  Started collector = start({"version"}, {.shell_prefix = fmt::format(R"sh(
n=0
while [ $(ls done* 2>/dev/null | wc -l) -lt {0} ]; do
  "$0" gc --max-size 0 --grace 0s > gc.out 2>&1 || cat gc.out >> failures
  n=$((n + 1))
done
echo $n > collections
)sh",
                                                                      kBuilders)});
  for (const Started& b : builders) EXPECT_EQ(finish(b).code(), 0);
  EXPECT_EQ(finish(collector).code(), 0);
  EXPECT_EQ(read("failures"), "<missing>");
  EXPECT_NE(read("collections"), "<missing>");
  for (int i = 0; i < kBuilders; ++i) {
    EXPECT_EQ(read(fmt::format("{}/t{}/out/t", kVariantDir, i)),
              fmt::format("t{} v{}\nlib\n", i, (kRounds - 1) % 3));
  }
}

}  // namespace
}  // namespace yot::e2e
