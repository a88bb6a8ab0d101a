// Ways a build once said "ok" or "cached" over an output that did not match
// its sources, each on the smallest project that showed it: a snapshot
// restored over newer records, forced builds that left damaged outputs in
// place or read them, outputs edited in place through `.yot-out`, `query
// stale` disagreeing with the build after an undo, and a failed
// recipe-side test that left its caller cached.
#include <gmock/gmock.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "base/fs.h"
#include "e2e_fixture.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class WrongOutputTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }
  // Appends to a file of an output in place, as an editor or a stray
  // script might: the stored tree and its blob change with it.
  void append(std::string_view rel, std::string_view bytes) {
    std::ofstream f(root() + "/" + std::string(rel), std::ios::app);
    f << bytes;
  }
  // A recipe that copies its package's file `src` into its output `o`.
  // Every recipe here notes its runs in the project's file "runs".
  void copy_recipe(std::string_view rel, std::string_view src) {
    write_recipe(rel, fmt::format("#!/bin/sh\nset -e\necho $YOT_T_NAME >> \"$YOT_ROOT/runs\"\n"
                                  "cat \"$(yot src {})\" > \"$YOT_OUT/o\"\n",
                                  src));
  }
  // A recipe whose output `o` is the output `o` of `dep`.
  void need_recipe(std::string_view rel, std::string_view dep) {
    write_recipe(rel, fmt::format("#!/bin/sh\nset -e\necho $YOT_T_NAME >> \"$YOT_ROOT/runs\"\n"
                                  "cat \"$(yot need {})/o\" > \"$YOT_OUT/o\"\n",
                                  dep));
  }
};

// A snapshot pushed earlier holds older records of :a. Restoring it when
// another request lacks state must leave :a's newer records (and its
// output) as they are.
TEST_F(WrongOutputTest, SnapshotRestoreNeverReplacesRecordedState) {
  write(".yot.config", "cache_snapshot_key echo k1\n");
  copy_recipe("a.do", "a.txt");
  write_recipe("b.do", R"sh(#!/bin/sh
set -e
f=$(yot src b.txt)
if grep -q bad "$f"; then exit 1; fi
cat "$f" > "$YOT_OUT/o"
)sh");
  need_recipe("c.do", ":a");
  write("a.txt", "1\n");
  write("b.txt", "b\n");
  ASSERT_EQ(build({"//:a", "//:b", "//:c"}).code(), 0);
  ASSERT_EQ(run({"snapshot", "push", "-r", "//:a", "//:b", "//:c"}).code(), 0);

  write("a.txt", "2\n");
  ASSERT_EQ(build({"//:a"}).code(), 0);
  write("a.txt", "1\n");
  // :b loses its state in a failed build; its next build restores.
  write("b.txt", "bad\n");
  ASSERT_EQ(build({"//:b"}).code(), 1);
  write("b.txt", "b\n");
  ASSERT_EQ(build({"//:b"}).code(), 0);

  RunResult r = build({"//:a", "//:c"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/a/o"), "1\n");
  EXPECT_EQ(read(".yot-out/c/o"), "1\n");
  EXPECT_EQ(run({"query", "stale", "//:c"}).out, "not stale\n");
  // The same after a forced build, which must not restore at all.
  write("a.txt", "2\n");
  ASSERT_EQ(build({"//:a"}).code(), 0);
  write("a.txt", "1\n");
  r = build({"-v", "-f", "//:b"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("snapshot")));
  EXPECT_THAT(r.err, HasSubstr("yot: build //:b: forced\n"));
  ASSERT_EQ(build({"//:a", "//:c"}).code(), 0);
  EXPECT_EQ(read(".yot-out/a/o"), "1\n");
  EXPECT_EQ(read(".yot-out/c/o"), "1\n");
}

// -F forces every request it reaches, also one whose record a failed
// build removed.
TEST_F(WrongOutputTest, ForceAllAfterAFailedBuildRebuildsEverything) {
  copy_recipe("lib.do", "lib.txt");
  write_recipe("app.do", R"sh(#!/bin/sh
set -e
echo app >> "$YOT_ROOT/runs"
f=$(yot src app.txt)
if grep -q bad "$f"; then exit 1; fi
cat "$(yot need :lib)/o" "$f" > "$YOT_OUT/o"
)sh");
  write("lib.txt", "lib\n");
  write("app.txt", "app\n");
  ASSERT_EQ(build({"//:app"}).code(), 0);
  append(".yot-out/app/o", "damage\n");
  append(std::string(kVariantDir) + "/lib/out/o", "damage\n");
  write("app.txt", "bad\n");
  ASSERT_EQ(build({"//:app"}).code(), 1);
  write("app.txt", "app\n");

  runs();
  RunResult r = build({"-F", "//:app"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(runs(), "app\nlib\n");
  EXPECT_EQ(read(std::string(kVariantDir) + "/lib/out/o"), "lib\n");
  EXPECT_EQ(read(".yot-out/app/o"), "lib\napp\n");
}

// Three outputs with the same bytes share one stored tree: damaging one
// damages all three. A forced build of the top must not read its
// dependency's damaged output and store it again. The stored files are
// hard links of their blobs, so the blob is damaged too: the dependencies
// are built again first.
TEST_F(WrongOutputTest, ForcedRecipesAreNeverHandedDamagedOutputs) {
  copy_recipe("leaf.do", "x.txt");
  need_recipe("mid.do", ":leaf");
  need_recipe("top.do", ":mid");
  write("x.txt", "x\n");
  ASSERT_EQ(build({"//:top"}).code(), 0);
  append(".yot-out/top/o", "damage\n");

  runs();
  RunResult r = build({"-v", "-f", "//:top"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("yot: rebuild //:mid: output changed on disk\n"));
  EXPECT_EQ(runs(), "top\nmid\nleaf\n");
  for (const char* t : {"leaf", "mid", "top"}) {
    EXPECT_EQ(read(fmt::format("{}/{}/out/o", kVariantDir, t)), "x\n") << t;
  }
  // An undamaged dependency is reused as it is.
  r = build({"-f", "//:top"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(runs(), "top\n");
}

// An output edited in place through `.yot-out` stays cached, and what is
// built on it later reads the edited bytes. Each case: a target `gen`, a
// dependent `use` that copies gen's output after its own source u.txt;
// gen's output is changed, then u.txt, and the next build must hand `use`
// the stored bytes. A file of a stored tree is a hard link of its blob, so
// an edit in place changes the stored copy too, and gen is built again; a
// file replaced by a new one leaves the blob as it was, and is put back.
TEST_F(WrongOutputTest, OutputsEditedInPlaceAreRestoredBeforeUse) {
  // Rewrites a file in place (same inode), as an editor that saves into
  // the file does.
  auto overwrite = [&](const std::string& rel, std::string_view bytes) {
    std::ofstream f(root() + "/" + rel, std::ios::trunc);
    f << bytes;
  };
  // Writes a new file beside it and renames it over the old one (a new
  // inode), as strip does.
  auto replace = [&](const std::string& rel, std::string_view bytes) {
    std::string path = root() + "/" + rel;
    std::string tmp = path + ".new";
    { std::ofstream(tmp) << bytes; }
    ASSERT_EQ(::chmod(tmp.c_str(), 0755), 0);
    ASSERT_EQ(::rename(tmp.c_str(), path.c_str()), 0);
  };
  struct Case {
    const char* name;
    bool executable;     // gen's output has its execute bits set
    bool restored_tree;  // gen's tree comes from the store before the edit
    std::function<void(const std::string& rel)> damage;
    const char* expected;  // the line of the build after the edit
    const char* runs;
  };
  const Case cases[] = {
      {"append", false, false, [&](const std::string& rel) { append(rel, "debug\n"); },
       "yot: rebuild //append:gen: output changed on disk\n", "gen\nuse\n"},
      {"edit", false, false,
       [&](const std::string& rel) { overwrite(rel, "printf(\"debug\");\n"); },
       "yot: rebuild //edit:gen: output changed on disk\n", "gen\nuse\n"},
      {"strip", true, false, [&](const std::string& rel) { replace(rel, "stripped\n"); },
       "yot: restored //strip:gen: output changed on disk\n", "use\n"},
      {"shared", false, true, [&](const std::string& rel) { append(rel, "debug\n"); },
       "yot: rebuild //shared:gen: output changed on disk\n", "gen\nuse\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = c.name;
    write_recipe(pkg + "/gen.do", fmt::format("#!/bin/sh\nset -e\necho gen >> \"$YOT_ROOT/runs\"\n"
                                              "cat \"$(yot src g.txt)\" > \"$YOT_OUT/o\"\n{}",
                                              c.executable ? "chmod 755 \"$YOT_OUT/o\"\n" : ""));
    write_recipe(pkg + "/use.do", R"sh(#!/bin/sh
set -e
echo use >> "$YOT_ROOT/runs"
cat "$(yot src u.txt)" "$(yot need :gen)/o" > "$YOT_OUT/o"
)sh");
    // Contents of their own: cases that shared one stored tree would see
    // each other's repairs.
    const std::string made = "int " + pkg + "() { return 0; }\n";
    write(pkg + "/g.txt", made);
    write(pkg + "/u.txt", "u1\n");
    const std::string gen = "//" + pkg + ":gen";
    const std::string use = "//" + pkg + ":use";
    ASSERT_EQ(build({gen, use}).code(), 0);
    if (c.restored_tree) {
      ASSERT_TRUE(remove_all(root() + "/.yot/tree-cache"));
      RunResult r = build({"-v", gen, use});
      ASSERT_EQ(r.code(), 0) << r.err;
      ASSERT_THAT(r.err, HasSubstr("2 cached"));
    }
    runs();

    const std::string out = ".yot-out/" + pkg + "/gen/o";
    c.damage(out);
    ASSERT_NE(read(out), made);
    write(pkg + "/u.txt", "u2\n");
    RunResult r = build({"-v", use});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.expected));
    EXPECT_EQ(runs(), c.runs);
    EXPECT_EQ(read(".yot-out/" + pkg + "/use/o"), "u2\n" + made);
    EXPECT_EQ(read(out), made);
    struct stat st;
    ASSERT_EQ(::stat((root() + "/" + out).c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & 0111) != 0, c.executable);
    // Put right, the output is reused as it is.
    r = build({"-v", gen, use});
    EXPECT_EQ(r.code(), 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("output changed on disk")));
    EXPECT_EQ(runs(), "");
  }
}

// A rebuilt target whose output has the bytes of an edited stored tree
// shares that tree: the commit puts it right before linking to it.
TEST_F(WrongOutputTest, ACommitNeverLinksToAnEditedTree) {
  copy_recipe("a.do", "a.txt");
  copy_recipe("b.do", "b.txt");
  write("a.txt", "same\n");
  write("b.txt", "same\n");
  ASSERT_EQ(build({"//:a"}).code(), 0);
  append(".yot-out/a/o", "debug\n");
  RunResult r = build({"//:b"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/b/o"), "same\n");
  EXPECT_EQ(read(".yot-out/a/o"), "same\n");
}

// An edit undone ends in a deep-trace hit that writes nothing: the record
// still names the edited input, and the query must still say what the
// next build does.
TEST_F(WrongOutputTest, QueryStaleAgreesWithADeepTraceHitAfterAnUndo) {
  // The output does not depend on h.txt's bytes, as an object does not on
  // a comment in a header.
  write_recipe("x.do", R"sh(#!/bin/sh
set -e
yot src h.txt > /dev/null
cat "$(yot src c.txt)" > "$YOT_OUT/o"
)sh");
  write("h.txt", "h\n");
  write("c.txt", "c\n");
  ASSERT_EQ(build({"//:x"}).code(), 0);
  write("h.txt", "h // comment\n");
  ASSERT_EQ(build({"//:x"}).code(), 0);
  write("h.txt", "h\n");
  RunResult r = build({"-v", "//:x"});
  ASSERT_EQ(r.code(), 0) << r.err;
  const std::string deep_hit = "yot: deep trace hit //:x\nok  (1 cached, T), no recipe ran\n";
  EXPECT_EQ(r.err, deep_hit);
  EXPECT_EQ(run({"query", "stale", "//:x"}).out, "not stale\n");
  EXPECT_EQ(build({"-v", "//:x"}).err, deep_hit);
}

// A recipe that runs a failing test records it, so that once the test
// passes the recipe runs again, and so does what is built on it.
TEST_F(WrongOutputTest, AFailedRecipeSideTestIsCheckedAgain) {
  write_recipe("t/default.test.do", "#!/bin/sh\ngrep -q good \"$(yot src t1.txt)\"\n");
  write_recipe("t/all.do", R"sh(#!/bin/sh
yot test :t1 > "$YOT_OUT/o"
echo "status $?" >> "$YOT_OUT/o"
)sh");
  need_recipe("t/top.do", ":all");
  write("t/t1.txt", "bad\n");
  ASSERT_EQ(build({"//t:top"}).code(), 0);
  EXPECT_EQ(read(".yot-out/t/top/o"), "FAIL 0 1\nstatus 1\n");
  write("t/t1.txt", "good\n");
  ASSERT_EQ(build({"//t:top"}).code(), 0);
  EXPECT_EQ(read(".yot-out/t/top/o"), "PASS 1 0\nstatus 0\n");
  write("t/t1.txt", "bad\n");
  ASSERT_EQ(build({"//t:top"}).code(), 0);
  EXPECT_EQ(read(".yot-out/t/top/o"), "FAIL 0 1\nstatus 1\n");
}

// A header generated by another target and read through its out link is
// hashed only once that target has its result of the build: flipping the
// generator's input back and forth compiles the object once per flip.
TEST_F(WrongOutputTest, FilesReadThroughOutLinksAreHashedAfterTheirRequest) {
  copy_recipe("gen.do", "in.txt");
  // The object reads the generated file as a source, the way a depfile
  // names a header below the generator's out link.
  write_recipe("obj.do", R"sh(#!/bin/sh
set -e
d=$(yot need :gen)
yot src "$d/o" > /dev/null
echo run >> "$YOT_ROOT/runs"
cat "$d/o" > "$YOT_OUT/o"
)sh");
  write("in.txt", "1\n");
  ASSERT_EQ(build({"//:obj"}).code(), 0);
  write("runs", "");
  for (const char* v : {"2\n", "1\n", "2\n", "1\n"}) {
    write("in.txt", v);
    RunResult r = build({"//:obj"});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(read(".yot-out/obj/o"), v);
  }
  // Only the first flip to 2 runs the recipes; the others hit traces.
  EXPECT_EQ(read("runs"), "gen\nrun\n");
}

// A more specific recipe added for a dependency takes over for it, also
// when the build starts from a request above it, whose deep record holds
// only what the old recipe read.
TEST_F(WrongOutputTest, ANewMoreSpecificRecipeReachesWhatIsBuiltOnIt) {
  const std::string pattern = R"sh(#!/bin/sh
set -e
c=$(yot src "$YOT_T_STEM.c")
echo WHO > "$YOT_OUT/o"
cat "$c" >> "$YOT_OUT/o"
)sh";
  auto by = [&](std::string who) {
    std::string text = pattern;
    return text.replace(text.find("WHO"), 3, who);
  };
  write_recipe("default.o.do", by("root"));
  need_recipe("pkg/top.do", ":m.o");
  write("pkg/m.c", "m\n");
  ASSERT_EQ(build({"//pkg:top"}).code(), 0);
  EXPECT_EQ(read(".yot-out/pkg/top/o"), "root\nm\n");
  write_recipe("pkg/default.o.do", by("pkg"));
  RunResult r = build({"//pkg:top"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/pkg/top/o"), "pkg\nm\n");
}

// An output holding a symbolic link and an empty directory is the same
// output whether the recipe just made it or it was restored from the
// store: a link is stored as a copy of its file, and no directory is
// stored on its own.
TEST_F(WrongOutputTest, AnOutputIsTheSameMadeOrRestored) {
  write_recipe("t.do", R"sh(#!/bin/sh
echo hello > "$YOT_OUT/out.txt"
ln -s out.txt "$YOT_OUT/alias"
mkdir "$YOT_OUT/empty"
)sh");
  auto expect_output = [&](const char* when) {
    struct stat st;
    ASSERT_EQ(::lstat((root() + "/.yot-out/t/alias").c_str(), &st), 0) << when;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << when;
    EXPECT_NE(st.st_mode & S_IXUSR, 0u) << when;
    EXPECT_EQ(read(".yot-out/t/alias"), "hello\n") << when;
    EXPECT_EQ(read(".yot-out/t/out.txt"), "hello\n") << when;
    EXPECT_FALSE(exists(".yot-out/t/empty")) << when;
  };
  ASSERT_EQ(build({"//:t"}).code(), 0);
  expect_output("made");
  ASSERT_TRUE(remove_all(root() + "/.yot/tree-cache").has_value());
  RunResult r = build({"-v", "//:t"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "yot: cache hit //:t (output restored)\nok  (1 cached, T), no recipe ran\n");
  expect_output("restored");
}

// Two requests of one target that differ in their configuration contexts
// share its out link. Whether they overlap, or one finishes before the
// other starts, is the machine's timing; the build must fail alike in
// every order, so that a clean build and an incremental one agree.
TEST_F(WrongOutputTest, TwoContextsOfOneTargetConflictInEveryOrder) {
  write_recipe("d.do", "#!/bin/sh\necho \"K=$(yot config-get K=plain)\" > \"$YOT_OUT/o\"\n");
  need_recipe("u.do", "-c K=two :d");
  // Each needs its target once the other one's result is recorded.
  write_recipe("late_d.do", recipe_with_waits(R"sh(
wait_until test -e "$YOT_ROOT/.yot/v/linux-x64-debug/u/stamp" || exit 1
cat "$(yot need :d)/o" > "$YOT_OUT/o"
)sh"));
  write_recipe("late_u.do", recipe_with_waits(R"sh(
wait_until test -e "$YOT_ROOT/.yot/v/linux-x64-debug/d/stamp" || exit 1
cat "$(yot need :u)/o" > "$YOT_OUT/o"
)sh"));
  const std::string conflict =
      "configuration contexts conflict: //:d and //:d {K=two} share one output";
  const std::vector<std::string> orders[] = {
      {"//:d", "//:u"}, {"//:u", "//:late_d"}, {"//:d", "//:late_u"}};
  for (const auto& targets : orders) {
    SCOPED_TRACE(targets[1]);
    ASSERT_TRUE(remove_all(root() + "/.yot").has_value());
    ASSERT_TRUE(remove_all(root() + "/.yot-out").has_value());
    RunResult r = build(targets);
    EXPECT_EQ(r.code(), 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(conflict));
  }
}

// `yot need :a :b` builds both at once. The record of the recipe, and so
// what `yot var -r` gathers over it, lists them in the order the recipe
// named them, not in the order their builds finished.
TEST_F(WrongOutputTest, WhatVarRGathersFollowsTheRecipeAndItsSources) {
  write_recipe("a.do", recipe_with_waits(R"sh(
wait_until test -e "$YOT_ROOT/.yot/v/linux-x64-debug/b/stamp" || exit 1
echo "NAMES: a" > "$YOT_OUT/yot.vars"
)sh"));
  write_recipe("b.do", "#!/bin/sh\necho \"NAMES: b\" > \"$YOT_OUT/yot.vars\"\n");
  write_recipe("n.do",
               "#!/bin/sh\nset -e\nyot need :a :b > /dev/null\n"
               "echo \"NAMES: n\" > \"$YOT_OUT/yot.vars\"\n");
  write_recipe("t.do",
               "#!/bin/sh\nset -e\nyot need :n > /dev/null\n"
               "echo \"$(yot var -r :n NAMES)\" > \"$YOT_OUT/o\"\n");
  RunResult r = build({"//:t"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/t/o"), "n a b\n");

  // What b publishes is no part of n's output, so n's stamp stays as it
  // was; t read it all the same and must run again.
  write_recipe("b.do", "#!/bin/sh\necho \"NAMES: b2\" > \"$YOT_OUT/yot.vars\"\n");
  r = build({"//:t"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/t/o"), "n a b2\n");
}

// Whether a file may run is part of what a recipe reads of it: a copy
// keeps the bit, and a recipe file without it cannot start.
TEST_F(WrongOutputTest, AnExecuteBitChangedAloneIsAnInputChange) {
  write_recipe("copy.do", "#!/bin/sh\ncp \"$(yot src tool.sh)\" \"$YOT_OUT/tool.sh\"\n");
  write("tool.sh", "echo hi\n");
  ASSERT_EQ(build({"//:copy"}).code(), 0);
  ASSERT_EQ(::chmod((root() + "/tool.sh").c_str(), 0755), 0);
  ASSERT_EQ(build({"//:copy"}).code(), 0);
  struct stat st;
  ASSERT_EQ(::stat((root() + "/.yot-out/copy/tool.sh").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);

  ASSERT_EQ(::chmod((root() + "/copy.do").c_str(), 0644), 0);
  RunResult r = build({"//:copy"});
  EXPECT_EQ(r.code(), 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("permission denied"));
}

// A source edited while the recipe that reads it runs: the recipe may have
// read the old bytes and declared the new ones. The build keeps its
// result, but the next one runs the recipe again.
TEST_F(WrongOutputTest, ASourceEditedWhileItsRecipeRunsIsReadAgain) {
  write_recipe("t.do", recipe_with_waits(R"sh(
cat "$YOT_ROOT/in.txt" > "$YOT_OUT/o"
touch "$YOT_ROOT/read"
wait_until test -e "$YOT_ROOT/edited" || exit 1
yot src in.txt > /dev/null
)sh"));
  write("in.txt", "old\n");
  Started s = start({"build", "//:t"});
  ASSERT_TRUE(wait_for("read"));
  write("in.txt", "new\n");
  write("edited", "");
  RunResult r = finish(s);
  ASSERT_EQ(r.code(), 0) << r.err;
  ASSERT_EQ(::unlink((root() + "/edited").c_str()), 0);
  write("edited", "");
  r = build({"-v", "//:t"});
  EXPECT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/t/o"), "new\n");
}

}  // namespace
}  // namespace yot::e2e
