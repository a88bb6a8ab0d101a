// What a recipe leaves in its staging and scratch directories, and what of
// it reaches the store: symbolic links, special files, a process that
// still writes into an output after the recipe exited, the recipe's own
// copies named in a depfile, and outputs that record the directory they
// were made in.
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs.h"
#include "e2e_fixture.h"
#include "store/hash.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;

class OutputCommitTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }
  static std::string v(std::string_view rel) {
    return std::string(kVariantDir) + "/" + std::string(rel);
  }
};

// A link in an output is stored as a copy of the file it led to when the
// recipe ended. The tree cache must hold that copy, not the link: another
// target whose output has the same files shares the cached directory, and
// would otherwise read what the link leads to now.
TEST_F(OutputCommitTest, ALinkInAnOutputIsCachedAsTheFileItLedTo) {
  write("src/f.txt", "one\n");
  write_recipe("x/linker.do", "#!/bin/sh\nln -s \"$(yot src //src/f.txt)\" \"$YOT_OUT/v\"\n");
  write_recipe("x/copier.do", "#!/bin/sh\necho one > \"$YOT_OUT/v\"\nchmod +x \"$YOT_OUT/v\"\n");
  ASSERT_EQ(build({"//x:linker"}).code(), 0);
  struct stat st;
  ASSERT_EQ(::lstat((root() + "/.yot-out/x/linker/v").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  write("src/f.txt", "two\n");
  RunResult r = build({"//x:copier"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/x/copier/v"), "one\n");
  EXPECT_EQ(read(".yot-out/x/linker/v"), "one\n");
  // Both name one cached directory.
  EXPECT_EQ(link_text(v("x/copier/out")), link_text(v("x/linker/out")));
  ASSERT_EQ(build({"//x:linker"}).code(), 0);
  EXPECT_EQ(read(".yot-out/x/linker/v"), "two\n");
}

// A recipe that hard-links a source into its output: the staged file has
// another name, through which the user edits the source, so the commit
// copies it rather than making the source the blob. The source stays, and
// its edit reaches neither the output nor the store.
TEST_F(OutputCommitTest, ASourceHardLinkedIntoAnOutputIsCopied) {
  write("src/f.txt", std::string(3 << 20, 's'));
  write_recipe("x/linker.do", R"sh(#!/bin/sh
ln "$(yot src //src/f.txt)" "$YOT_OUT/v"
)sh");
  RunResult r = build({"//x:linker"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_TRUE(exists("src/f.txt"));
  {
    FILE* f = std::fopen((root() + "/src/f.txt").c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("edited", f);
    std::fclose(f);
  }
  const std::string before(3 << 20, 's');
  EXPECT_EQ(read(".yot-out/x/linker/v"), before);
  const std::string blob = hash_bytes(before);
  EXPECT_EQ(read(".yot/store/cas/blob/" + blob.substr(0, 2) + "/" + blob), before);
  r = build({"//x:linker"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/x/linker/v"), before + "edited");
}

// What is not a regular file (or a link to one) has no bytes to store: the
// build fails naming it, and nothing of the output is recorded.
TEST_F(OutputCommitTest, SpecialFilesInAnOutputAreRefused) {
  struct Case {
    std::string name;
    std::string make;  // shell commands that make "$YOT_OUT/p"
    std::string what;
  };
  const Case cases[] = {
      {"fifo", "mkfifo \"$YOT_OUT/p\"", "a FIFO"},
      {"socket",
       "python3 -c 'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "
       "\"$YOT_OUT/p\"",
       "a socket"},
      {"devlink", "ln -s /dev/null \"$YOT_OUT/p\"", "a symbolic link to a character device"},
      {"fifolink", "mkfifo \"$YOT_ROOT/q\"\nln -s \"$YOT_ROOT/q\" \"$YOT_OUT/p\"",
       "a symbolic link to a FIFO"},
      {"dirlink", "mkdir \"$YOT_OUT/d\"\nln -s d \"$YOT_OUT/p\"", "a symbolic link to a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_recipe("s/" + c.name + ".do",
                 "#!/bin/sh\nset -e\necho x > \"$YOT_OUT/f\"\n" + c.make + "\nsleep 0\n");
    RunResult r = build({"//s:" + c.name});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.err, "FAILED 1/1 targets (T)\n  //s:" + c.name +
                         ": commit stage: output file \"p\" is " + c.what +
                         ": an output holds only regular files and symbolic links to them\n");
    EXPECT_FALSE(exists(v("s/" + c.name + "/stamp")));
    EXPECT_FALSE(exists(v("s/" + c.name + "/out")));
    EXPECT_FALSE(exists(v("s/" + c.name + "/out.stage")));
  }
}

// A recipe that leaves a process writing into its output: what was
// committed stays what its hash says, for the target and its dependents,
// and the leftover writer is reported.
TEST_F(OutputCommitTest, ALeftoverWriterCannotChangeACommittedOutput) {
  write_recipe("w.do", recipe_with_waits(R"sh(
echo good > "$YOT_OUT/f"
exec 3>>"$YOT_OUT/f"
( wait_until test -e "$YOT_ROOT/go"; echo evil >&3; touch "$YOT_ROOT/written" ) \
  </dev/null >/dev/null 2>&1 &
)sh"));
  write_recipe("d.do", "#!/bin/sh\ncat \"$(yot need :w)/f\" > \"$YOT_OUT/o\"\n");
  RunResult r = build({"//:w"});
  write("go", "");
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err,
            "yot: //:w: output file \"f\" was still open for writing after the recipe exited "
            "(a process it left running?); stored as it was then\n"
            "ok  (1 built, T)\n");
  ASSERT_TRUE(wait_for("written"));

  EXPECT_EQ(read(".yot-out/w/f"), "good\n");
  const std::string blob = hash_bytes("good\n");
  EXPECT_EQ(read(".yot/store/cas/blob/" + blob.substr(0, 2) + "/" + blob), "good\n");
  RunResult d = build({"//:d"});
  ASSERT_EQ(d.code(), 0) << d.err;
  EXPECT_EQ(read(".yot-out/d/o"), "good\n");
}

// A recipe that copies a generated file into its working directory and
// compiles it there gets a depfile naming the copy. The copy is gone when
// the recipe ends: recorded, it would make every build run the recipe
// again. Entries below the scratch and staging directories are left out
// (also when named with links resolved: the build directory here is
// reached through a link), the other entries recorded.
TEST_F(OutputCommitTest, ScratchCopiesInADepfileAreNotSources) {
  ASSERT_TRUE(make_dirs(scratch() + "/build").has_value());
  symlink(scratch() + "/build", ".yot");
  write("g.in", "int g;\n");
  write("h.h", "#define H\n");
  write_recipe("gen.c.do", R"sh(#!/bin/sh
echo gen >> "$YOT_ROOT/runs"
cat "$(yot src g.in)" > "$YOT_OUT/gen.c"
)sh");
  write_recipe("obj.do", R"sh(#!/bin/sh
set -e
echo obj >> "$YOT_ROOT/runs"
d=$(yot need :gen.c)
h=$(yot src h.h)
cp "$d/gen.c" .
cp "$d/gen.c" two.c
cp "$d/gen.c" "$YOT_OUT/copy.c"
printf 'obj.o: gen.c %s/two.c \\\n %s/copy.c %s\n' "$(pwd -P)" "$YOT_OUT" "$h" > obj.d
yot src-depfile obj.d
cat gen.c > "$YOT_OUT/obj"
)sh");
  RunResult r = build({"-v", "//:obj"});
  ASSERT_EQ(r.code(), 0) << r.err;
  const std::string dir = real_root() + "/" + v("obj");
  const std::string real_dir = real_path(scratch()).value() + "/build/v/linux-x64-debug/obj";
  EXPECT_THAT(r.err, HasSubstr("yot: src-depfile //:obj: not recorded, below the recipe's own "
                               "directories: " +
                               real_dir + "/out.scratch/gen.c " + real_dir + "/out.scratch/two.c " +
                               dir + "/out.stage/copy.c\n"))
      << r.err;
  EXPECT_EQ(runs(), "obj\ngen\n");

  r = build({"//:obj"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "ok  (1 cached, T)\n");
  EXPECT_EQ(runs(), "");
  // The header it did read is still a source.
  write("h.h", "#define H 2\n");
  ASSERT_EQ(build({"//:obj"}).code(), 0);
  EXPECT_EQ(runs(), "obj\n");
}

// The staging and scratch directories have one name per request, so a
// tool that writes the directory it ran in into its output (a compiler's
// debug information) makes the same bytes in every rebuild: forced
// rebuilds give the same output, and what depends on it is not run again.
// Leftovers of an earlier run there are removed first.
TEST_F(OutputCommitTest, RebuildsRunInTheSameDirectoriesAndMakeTheSameBytes) {
  write_recipe("p.do", R"sh(#!/bin/sh
echo p >> "$YOT_ROOT/runs"
pwd > "$YOT_OUT/f"
echo "$YOT_OUT" >> "$YOT_OUT/f"
ls -A >> "$YOT_OUT/f"
ls -A "$YOT_OUT" >> "$YOT_OUT/f"
)sh");
  write_recipe("q.do", R"sh(#!/bin/sh
echo q >> "$YOT_ROOT/runs"
cat "$(yot need :p)/f" > "$YOT_OUT/o"
)sh");
  ASSERT_EQ(build({"//:q"}).code(), 0);
  EXPECT_EQ(runs(), "q\np\n");
  const std::string dir = real_root() + "/" + v("p");
  const std::string first = read(v("p/out/f"));
  EXPECT_EQ(first, dir + "/out.scratch\n" + dir + "/out.stage\nf\n");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    write(v("p/out.scratch/left"), "x");
    write(v("p/out.stage/left"), "x");
    RunResult r = build({"-f", "//:p"});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(read(v("p/out/f")), first);
    EXPECT_FALSE(exists(v("p/out.scratch")));
    EXPECT_FALSE(exists(v("p/out.stage")));
    r = build({"//:q"});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(r.err, "ok  (1 cached, T)\n");
    EXPECT_EQ(runs(), "p\n");
  }
}

// The same with a compiler that records its working directory in the
// object's debug information.
TEST_F(OutputCommitTest, AnObjectCompiledWithDebugInformationIsTheSameInEveryRebuild) {
  if (::system("command -v cc >/dev/null 2>&1") != 0) GTEST_SKIP() << "no C compiler";
  write("m.c", "int main(void) { return 0; }\n");
  write_recipe("m.o.do", R"sh(#!/bin/sh
set -e
echo m.o >> "$YOT_ROOT/runs"
cp "$(yot src m.c)" .
cc -g -c m.c -o "$YOT_OUT/m.o"
)sh");
  write_recipe("link.do", R"sh(#!/bin/sh
set -e
echo link >> "$YOT_ROOT/runs"
cp "$(yot need :m.o)/m.o" "$YOT_OUT/m.o"
)sh");
  ASSERT_EQ(build({"//:link"}).code(), 0);
  EXPECT_EQ(runs(), "link\nm.o\n");
  const std::string first = read(v("m.o/out/m.o"));
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(build({"-f", "//:m.o"}).code(), 0);
    EXPECT_TRUE(read(v("m.o/out/m.o")) == first);
    ASSERT_EQ(build({"//:link"}).code(), 0);
    EXPECT_EQ(runs(), "m.o\n");
  }
}

// Labels nest: the directory of //a/b:out.stage is where //a:b stages its
// output. Neither is ever removed for the other.
TEST_F(OutputCommitTest, AnotherRequestsDirectoryAtTheStagingPathIsRefused) {
  write_recipe("a/b.do", "#!/bin/sh\necho b > \"$YOT_OUT/f\"\n");
  write_recipe("a/b/out.stage.do", "#!/bin/sh\necho s > \"$YOT_OUT/f\"\n");
  ASSERT_EQ(build({"//a/b:out.stage"}).code(), 0);
  RunResult r = build({"//a:b"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "FAILED 1/1 targets (T)\n  //a:b: staging directory " + real_root() + "/" +
                       v("a/b/out.stage") + " is the request directory of //a/b:out.stage\n");
  EXPECT_EQ(read(".yot-out/a/b/out.stage/f"), "s\n");
}

}  // namespace
}  // namespace yot::e2e
