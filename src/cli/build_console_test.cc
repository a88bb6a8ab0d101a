#include "cli/build_console.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace yot {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(BuildConsoleTest, StatusTextFitsTheTerminal) {
  struct Case {
    BuildConsole::Progress progress;
    int columns;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{0, 1, milliseconds(30), 0, "", {}}, 80, "[0/1] 0.0s, 0 running"},
           {{3, 12, milliseconds(4240), 2, "//lib:big.o", milliseconds(1520)},
            80,
            "[3/12] 4.2s, 2 running: //lib:big.o 1.5s"},
           {{40, 41, seconds(125), 1, "//app:main", seconds(61)},
            80,
            "[40/41] 2m05s, 1 running: //app:main 1m01s"},
           // Cut to one column less than the terminal, so it never wraps.
           {{3, 12, milliseconds(4240), 2, "//lib:big.o", milliseconds(1520)},
            20,
            "[3/12] 4.2s, 2 runn"},
           // Bytes pulled from the remote cache come after the counts.
           {{3, 12, milliseconds(4240), 2, "//lib:big.o", milliseconds(1520),
             "pull 1.2 MiB/4.0 MiB 3.1 MiB/s"},
            100,
            "[3/12] 4.2s, 2 running, pull 1.2 MiB/4.0 MiB 3.1 MiB/s: //lib:big.o 1.5s"},
           // Never inside a character.
           {{0, 1, {}, 1, "//p:\xc3\xa9\xc3\xa9", {}}, 29, "[0/1] 0.0s, 1 running: //p:\xc3\xa9"},
           // Recipes that wait for the engine, when there are any, before
           // the running ones, whose longest is named.
           {{3, 12, milliseconds(4240), 2, "//lib:big.o", milliseconds(1520), "", 5},
            80,
            "[3/12] 4.2s, 5 waiting, 2 running: //lib:big.o 1.5s"},
           {{1, 3, milliseconds(900), 0, "", {}, "pull 1 B", 2},
            80,
            "[1/3] 0.9s, 2 waiting, 0 running, pull 1 B"},
       }) {
    EXPECT_EQ(BuildConsole::status_text(c.progress, c.columns), c.text);
  }
}

// A recipe's own time leaves out its waits for the engine, overlapping
// ones counted once; waiting recipes are counted apart from running ones.
TEST(RunningRecipesTest, OwnTimeLeavesOutWaits) {
  using Clock = RunningRecipes::Clock;
  const Clock::time_point t0{};
  RunningRecipes r;
  r.started("top", "//:top", t0);
  r.waiting("top", t0 + seconds(1));
  r.started("dep", "//:dep", t0 + seconds(1));
  // A second wait of the same recipe, beside the first.
  r.waiting("top", t0 + seconds(2));
  auto c = r.counts(t0 + seconds(20), 0);
  EXPECT_EQ(c.running, 1u);
  EXPECT_EQ(c.waiting, 1u);
  EXPECT_EQ(c.longest, "//:dep");
  EXPECT_EQ(c.longest_for, seconds(19));

  r.resumed("top", t0 + seconds(30));
  EXPECT_EQ(r.counts(t0 + seconds(31), 0).waiting, 1u);  // still waits for the other
  r.finished("dep");
  r.resumed("top", t0 + seconds(40));
  // 1s before its waits and 2s since: 3s of its own, not 42s.
  c = r.counts(t0 + seconds(42), 0);
  EXPECT_EQ(c.running, 1u);
  EXPECT_EQ(c.waiting, 0u);
  EXPECT_EQ(c.longest, "//:top");
  EXPECT_EQ(c.longest_for, seconds(3));

  // Unmatched or late events change nothing: a resume without a wait, and
  // waits of a recipe that has finished (a build it left running).
  r.resumed("top", t0 + seconds(43));
  r.finished("top");
  r.waiting("top", t0 + seconds(44));
  r.resumed("gone", t0 + seconds(44));
  c = r.counts(t0 + seconds(45), 0);
  EXPECT_EQ(c.running, 0u);
  EXPECT_EQ(c.waiting, 0u);
  EXPECT_EQ(c.longest, "");
}

// Running never exceeds the job limit, even while the end of a recipe
// that gave its slot to the next one is still to be reported.
TEST(RunningRecipesTest, RunningStaysWithinTheJobLimit) {
  const RunningRecipes::Clock::time_point t0{};
  RunningRecipes r;
  for (const char* key : {"a", "b", "c"}) r.started(key, key, t0);
  r.waiting("c", t0);
  EXPECT_EQ(r.counts(t0, 0).running, 2u);
  EXPECT_EQ(r.counts(t0, 2).running, 2u);
  r.started("d", "d", t0);
  auto c = r.counts(t0, 2);
  EXPECT_EQ(c.running, 2u);
  EXPECT_EQ(c.waiting, 1u);
  EXPECT_EQ(r.counts(t0, 0).running, 3u);
}

TEST(BuildConsoleTest, TransferTextShowsWhatIsKnown) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    uint64_t done;
    std::optional<uint64_t> total;
    std::optional<double> rate;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {1, 100, std::nullopt, "fetch 1 B/100 B"},
           {1023, std::nullopt, 2048.0, "fetch 1023 B 2.0 KiB/s"},
           {1536, 40 * kMiB, 1.5 * kMiB, "fetch 1.5 KiB/40.0 MiB 1.5 MiB/s"},
           {3 * kMiB + kMiB / 2, 5ull << 30, 0.0, "fetch 3.5 MiB/5.0 GiB 0 B/s"},
           {3ull << 40, std::nullopt, std::nullopt, "fetch 3.0 TiB"},
           {5000ull << 40, std::nullopt, std::nullopt, "fetch 5000.0 TiB"},
       }) {
    EXPECT_EQ(BuildConsole::transfer_text("fetch", c.done, c.total, c.rate), c.text);
  }
}

}  // namespace
}  // namespace yot
