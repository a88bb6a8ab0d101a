// Bad input and recovery: recipes that fail in every way a process can,
// targets that cannot be built, interrupted and killed builds, leftovers of
// earlier runs, and request paths that collide with each other's outputs.
// Each failure must read clearly and leave a state the next run recovers
// from without help.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FailureTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }
  std::string v(std::string_view rel) const { return fmt::format("{}/{}", kVariantDir, rel); }

  // What the runs left in their temporary directory, sorted.
  std::vector<std::string> tmp_entries() const {
    std::vector<std::string> names;
    DIR* d = ::opendir(tmp_dir().c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }

  // Entries of a request's directory other than its fixed files: what an
  // interrupted run could have left.
  std::vector<std::string> leftovers(std::string_view rel_dir) const {
    std::vector<std::string> names;
    DIR* d = ::opendir((root() + "/" + std::string(rel_dir)).c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != "out" && name != "stamp" && name != "lock" &&
          name != "buildinfo" && name != "buildinfo-deep" && name != "log") {
        names.push_back(name);
      }
    }
    ::closedir(d);
    return names;
  }
};

// A recipe that runs one recipe-side command (its arguments) and keeps
// what it printed and its exit status as its output, so the command's
// failures can be read exactly.
constexpr std::string_view kProbe = R"sh(#!/bin/sh
yot "$@" > "$YOT_OUT/out" 2> "$YOT_OUT/err"
echo $? > "$YOT_OUT/status"
)sh";

TEST_F(FailureTest, RecipeSideMisuseIsReportedToTheRecipe) {
  write_recipe("p/probe.do", kProbe);
  const std::string bad_label =
      "yot: bad target \"//../x:y\": invalid target \"//../x:y\": package has a \"..\" path "
      "element\n";
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"need", "//../x:y"}, bad_label},
      {{"forward", "//../x:y"}, bad_label},
      {{"var", "//../x:y", "K"}, bad_label},
      {{"need", "//p:"}, "yot: bad target \"//p:\": invalid target \"//p:\": empty name\n"},
      {{"build", "//p:x"}, "yot: unknown recipe command: build\n"},
      {{"NEED", ":x"}, "yot: unknown recipe command: NEED\n"},
      {{"unar", "missing.tgz"}, "yot unar: open missing.tgz: no such file or directory\n"},
      {{"fetch", "deps.fetch"},
       "yot: fetch: open " + real_root() + "/p/deps.fetch: no such file or directory\n"},
      {{"need", "-c"}, "yot: usage: yot need [-c KEY=VAL]... <targets...> [-- args...]\n"},
      {{"need-await"}, "yot: usage: yot need-await <id...>\n"},
      {{"need-await", "7"}, "yot: need-await: unknown id 7\n"},
      {{"src-depfile"}, "yot: usage: yot src-depfile <file>\n"},
      {{"src-glob"}, "yot: usage: yot src-glob <patterns...>\n"},
      {{"forward-src-glob"}, "yot: usage: yot forward-src-glob <patterns...>\n"},
      {{"config-get", "-e"}, "yot: usage: yot config-get [-e] <key[=default]...>\n"},
      {{"var", "-r", ":x"}, "yot: usage: yot var [-r] [-e] <target> <key...>\n"},
      {{"src", "missing.c"},
       "yot: src missing.c: open " + real_root() + "/p/missing.c: no such file or directory\n"},
      {{"need", "//p:__pkg__"},
       "yot: //p:__pkg__ is not a build target (use it in recipe_dir, or reference source files "
       "via `yot src`)\n"},
  };
  for (const auto& [args, err] : cases) {
    std::vector<std::string> words = {"build", "//p:probe", "--"};
    words.insert(words.end(), args.begin(), args.end());
    RunResult r = run(words);
    ASSERT_EQ(r.code(), 0) << r.err;
    const std::string key =
        "probe+" + hash_bytes(fmt::format("{}", fmt::join(args, std::string(1, '\0'))));
    const std::string out = ".yot-out/p/" + key;
    EXPECT_EQ(read(out + "/status"), "1\n") << args[0];
    EXPECT_EQ(read(out + "/out"), "") << args[0];
    EXPECT_EQ(read(out + "/err"), err) << fmt::format("{}", fmt::join(args, " "));
  }
}

TEST_F(FailureTest, RecipeProcessFailures) {
  write_recipe("m/killed.do", "#!/bin/sh\necho dying\nkill -9 $$\n");
  write("m/noexec.do", "#!/bin/sh\necho never\n", 0644);
  write_recipe("m/status.do", "#!/bin/sh\nexit 3\n");
  write_recipe("m/dir.do/x", "");  // a directory named like a recipe is found, but cannot run
  const std::string m = real_root() + "/m/";
  const std::pair<std::string, std::string> cases[] = {
      {"//m:killed",
       "---- recipe output: //m:killed ----\ndying\n"
       "---- end recipe output: //m:killed ----\n"
       "FAILED 1/1 targets (T)\n  //m:killed: recipe " +
           m + "killed.do failed: signal: killed\n"},
      {"//m:noexec", "FAILED 1/1 targets (T)\n  //m:noexec: recipe " + m +
                         "noexec.do failed: start " + m + "noexec.do: permission denied\n"},
      {"//m:status",
       "FAILED 1/1 targets (T)\n  //m:status: recipe " + m + "status.do failed: exit status 3\n"},
      {"//m:dir", "FAILED 1/1 targets (T)\n  //m:dir: recipe " + m + "dir.do failed: start " + m +
                      "dir.do: permission denied\n"},
  };
  for (const auto& [label, want] : cases) {
    RunResult r = run({"build", label});
    EXPECT_EQ(r.code(), 1) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(without_durations(r.err), want) << label;
    // No state recorded, nothing of the run left beside it.
    std::string dir = v(label.substr(4));
    EXPECT_FALSE(exists(dir + "/stamp")) << label;
    EXPECT_FALSE(exists(dir + "/out")) << label;
    EXPECT_EQ(leftovers(dir), std::vector<std::string>{}) << label;
  }
}

TEST_F(FailureTest, MegabytesOfFailedOutputAreFramedWhole) {
  constexpr size_t kBytes = 3'000'000;
  write_recipe("m/loud.do", fmt::format(R"sh(#!/bin/sh
head -c {} /dev/zero | tr '\0' x
echo tail >&2
exit 1
)sh",
                                        kBytes));
  RunResult r = run({"build", "//m:loud"});
  EXPECT_EQ(r.code(), 1);
  std::string want = "---- recipe output: //m:loud ----\n" + std::string(kBytes, 'x') +
                     "tail\n---- end recipe output: //m:loud ----\nFAILED 1/1 targets (T)\n"
                     "  //m:loud: recipe " +
                     real_root() + "/m/loud.do failed: exit status 1\n";
  std::string got = without_durations(r.err);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << got.substr(0, 100) << " ... " << got.substr(got.size() - 200);
}

TEST_F(FailureTest, MissingRecipeListsAtMostEightCandidates) {
  const std::string root = real_root();
  RunResult r = run({"build", "//a/b/c/d/e/f/g:x"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(without_durations(r.err),
            "FAILED 1/1 targets (T)\n  //a/b/c/d/e/f/g:x: no recipe for //a/b/c/d/e/f/g:x; "
            "searched:\n  " +
                root + "/a/b/c/d/e/f/g/x.do\n  " + root + "/a/b/c/d/e/f/g/default.do\n  " + root +
                "/a/b/c/d/e/f/default.do\n  " + root + "/a/b/c/d/e/default.do\n  " + root +
                "/a/b/c/d/default.do\n  " + root + "/a/b/c/default.do\n  " + root +
                "/a/b/default.do\n  " + root +
                "/a/default.do\n  ... and 1 more (see `yot query recipe //a/b/c/d/e/f/g:x`)\n");

  r = run({"build", "//a:x.tar.gz"});
  EXPECT_EQ(without_durations(r.err),
            "FAILED 1/1 targets (T)\n  //a:x.tar.gz: no recipe for //a:x.tar.gz; searched:\n  " +
                root + "/a/x.tar.gz.do\n  " + root + "/a/default.tar.gz.do\n  " + root +
                "/default.tar.gz.do\n  " + root + "/a/default.gz.do\n  " + root +
                "/default.gz.do\n  " + root + "/a/default.do\n  " + root + "/default.do\n");

  // Neither a lock file nor a request directory is made for it.
  EXPECT_FALSE(exists(kVariantDir));

  // A recipe that needs it is told the first line (`yot query recipe`
  // lists the search).
  write_recipe("p/probe.do", kProbe);
  ASSERT_EQ(run({"build", "//p:probe", "--", "need", "//a:x.tar.gz"}).code(), 0);
  EXPECT_EQ(read(".yot-out/p/probe+" + hash_bytes(std::string("need\0//a:x.tar.gz", 17)) + "/err"),
            "yot: no recipe for //a:x.tar.gz; searched:\n");
}

// A word without a colon names a package; when the package the word is in
// has a target of that name, the failure points to it.
TEST_F(FailureTest, PackageWordHintsAtTheTargetOfThatName) {
  const std::string root = real_root();
  write_recipe("sqlite3.do", "#!/bin/sh\necho db > \"$YOT_OUT/db\"\n");
  write_recipe("src/sub/lua.do", "#!/bin/sh\necho lua > \"$YOT_OUT/lua\"\n");
  RunResult r = run({"build", "sqlite3"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(without_durations(r.err),
            "FAILED 1/1 targets (T)\n  //sqlite3:build: no recipe for //sqlite3:build; "
            "searched:\n  " +
                root + "/sqlite3/build.do\n  " + root + "/sqlite3/default.do\n  " + root +
                "/default.do\n  did you mean :sqlite3?\n");
  // From a package: the label relative to it, under the failure it is
  // about (the failures are listed in the order they happened).
  r = run({"build", "sub/lua", ":nothing"}, {.cwd = "src"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_THAT(r.err, HasSubstr(root + "/src/sub/default.do\n  " + root + "/src/default.do\n  " +
                               root + "/default.do\n  did you mean sub:lua?\n"));
  // No target of that name, or a label with a colon: no hint.
  for (std::string word : {"nothing", "//sqlite3", "sqlite3:build"}) {
    r = run({"build", word});
    EXPECT_EQ(r.code(), 1) << word;
    EXPECT_THAT(r.err, Not(HasSubstr("did you mean"))) << word;
  }
  EXPECT_EQ(run({"build", ":sqlite3"}).code(), 0);
}

TEST_F(FailureTest, PkgIsNotABuildTarget) {
  mkdir("a");
  RunResult r = run({"build", "//a:__pkg__"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(without_durations(r.err),
            "FAILED 1/1 targets (T)\n  //a:__pkg__: //a:__pkg__ is not a build target (use it in "
            "recipe_dir, or reference source files via `yot src`)\n");
  EXPECT_FALSE(exists(kVariantDir));
  EXPECT_FALSE(exists(".yot-out"));
}

// An engine that ends in the middle of a recipe (interrupted, or killed
// outright) leaves only names the next build of the same request cleans
// up; that build must not wait for the orphaned recipe either.
TEST_F(FailureTest, InterruptedOrKilledBuildRecoversOnTheNextRun) {
  write_recipe("i/slow.do", R"sh(#!/bin/sh
echo partial > "$YOT_OUT/f"
touch "$YOT_ROOT/started"
if [ -e "$YOT_ROOT/hold" ]; then sleep 30; fi
echo done > "$YOT_OUT/f"
)sh");
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    write("hold", "");
    (void)::unlink((root() + "/started").c_str());
    Started s = start({"build", "-f", "//i:slow"});
    ASSERT_TRUE(wait_for("started")) << sig;
    // Only the engine: its recipe lives on as an orphan.
    ASSERT_EQ(::kill(s.pid, sig), 0);
    RunResult r = finish(s);
    if (sig == SIGKILL) {
      EXPECT_EQ(r.status.signal, SIGKILL);
    } else {
      EXPECT_EQ(r.code(), 1) << sig;
    }
    EXPECT_FALSE(exists(v("i/slow/stamp"))) << sig;
    EXPECT_FALSE(leftovers(v("i/slow")).empty()) << sig;

    (void)::unlink((root() + "/hold").c_str());
    r = run({"build", "//i:slow"}, {.timeout_seconds = 20});
    EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n") << sig;
    EXPECT_EQ(read(".yot-out/i/slow/f"), "done\n") << sig;
    EXPECT_EQ(leftovers(v("i/slow")), std::vector<std::string>{}) << sig;
  }
}

// An interrupt removes the engine's temporary bin directory and the socket
// of every recipe session of the process before the process ends.
TEST_F(FailureTest, InterruptRemovesSocketsAndTheBinDirectory) {
  write_recipe("k/top.do", "#!/bin/sh\nset -e\nyot need :mid >/dev/null\n");
  write_recipe("k/mid.do", "#!/bin/sh\nset -e\nyot need :slow >/dev/null\n");
  write_recipe("k/slow.do", R"sh(#!/bin/sh
touch "$YOT_ROOT/started"
sleep 30
)sh");
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    (void)::unlink((root() + "/started").c_str());
    Started s = start({"build", "-f", "//k:top"});
    ASSERT_TRUE(wait_for("started"));
    // Three sessions and the bin directory while the leaf runs.
    EXPECT_EQ(tmp_entries().size(), 4u);
    ASSERT_EQ(::kill(s.pid, sig), 0);
    RunResult r = finish(s);
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(tmp_entries(), std::vector<std::string>{});
  }
}

// Tree manifests hold one file per line, so a name with a line break
// would come back from the store as another file: such an output is
// refused and nothing of it is recorded.
TEST_F(FailureTest, OutputFileNameWithALineBreakIsRefused) {
  write_recipe("n/t.do", "#!/bin/sh\necho x > \"$YOT_OUT/a\nb\"\n");
  RunResult r = run({"build", "//n:t"});
  EXPECT_EQ(
      without_durations(r.err),
      "FAILED 1/1 targets (T)\n  //n:t: commit stage: file name \"a\\nb\" holds a line break\n");
  EXPECT_FALSE(exists(v("n/t/stamp")));
  EXPECT_FALSE(exists(v("n/t/out")));
  EXPECT_EQ(leftovers(v("n/t")), std::vector<std::string>{});
}

// A killed build leaves its bin directory and sockets in the temporary
// directory and perhaps a half-written file in the store, where no later
// build of any request would look. Once an hour a build sweeps those whose
// process is gone and that have been untouched for an hour.
TEST_F(FailureTest, LeftoversOfKilledBuildsAreSwept) {
  write_recipe("k/slow.do", "#!/bin/sh\ntouch \"$YOT_ROOT/started\"\nsleep 30\n");
  write_recipe("k/t.do", "#!/bin/sh\necho t > \"$YOT_OUT/f\"\n");
  Started s = start({"build", "//k:slow"});
  ASSERT_TRUE(wait_for("started"));
  ASSERT_EQ(::kill(s.pid, SIGKILL), 0);
  (void)finish(s);
  std::vector<std::string> left = tmp_entries();
  ASSERT_EQ(left.size(), 2u);  // the bin directory and the recipe's socket
  EXPECT_THAT(left[0], ::testing::StartsWith(fmt::format("yot-{}-", s.pid)));
  EXPECT_THAT(left[1], ::testing::StartsWith(fmt::format("yot-bin-{}-", s.pid)));

  // Store leftovers: of a process that is gone (a pid above any pid_max),
  // one too young, and one of a process that runs.
  const std::string gone = "4194305";
  const std::string blob = ".yot/store/cas/blob/ab/ab01";
  const std::string tree = ".yot/tree-cache/cd/cd02";
  const std::vector<std::string> swept = {blob + ".tmp.1." + gone, tree + ".tmp.2." + gone,
                                          ".yot/store/trace/deep/ef/ef03.lnk.3." + gone};
  const std::string young = blob + ".tmp.4." + gone;
  const std::string alive = blob + ".tmp.5." + std::to_string(::getpid());
  for (const std::string& p : swept) write(p + (p == swept[1] ? "/f" : ""), "partial");
  write(young, "partial");
  write(alive, "partial");
  auto age = [&](const std::string& path) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 2 * 3600;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  for (const std::string& p : swept) age(root() + "/" + p);
  age(root() + "/" + alive);
  for (const std::string& name : left) age(tmp_dir() + "/" + name);
  // Scratch of killed commands (a snapshot restore, a git fetch), which
  // stayed for good while their names carried no process id, and of one
  // that runs.
  const std::string live_scratch = "yot-snapshot-" + std::to_string(::getpid()) + "-Ab9xYz";
  for (const std::string& name :
       {"yot-snapshot-" + gone + "-Ab9xYz", "yot-git-fetch-" + gone + "-q1w2e3", live_scratch}) {
    ASSERT_EQ(::mkdir((tmp_dir() + "/" + name).c_str(), 0777), 0) << name;
    age(tmp_dir() + "/" + name);
  }
  left = tmp_entries();

  // The killed build swept (there was no stamp): none is due for an hour.
  RunResult r = run({"build", "//k:t"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  EXPECT_EQ(tmp_entries(), left);
  for (const std::string& p : swept) EXPECT_TRUE(exists(p)) << p;

  age(root() + "/.yot/store/last-sweep");
  r = run({"build", "//k:t"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 cached, T)\n");
  EXPECT_EQ(tmp_entries(), std::vector<std::string>{live_scratch});
  for (const std::string& p : swept) EXPECT_FALSE(exists(p)) << p;
  EXPECT_TRUE(exists(young));
  EXPECT_TRUE(exists(alive));
}

TEST_F(FailureTest, StaleSocketFileIsReplaced) {
  write_recipe("s/t.do", "#!/bin/sh\nset -e\nyot src t.do > \"$YOT_OUT/src\"\n");
  // The session's socket name is fixed by the engine's process id and the
  // request; put a leftover file there before the engine starts.
  const std::string name =
      "yot-$$-" + hash_bytes("linux-x64-debug\x1e//s:t").substr(0, 12) + ".sock";
  RunResult r =
      run({"build", "//s:t"}, {.shell_prefix = "echo stale > \"$TMPDIR/" + name + "\" || exit 99"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  EXPECT_EQ(read(".yot-out/s/t/src"), real_root() + "/s/t.do\n");
  // The engine removed its socket when the recipe was done.
  DIR* d = ::opendir(tmp_dir().c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 0);
}

TEST_F(FailureTest, DirectoryMadeAtTheFinalOutPathIsReplaced) {
  // A recipe that makes its final output path itself (it only names where
  // the output will be) leaves a plain directory there; that is debris,
  // not another request's directory, and the next build replaces it.
  write_recipe("w/t.do",
               "#!/bin/sh\nmkdir -p \"$YOT_OUT_FINAL\"\nexit \"$(cat \"$(yot src code)\")\"\n");
  for (const char* code : {"1\n", "0\n", "1\n"}) {
    write("w/code", code);
    RunResult r = run({"build", "//w:t"});
    EXPECT_EQ(r.code(), code[0] - '0') << r.err;
  }
  write_recipe("w/t.do", "#!/bin/sh\necho ok > \"$YOT_OUT/f\"\n");
  RunResult r = run({"build", "//w:t"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
  EXPECT_EQ(read(".yot-out/w/t/f"), "ok\n");
}

TEST_F(FailureTest, SocketPathTooLongFailsTheRequestCleanly) {
  write_recipe("w/t.do", "#!/bin/sh\necho ok > \"$YOT_OUT/f\"\n");
  const std::string long_tmp = tmp_dir() + "/" + std::string(120, 'x');
  ASSERT_TRUE(make_dirs(long_tmp));
  RunResult r = run({"build", "//w:t"}, {.env = {"TMPDIR=" + long_tmp}});
  EXPECT_EQ(r.code(), 1);
  EXPECT_THAT(r.err, HasSubstr("  //w:t: session serve: listen " + long_tmp + "/yot-"));
  EXPECT_THAT(r.err, HasSubstr(".sock: file name too long\n"));
  EXPECT_EQ(leftovers(v("w/t")), std::vector<std::string>{});
  EXPECT_FALSE(exists(v("w/t/stamp")));
  // The engine's bin directory went with it.
  DIR* d = ::opendir(long_tmp.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (dirent* e = ::readdir(d)) entries += e->d_name[0] != '.';
  ::closedir(d);
  EXPECT_EQ(entries, 0);

  r = run({"build", "//w:t"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 built, T)\n");
}

// Request directories nest: //q/a:out lives in the directory where the
// `out` link of //q:a belongs. Whichever comes second is refused, and
// neither the first one's state nor a stored tree is touched.
TEST_F(FailureTest, RequestDirectoryCollidingWithAnOutLinkIsRefused) {
  write_recipe("q/a.do", "#!/bin/sh\necho a > \"$YOT_OUT/f\"\n");
  write_recipe("q/a/out.do", "#!/bin/sh\necho inner > \"$YOT_OUT/g\"\n");
  const std::string link_dir = real_root() + "/" + v("q/a/out");

  // The out link first: the other request's directory would lie inside
  // the stored tree.
  ASSERT_EQ(run({"build", "//q:a"}).code(), 0);
  const std::string tree = link_text(v("q/a/out"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"build", "//q/a:out"}, {"build", "-F", "//q/a:out"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.code(), 1);
    EXPECT_THAT(r.err, HasSubstr("lock //q/a:out")) << args[1];
  }
  RunResult r = run({"build", "//q/a:out"});
  EXPECT_EQ(without_durations(r.err),
            "FAILED 1/1 targets (T)\n  //q/a:out: lock //q/a:out: request directory " + link_dir +
                " is the out link of //q:a\n");
  EXPECT_EQ(link_text(v("q/a/out")), tree);
  EXPECT_EQ(read(v("q/a/out/f")), "a\n");
  EXPECT_FALSE(exists(v("q/a/out/lock")));
  EXPECT_FALSE(exists(v("q/a/out/g")));
  r = run({"build", "//q:a"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 cached, T)\n");

  // The other way round: the inner request's directory is there first.
  ASSERT_TRUE(remove_all(root() + "/.yot"));
  ASSERT_EQ(run({"build", "//q/a:out"}).code(), 0);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"build", "//q:a"},
                                               {"build", "-f", "//q:a"},
                                               {"build", "-F", "//q:a"}}) {
    r = run(args);
    EXPECT_EQ(r.code(), 1) << args[1];
    EXPECT_EQ(without_durations(r.err), "FAILED 1/1 targets (T)\n  //q:a: output //q:a: " +
                                            link_dir + " is the request directory of //q/a:out\n")
        << args[1];
    for (const char* f : {"stamp", "buildinfo", "buildinfo-deep", "lock", "out/g"}) {
      EXPECT_TRUE(exists(v("q/a/out/") + f)) << f;
    }
  }
  r = run({"build", "//q/a:out"});
  EXPECT_EQ(without_durations(r.err), "ok  (1 cached, T)\n");
  // The user-facing link of //q:a from the first round still stands where
  // the directory for the link of //q/a:out would go, and leads into the
  // build directory: no link is placed through it, so the request's own
  // out link still points at its stored tree.
  EXPECT_EQ(link_text(".yot-out/q/a"), "../../.yot/v/linux-x64-debug/q/a/out");
  EXPECT_THAT(link_text(v("q/a/out/out")), ::testing::StartsWith("../../../../../tree-cache/"));
  EXPECT_EQ(read(v("q/a/out/out/g")), "inner\n");
}

// The other fixed files of a request directory collide the same way:
// //q/a:lock lives where the lock file of //q:a belongs. Whichever comes
// second is refused with an error that names both, in either order.
TEST_F(FailureTest, RequestDirectoryCollidingWithARequestFileIsRefused) {
  // //q:a prints something, so its output is kept in its log file.
  write_recipe("q/a.do", "#!/bin/sh\necho printed\necho a > \"$YOT_OUT/f\"\n");
  write_recipe("q/a/default.do", "#!/bin/sh\necho inner > \"$YOT_OUT/g\"\n");
  const std::string dir = real_root() + "/" + v("q/a");
  for (const std::string kind : {"lock", "stamp", "buildinfo", "buildinfo-deep", "log"}) {
    SCOPED_TRACE(kind);
    const std::string inner = "//q/a:" + kind;
    ASSERT_TRUE(remove_all(root() + "/.yot"));
    ASSERT_EQ(run({"build", "//q:a"}).code(), 0);
    RunResult r = run({"build", inner});
    EXPECT_EQ(without_durations(r.err), "FAILED 1/1 targets (T)\n  " + inner + ": lock " + inner +
                                            ": request directory " + dir + "/" + kind + " is the " +
                                            kind + " file of //q:a\n");
    r = run({"build", "//q:a"});
    EXPECT_EQ(without_durations(r.err), "ok  (1 cached, T)\n");

    ASSERT_TRUE(remove_all(root() + "/.yot"));
    ASSERT_EQ(run({"build", inner}).code(), 0);
    r = run({"build", "//q:a"});
    EXPECT_EQ(without_durations(r.err), "FAILED 1/1 targets (T)\n  //q:a: lock //q:a: " + kind +
                                            " file " + dir + "/" + kind +
                                            " is the request directory of " + inner + "\n");
    r = run({"build", inner});
    EXPECT_EQ(without_durations(r.err), "ok  (1 cached, T)\n");
  }
}

}  // namespace
}  // namespace yot::e2e
