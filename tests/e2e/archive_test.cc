// `yot ar` and `yot unar` end to end: option handling and messages, the
// writer's reproducible output read back by other tools, archives made by
// other tools (GNU tar with every compressor, Python's tarfile and zipfile,
// binutils ar, dpkg-deb) extracted, and hostile archives refused with
// their exact errors, nothing written outside the output directory and no
// temporary file left. Tools that are missing skip their cases.
#include <gmock/gmock.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/walk.h"
#include "e2e_fixture.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs the program as a child process on small inputs built in the fixture's project directory and
// judges it by exit status, error text and resulting files. A typical test writes its inputs,
// builds foreign archives through sh(), calls run(), then compares tree() or read() with what the
// archive should hold. Where stray files matter, leftovers() is checked afterwards, so one shows
// up even if the command reported success. The place of a have() check matters: skipping ends the
// test there, so whatever stands above it still runs on a machine without the tool.
class ArchiveTest : public E2eTest {
 protected:
  // Runs a shell command in the project directory; returns its status.
  int sh(const std::string& cmd) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", cmd};
    o.env = current_environment();
    o.dir = root();
    // With no input to inherit, a command that unexpectedly reads standard input gets end of file
    // instead of waiting on the terminal of whoever runs the tests.
    o.std_in = StdStream::null();
    auto pid = spawn_process(o);
    if (!pid) return -1;
    auto st = wait_process(*pid);
    // An unsuccessful exit and a failed wait both become 1, and a shell that could not be started
    // gives -1. Callers can therefore compare with 0 but cannot read the command's own exit
    // status.
    return st && st->success() ? 0 : 1;
  }
  // "command -v" is answered by the same shell and environment that sh() later uses, so a tool
  // found here is also found by the commands that follow.
  bool have(const std::string& tool) { return sh("command -v " + tool + " >/dev/null") == 0; }
  // Every path below a directory of the project, "name" or "name -> link"
  // or "name/" for directories, sorted.
  std::vector<std::string> tree(const std::string& rel) {
    std::vector<std::string> out;
    std::string base = root() + "/" + rel;
    auto walked = walk_sorted(base, [&](const WalkEntry& e) -> Result<WalkAction> {
      std::string r(e.rel);
      if (e.kind == EntryKind::kDir) r += "/";
      // link_text() takes a path relative to the project, while the walk reports one relative to
      // base, so rel is put back in front. The right side is evaluated before the append, when r
      // is still the bare entry name.
      if (e.kind == EntryKind::kSymlink) r += " -> " + link_text(rel + "/" + r);
      out.push_back(r);
      return WalkAction::kContinue;
    });
    // A failed walk is recorded without stopping, because the fatal gtest assertions cannot be
    // used in a function that returns a value. The caller then compares whatever was collected so
    // far.
    EXPECT_TRUE(walked) << rel;
    return out;
  }
  // The names in the scratch and temporary directories (which must stay
  // empty: nothing written outside, nothing left behind).
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const std::string& d : {scratch(), tmp_dir()}) {
      auto l = list_dir_sorted(d);
      if (l) names.insert(names.end(), l->begin(), l->end());
    }
    return names;
  }
  void make_source_tree() {
    write("src/pkg-1.0/a.txt", "alpha\n");
    write("src/pkg-1.0/bin/run.sh", "#!/bin/sh\necho hi\n", 0755);
    // 100000 bytes is 195 full tar blocks of 512 and 160 bytes more, so the content spans many
    // blocks and needs padding after it. Tests compare the whole string, which would expose a lost
    // or repeated piece.
    write("src/pkg-1.0/sub/deep/b.txt", std::string(100000, 'b'));
    symlink("a.txt", "src/pkg-1.0/link");
  }
};

// What tree() must return after make_source_tree() has been packed and extracted whole. Keep it in
// step with that method and in walk order, where a directory comes directly before its contents.
const std::vector<std::string> kSourceTree = {
    "pkg-1.0/",           "pkg-1.0/a.txt",         "pkg-1.0/bin/",
    "pkg-1.0/bin/run.sh", "pkg-1.0/link -> a.txt", "pkg-1.0/sub/",
    "pkg-1.0/sub/deep/",  "pkg-1.0/sub/deep/b.txt"};

// Status 2 marks a usage or option error, 1 a failure while doing the work, and 0 a request for
// help. An empty -o value must end in the same usage error as a missing one.
TEST_F(ArchiveTest, ArUsageAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string first_line;
  } cases[] = {
      {{"ar"}, 2, "usage: yot ar -o <out.tar.gz> -T <manifest> [-m <epoch>] [-C <dir>]"},
      {{"ar", "-o", "x.tgz"},
       2,
       "usage: yot ar -o <out.tar.gz> -T <manifest> [-m <epoch>] [-C <dir>]"},
      {{"ar", "-o", "", "-T", "m"},
       2,
       "usage: yot ar -o <out.tar.gz> -T <manifest> [-m <epoch>] [-C <dir>]"},
      {{"ar", "-x"}, 2, "flag provided but not defined: -x"},
      {{"ar", "-o"}, 2, "flag needs an argument: -o"},
      {{"ar", "-o", "x", "-T", "m", "-m", "soon"},
       2,
       "invalid value \"soon\" for flag -m: parse error"},
      {{"ar", "-h"}, 0, "usage: yot ar -o <out.tar.gz> -T <manifest> [-m <epoch>] [-C <dir>]"},
      {{"ar", "-o", "x.tgz", "-T", "missing"},
       1,
       "yot ar: open missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.code(), c.code) << c.args.back();
    // The newline makes the whole first line count, while further text, such as a usage block
    // after a flag error, may follow freely.
    EXPECT_THAT(r.err, StartsWith(c.first_line + "\n")) << c.args.back();
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ArchiveTest, ArIsReproducibleAndReadByTar) {
  make_source_tree();
  // The names are out of order and mixed with blank lines on purpose. The listing checked below is
  // sorted and has five entries, so blank lines must be skipped and the order of the manifest must
  // not reach the archive.
  write("list",
        "pkg-1.0/sub/deep/b.txt\npkg-1.0/link\npkg-1.0\npkg-1.0/bin/run.sh\n\npkg-1.0/a.txt\n\n");
  mkdir("elsewhere");
  // -T relative to the starting directory, -o relative to -C.
  RunResult r = run({"ar", "-o", "../one.tar.gz", "-T", "list", "-m", "1700000000", "-C", "src"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Changes the file's time and its group and other permissions between the two runs. The archives
  // must still be identical, so the time has to come from -m, and mode 600 has to be stored as the
  // same 0644 as before.
  ASSERT_EQ(sh("touch -d @5 src/pkg-1.0/a.txt && chmod 600 src/pkg-1.0/a.txt"), 0);
  // The list on standard input, from another directory.
  r = run({"ar", "-o", "two.tar.gz", "-T", "-", "-m", "1700000000", "-C", "../src"},
          {.cwd = "elsewhere", .shell_prefix = "exec < ../list"});
  ASSERT_EQ(r.code(), 0) << r.err;
  std::string one = read("one.tar.gz");
  // A gzip header with no stored name and a zero time, since either could make two runs differ.
  // The explicit length 10 is needed because the literal contains NUL bytes; without it the string
  // would end after three.
  EXPECT_EQ(one.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(read("src/two.tar.gz"), one);
  EXPECT_FALSE(exists("src/two.tar.gz.tmp"));

  if (!have("tar")) GTEST_SKIP() << "no tar";
  ASSERT_EQ(sh("tar -tvzf one.tar.gz > listing"), 0);
  // 1700000000 is 2023-11-14 22:13:20 UTC, and tar prints local time, so this text is that instant
  // in the UTC zone. pkg-1.0/bin/ and pkg-1.0/sub/ are absent because the manifest does not name
  // them: a listed directory does not pull in its contents.
  EXPECT_EQ(read("listing"),
            "drwxr-xr-x 0/0               0 2023-11-14 22:13 pkg-1.0/\n"
            "-rw-r--r-- 0/0               6 2023-11-14 22:13 pkg-1.0/a.txt\n"
            "-rwxr-xr-x 0/0              18 2023-11-14 22:13 pkg-1.0/bin/run.sh\n"
            "lrwxrwxrwx 0/0               0 2023-11-14 22:13 pkg-1.0/link -> a.txt\n"
            "-rw-r--r-- 0/0          100000 2023-11-14 22:13 pkg-1.0/sub/deep/b.txt\n");
}

// A killed unar leaves the temporary file of the entry it was writing (of
// a large one, a large file) beside that entry. The next unar into the same
// directory removes the temporary names of processes that are gone, and
// keeps those of a live one.
TEST_F(ArchiveTest, UnarRemovesWhatAKilledExtractionLeft) {
  make_source_tree();
  write("list", "pkg-1.0\npkg-1.0/a.txt\npkg-1.0/sub/deep/b.txt\n");
  RunResult r = run({"ar", "-o", "../p.tar.gz", "-T", "list", "-C", "src"});
  ASSERT_EQ(r.code(), 0) << r.err;
  const std::string gone = "4194305";  // above the largest pid_max: never a process
  // The test process itself outlives the unar it starts, so its id is sure to belong to a live
  // process during the extraction.
  const std::string alive = std::to_string(::getpid());
  // The names have the form entry, ".tmp.", a number, ".", process id. In the third, the entry
  // part "other.tmp.a" contains ".tmp." itself, so the suffix has to be recognised from the end.
  // That entry is not in the archive either: removal goes by the pattern, not by the entries being
  // extracted.
  const std::string removed[] = {"out/pkg-1.0/sub/deep/b.txt.tmp.1." + gone,
                                 "out/pkg-1.0/a.txt.tmp.2." + gone,
                                 "out/pkg-1.0/other.tmp.a.tmp.3." + gone};
  // notes.tmp lacks the number and process id, so it must pass for a user's own file although it
  // ends in .tmp.
  const std::string kept[] = {"out/pkg-1.0/a.txt.tmp.4." + alive, "out/pkg-1.0/notes.tmp",
                              // A directory this archive writes nothing into.
                              "out/elsewhere/x.tmp.5." + gone};
  for (const std::string& p : removed) write(p, "half of an entry");
  for (const std::string& p : kept) write(p, "kept");
  r = run({"unar", "p.tar.gz", "out"});
  ASSERT_EQ(r.code(), 0) << r.err;
  for (const std::string& p : removed) EXPECT_FALSE(exists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(exists(p)) << p;
  EXPECT_EQ(read("out/pkg-1.0/a.txt"), "alpha\n");
  EXPECT_EQ(read("out/pkg-1.0/sub/deep/b.txt"), std::string(100000, 'b'));
}

TEST_F(ArchiveTest, ArEntryErrorLeavesNothing) {
  write("a", "a");
  // The good entry comes before the missing one both in the list and in sorted order, so the
  // failure must still leave neither the archive nor its temporary file.
  write("list", "a\nnope\n");
  RunResult r = run({"ar", "-o", "out.tar.gz", "-T", "list"});
  EXPECT_EQ(r.code(), 1);
  EXPECT_EQ(r.err, "yot ar: nope: lstat nope: no such file or directory\n");
  EXPECT_FALSE(exists("out.tar.gz"));
  EXPECT_FALSE(exists("out.tar.gz.tmp"));
  // The manifest still names the missing file, yet the error is about the directory: changing to
  // the -C directory comes before looking at entries.
  r = run({"ar", "-o", "out.tar.gz", "-T", "list", "-C", "nodir"});
  EXPECT_EQ(r.err, "yot ar: chdir nodir: no such file or directory\n");
}

// Unlike ar, unar answers usage errors with status 1. The archive "a" does not exist, so these
// messages also show that options are checked before anything is opened. In "-s -1" the second
// word is taken as the count, not as another option.
TEST_F(ArchiveTest, UnarUsageAndOptionErrors) {
  const std::string usage = "usage: yot unar [-C dir] [--strip-components=N] <archive> [out_dir]\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  } cases[] = {
      {{"unar"}, 1, usage},
      {{"unar", "a", "b", "c"}, 1, usage},
      {{"unar", "--help"}, 0, usage},
      {{"unar", "a", "-h"}, 0, usage},
      {{"unar", "a", "-C"}, 1, "yot unar: -C requires a directory argument\n"},
      {{"unar", "a", "-s"}, 1, "yot unar: -s requires a number\n"},
      {{"unar", "a", "--strip-components"}, 1, "yot unar: --strip-components requires a number\n"},
      {{"unar", "a", "-s", "-1"}, 1, "yot unar: -s: invalid count \"-1\"\n"},
      {{"unar", "a", "--strip-components=x"},
       1,
       "yot unar: invalid --strip-components value \"x\"\n"},
      {{"unar", "-C", "o", "a", "p"}, 1, "yot unar: out_dir given both positionally and via -C\n"},
      {{"unar", "missing.tgz", "o"}, 1, "yot unar: open missing.tgz: no such file or directory\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.code(), c.code) << c.args.back();
    EXPECT_THAT(r.err, StartsWith(c.err_start)) << c.args.back();
  }
}

TEST_F(ArchiveTest, UnarGnuTarWithEveryCompressor) {
  if (!have("tar")) GTEST_SKIP() << "no tar";
  make_source_tree();
  struct Case {
    // tool decides whether the case can run and is also the decoder name expected in the error for
    // a shortened stream, so it must match the word unar prints. flag goes to tar, and file names
    // both the archive and its output directories.
    std::string tool, flag, file;
  } cases[] = {
      {"tar", "", "t.tar"},     {"gzip", "-z", "t.tar.gz"},      {"bzip2", "-j", "t.tar.bz2"},
      {"xz", "-J", "t.tar.xz"}, {"zstd", "--zstd", "t.tar.zst"},
  };
  for (const Case& c : cases) {
    // A missing compressor drops its own case and leaves the others running.
    if (!have(c.tool)) continue;
    // Names ending in .bin: the format comes from the bytes.
    ASSERT_EQ(sh("tar -C src " + c.flag + " -cf " + c.file + ".bin pkg-1.0"), 0) << c.file;
    RunResult r = run({"unar", c.file + ".bin", "out-" + c.file});
    ASSERT_EQ(r.code(), 0) << c.file << r.err;
    EXPECT_EQ(tree("out-" + c.file), kSourceTree) << c.file;
    EXPECT_EQ(read("out-" + c.file + "/pkg-1.0/sub/deep/b.txt"), std::string(100000, 'b'));
    EXPECT_EQ(sh("test -x out-" + c.file + "/pkg-1.0/bin/run.sh"), 0);
    r = run({"unar", "--strip-components=2", c.file + ".bin", "-C", "strip-" + c.file});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(tree("strip-" + c.file), (std::vector<std::string>{"deep/", "deep/b.txt", "run.sh"}));
    // Plain tar has no compressed stream to shorten, so the rest does not apply to it.
    if (c.flag.empty()) continue;
    // A compressed stream missing its last bytes (its checksum) is an
    // error, although every tar entry was complete.
    ASSERT_EQ(sh("head -c -3 " + c.file + ".bin > cut-" + c.file), 0);
    r = run({"unar", "cut-" + c.file, "cut-" + c.file + ".d"});
    EXPECT_EQ(r.code(), 1) << c.file;
    EXPECT_THAT(r.err, StartsWith("yot unar: ")) << c.file;
    EXPECT_THAT(r.err, HasSubstr(c.tool + ": unexpected end of input\n")) << c.file;
  }
  // Two gzip members, each its own tar stream.
  ASSERT_EQ(sh("tar -C src -czf m1.gz pkg-1.0/a.txt && tar -C src -czf m2.gz pkg-1.0/bin && "
               "cat m1.gz m2.gz > multi.tgz"),
            0);
  RunResult r = run({"unar", "-s", "1", "multi.tgz", "multi"});
  ASSERT_EQ(r.code(), 0) << r.err;
  // bin/run.sh lies in the second member, so the end blocks that close the first tar stream must
  // not end the extraction.
  EXPECT_EQ(tree("multi"), (std::vector<std::string>{"a.txt", "bin/", "bin/run.sh"}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ArchiveTest, UnarPythonTarfileZipfileAndApk) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  // The long name has 161 characters, more than the 100 of the tar name field, so the pax and GNU
  // writers must each store it in their own extended way. In the zip, the upper 16 bits of
  // external_attr carry the Unix mode. In member(), the tar object is left unclosed and the buffer
  // is cut at t.offset, because closing it would append the end blocks an apk member must lack.
  write("make.py", R"py(
import gzip, io, tarfile, zipfile, stat
long = "d/" + "n" * 150 + "/leaf.txt"
for fmt, name in ((tarfile.PAX_FORMAT, "pax.tar"), (tarfile.GNU_FORMAT, "gnu.tar")):
    with tarfile.open(name, "w", format=fmt) as t:
        for n, data in ((long, b"long"), ("plain.txt", b"plain")):
            i = tarfile.TarInfo(n); i.size = len(data); t.addfile(i, io.BytesIO(data))
        i = tarfile.TarInfo("hl"); i.type = tarfile.LNKTYPE; i.linkname = "plain.txt"; t.addfile(i)
with zipfile.ZipFile("z.jar", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("dir/", b"")
    z.writestr("dir/text.txt", b"hello zip\n" * 1000)
    i = zipfile.ZipInfo("dir/tool"); i.external_attr = (0o100755 << 16); z.writestr(i, b"#!/bin/sh\n")
    i = zipfile.ZipInfo("dir/ln"); i.create_system = 3; i.external_attr = (0o120777 << 16)
    z.writestr(i, b"text.txt")
    z.writestr(zipfile.ZipInfo("stored.bin"), b"\0\1\2", compress_type=zipfile.ZIP_STORED)
# An apk: gzip members, each a tar stream without end blocks.
def member(entries):
    buf = io.BytesIO()
    t = tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT)
    for n, data in entries:
        i = tarfile.TarInfo(n); i.size = len(data); t.addfile(i, io.BytesIO(data))
    raw = buf.getvalue()[:t.offset]
    return gzip.compress(raw)
with open("x.apk", "wb") as f:
    f.write(member([(".SIGN.RSA.key.pub", b"sig")]))
    f.write(member([(".PKGINFO", b"pkgname = x\n")]))
    f.write(member([("usr/bin/x", b"binary"), ("usr/share/x.txt", b"doc")]))
)py");
  ASSERT_EQ(sh("python3 make.py"), 0);
  // The std::string loop variable makes the concatenations below work on strings rather than on
  // two character pointers.
  for (std::string name : {"pax.tar", "gnu.tar"}) {
    RunResult r = run({"unar", name, "out-" + name});
    ASSERT_EQ(r.code(), 0) << name << r.err;
    EXPECT_EQ(read("out-" + name + "/d/" + std::string(150, 'n') + "/leaf.txt"), "long");
    // The hard link's target, plain.txt, is an earlier entry of the same archive and is resolved
    // inside the output directory.
    EXPECT_EQ(read("out-" + name + "/hl"), "plain");
  }
  RunResult r = run({"unar", "z.jar", "zip"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(tree("zip"),
            (std::vector<std::string>{"dir/", "dir/ln", "dir/text.txt", "dir/tool", "stored.bin"}));
  EXPECT_EQ(read("zip/dir/ln"), "text.txt");  // a link entry becomes a file
  // tool was stored with mode 0755 and text.txt without execute bits, so this checks that zip
  // modes are applied, not that one mode is used throughout.
  EXPECT_EQ(sh("test -x zip/dir/tool && test ! -x zip/dir/text.txt"), 0);
  r = run({"unar", "x.apk", "apk"});
  ASSERT_EQ(r.code(), 0) << r.err;
  // The three members are extracted as one archive, and the signature and package information come
  // out as ordinary files. usr/, usr/bin/ and usr/share/ have no entries of their own, so unar
  // must create missing parents.
  EXPECT_EQ(tree("apk"),
            (std::vector<std::string>{".PKGINFO", ".SIGN.RSA.key.pub", "usr/", "usr/bin/",
                                      "usr/bin/x", "usr/share/", "usr/share/x.txt"}));
}

TEST_F(ArchiveTest, UnarArAndDeb) {
  if (!have("ar")) GTEST_SKIP() << "no ar";
  write("odd.txt", "odd");
  write("even.txt", "even");
  // odd.txt has 3 bytes and goes first, so ar adds a padding byte after it. If unar did not skip
  // that byte, it would read the header of even.txt one position off.
  ASSERT_EQ(sh("ar rc lib.a odd.txt even.txt"), 0);
  RunResult r = run({"unar", "lib.a", "ar"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(tree("ar"), (std::vector<std::string>{"even.txt", "odd.txt"}));
  EXPECT_EQ(read("ar/odd.txt"), "odd");

  if (!have("dpkg-deb")) GTEST_SKIP() << "no dpkg-deb";
  write("pkg/DEBIAN/control",
        "Package: t\nVersion: 1\nArchitecture: all\nMaintainer: m <m@x>\nDescription: t\n");
  write("pkg/usr/share/t/file.txt", "payload\n");
  for (std::string z : {"gzip", "xz", "zstd", "none"}) {
    if (sh("dpkg-deb -Z" + z + " --root-owner-group -b pkg t-" + z + ".deb >/dev/null 2>&1") != 0) {
      continue;  // this dpkg cannot write that compression
    }
    r = run({"unar", "t-" + z + ".deb", "deb-" + z});
    ASSERT_EQ(r.code(), 0) << z << r.err;
    // The payload must appear directly in the output directory: for a deb, unar unpacks the inner
    // data archive instead of writing out the members as files.
    EXPECT_EQ(read("deb-" + z + "/usr/share/t/file.txt"), "payload\n") << z;
    EXPECT_FALSE(exists("deb-" + z + "/control.tar.xz"));
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Hostile and damaged archives: the exact error, nothing outside the
// output directory (the scratch directory stays empty), no temporary files.
TEST_F(ArchiveTest, UnarRefusesHostileArchives) {
  if (!have("python3")) GTEST_SKIP() << "no python3";
  // The absolute scratch path is passed in so that entries can aim at a real directory outside the
  // output. symlink.tar first plants a link to it and then writes through that link, and
  // hardlink.tar links to a file behind such a link. cut.tar keeps the 512-byte header and 1000 of
  // the 5000 content bytes, so it ends in the middle of an entry.
  write("make.py", R"py(
import io, sys, tarfile
scratch = sys.argv[1]
def tar(name, entries):
    with tarfile.open(name, "w", format=tarfile.USTAR_FORMAT) as t:
        for n, kind, data in entries:
            i = tarfile.TarInfo(n)
            if kind == "f":
                i.size = len(data); t.addfile(i, io.BytesIO(data.encode()))
            else:
                i.type = tarfile.SYMTYPE if kind == "l" else tarfile.LNKTYPE
                i.linkname = data; t.addfile(i)
tar("dotdot.tar", [("../../escape.txt", "f", "x")])
tar("abs.tar", [(scratch + "/abs.txt", "f", "x")])
tar("symlink.tar", [("link", "l", scratch), ("link/evil.txt", "f", "x")])
tar("hardlink.tar", [("sl", "l", scratch), ("hl", "h", "sl/victim")])
tar("content.tar", [("big.txt", "f", "y" * 5000)])
data = open("content.tar", "rb").read()
open("cut.tar", "wb").write(data[:512 + 1000])
)py");
  write("scratch-victim-note", "");
  ASSERT_EQ(sh("python3 make.py " + scratch()), 0);
  // The gzip header here takes 22 bytes, 10 fixed and 12 for the stored name with its NUL, so both
  // the cut at 60 and the overwrite at 40 to 47 fall in the compressed data. conv=notrunc keeps
  // the rest of the file; without it dd would cut the file off and the case would test truncation
  // instead.
  ASSERT_EQ(sh("gzip -k content.tar && head -c 60 content.tar.gz > cut.tar.gz && "
               "cp content.tar.gz corrupt.tar.gz && "
               "printf 'XXXXXXXX' | dd of=corrupt.tar.gz bs=1 seek=40 conv=notrunc 2>/dev/null"),
            0);
  // ar headers are 60 bytes with fixed columns, so the spaces matter: "12x" must stay in the size
  // field to give this error. cut.a stops inside its header.
  write("bad.a", "!<arch>\nname            0           0     0     100644  12x       `\n");
  write("cut.a", "!<arch>\nname            0   ");
  write("nodata.deb",
        "!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n");
  write("junk.bin", "just some text that is no archive");
  struct Case {
    std::string file;
    std::string err;  // empty: success
  } cases[] = {
      {"dotdot.tar", ""},
      {"abs.tar", ""},
      {"symlink.tar", "yot unar: entry link/evil.txt: entry escapes root: link/evil.txt\n"},
      {"hardlink.tar", "yot unar: entry hl: entry escapes root: hl\n"},
      {"cut.tar", "yot unar: entry big.txt: unexpected end of input\n"},
      {"cut.tar.gz", "yot unar: tar stream 0: gzip: unexpected end of input\n"},
      {"corrupt.tar.gz", "yot unar: tar stream 0: gzip: "},  // zlib's words follow
      {"bad.a", "yot unar: ar: bad size \"12x\": not a number: \"12x\"\n"},
      {"cut.a", "yot unar: ar: read header: unexpected end of input\n"},
      {"nodata.deb", "yot unar: deb: no data.tar.* member found\n"},
      {"junk.bin", "yot unar: unrecognized archive format for junk.bin\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run({"unar", c.file, "out/" + c.file});
    EXPECT_EQ(r.code(), c.err.empty() ? 0 : 1) << c.file;
    // An expected text ending in ": " is only a prefix. The exact messages end in a newline, so
    // the two kinds cannot be confused.
    if (c.err.ends_with(": ")) {
      EXPECT_THAT(r.err, StartsWith(c.err)) << c.file;
    } else {
      EXPECT_EQ(r.err, c.err) << c.file;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.file;
    // From out/dotdot.tar, "../../escape.txt" would land in the project root, which leftovers()
    // does not look at, so it is checked separately.
    EXPECT_FALSE(exists("escape.txt")) << c.file;
  }
  // These two archives are not refused but confined: the leading ".." parts are dropped, and the
  // absolute path is recreated below the output directory.
  EXPECT_EQ(read("out/dotdot.tar/escape.txt"), "x");
  EXPECT_EQ(read("out/abs.tar" + scratch() + "/abs.txt"), "x");
  EXPECT_FALSE(exists("out/cut.tar/big.txt"));  // no partial file
  EXPECT_EQ(tree("out/cut.tar.gz"), std::vector<std::string>{});
}

TEST_F(ArchiveTest, ArAndUnarWorkInsideRecipes) {
  write(".yot.config", "");
  write("data/f.txt", "recipe data\n");
  // With set -e a failing ar or unar fails the recipe and with it the build. The archive and
  // manifest paths come from the recipe's own variables, while the entry name f.txt is looked up
  // in the -C directory.
  write_recipe("pack.do", R"sh(#!/bin/sh
set -e
printf 'f.txt\n' > "$YOT_TMP/list"
yot ar -o "$YOT_OUT/f.tar.gz" -T "$YOT_TMP/list" -C "$YOT_ROOT/data"
yot unar "$YOT_OUT/f.tar.gz" "$YOT_OUT/x"
)sh");
  RunResult r = run({"build", "//:pack"});
  ASSERT_EQ(r.code(), 0) << r.err;
  // Reading through the output link shows that the files unar extracted were kept as part of the
  // target's output.
  EXPECT_EQ(read(".yot-out/pack/x/f.txt"), "recipe data\n");
}

}  // namespace
}  // namespace yot::e2e
