// What a person sees at a terminal: the live status line, colour, and the
// note about recipe output kept from successful runs, all on a real
// pseudo-terminal; and that a pipe gets exactly the plain texts. Also how
// very long output of a failed recipe is shown, and the bytes of downloads
// and uploads.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include <regex>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "net/test_http_server.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_util::TestHttpServer;

class TerminalTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }

  // A terminal as a person's: TERM set, nothing turned off.
  RunResult in_terminal(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    env.push_back("TERM=xterm");
    return run_in_terminal(args, {.env = env, .unset = {"NO_COLOR"}});
  }
};

// The status line shows while the recipe runs and is gone from the screen
// before the summary; a pipe gets the summary alone.
TEST_F(TerminalTest, StatusLineIsErasedBeforeTheSummaryAndNeverInAPipe) {
  write_recipe("dep.do", "#!/bin/sh\necho dep > \"$YOT_OUT/f\"\n");
  write_recipe("top.do", "#!/bin/sh\nyot need :dep >/dev/null\n");

  RunResult tty = in_terminal({"build", "//:top"});
  EXPECT_EQ(tty.code(), 0) << tty.err;
  // Drawn as each recipe starts: the dependency joins the known requests
  // and is the one recipe running, as its dependent waits for it.
  EXPECT_THAT(tty.err, HasSubstr("\r[0/1] "));
  EXPECT_THAT(tty.err, HasSubstr(", 1 running: //:top "));
  EXPECT_THAT(tty.err, HasSubstr("\r[0/2] "));
  EXPECT_THAT(tty.err, HasSubstr(", 1 running: //:dep "));
  // Erased in place: nothing of it is left on the screen. At a terminal
  // the summary counts every recipe that ran.
  EXPECT_EQ(without_durations(terminal_screen(tty.err)),
            "ok  (1 built, T), 2 recipes ran in all\n");

  RunResult pipe = run({"build", "-f", "//:top"});
  EXPECT_EQ(pipe.code(), 0) << pipe.err;
  EXPECT_EQ(without_durations(pipe.err), "ok  (1 built, T)\n");

  // Turned off, it is a terminal without the line.
  RunResult plain = in_terminal({"build", "-f", "//:top"}, {"YOT_NO_STATUS=1"});
  EXPECT_EQ(without_durations(plain.err), "ok  (1 built, T), 1 recipe ran in all\r\n");
  RunResult dumb = run_in_terminal({"build", "-f", "//:top"}, {.env = {"TERM=dumb"}});
  EXPECT_EQ(without_durations(dumb.err), "ok  (1 built, T), 1 recipe ran in all\r\n");
}

// "running" counts the recipes that hold a job slot, so it never exceeds
// the job limit, not even as one recipe ends and hands its slot to the
// next; a recipe waiting for its dependencies counts as waiting.
TEST_F(TerminalTest, StatusLineRunningStaysWithinTheJobLimit) {
  std::string deps;
  for (int i = 0; i < 12; ++i) {
    const std::string name = fmt::format("d{}", i);
    write_recipe(name + ".do", "#!/bin/sh\necho " + name + " > \"$YOT_OUT/f\"\n");
    write_recipe(fmt::format("top{}.do", i), "#!/bin/sh\nyot need :" + name + " >/dev/null\n");
    deps += " :" + name;
  }
  write_recipe("all.do", "#!/bin/sh\nyot need" + deps + " >/dev/null\n");

  struct Case {
    std::vector<std::string> args;
    int limit;
  };
  const Case cases[] = {
      {{"build", "-j1", "//:all"}, 1},
      {{"build", "-j2", "//:top0", "//:top1", "//:top2", "//:top3", "//:top4", "//:top5", "//:top6",
        "//:top7", "//:top8", "//:top9", "//:top10", "//:top11"},
       2},
  };
  for (const Case& c : cases) {
    RunResult tty = in_terminal(c.args);
    EXPECT_EQ(tty.code(), 0) << tty.err;
    const std::regex running(", ([0-9]+) running");
    int lines = 0;
    for (std::sregex_iterator it(tty.err.begin(), tty.err.end(), running), end; it != end; ++it) {
      ++lines;
      EXPECT_LE(std::stoi((*it)[1]), c.limit) << it->str() << " in " << c.args[1];
    }
    EXPECT_GT(lines, 0) << tty.err;
    // Run again, from nothing, for the next case.
    ASSERT_TRUE(remove_all(real_root() + "/.yot"));
  }
  // While //:all waits for its dependencies, one of them runs.
  RunResult tty = in_terminal({"build", "-j1", "//:all"});
  EXPECT_THAT(tty.err, ContainsRegex(", 1 waiting, 1 running: //:d[0-9]+ "));
  EXPECT_EQ(without_durations(terminal_screen(tty.err)),
            "ok  (1 built, T), 13 recipes ran in all\n");
}

// An interrupt leaves no status line behind on the screen.
TEST_F(TerminalTest, InterruptErasesTheStatusLine) {
  // The line is drawn as the recipe starts, before the recipe interrupts.
  write_recipe("stop.do", "#!/bin/sh\nkill -INT $PPID\nsleep 30\n");
  RunResult r = in_terminal({"build", "//:stop"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_THAT(r.err, HasSubstr("1 running: //:stop"));
  EXPECT_EQ(terminal_screen(r.err), "");
}

// A failure at a terminal is painted; the successful recipe that printed a
// warning is named with where its output is kept. A pipe gets the plain
// texts, and NO_COLOR keeps the terminal plain.
TEST_F(TerminalTest, FailuresInColourAndKeptOutputNamedOnlyAtATerminal) {
  write_recipe("warn.do", "#!/bin/sh\necho 'warning: unused x'\n");
  write_recipe("bad.do", "#!/bin/sh\nyot need :warn >/dev/null\necho 'error: no'\nexit 2\n");
  const std::string failure_lines =
      "  //:bad: recipe " + real_root() + "/bad.do failed: exit status 2\n";

  RunResult tty = in_terminal({"build", "//:bad"});
  EXPECT_EQ(tty.code(), 1);
  EXPECT_THAT(tty.err, HasSubstr("\x1b[1;31m---- recipe output: //:bad ----\x1b[0m\r\n"
                                 "error: no\r\n"
                                 "\x1b[1;31m---- end recipe output: //:bad ----\x1b[0m\r\n"));
  EXPECT_THAT(tty.err, HasSubstr("\x1b[1;31mFAILED 1/1 targets ("));
  std::string screen = without_durations(terminal_screen(tty.err));
  EXPECT_THAT(screen, testing::EndsWith("FAILED 1/1 targets (T)\n" + failure_lines +
                                        "//:warn printed output, kept in " +
                                        std::string(kVariantDir) + "/warn/log\n"));
  EXPECT_EQ(read(std::string(kVariantDir) + "/warn/log"), "warning: unused x\n");
  EXPECT_EQ(read(std::string(kVariantDir) + "/bad/log"), "error: no\n");

  RunResult no_colour = in_terminal({"build", "-F", "//:bad"}, {"NO_COLOR=1"});
  EXPECT_THAT(no_colour.err, Not(HasSubstr("\x1b[1;31m")));
  EXPECT_THAT(no_colour.err, HasSubstr("---- recipe output: //:bad ----\r\nerror: no\r\n"));

  RunResult pipe = run({"build", "-F", "//:bad"});
  EXPECT_EQ(without_durations(pipe.err),
            "---- recipe output: //:bad ----\n"
            "error: no\n"
            "---- end recipe output: //:bad ----\n"
            "FAILED 1/1 targets (T)\n" +
                failure_lines);

  // Tests: the failed line is painted too.
  write_recipe("t.test.do", "#!/bin/sh\nexit 1\n");
  RunResult test = in_terminal({"test", "//:t"});
  EXPECT_THAT(test.err, HasSubstr("\x1b[1;31mfailed: //:t~test\x1b[0m\r\n"));
}

// A failed recipe that prints megabytes shows its first and last lines
// and where the whole output is; the log holds all of it.
TEST_F(TerminalTest, VeryLongFailureOutputShowsHeadAndTail) {
  write_recipe("loud.do",
               "#!/bin/sh\n"
               "echo first line\n"
               "yes 'a line of output' | head -c 16999983\n"
               "echo last line\n"
               "exit 1\n");
  RunResult r = run({"build", "//:loud"});
  EXPECT_EQ(r.code(), 1);
  const std::string log = real_root() + "/" + std::string(kVariantDir) + "/loud/log";
  EXPECT_THAT(r.err, testing::StartsWith("---- recipe output: //:loud ----\nfirst line\n"
                                         "a line of output\n"));
  EXPECT_THAT(r.err,
              testing::ContainsRegex("\n---- [0-9]+ bytes left out; the whole output is in " + log +
                                     " ----\na line of output\n"));
  EXPECT_THAT(r.err, HasSubstr("a line of output\nlast line\n---- end recipe output: //:loud ----\n"
                               "FAILED 1/1 targets ("));
  EXPECT_LT(r.err.size(), 2'200'000u);
  EXPECT_EQ(read(std::string(kVariantDir) + "/loud/log").size(),
            std::string("first line\n").size() + 16'999'983 + std::string("last line\n").size());
}

// A download at a terminal shows its bytes, of how many and how fast, on a
// line that is gone before the blob's path is printed; a pipe gets the
// plain texts alone.
TEST_F(TerminalTest, FetchShowsTheBytesOfItsDownload) {
  TestHttpServer server;
  // The slow route sends 64 KiB every 20 ms: about 0.6 s for 2 MiB.
  const std::string content(2 * 1024 * 1024, 'x');
  server.put("big", content);
  const std::string hash = hash_bytes(content);
  const std::string url = server.url("/slow/big");

  RunResult tty = in_terminal({"fetch", hash, url});
  EXPECT_EQ(tty.code(), 0) << tty.err;
  EXPECT_THAT(tty.err, ContainsRegex("\rfetch [0-9.]+ (B|KiB|MiB)/2\\.0 MiB\x1b\\[K"));
  EXPECT_THAT(tty.err, ContainsRegex("\rfetch [0-9.]+ (KiB|MiB)/2\\.0 MiB [0-9.]+ (KiB|MiB)/s"));
  const std::string blob = real_root() + "/.yot/store/cas/blob/" + hash.substr(0, 2) + "/" + hash;
  EXPECT_EQ(terminal_screen(tty.err), blob + "\n");

  RunResult pipe = run({"fetch", "hash", url});
  EXPECT_EQ(pipe.code(), 0) << pipe.err;
  EXPECT_EQ(pipe.out, hash + " " + url + "\n");
  EXPECT_EQ(pipe.err, "");
}

// An interrupt during a download leaves no progress line on the screen.
TEST_F(TerminalTest, InterruptedFetchErasesItsProgressLine) {
  TestHttpServer server;
  // The slow route takes at least 2.5 s for 8 MiB; the interrupt comes as
  // soon as the progress line shows, long before the end.
  const std::string content(8 * 1024 * 1024, 'x');
  server.put("big", content);
  RunResult r = run_in_terminal(
      {"fetch", hash_bytes(content), server.url("/slow/big")},
      {.env = {"TERM=xterm"}, .unset = {"NO_COLOR"}, .interrupt_when_shown = "\rfetch "});
  EXPECT_EQ(r.code(), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("\rfetch "));
  EXPECT_EQ(terminal_screen(r.err), "");
}

// Pulls from the remote cache show their bytes on a build's status line;
// a push at a terminal ends with exactly its plain lines on the screen.
TEST_F(TerminalTest, RemoteCacheTransfersShowOnTheStatusLine) {
  TestHttpServer server;
  write(".yot.config", "cache_url " + server.url("/files/") + "\n");
  write_recipe("big.do", "#!/bin/sh\nhead -c 3145728 /dev/zero > \"$YOT_OUT/big\"\n");
  ASSERT_EQ(run({"build", "//:big"}).code(), 0);
  RunResult pushed = in_terminal({"rcache", "push", "//:big"});
  EXPECT_EQ(pushed.code(), 0) << pushed.err;
  EXPECT_EQ(terminal_screen(pushed.err), "yot: pushed //:big\n");

  // Without the local store the output is pulled, through the slow route.
  for (const char* dir : {"/.yot/store", "/.yot/tree-cache", "/.yot-out"}) {
    ASSERT_TRUE(remove_all(root() + dir).has_value());
  }
  write(".yot.config", "cache_url " + server.url("/slow/") + "\n");
  RunResult pulled = in_terminal({"build", "//:big"});
  EXPECT_EQ(pulled.code(), 0) << pulled.err;
  EXPECT_THAT(pulled.err,
              ContainsRegex("\r\\[0/1\\] [0-9.]+s, 0 running, pull [0-9.]+ (KiB|MiB)/3\\.0 MiB"));
  EXPECT_EQ(without_durations(terminal_screen(pulled.err)), "ok  (1 remote, T), no recipe ran\n");
}

}  // namespace
}  // namespace yot::e2e
