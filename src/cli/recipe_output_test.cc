#include "cli/recipe_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/test_util.h"

namespace yot {
namespace {

class RecipeOutputTest : public ::testing::Test {
 protected:
  // The framing of `output`, as written to a file.
  std::string framed(std::string_view output, std::string_view log_file = "/b/log",
                     Terminal term = {}) {
    tmp_.write("captured", output);
    int in = ::open((tmp_ / "captured").c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open((tmp_ / "shown").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Reads go by offset, whatever the descriptor's position.
    ::lseek(in, 3, SEEK_SET);
    write_recipe_output(out, Target{"", "p", "t", {}}, in, log_file, term);
    ::close(in);
    ::close(out);
    return read_file(tmp_ / "shown").value_or("<unreadable>");
  }

  testing_util::TempDir tmp_;
};

TEST_F(RecipeOutputTest, OrdinaryOutputIsShownWholeBetweenMarkers) {
  struct Case {
    std::string output;
    std::string shown;
  };
  const std::string open = "---- recipe output: //p:t ----\n";
  const std::string close = "---- end recipe output: //p:t ----\n";
  const std::string full(kRecipeOutputShownWhole - 1, 'x');
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"error: x\n", open + "error: x\n" + close},
           {"no newline", open + "no newline\n" + close},
           {"two\nlines\n", open + "two\nlines\n" + close},
           {full + "\n", open + full + "\n" + close},
       }) {
    EXPECT_EQ(framed(c.output), c.shown) << c.output.substr(0, 40);
  }
  EXPECT_EQ(framed("x\n", "", Terminal{true, true, true}),
            "\x1b[1;31m---- recipe output: //p:t ----\x1b[0m\nx\n"
            "\x1b[1;31m---- end recipe output: //p:t ----\x1b[0m\n");
}

// Very long output shows its first and last lines, cut where lines end,
// and says how much it left out and where the whole of it is.
TEST_F(RecipeOutputTest, VeryLongOutputShowsHeadAndTail) {
  std::string output;
  for (int i = 0; output.size() <= kRecipeOutputShownWhole; ++i) {
    output += fmt::format("line {:07}\n", i);  // 13 bytes a line
  }
  const size_t lines = output.size() / 13;
  const size_t shown_lines = kRecipeOutputHeadTail / 13;
  std::string head = output.substr(0, shown_lines * 13);
  std::string tail = output.substr(output.size() - shown_lines * 13);
  const size_t left_out = output.size() - head.size() - tail.size();
  ASSERT_EQ(left_out, (lines - 2 * shown_lines) * 13);
  EXPECT_EQ(framed(output), "---- recipe output: //p:t ----\n" + head +
                                fmt::format("---- {} bytes left out; the whole output is in "
                                            "/b/log ----\n",
                                            left_out) +
                                tail + "---- end recipe output: //p:t ----\n");

  // Without line ends, the cut falls where the budget ends; without a kept
  // log, the line does not point anywhere.
  std::string blob(kRecipeOutputShownWhole + 10, 'y');
  std::string shown = framed(blob, "");
  EXPECT_EQ(
      shown,
      "---- recipe output: //p:t ----\n" + std::string(kRecipeOutputHeadTail, 'y') +
          fmt::format("\n---- {} bytes left out ----\n", blob.size() - 2 * kRecipeOutputHeadTail) +
          std::string(kRecipeOutputHeadTail, 'y') + "\n---- end recipe output: //p:t ----\n");
}

}  // namespace
}  // namespace yot
