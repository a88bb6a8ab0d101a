#include "cli/build_console.h"

#include <gtest/gtest.h>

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
           // Never inside a character.
           {{0, 1, {}, 1, "//p:\xc3\xa9\xc3\xa9", {}}, 29, "[0/1] 0.0s, 1 running: //p:\xc3\xa9"},
       }) {
    EXPECT_EQ(BuildConsole::status_text(c.progress, c.columns), c.text);
  }
}

}  // namespace
}  // namespace yot
