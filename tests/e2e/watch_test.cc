// Watch mode: a background `yot build -w` / `yot test -w` is driven by
// changes to its project and stopped with a signal. Every wait is bounded;
// checks that nothing happened give the program a generous moment first,
// which a correct program passes whatever the load.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "e2e_fixture.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kWatching = "watching ";

class WatchTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }

  static std::string err_of(const Started& s) { return read_file(s.err_path).value_or(""); }

  static int passes(const Started& s) {
    std::string err = err_of(s);
    int n = 0;
    for (size_t pos = 0; (pos = err.find(kWatching, pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

  // Waits (at most a minute) until the program has finished `n` passes and
  // is watching again.
  bool wait_for_passes(const Started& s, int n) {
    for (int i = 0; i < 6000; ++i) {
      if (passes(s) >= n) return true;
      if (err_of(s).find("yot: watch: ") != std::string::npos) return false;  // it has ended
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Gives a program that should stay idle the chance to do something. Only
  // for checks that nothing happens: a loaded machine can make such a check
  // miss a fault, never fail a sound program.
  static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

  // Waits (at most a minute) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  RunResult stop(const Started& s) {
    ::kill(-s.pid, SIGTERM);
    return finish(s);
  }

  // Lines of a file in the scratch directory, where recipes count their
  // runs without touching anything watched.
  int count_lines(std::string_view name) const {
    std::string text = read_file(scratch() + "/" + std::string(name)).value_or("");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  // Creates or removes a file in the scratch directory: a signal to a
  // recipe that waits for it.
  void touch_scratch(std::string_view name) const {
    std::FILE* f = std::fopen((scratch() + "/" + std::string(name)).c_str(), "w");
    ASSERT_NE(f, nullptr) << name;
    std::fclose(f);
  }
  void remove_scratch(std::string_view name) const {
    ASSERT_EQ(std::remove((scratch() + "/" + std::string(name)).c_str()), 0) << name;
  }
};

TEST_F(WatchTest, EditorSaveRebuildsOnceAndAttributeChangesAreIgnored) {
  write("w/src.txt", "one\n");
  write_recipe("w/out.do", fmt::format("#!/bin/sh\necho run >> {}/runs\n"
                                       "cat \"$(yot src src.txt)\" > \"$YOT_OUT/copy\"\n",
                                       scratch()));
  Started s = start({"build", "-w", "//w:out"});
  ASSERT_TRUE(wait_for_passes(s, 1)) << err_of(s);
  // One target that built: its summary, then the watch line.
  EXPECT_EQ(without_durations(err_of(s)), "ok  (1 built, T)\nwatching 1 directories...\n");
  EXPECT_EQ(read(".yot-out/w/out/copy"), "one\n");

  // Mode bits only, hidden files and editor leftovers: nothing to do.
  ASSERT_EQ(::chmod((root() + "/w/src.txt").c_str(), 0600), 0);
  write("w/.src.txt.swx", "x");
  settle();
  EXPECT_EQ(passes(s), 1);

  // An editor's save: swap file, backup, then a rename over the source.
  write("w/src.txt.swp", "swap");
  write("w/src.txt~", "one\n");
  write("w/src.txt.new", "two\n");
  ASSERT_EQ(std::rename((root() + "/w/src.txt.new").c_str(), (root() + "/w/src.txt").c_str()), 0);
  ASSERT_TRUE(wait_for_passes(s, 2)) << err_of(s);
  settle();
  EXPECT_EQ(passes(s), 2);
  EXPECT_EQ(count_lines("runs"), 2);
  EXPECT_EQ(read(".yot-out/w/out/copy"), "two\n");
  EXPECT_EQ(without_durations(err_of(s)),
            "ok  (1 built, T)\nwatching 1 directories...\n\n"
            "ok  (1 built, T)\nwatching 1 directories...\n");

  // Interrupted after a pass that succeeded: the watch succeeded.
  RunResult r = stop(s);
  EXPECT_EQ(r.code(), 0);
}

TEST_F(WatchTest, FailedTestRunsAgainAfterAnUnrelatedNewFile) {
  // A failed recipe records nothing, so the passing test supplies the
  // watched directory.
  write_recipe("t/ok.test.do", "#!/bin/sh\nyot src input >/dev/null\n");
  write_recipe("t/bad.test.do", fmt::format("#!/bin/sh\necho run >> {}/runs\nexit 1\n", scratch()));
  write("t/input", "x");
  Started s = start({"test", "-w", "//t:ok", "//t:bad"});
  ASSERT_TRUE(wait_for_passes(s, 1)) << err_of(s);
  EXPECT_THAT(without_durations(err_of(s)),
              HasSubstr("1 passed, 1 failed (2 total, T)\nfailed: //t:bad~test\n"
                        "watching 1 directories...\n"));
  // No target reads this file, but it appears in a watched directory; the
  // failed test was forgotten, so it runs again.
  write("t/unrelated", "y");
  ASSERT_TRUE(wait_for_passes(s, 2)) << err_of(s);
  EXPECT_EQ(count_lines("runs"), 2);
  // Its last pass failed a test.
  EXPECT_EQ(stop(s).code(), 1);
}

TEST_F(WatchTest, NewFileBesideAGlobBaseStartsARebuild) {
  write("g/lib/a.c", "a");
  write_recipe("g/all.do", fmt::format("#!/bin/sh\necho run >> {}/runs\n"
                                       "yot src-glob 'lib/*.c' > \"$YOT_OUT/list\"\n",
                                       scratch()));
  Started s = start({"build", "-w", "//g:all"});
  ASSERT_TRUE(wait_for_passes(s, 1)) << err_of(s);
  // g holds the recipe, a recorded source: any new file there counts.
  write("g/notes", "n");
  ASSERT_TRUE(wait_for_passes(s, 2)) << err_of(s);
  EXPECT_EQ(count_lines("runs"), 1) << "the inputs did not change: a cache hit";
  write("g/lib/b.c", "b");
  for (int i = 0; i < 6000 && count_lines("runs") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(count_lines("runs"), 2);
  stop(s);
}

TEST_F(WatchTest, NothingRecordedIsFatal) {
  write_recipe("f/bad.do", "#!/bin/sh\nexit 3\n");
  RunResult r = run({"build", "-w", "//f:bad"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_THAT(without_durations(r.err), HasSubstr("FAILED 1/1 targets (T)\n  //f:bad: recipe "));
  EXPECT_THAT(r.err, HasSubstr("yot: watch: no paths to watch\n"));
}

// A failed pass removes the failed request's records; watching goes on with
// what the previous pass watched, so fixing the failure starts a pass.
TEST_F(WatchTest, AFailedPassKeepsWatching) {
  write("w/src.txt", "one\n");
  write_recipe("w/out.do",
               "#!/bin/sh\nset -e\nsrc=$(yot src src.txt)\n"
               "if grep -q bad \"$src\"; then echo broken >&2; exit 1; fi\n"
               "cat \"$src\" > \"$YOT_OUT/copy\"\n");
  Started s = start({"build", "-w", "//w:out"});
  ASSERT_TRUE(wait_for_passes(s, 1)) << err_of(s);
  write("w/src.txt", "bad\n");
  ASSERT_TRUE(wait_for_passes(s, 2)) << err_of(s);
  EXPECT_THAT(without_durations(err_of(s)), HasSubstr("FAILED 1/1 targets (T)\n"));
  write("w/src.txt", "two\n");
  ASSERT_TRUE(wait_for_passes(s, 3)) << err_of(s);
  EXPECT_EQ(read(".yot-out/w/out/copy"), "two\n");
  EXPECT_EQ(err_of(s).find("yot: watch:"), std::string::npos) << err_of(s);
  stop(s);
}

// Watching stays inside the project and out of its build and output-link
// directories: the program's own log next to the project, and what builds
// write, start no pass (else each pass would start the next).
TEST_F(WatchTest, NothingAboveTheProjectNorInsideItsBuildDirectoriesIsWatched) {
  write("g/lib/a.c", "a");
  write_recipe("g/all.do", fmt::format("#!/bin/sh\necho run >> {}/runs\n"
                                       "yot src-glob 'lib/*.c' > \"$YOT_OUT/list\"\n",
                                       scratch()));
  // The log of the program lands in the project's parent directory.
  Started s = start({"build", "-w", "//g:all"});
  ASSERT_TRUE(wait_for_passes(s, 1)) << err_of(s);
  settle();
  EXPECT_EQ(passes(s), 1) << err_of(s);
  write("../beside", "x");
  write(".yot-out/note", "x");
  write(".yot/note", "x");
  settle();
  EXPECT_EQ(passes(s), 1) << err_of(s);
  // The project root is watched only on the way down to the pattern's
  // base: a file there starts no pass either.
  write("top-level", "x");
  settle();
  EXPECT_EQ(passes(s), 1) << err_of(s);
  write("g/lib/b.c", "b");
  ASSERT_TRUE(wait_for_passes(s, 2)) << err_of(s);
  EXPECT_EQ(count_lines("runs"), 2);
  stop(s);
}

// A log of the program in the project, at the root: each pass writes to
// it, and no write of it may start the next pass. Where the root lies
// only on the way down to the recipe's glob and to recipe candidates that
// do not exist (t.do at the root, for a recipe found in recipes/), nothing
// else counts there, so not even another process's copy of the output
// does (`| tee build.log`). Where the root holds the recipe, the program's
// own output redirected there is what does not count.
TEST_F(WatchTest, ItsLogInTheProjectStartsNoPass) {
  const std::string fifo = scratch() + "/output";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    const char* dir;  // the project's directory: a project of its own per case
    const char* config;
    const char* recipe;
    std::string shell_prefix;
  } cases[] = {
      {"above", "recipe_dir recipes\n", "recipes/t.do",
       fmt::format("tee build.log <{0} >/dev/null &\nexec >{0} 2>&1", fifo)},
      {"holding", "", "t.do", "exec >build.log 2>&1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = c.dir;
    write(dir + "/.yot.config", c.config);
    write(dir + "/src/lib/a.c", "a");
    write_recipe(dir + "/" + c.recipe,
                 fmt::format("#!/bin/sh\necho run >> {}/{}.runs\n"
                             "yot src-glob 'src/lib/*.c' > \"$YOT_OUT/list\"\n",
                             scratch(), dir));
    Started s = start({"build", "-w", "//:t"}, {.cwd = dir, .shell_prefix = c.shell_prefix});
    auto log_passes = [&] {
      std::string log = read(dir + "/build.log");
      int n = 0;
      for (size_t pos = 0; (pos = log.find(kWatching, pos)) != std::string::npos; ++pos) ++n;
      return n;
    };
    ASSERT_TRUE(eventually([&] { return log_passes() >= 1; })) << read(dir + "/build.log");
    settle();
    EXPECT_EQ(log_passes(), 1) << read(dir + "/build.log");
    write(dir + "/src/lib/b.c", "b");
    ASSERT_TRUE(eventually([&] { return log_passes() >= 2; })) << read(dir + "/build.log");
    EXPECT_EQ(count_lines(dir + ".runs"), 2);
    settle();
    EXPECT_EQ(log_passes(), 2) << read(dir + "/build.log");
    stop(s);
  }
}

// An edit saved while a pass runs starts another pass, both when the
// edited file was first named by that very pass (nothing watched it while
// the recipe ran) and when it was watched all along. The recipe holds each
// pass open until the test has edited its input.
TEST_F(WatchTest, AnEditSavedDuringAPassStartsAnotherPass) {
  write("w/in.txt", "1\n");
  write_recipe("w/out.do",
               recipe_with_waits(fmt::format("cp \"$(yot src in.txt)\" \"$YOT_OUT/copy\"\n"
                                             "echo read >> {0}/reads\n"
                                             "wait_until test -e {0}/go\n",
                                             scratch())));
  auto copy_is = [&](std::string_view text) {
    return eventually([&] { return read(".yot-out/w/out/copy") == text; });
  };
  Started s = start({"build", "-w", "//w:out"});
  ASSERT_TRUE(eventually([&] { return count_lines("reads") >= 1; })) << err_of(s);
  write("w/in.txt", "2\n");
  touch_scratch("go");
  ASSERT_TRUE(copy_is("2\n")) << err_of(s);

  remove_scratch("go");
  write("w/in.txt", "3\n");
  ASSERT_TRUE(eventually([&] { return count_lines("reads") >= 3; })) << err_of(s);
  write("w/in.txt", "4\n");
  touch_scratch("go");
  ASSERT_TRUE(copy_is("4\n")) << err_of(s);
  // Nothing changed since: whatever pass may follow, the recipe does not
  // run again.
  settle();
  EXPECT_EQ(count_lines("reads"), 4);
  stop(s);
}

// A glob whose base directory does not exist yet: its parent is watched on
// the way down, a file beside the way starts nothing, and the base's
// creation starts a pass. Files made in the new base right after it (while
// that pass may already run, before anything watches the base) still reach
// the output.
TEST_F(WatchTest, AGlobBaseThatAppearsStartsAPass) {
  write("app/src/README", "r");
  write_recipe("app/t.do", fmt::format("#!/bin/sh\necho run >> {}/runs\n"
                                       "yot src-glob 'src/lib/*.c' > \"$YOT_OUT/list\"\n",
                                       scratch()));
  Started s = start({"build", "-w", "//app:t"});
  ASSERT_TRUE(wait_for_passes(s, 1)) << err_of(s);
  write("app/src/notes", "n");
  settle();
  EXPECT_EQ(passes(s), 1) << err_of(s);
  mkdir("app/src/lib");
  write("app/src/lib/a.c", "a");
  write("app/src/lib/b.c", "b");
  ASSERT_TRUE(eventually([&] {
    return read(".yot-out/app/t/list").find("b.c") != std::string::npos;
  })) << err_of(s);
  EXPECT_THAT(read(".yot-out/app/t/list"), HasSubstr("a.c"));
  stop(s);
}

TEST_F(WatchTest, VanishedDirectoriesAreSkippedSilently) {
  write("d/sub/deeper/in.txt", "1");
  write_recipe("d/out.do", "#!/bin/sh\nyot src-glob 'sub/deeper/*.txt' > \"$YOT_OUT/x\"\n");
  Started s = start({"build", "-w", "//d:out"});
  ASSERT_TRUE(wait_for_passes(s, 1)) << err_of(s);
  ASSERT_TRUE(remove_all(root() + "/d/sub"));
  // The rebuild finds no match and succeeds; the next watch skips the
  // pattern's missing directories without a word and still watches d.
  ASSERT_TRUE(wait_for_passes(s, 2)) << err_of(s);
  write("d/sub.txt", "new");
  ASSERT_TRUE(wait_for_passes(s, 3)) << err_of(s);
  EXPECT_EQ(err_of(s).find("cannot watch"), std::string::npos) << err_of(s);
  stop(s);
}

}  // namespace
}  // namespace yot::e2e
