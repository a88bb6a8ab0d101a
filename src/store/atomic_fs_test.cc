/*
 * Runs the file-publishing functions against a real file system, with a TempDir for each test.
 * Most tests follow one path: lay out files with the write helper, call one operation, then check
 * its result, the content at the destination and the directory listing. The listing matters as
 * much as the content, because a leftover sibling name shows up nowhere else. Failure tests
 * provoke real system errors, such as a directory where a file should go, and compare the message
 * text, so wording is part of what is pinned here.
 */
#include "store/atomic_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "store/test_util.h"

namespace yot {
namespace {

using testing::mode_of;
using testing::names;
using testing::read;
using testing::TempDir;
using testing::write;

TEST(AtomicWriteTest, CreatesParentsAndFileWithMode0666) {
  TempDir t;
  std::string p = t / "a/b/c.txt";
  ASSERT_TRUE(atomic_write(p, "hello"));
  EXPECT_EQ(read(p), "hello");
  // The expected mode is computed from the mask in force, since the test may run under any: with
  // 022, 0666 becomes 0644 and 0777 becomes 0755.
  EXPECT_EQ(mode_of(p), static_cast<int>(0666 & ~testing::current_umask()));
  EXPECT_EQ(mode_of(t / "a/b"), static_cast<int>(0777 & ~testing::current_umask()));
  EXPECT_EQ(names(t / "a/b"), std::vector<std::string>{"c.txt"});
}

TEST(AtomicFileWriterTest, PublishesOnlyOnCommit) {
  TempDir t;
  std::string p = t / "a/b/f";
  {
    auto w = AtomicFileWriter::create(p);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("one "));
    ASSERT_TRUE(w->write("two"));
    // Counting names instead of comparing them avoids depending on the suffix, which differs from
    // one writer to the next.
    EXPECT_EQ(names(t / "a/b").size(), 1u);  // only the temporary name
    EXPECT_FALSE(path_exists(p));
    ASSERT_TRUE(w->commit());
  }
  // The writer has been destroyed by now, so this also shows that its destructor leaves a
  // committed file alone.
  EXPECT_EQ(read(p), "one two");
  EXPECT_EQ(names(t / "a/b"), std::vector<std::string>{"f"});
  {
    // Abandoned halfway (an upload whose peer went away): the old content
    // stays and no temporary name is left.
    auto w = AtomicFileWriter::create(p);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write("partial"));
    // The move hands over the duty to remove the temporary file. Both objects are destroyed at the
    // end of this scope, and the moved-from one must not close or remove anything a second time.
    AtomicFileWriter moved = std::move(*w);
  }
  EXPECT_EQ(read(p), "one two");
  EXPECT_EQ(names(t / "a/b"), std::vector<std::string>{"f"});
}

TEST(AtomicFileWriterTest, AFailedCommitLeavesNoTemporaryFile) {
  TempDir t;
  std::string p = t / "d";
  // A directory at the destination lets create and write succeed, as they only touch the sibling
  // name, and makes the rename in commit the first step that can fail.
  ASSERT_EQ(::mkdir(p.c_str(), 0777), 0);
  ::close(::open((p + "/keep").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  auto w = AtomicFileWriter::create(p);
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->write("x"));
  Result<void> r = w->commit();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rename " + p + ".tmp.")) << r.error().message();
  // The writer is still alive here, so it is commit itself, not the destructor, that has removed
  // the temporary file.
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"d"});
}

TEST(AtomicWriteTest, ReplacesExistingFile) {
  TempDir t;
  std::string p = t / "f";
  ASSERT_TRUE(atomic_write(p, "one"));
  ASSERT_TRUE(atomic_write(p, "two"));
  EXPECT_EQ(read(p), "two");
  // Empty content is still a write: it must replace "two" with an empty file, not be skipped.
  ASSERT_TRUE(atomic_write(p, ""));
  EXPECT_EQ(read(p), "");
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"f"});
}

TEST(AtomicWriteTest, FailedRenameLeavesDestinationAndNoTemporary) {
  TempDir t;
  std::string p = t / "d";
  write(p + "/inner", "keep");  // d is a non-empty directory: the rename fails
  auto r = atomic_write(p, "new");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rename " + p + ".tmp.")) << r.error().message();
  EXPECT_EQ(read(p + "/inner"), "keep");
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"d"});
}

TEST(AtomicWriteTest, ParentThatIsAFileFails) {
  TempDir t;
  write(t / "file", "x");
  auto r = atomic_write(t / "file/sub/x", "y");
  ASSERT_FALSE(r);
  // The message names the parent directory that could not be made, not the file that was asked
  // for.
  EXPECT_EQ(r.error().message(), "mkdir " + (t / "file/sub") + ": not a directory");
  EXPECT_EQ(read(t / "file"), "x");
}

TEST(AtomicWriteFromTest, CopiesAStreamInPieces) {
  TempDir t;
  // The length is odd, so it is no multiple of any even buffer size and the copy has to handle a
  // short last piece.
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so a piece
  // written a few bytes off its place changes the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(atomic_write_from(t / "x/big", bytes_reader(big)));
  EXPECT_EQ(read(t / "x/big"), big);
}

TEST(AtomicWriteFromTest, FailedCopyKeepsOldFileAndRemovesTemporary) {
  TempDir t;
  std::string p = t / "f";
  ASSERT_TRUE(atomic_write(p, "old"));
  int calls = 0;
  Reader failing = [&](char* buf, size_t size) -> Result<size_t> {
    // The first call delivers one byte and the second fails, so the error arrives when the
    // temporary file already has content.
    if (calls++ == 0) {
      buf[0] = 'n';
      (void)size;
      return size_t{1};
    }
    return Error("boom");
  };
  auto r = atomic_write_from(p, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_EQ(read(p), "old");
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"f"});
}

TEST(AtomicWriteFromTest, ReadsFromADescriptor) {
  TempDir t;
  write(t / "src", "from fd");
  int fd = ::open((t / "src").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(atomic_write_from(t / "dst", fd_reader(fd, t / "src")));
  ::close(fd);
  EXPECT_EQ(read(t / "dst"), "from fd");
}

TEST(PlaceFileTest, CopiesWithoutSourcePermissions) {
  TempDir t;
  // The execute bits on the source are there to be lost: under a mask of 022 the copy must come
  // out as 0644, not 0755.
  write(t / "src", "content", 0755);
  std::string dest = t / "store/ab/abc";
  ASSERT_TRUE(place_file(dest, t / "src"));
  EXPECT_EQ(read(dest), "content");
  EXPECT_EQ(mode_of(dest), static_cast<int>(0666 & ~testing::current_umask()));
  EXPECT_EQ(names(t / "store/ab"), std::vector<std::string>{"abc"});
}

TEST(PlaceFileTest, ExistingDestinationDoesNotReadSource) {
  TempDir t;
  write(t / "dest", "old");
  // The source does not exist, so success is only possible if the existing destination is noticed
  // before the source is opened.
  ASSERT_TRUE(place_file(t / "dest", t / "missing-source"));
  EXPECT_EQ(read(t / "dest"), "old");
}

TEST(PlaceFileTest, MissingSourceIsAnError) {
  TempDir t;
  auto r = place_file(t / "dest", t / "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (t / "missing") + ": no such file or directory");
  // The error keeps its kind as well as its text, so a caller can tell a missing source from other
  // failures without parsing the message.
  EXPECT_TRUE(r.error().is_not_found());
  EXPECT_TRUE(names(t.path()).empty());
}

TEST(PlaceFileFromTest, ExistingDestinationDoesNotReadStream) {
  TempDir t;
  write(t / "dest", "old");
  bool called = false;
  // A stream that ends at once would raise no error if it were read, so the flag is what reveals a
  // call.
  Reader r = [&](char*, size_t) -> Result<size_t> {
    called = true;
    return size_t{0};
  };
  ASSERT_TRUE(place_file_from(t / "dest", r));
  EXPECT_FALSE(called);
  EXPECT_EQ(read(t / "dest"), "old");
}

TEST(PlaceFileFromTest, FailedStreamRemovesTemporary) {
  TempDir t;
  Reader r = [](char*, size_t) -> Result<size_t> { return Error("read broke"); };
  auto res = place_file_from(t / "d/dest", r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "read broke");
  EXPECT_TRUE(names(t / "d").empty());
}

TEST(PlaceFileFromTest, WritesStream) {
  TempDir t;
  ASSERT_TRUE(place_file_from(t / "d/dest", bytes_reader("streamed")));
  EXPECT_EQ(read(t / "d/dest"), "streamed");
}

TEST(PlaceFileFromFdTest, CopiesFromOffsetZero) {
  TempDir t;
  write(t / "src", "0123456789");
  int fd = ::open((t / "src").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char buf[4];
  // Moves the descriptor's offset to 4. A copy from the current offset would yield "456789", so
  // the full ten digits prove that it starts at 0.
  ASSERT_EQ(::read(fd, buf, 4), 4);
  ASSERT_TRUE(place_file_from_fd(t / "dest", fd, t / "src"));
  ::close(fd);
  EXPECT_EQ(read(t / "dest"), "0123456789");
}

TEST(PlaceBytesTest, KeepsExisting) {
  TempDir t;
  ASSERT_TRUE(place_bytes(t / "a/b", "first"));
  // The second content differs on purpose: with equal bytes, a replaced file could not be told
  // from a kept one.
  ASSERT_TRUE(place_bytes(t / "a/b", "second"));
  EXPECT_EQ(read(t / "a/b"), "first");
}

TEST(PlaceFileTest, ConcurrentWritersOfOneDestinationAllSucceed) {
  TempDir t;
  write(t / "src", "same bytes");
  constexpr int kThreads = 8;
  // One int per thread, not vector<bool>: that packs its elements into shared words, and writes to
  // neighbouring flags from different threads would race.
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    // Results are gathered in ok and checked after the join, as a fatal assertion in here would
    // only leave the lambda.
    threads.emplace_back([&, i] {
      bool placed = true;
      for (int k = 0; k < 20; ++k) {
        // Eight threads with 20 rounds each make 160 attempts on one destination. Once a call
        // fails, the && skips the remaining ones and the thread reports 0.
        placed = placed && place_file(t / "blobs/x", t / "src").has_value();
        placed = placed && atomic_write(t / "trace", "v" + std::to_string(i)).has_value();
      }
      ok[i] = placed ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  EXPECT_EQ(read(t / "blobs/x"), "same bytes");
  // Which thread renames last is open, so only the first letter, common to all the writers, can be
  // checked.
  EXPECT_EQ(read(t / "trace").substr(0, 1), "v");
  EXPECT_EQ(names(t / "blobs"), std::vector<std::string>{"x"});
  EXPECT_EQ(names(t.path()), (std::vector<std::string>{"blobs", "src", "trace"}));
}

TEST(PlaceSymlinkTest, CreatesLinkAndParents) {
  TempDir t;
  std::string link = t / "x/y/out";
  ASSERT_TRUE(place_symlink(link, "../target"));
  std::error_code ec;
  // read_symlink returns the stored text without following it, so the target need not exist.
  EXPECT_EQ(std::filesystem::read_symlink(link, ec).string(), "../target");
  EXPECT_EQ(names(t / "x/y"), std::vector<std::string>{"out"});
}

TEST(PlaceSymlinkTest, ReplacesExistingLinkAndFile) {
  TempDir t;
  std::string link = t / "out";
  ASSERT_TRUE(place_symlink(link, "one"));
  ASSERT_TRUE(place_symlink(link, "two"));
  EXPECT_EQ(std::filesystem::read_symlink(link).string(), "two");
  write(t / "file", "x");
  ASSERT_TRUE(place_symlink(t / "file", "three"));
  EXPECT_EQ(std::filesystem::read_symlink(t / "file").string(), "three");
  EXPECT_EQ(names(t.path()), (std::vector<std::string>{"file", "out"}));
}

TEST(PlaceSymlinkTest, ReplacesRealDirectory) {
  TempDir t;
  // A rename cannot put a link over a directory, so this case needs the tree cleared first; the
  // nested file makes a plain rmdir insufficient.
  write(t / "out/deep/file", "x");
  ASSERT_TRUE(place_symlink(t / "out", "elsewhere"));
  EXPECT_EQ(std::filesystem::read_symlink(t / "out").string(), "elsewhere");
}

TEST(PlaceSymlinkTest, DoesNotRemoveDirectoryBehindLink) {
  TempDir t;
  write(t / "real/file", "x");
  ASSERT_TRUE(place_symlink(t / "out", "real"));
  // By now out is a link that resolves to the directory real. Following it when looking for a
  // directory to clear would delete real/file.
  ASSERT_TRUE(place_symlink(t / "out", "other"));
  EXPECT_EQ(read(t / "real/file"), "x");
}

TEST(PlaceSymlinkTest, SymlinkErrorNamesTextAndTemporary) {
  TempDir t;
  std::string text(5000, 'a');  // longer than any link text may be
  auto r = place_symlink(t / "out", text);
  ASSERT_FALSE(r);
  const std::string& msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("symlink " + text + " " + (t / "out") + ".lnk.")) << msg;
  EXPECT_TRUE(msg.ends_with(": file name too long")) << msg;
  EXPECT_TRUE(names(t.path()).empty());
}

TEST(PlaceDirTest, MovesSourceWhenDestinationMissing) {
  TempDir t;
  write(t / "src/f", "x");
  auto r = place_dir(t / "cache/ab/abc", t / "src");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, t / "cache/ab/abc");
  EXPECT_EQ(read(t / "cache/ab/abc/f"), "x");
  // Nothing may remain at the old place, which mode_of shows as -1.
  EXPECT_EQ(mode_of(t / "src"), -1);
}

TEST(PlaceDirTest, ExistingDestinationRemovesSource) {
  TempDir t;
  write(t / "dest/f", "old");
  write(t / "src/f", "new");
  write(t / "src/sub/g", "new");
  auto r = place_dir(t / "dest", t / "src");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, t / "dest");
  EXPECT_EQ(read(t / "dest/f"), "old");
  EXPECT_EQ(mode_of(t / "src"), -1);
}

TEST(PlaceDirTest, FailedRenameRemovesSourceAndReportsError) {
  TempDir t;
  write(t / "src/f", "x");
  // A source inside the destination's parent chain cannot be renamed there.
  auto r = place_dir(t / "src/inner/dest", t / "src");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("rename " + (t / "src") + " " +
                                              (t / "src/inner/dest") + ": "))
      << r.error().message();
  // The parent src/inner could be created, so the failure came at the rename, and from that point
  // on the source is given up even though an error is returned.
  EXPECT_EQ(mode_of(t / "src"), -1);
}

TEST(PlaceDirTest, ParentFailureKeepsSource) {
  TempDir t;
  write(t / "file", "x");
  write(t / "src/f", "y");
  // Here the parent is a regular file, so the call fails before the rename stage and the caller
  // still has its tree.
  auto r = place_dir(t / "file/dest", t / "src");
  ASSERT_FALSE(r);
  EXPECT_EQ(read(t / "src/f"), "y");
}

TEST(AtomicRemoveTest, RemovesFilesAndTrees) {
  TempDir t;
  write(t / "f", "x");
  write(t / "d/e/f", "x");
  atomic_remove(t / "f");
  atomic_remove(t / "d");
  atomic_remove(t / "missing");
  EXPECT_TRUE(names(t.path()).empty());
}

TEST(CleanTmpFilesTest, RemovesOnlyMarkedSiblings) {
  TempDir t;
  write(t / "out", "keep");
  write(t / "out.tmp.1.7", "x");
  // The link dangles, so cleaning must act on the link itself and not on whether its target
  // exists.
  ASSERT_EQ(::symlink("nowhere", (t / "out.lnk.2.7").c_str()), 0);
  write(t / "out.old.3.7/deep/file", "x");
  write(t / "out.scratch.tmp.4.7/file", "x");
  // These two are near misses: "outer" goes on with "er" where a marker should start, and
  // "out.tmpx" lacks the dot that closes ".tmp.".
  write(t / "outer.tmp.5.7", "keep");
  write(t / "out.tmpx", "keep");
  clean_tmp_files(t / "out");
  EXPECT_EQ(names(t.path()), (std::vector<std::string>{"out", "out.tmpx", "outer.tmp.5.7"}));
}

TEST(CleanTmpFilesTest, MissingParentIsSilent) {
  TempDir t;
  clean_tmp_files(t / "missing/out");
  // The empty listing also shows that cleaning does not create the missing parent.
  EXPECT_TRUE(names(t.path()).empty());
}

TEST(CopyFileTest, CopiesContentWithNewFileMode) {
  TempDir t;
  std::string content(2 * 1024 * 1024 + 3, 'z');
  write(t / "src", content, 0700);
  write(t / "dst", "previous longer content that must be truncated away");
  ASSERT_TRUE(copy_file(t / "src", t / "dst"));
  EXPECT_EQ(read(t / "dst"), content);
  EXPECT_EQ(mode_of(t / "dst"), 0644);  // an existing file keeps its mode
  ASSERT_TRUE(copy_file(t / "src", t / "new"));
  EXPECT_EQ(mode_of(t / "new"), static_cast<int>(0666 & ~testing::current_umask()));
}

TEST(CopyFileTest, EmptyFile) {
  TempDir t;
  write(t / "src", "");
  ASSERT_TRUE(copy_file(t / "src", t / "dst"));
  EXPECT_EQ(read(t / "dst"), "");
}

TEST(CopyFileTest, FileWithoutKnownSize) {
  // procfs files report size 0; the copy must still read them to the end.
  TempDir t;
  ASSERT_TRUE(copy_file("/proc/self/status", t / "dst"));
  EXPECT_TRUE(read(t / "dst").starts_with("Name:"));
}

TEST(CopyFileTest, MissingSource) {
  TempDir t;
  auto r = copy_file(t / "missing", t / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + (t / "missing") + ": no such file or directory");
  EXPECT_TRUE(names(t.path()).empty());
}

TEST(CopyFileTest, ReadErrorRemovesDestination) {
  TempDir t;
  // On Linux a directory can be opened for reading and only the read fails, so the error comes
  // from the copy itself and dst must not survive it.
  ASSERT_EQ(::mkdir((t / "dir").c_str(), 0777), 0);
  auto r = copy_file(t / "dir", t / "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + (t / "dir") + ": is a directory");
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"dir"});
}

// A pipe is not a regular file, so copy_file_range cannot serve it and the copy must get by with
// another method.
TEST(CopyFdTest, IntoAPipe) {
  TempDir t;
  write(t / "src", "through a pipe");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int in = ::open((t / "src").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(copy_fd(in, "src", fds[1], "pipe"));
  ::close(in);
  ::close(fds[1]);
  char buf[64];
  // The 14 bytes fit in the pipe's buffer, so the copy did not block without a reader and one read
  // fetches them all. The buffer has no terminator, hence the explicit length.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "through a pipe");
}

}  // namespace
}  // namespace yot
