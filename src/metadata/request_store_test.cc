/*
 * Checks the request store against real files in a temporary directory: what each writer puts on
 * disk, which request directories it refuses, how locks and recipe logs behave, and how variables
 * are gathered over recorded dependencies. Expected paths and error texts are spelled out in full,
 * so a change of layout or wording shows up here. Refusal rules run through one table of writers,
 * so a new per-request file is covered by adding an entry to writers(). The lock tests need a
 * second open file, and one a second process, because an flock belongs to the open file and not to
 * the path.
 */
#include "metadata/request_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/lines.h"
#include "base/path.h"
#include "base/test_util.h"
#include "base/walk.h"

namespace yot {
namespace {

using testing_util::TempDir;

// With no overrides, the three settings must come out as "linux-x64-debug", the directory that
// vdir() spells out.
Variant default_variant() { return Variant::make({"YOT_OS", "YOT_ARCH", "YOT_MODE"}, {}); }

// Every request made here has the default variant, so its directory lies below vdir().
Request request(std::string_view encoded_target) {
  auto t = parse_target(encoded_target);
  EXPECT_TRUE(t.has_value()) << encoded_target;
  return Request::make(*t, default_variant(), {});
}

// Despite its name it does not stop the test: a file that cannot be read is recorded as a failure
// and the caller goes on with an empty string. A later comparison with "" therefore cannot hide a
// missing file.
std::string read_or_die(const std::string& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text.value_or("");
}

// googletest builds a new fixture for each test, so each starts with its own TempDir and no build
// directory; the writers have to create the whole path themselves.
class RequestStoreTest : public ::testing::Test {
 protected:
  std::string build_dir() const { return tmp_ / ".yot"; }
  // Written as a literal instead of being asked from Request, so that the tests pin the layout on
  // disk.
  std::string vdir() const { return tmp_ / ".yot/v/linux-x64-debug"; }

  TempDir tmp_;
};

TEST_F(RequestStoreTest, StampRoundTrip) {
  Request r = request("//lib/foo:bar");
  ASSERT_TRUE(RequestStore(build_dir()).write_stamp(r, "abc123").has_value());
  EXPECT_EQ(read_or_die(vdir() + "/lib/foo/bar/stamp"), "abc123\n");
  // A second store object does the reading, so the value can only have come from the file.
  auto stamp = RequestStore(build_dir()).read_stamp(r);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(*stamp, "abc123");

  // Written by hand with white space on both sides, including a carriage return and an empty line,
  // to show that reading strips more than the one newline that write_stamp adds.
  tmp_.write(".yot/v/linux-x64-debug/lib/foo/bar/stamp", " \tskip\r\n\n");
  EXPECT_EQ(RequestStore(build_dir()).read_stamp(r).value(), "skip");
}

TEST_F(RequestStoreTest, MissingFilesReturnTheFileError) {
  Request r = request("//a:b");
  std::string dir = vdir() + "/a/b";
  auto stamp = RequestStore(build_dir()).read_stamp(r);
  ASSERT_FALSE(stamp.has_value());
  // Callers tell a record that does not exist from an unreadable one by this code, not by the
  // message.
  EXPECT_TRUE(stamp.error().is_not_found());
  EXPECT_EQ(stamp.error().message(), "open " + dir + "/stamp: no such file or directory");

  auto info = RequestStore(build_dir()).read_build_info(r);
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error().message(), "open " + dir + "/buildinfo: no such file or directory");

  auto read = RequestStore(build_dir()).read_deep_info(r);
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().is_not_found());
  EXPECT_EQ(read.error().message(), "open " + dir + "/buildinfo-deep: no such file or directory");
}

TEST_F(RequestStoreTest, BuildInfoFilesRoundTrip) {
  // Each part of the repository name gets its own "@" on disk: "@ext/zlib//src:gen" lives in
  // "@ext/@zlib/src/gen".
  Request r = request("@ext/zlib//src:gen");
  BuildInfo info;
  info.request = r;
  // The space in the path checks that a file name with white space survives being written to a
  // line and parsed again.
  info.sources = {{"/p/a b.c", "h1", true}};
  info.targets = {{request("//x:y"), "s", false}};
  info.tree_hash = "t";
  ASSERT_TRUE(RequestStore(build_dir()).write_build_info(r, info).has_value());
  std::string expected;
  // The free function formats the expected bytes, so this checks that the store writes exactly its
  // output, not what the format looks like.
  write_build_info(expected, info);
  EXPECT_EQ(read_or_die(vdir() + "/@ext/@zlib/src/gen/buildinfo"), expected);

  auto back = RequestStore(build_dir()).read_build_info(r);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Requests are compared through their encoded form, the text that identifies them in the
  // records.
  EXPECT_EQ(back->request.encode(), r.encode());
  EXPECT_EQ(back->sources, info.sources);
  EXPECT_EQ(back->targets.at(0).request.encode(), info.targets[0].request.encode());
  EXPECT_EQ(back->tree_hash, "t");

  DeepBuildInfo deep;
  deep.globs = {{"*.c", "g", false}};
  deep.configs = {{"CC", "cc", "gcc"}};
  ASSERT_TRUE(RequestStore(build_dir()).write_deep_info(r, deep).has_value());
  // The last two config fields are joined by the byte 0x1f. The escape in the literal ends there
  // only because "g" is no hexadecimal digit; a value starting with a to f or a digit would be
  // swallowed by it and need a split literal.
  EXPECT_EQ(read_or_die(vdir() + "/@ext/@zlib/src/gen/buildinfo-deep"),
            "glob g *.c\nconfig CC cc\x1fgcc\n");
  auto deep_back = RequestStore(build_dir()).read_deep_info(r);
  ASSERT_TRUE(deep_back.has_value());
  EXPECT_EQ(deep_back->globs, deep.globs);
  EXPECT_EQ(deep_back->configs, deep.configs);
}

// Every writer of per-request files, run against one request.
struct Writer {
  const char* name;
  // Takes the build directory, not a store, so that a test can aim the same writers at another
  // place, such as one reached through a link.
  std::function<Result<void>(const std::string&, const Request&)> write;
};

std::vector<Writer> writers() {
  return {
      {"stamp",
       [](const std::string& b, const Request& r) { return RequestStore(b).write_stamp(r, "s"); }},
      {"buildinfo",
       [](const std::string& b, const Request& r) {
         return RequestStore(b).write_build_info(r, BuildInfo{});
       }},
      {"buildinfo-deep",
       [](const std::string& b, const Request& r) {
         return RequestStore(b).write_deep_info(r, DeepBuildInfo{});
       }},
      {"lock",
       [](const std::string& b, const Request& r) -> Result<void> {
         // The lock is given up by the time the lambda returns, so the next case in this process
         // can lock the same request without waiting for itself.
         TRY(RequestStore(b).lock(r));
         return {};
       }},
  };
}

// The request directory of //a:out is the out link of //:a, which points
// into the immutable tree cache; nothing may be written through it.
TEST_F(RequestStoreTest, WritersRefuseDirectoriesThroughSymbolicLinks) {
  tmp_.mkdir("cache/tree");
  tmp_.write("cache/tree/sub/kept", "x");
  tmp_.mkdir(".yot/v/linux-x64-debug/a");
  tmp_.symlink(tmp_ / "cache/tree", ".yot/v/linux-x64-debug/a/out");
  // The directory of //f:stamp would be "f/stamp", which is a regular file here.
  tmp_.write(".yot/v/linux-x64-debug/f/stamp", "s\n");

  struct Case {
    const char* target;
    std::string want;
  };
  const std::string out = vdir() + "/a/out";
  // The message names the component that stops the check, not the end of the path: for
  // //a/out/sub:x that is "a/out", although "sub" exists behind the link and following it would
  // have found a real directory.
  const std::vector<Case> cases = {
      {"//a:out", "request directory " + out + " passes through a symbolic link: " + out},
      {"//a/out:x", "request directory " + out + "/x passes through a symbolic link: " + out},
      {"//a/out/sub:x",
       "request directory " + out + "/sub/x passes through a symbolic link: " + out},
      {"//f:stamp", "request directory " + vdir() +
                        "/f/stamp passes through a non-directory: " + vdir() + "/f/stamp"},
  };
  for (const Writer& w : writers()) {
    for (const Case& c : cases) {
      auto r = w.write(build_dir(), request(c.target));
      ASSERT_FALSE(r.has_value()) << w.name << " " << c.target;
      EXPECT_EQ(r.error().message(), c.want) << w.name;
    }
  }
  // The stored tree is exactly as it was.
  std::vector<std::string> names;
  // A write that followed the link would add a name: a stamp for //a:out would appear here as
  // "stamp", a directory for //a/out:x as "x".
  ASSERT_TRUE(walk_sorted(tmp_ / "cache/tree", [&](const WalkEntry& e) -> Result<WalkAction> {
                names.emplace_back(e.rel);
                return WalkAction::kContinue;
              }).has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "sub/kept"}));
}

TEST_F(RequestStoreTest, RequestDirectoryMustLieBelowTheVariantDirectory) {
  Request r = request("//a:b");
  // The three ".." undo "linux-x64-debug", "v" and ".yot", so the path resolves to "src/b"
  // directly below the temporary directory, as the message shows.
  r.target.pkg = "../../../src";  // the parsers refuse this; a hand-made target may not
  for (const Writer& w : writers()) {
    auto res = w.write(build_dir(), r);
    ASSERT_FALSE(res.has_value()) << w.name;
    EXPECT_EQ(res.error().message(),
              "request directory " + (tmp_ / "src/b") + " is not below " + vdir());
  }
  // The refusal has to come before any directory is made, or an empty "src" would be left behind.
  EXPECT_FALSE(path_exists(tmp_ / "src"));
}

TEST_F(RequestStoreTest, VariantMustBeOnePathElement) {
  // Variant values come from the environment and -c overrides.
  for (const char* mode : {"../../../src", "a/b", ".."}) {
    // The variant has this one setting, so the bad value is its whole string. "a/b" would stay
    // below "v" but form two elements; ".." is a single element that names the parent.
    Request r = Request::make(*parse_target("//a:b"),
                              Variant::make({"YOT_MODE"}, {{"YOT_MODE", mode}}), {});
    for (const Writer& w : writers()) {
      auto res = w.write(build_dir(), r);
      ASSERT_FALSE(res.has_value()) << w.name << " " << mode;
      EXPECT_EQ(res.error().message(), fmt::format("invalid variant \"{}\": its values must not "
                                                   "form a path",
                                                   mode));
    }
  }
  EXPECT_FALSE(path_exists(tmp_ / "src"));
  // This is where "a/b" would have left a directory.
  EXPECT_FALSE(path_exists(tmp_ / ".yot/v/a"));
}

TEST_F(RequestStoreTest, WritersAcceptALinkedBuildDirectory) {
  // Links above the variant directory are the user's business.
  tmp_.mkdir("real");
  tmp_.symlink(tmp_ / "real", "linked");
  std::string b = tmp_ / "linked/.yot";
  for (const Writer& w : writers()) {
    auto res = w.write(b, request("//a:b"));
    EXPECT_TRUE(res.has_value()) << w.name << ": " << res.error().message();
  }
  // Read through the real directory, which proves that the writes went through the link and did
  // not replace it.
  EXPECT_EQ(read_or_die(tmp_ / "real/.yot/v/linux-x64-debug/a/b/stamp"), "s\n");
}

// Probes with an open file of its own, so it conflicts with a lock held by this same process.
// LOCK_NB makes it fail instead of waiting, and closing the descriptor drops a lock that the probe
// got. A file that cannot be opened counts as not free.
bool lock_is_free(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// A log file that refuses writes (a full file system; /dev/full refuses
// every write with "no space left on device") would swallow the recipe's
// own message: the output is held in memory, readable where the failure
// report reads it, and keeping the log says that it was not written.
TEST_F(RequestStoreTest, AnUnwritableLogHoldsTheOutputInMemory) {
  UniqueFd full(::open("/dev/full", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  // No such file exists; the path is only needed for the error text checked below.
  const std::string tmp = tmp_ / "log.tmp.1";
  auto log = RecipeLog::checked(std::move(full), tmp, tmp_ / "log");
  ASSERT_TRUE(log.has_value()) << log.error().message();
  const std::string said = "cp: error writing 'o': No space left on device\n";
  // This succeeds because fd() no longer refers to /dev/full but to the memory that took its
  // place.
  ASSERT_TRUE(write_full(log->fd(), said, "recipe output").has_value());
  // An exact match also shows that the probe's byte is not counted.
  EXPECT_EQ(log->size(), said.size());
  std::string back(said.size(), '\0');
  // Reads at offset 0 without moving the file position, which stands at the end after the write.
  ASSERT_EQ(::pread(log->fd(), back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, said);
  auto kept = log->keep();
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().message(), "log not written: write " + tmp + ": no space left on device");
  EXPECT_FALSE(log->kept());
  EXPECT_FALSE(path_exists(tmp_ / "log"));

  // A writable log takes the output as it is, without the probe's byte.
  auto plain = RequestStore(build_dir()).start_log(request("//a:b"));
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_TRUE(write_full(plain->fd(), "ok\n", "recipe output").has_value());
  ASSERT_TRUE(plain->keep().has_value());
  EXPECT_TRUE(plain->kept());
  EXPECT_EQ(read_or_die(plain->path()), "ok\n");
}

TEST_F(RequestStoreTest, LockCreatesAnEmptyLockFileAndReleasesOnce) {
  Request r = request("//p:q");
  std::string lock_path = vdir() + "/p/q/lock";
  {
    auto lock = RequestStore(build_dir()).lock(r);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(read_or_die(lock_path), "");
    EXPECT_FALSE(lock_is_free(lock_path));

    // Moving hands over the descriptor without unlocking, so the lock stays held throughout.
    RequestLock moved = std::move(*lock);
    EXPECT_FALSE(lock->held());
    EXPECT_TRUE(moved.held());
    lock->release();  // a moved-from lock releases nothing
    EXPECT_FALSE(lock_is_free(lock_path));

    moved.release();
    EXPECT_TRUE(lock_is_free(lock_path));
    // A second release must not close again: the descriptor number could by then belong to another
    // file.
    moved.release();
  }
  {
    auto lock = RequestStore(build_dir()).lock(r);
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(lock_is_free(lock_path));
  }  // the destructor releases
  EXPECT_TRUE(lock_is_free(lock_path));
  // Releasing leaves the lock file in place and empty; only the flock on it carries meaning.
  EXPECT_EQ(read_or_die(lock_path), "");
}

TEST_F(RequestStoreTest, SecondProcessWaitsForTheLock) {
  Request r = request("//p:q");
  auto lock = RequestStore(build_dir()).lock(r);
  ASSERT_TRUE(lock.has_value());

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // The child inherits the parent's descriptor, but lock() opens the file anew there, and that
  // second open file conflicts with the first.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto second = RequestStore(build_dir()).lock(r);
    // One byte reports the outcome: 'L' for locked, 'E' for an error. The child then leaves by
    // _exit, so it runs neither the rest of the tests nor the fixture's clean-up, which would
    // remove the parent's directory.
    char c = second.has_value() ? 'L' : 'E';
    (void)!::write(pipe_fds[1], &c, 1);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  struct pollfd pfd = {pipe_fds[0], POLLIN, 0};
  // While the first lock is held the child has nothing to say.
  EXPECT_EQ(::poll(&pfd, 1, 300), 0);
  // Here the explicit unlock matters: the child holds an inherited copy of this descriptor, so
  // closing the parent's alone would keep the lock and the child would wait forever.
  lock->release();
  char c = 0;
  // The parent has closed its write end, so a child that dies without a word gives 0 here instead
  // of blocking the test.
  EXPECT_EQ(::read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(RequestStoreTest, VarsFileGrammar) {
  struct Case {
    const char* what;
    std::string text;
    std::map<std::string, std::string> want;
  };
  // Names are stripped before they are compared, so "NAME :" replaces "NAME:". "B:" defines an
  // empty value, ":v" an empty name, and the last line counts without a newline.
  const std::vector<Case> cases = {
      {"later wins, junk ignored", "NAME: a b\njunk\nNAME : c\n", {{"NAME", "c"}}},
      {"value keeps later colons", "URL: http://x:80/\n", {{"URL", "http://x:80/"}}},
      {"white space trimmed",
       " \tA\t:  x  y \r\nB:\n:v\nC:z",
       {{"A", "x  y"}, {"B", ""}, {"", "v"}, {"C", "z"}}},
      {"empty file", "", {}},
  };
  for (const Case& c : cases) {
    tmp_.write("out/yot.vars", c.text);
    auto vars = read_vars_file(tmp_ / "out");
    ASSERT_TRUE(vars.has_value()) << c.what;
    EXPECT_EQ(*vars, c.want) << c.what;
  }
  tmp_.write("out/yot.vars", "A: 1\nB: 2\n");
  EXPECT_EQ(read_var(tmp_ / "out", "B").value(), "2");
  // A name that the file lacks is a success with an empty value; only a file that cannot be read
  // is an error, as the next test shows.
  EXPECT_EQ(read_var(tmp_ / "out", "C").value(), "");
}

TEST_F(RequestStoreTest, VarsFileErrors) {
  auto missing = read_var(tmp_ / "none", "A");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "open " + (tmp_ / "none/yot.vars") + ": no such file or directory");

  // The "B: " in front takes the line three bytes over the limit. The good line before it does not
  // save the call: no partial map is returned.
  tmp_.write("out/yot.vars", "A: 1\nB: " + std::string(kMaxLineBytes, 'x') + "\n");
  auto too_long = read_vars_file(tmp_ / "out");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), line_too_long_error().message());
}

// Builds small dependency graphs from records alone; no recipe runs, and "out" is a plain
// directory instead of a link.
class VarRecursiveTest : public RequestStoreTest {
 protected:
  // Gives `target` a vars file and a buildinfo naming `deps`.
  void add(std::string_view target, std::string_view vars,
           const std::vector<std::string_view>& deps) {
    Request r = request(target);
    // Empty `vars` makes no output at all, which stands for a request whose variables cannot be
    // read.
    if (!vars.empty()) {
      auto made = make_dirs(r.out_dir(build_dir()));
      ASSERT_TRUE(made.has_value());
      // TempDir::write is given paths relative to its root, so the absolute output path is
      // converted first.
      tmp_.write(*path::rel(tmp_.path(), r.out_dir(build_dir())) + "/yot.vars", vars);
    }
    BuildInfo info;
    info.request = r;
    // The order of `deps` is kept, since it decides the order of the gathered words.
    for (std::string_view d : deps) info.targets.push_back({request(d), "s", false});
    ASSERT_TRUE(RequestStore(build_dir()).write_build_info(r, info).has_value());
  }
  std::string libs(std::string_view target) {
    return RequestStore(build_dir()).read_var_recursive(request(target), "LIBS");
  }
};

TEST_F(VarRecursiveTest, GathersWordsDepthFirstEachOnce) {
  add("//r:r", "LIBS: x y\n", {"//d:one", "//d:two"});
  add("//d:one", "LIBS: y z\n", {"//d:deep"});
  add("//d:deep", "LIBS: q\nOTHER: o\n", {});
  add("//d:two", "LIBS:\tx   w\n", {"//d:one"});
  // The walk gives x y from //r:r, z from //d:one (y is known), q from //d:deep and w from
  // //d:two. //d:one is not visited again below //d:two; starting at //d:two instead puts its x w
  // first.
  EXPECT_EQ(libs("//r:r"), "x y z q w");
  EXPECT_EQ(libs("//d:two"), "x w y z q");
}

TEST_F(VarRecursiveTest, CyclesEnd) {
  add("//c:a", "LIBS: a\n", {"//c:b"});
  // Covers both a loop through another request and a request that depends on itself.
  add("//c:b", "LIBS: b\n", {"//c:a", "//c:b"});
  EXPECT_EQ(libs("//c:a"), "a b");
}

TEST_F(VarRecursiveTest, UnreadableFilesContributeNothing) {
  EXPECT_EQ(libs("//never:built"), "");

  // No vars file of its own, but a dependency that has one.
  add("//m:top", "", {"//m:dep", "//m:gone"});
  add("//m:dep", "LIBS: d\n", {});
  EXPECT_EQ(libs("//m:top"), "d");

  // A buildinfo that does not parse still leaves the request's own words.
  add("//m:bad", "LIBS: own\n", {});
  // Replaces the valid record that add() wrote. The request's own words come from its output, not
  // from this file, so only the dependencies are lost.
  tmp_.write(*path::rel(tmp_.path(), request("//m:bad").build_info_file(build_dir())),
             "target s not-a-target\n");
  EXPECT_EQ(libs("//m:bad"), "own");
}

}  // namespace
}  // namespace yot
