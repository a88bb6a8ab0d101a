/*
 * Exercises the snapshot code at two levels: turning a key command's output into checked keys, and
 * carrying state files through an archive from one build directory to another. The archive tests
 * write small state files below a temporary base, pack them, and extract into a second directory
 * or a prepared one. They then compare the count, the error and the files on disk, since a refused
 * or skipped entry must leave no trace there. No engine or remote cache is involved.
 */
#include "engine/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/tar_writer.h"
#include "base/fs.h"
#include "base/test_util.h"
#include "base/unique_fd.h"
#include "store/atomic_fs.h"

namespace yot {
namespace {

using testing_util::TempDir;
using Strings = std::vector<std::string>;

TEST(SnapshotKeysTest, LinesTrimmedEmptyOnesDropped) {
  // The command sees three lines, "  abc ", "" and " def". Trimming comes before the emptiness
  // test, so a line of blanks would be dropped too.
  TempDir tmp;
  EXPECT_EQ(eval_snapshot_keys(tmp.path(), "printf '  abc \\n\\n def\\n'").value(),
            (Strings{"abc", "def"}));
  // Printing the working directory shows that the command runs in the given root.
  EXPECT_EQ(eval_snapshot_keys(tmp.path(), "pwd").value(), Strings{tmp.path()});
  // A command that succeeds without output gives an empty list, not an error; callers turn that
  // into their own message.
  EXPECT_EQ(eval_snapshot_keys(tmp.path(), "true").value(), Strings{});
  auto failed = eval_snapshot_keys(tmp.path(), "echo oops >&2; exit 1");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 1");
}

TEST(SnapshotKeysTest, KeysArePlainPathElements) {
  for (std::string key : {"abc", "main/abc", "a#b?c d", "v1.2"}) {
    EXPECT_TRUE(check_snapshot_key(key).has_value()) << key;
  }
  // The explicit length 3 keeps the NUL inside the string; built from the bare literal, it would
  // end at "a", a valid key. "a/" fails because the cut at the slash leaves an empty last element.
  const Strings bad = {"",    "..", "a/../b", "/abs", "a//b", "a/", "./a", std::string("a\0b", 3),
                       "a\nb"};
  for (const std::string& key : bad) {
    auto r = check_snapshot_key(key);
    EXPECT_FALSE(r.has_value()) << key;
  }
  EXPECT_EQ(check_snapshot_key("../x").error().message(), "invalid snapshot key \"../x\"");
}

// Each test gets its own temporary directory, with the build directory in ".yot" below it, so
// archives and source trees can sit beside the recorded state without mixing with it.
class SnapshotArchiveTest : public ::testing::Test {
 protected:
  std::string base() const { return tmp_.path() + "/.yot"; }
  Request req(const std::string& name) const {
    return Request::make(Target{"", "p", name, {}}, Variant::make({"YOT_OS"}, {}), {});
  }
  // Content differs by file and by tag, so state restored under the wrong name or request shows up
  // in a comparison.
  void write_state(const Request& r, const std::string& tag) {
    std::string dir = r.target_dir(base());
    ASSERT_TRUE(atomic_write(dir + "/buildinfo", "info " + tag).has_value());
    ASSERT_TRUE(atomic_write(dir + "/buildinfo-deep", "deep " + tag).has_value());
    ASSERT_TRUE(atomic_write(dir + "/stamp", "stamp " + tag).has_value());
  }
  // The archive's bytes as a file, as the store and a pull leave them.
  std::string file_of(std::string_view bytes) {
    std::string file = tmp_.path() + "/archive-" + std::to_string(++files_);
    EXPECT_TRUE(atomic_write(file, bytes).has_value());
    return file;
  }
  TempDir tmp_;
  int files_ = 0;
};

// What one build directory records another gets back, file for file; a
// request never built adds nothing.
TEST_F(SnapshotArchiveTest, RoundTrip) {
  // Even split at a slash, the deep request's last part, 90 letters plus "/x/buildinfo", is 102
  // characters, over the 100 of a USTAR name field, so its path needs an extended header.
  write_state(req("a"), "a");
  // Deep packages give names too long for a plain tar header.
  Request deep =
      Request::make(Target{"", std::string(120, 'd') + "/" + std::string(90, 'e'), "x", {}},
                    Variant::make({"YOT_OS"}, {}), {});
  write_state(deep, "deep");
  auto archive = build_snapshot_archive({req("a"), req("never"), deep}, base());
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  // The same requests and state must pack to identical bytes.
  EXPECT_EQ(build_snapshot_archive({req("a"), req("never"), deep}, base()).value(), *archive);

  TempDir other;
  Extracted x = extract_snapshot(file_of(*archive), other.path());
  EXPECT_FALSE(x.error) << x.error->message();
  // Two requests with three state files each; "never" has none to read and is left out without an
  // error.
  EXPECT_EQ(x.files, 6);
  for (const Request& r : {req("a"), deep}) {
    for (std::string name : {"buildinfo", "buildinfo-deep", "stamp"}) {
      // The cut keeps the leading slash, so the rest can be appended to either directory. The two
      // fallback texts below differ on purpose: a file absent on both sides fails instead of
      // comparing equal.
      std::string rel = r.target_dir(base()).substr(base().size()) + "/" + name;
      EXPECT_EQ(read_file(other.path() + rel).value_or("<none>"),
                read_file(base() + rel).value_or("<missing>"))
          << rel;
    }
  }
  auto empty = build_snapshot_archive({req("never")}, base());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(extract_snapshot(file_of(*empty), other.path()).files, 0);
  EXPECT_EQ(extract_snapshot(file_of("not gzip"), other.path()).error->message(),
            "gzip: invalid header");
}

// Only request-state files below v/ are written, never through a link and
// never outside the build directory.
TEST_F(SnapshotArchiveTest, HostileEntriesAreSkipped) {
  std::string src = tmp_.path() + "/src";
  const Strings names = {"v/x/p/t/buildinfo",   "v/x/p/t/stamp",      "store/cas/blob/ab/ab",
                         "v/x/p/t/out/f/stamp", "tree-cache/t/stamp", "v/x/p/t/other",
                         "v/x/p/l/stamp"};
  for (const std::string& n : names) {
    ASSERT_TRUE(atomic_write(src + "/" + n, "evil " + n).has_value());
  }
  // A link inside the archive itself.
  ASSERT_EQ(::symlink("/etc/passwd", (src + "/v/x/p/t/buildinfo-deep").c_str()), 0);
  std::string tgz = tmp_.path() + "/s.tar.gz";
  Strings listed = names;
  listed.push_back("v/x/p/t/buildinfo-deep");
  UniqueFd dir(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(archive::write_deterministic_tar_gz(dir.get(), tgz, listed, 0).has_value());

  // The build directory has an out link where the archive has a directory.
  std::string trees = tmp_.path() + "/trees";
  ASSERT_TRUE(make_dirs(trees).has_value());
  // The request directory exists but holds no state file, so its request still counts as
  // unrecorded and can be restored.
  ASSERT_TRUE(make_dirs(base() + "/v/x/p/t").has_value());
  ASSERT_EQ(::symlink(trees.c_str(), (base() + "/v/x/p/t/out").c_str()), 0);
  ASSERT_TRUE(make_dirs(base() + "/v/x/p").has_value());
  // Here the request directory itself is the link, so the check has to cover the last directory of
  // the path as well as those above it.
  ASSERT_EQ(::symlink(trees.c_str(), (base() + "/v/x/p/l").c_str()), 0);

  Extracted x = extract_snapshot(tgz, base());
  EXPECT_FALSE(x.error);
  // Just the buildinfo and stamp of "v/x/p/t" remain; skipped entries raise no error and do not
  // stop their neighbours.
  EXPECT_EQ(x.files, 2);
  EXPECT_EQ(read_file(base() + "/v/x/p/t/buildinfo").value_or(""), "evil v/x/p/t/buildinfo");
  EXPECT_EQ(read_file(base() + "/v/x/p/t/stamp").value_or(""), "evil v/x/p/t/stamp");
  for (std::string rel :
       {"store/cas/blob/ab/ab", "tree-cache/t/stamp", "v/x/p/t/other", "v/x/p/t/buildinfo-deep"}) {
    EXPECT_FALSE(path_exists(base() + "/" + rel)) << rel;
  }
  // These are the places where "out/f/stamp" and "l/stamp" would land if the links were followed.
  EXPECT_FALSE(path_exists(trees + "/f/stamp"));
  EXPECT_FALSE(path_exists(trees + "/stamp"));
}

// A snapshot that passes a bound (a state file that inflates beyond
// reason, too much in all, an archive too large) is refused whole: nothing
// is written, and no byte past the bound reaches the disk.
TEST_F(SnapshotArchiveTest, SnapshotsPastTheirBoundsAreRefusedWhole) {
  write_state(req("a"), "a");
  write_state(req("b"), "b");
  // Compresses to a few kilobytes.
  ASSERT_TRUE(
      atomic_write(req("b").target_dir(base()) + "/buildinfo-deep", std::string(1 << 20, 'x'))
          .has_value());
  auto archive = build_snapshot_archive({req("a"), req("b")}, base());
  ASSERT_TRUE(archive.has_value());
  const std::string file = file_of(*archive);
  struct Case {
    SnapshotLimits limits;
    std::string error;
  };
  // Request "a" is packed first and fits, so in the first two cases the bound is passed only at
  // "b". For the total, 25 bytes of earlier files plus 1048576 exceed 1048576. The last case is
  // refused on the file's size, before unpacking.
  const Case cases[] = {
      {{.state_file_bytes = 64 * 1024},
       "tar stream 0: entry v/linux/p/b/buildinfo-deep: larger than 65536 bytes"},
      {{.unpacked_bytes = 1 << 20},
       "tar stream 0: entry v/linux/p/b/buildinfo-deep: archive unpacks to more than 1048576 "
       "bytes"},
      {{.archive_bytes = 100}, "snapshot larger than 100 bytes"},
  };
  for (const Case& c : cases) {
    TempDir other;
    Extracted x = extract_snapshot(file, other.path(), c.limits);
    ASSERT_TRUE(x.error);
    EXPECT_EQ(x.error->message(), c.error);
    EXPECT_TRUE(x.too_large);
    EXPECT_EQ(x.files, 0);
    // "a" was within the bounds, yet its stamp must be absent: files leave the scratch directory
    // only after the whole archive has passed.
    EXPECT_FALSE(path_exists(req("a").target_dir(other.path()) + "/stamp")) << c.error;
  }
  // Within the bounds, all of it.
  TempDir other;
  // Both bounds are tight: the large file is exactly 1048576 bytes, so a file equal to its bound
  // passes, and the contents total 1048608 against 1048676. Tar headers, 512 bytes each, would not
  // fit in that margin, so they do not count.
  Extracted x = extract_snapshot(file, other.path(),
                                 {.state_file_bytes = 1 << 20, .unpacked_bytes = (1 << 20) + 100});
  EXPECT_FALSE(x.error) << x.error->message();
  EXPECT_EQ(x.files, 6);
}

}  // namespace
}  // namespace yot
