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
       }) {
    EXPECT_EQ(BuildConsole::status_text(c.progress, c.columns), c.text);
  }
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
