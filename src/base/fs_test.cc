/*
 * Runs the file helpers on real files, directories, links, pipes and processes, and pins the exact
 * text of their errors. The path tests build a small tree in a TempDir, then check both what the
 * helper returns and what it leaves on disk. The tests of write_full work on raw descriptors held
 * in UniqueFd. Those of tmp_suffix share one process-wide counter, so they compare successive
 * values and not absolute ones.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/test_util.h"
#include "base/unique_fd.h"

namespace yot {
namespace {

using testing_util::TempDir;

TEST(FsTest, ReadFile) {
  TempDir tmp;
  // The explicit length 4 keeps the bytes after the embedded NUL; from the literal alone the
  // string would end at "x".
  tmp.write("a.txt", std::string("x\0y\n", 4));
  tmp.write("empty", "");
  auto got = read_file(tmp / "a.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::string("x\0y\n", 4));
  auto empty = read_file(tmp / "empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // A large file crosses the read buffer.
  std::string big(200'000, 'q');
  tmp.write("big", big);
  auto big_got = read_file(tmp / "big");
  ASSERT_TRUE(big_got);
  EXPECT_EQ(*big_got, big);
}

TEST(FsTest, ReadFileErrors) {
  TempDir tmp;
  auto missing = read_file(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (tmp / "nope") + ": no such file or directory");
  EXPECT_TRUE(missing.error().is_not_found());

  tmp.mkdir("d");
  // Opening a directory for reading succeeds and only the read fails, so this message starts with
  // "read" and the one above with "open".
  auto dir = read_file(tmp / "d");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + (tmp / "d") + ": is a directory");
  EXPECT_FALSE(dir.error().is_not_found());
}

TEST(FsTest, MakeDirs) {
  TempDir tmp;
  ASSERT_TRUE(make_dirs(tmp / "a/b/c"));
  EXPECT_TRUE(is_real_dir(tmp / "a/b/c"));
  // Existing directories, trailing and doubled slashes are fine.
  EXPECT_TRUE(make_dirs(tmp / "a/b/c"));
  EXPECT_TRUE(make_dirs(tmp.path() + "/a//b/d/"));
  EXPECT_TRUE(is_real_dir(tmp / "a/b/d"));
  EXPECT_TRUE(make_dirs(""));
}

TEST(FsTest, MakeDirsErrors) {
  TempDir tmp;
  tmp.write("f", "x");
  auto over_file = make_dirs(tmp / "f");
  ASSERT_FALSE(over_file);
  EXPECT_EQ(over_file.error().message(), "mkdir " + (tmp / "f") + ": not a directory");

  // The message names the whole requested path, although f is the element in the way.
  auto below_file = make_dirs(tmp / "f/g/h");
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().message(), "mkdir " + (tmp / "f/g/h") + ": not a directory");

  // A symbolic link to a directory counts as a directory for creation.
  tmp.mkdir("real");
  tmp.symlink("real", "link");
  EXPECT_TRUE(make_dirs(tmp / "link/sub"));
  EXPECT_TRUE(is_real_dir(tmp / "real/sub"));
  EXPECT_FALSE(is_real_dir(tmp / "link"));
  EXPECT_TRUE(path_exists(tmp / "link"));
}

TEST(FsTest, RemoveAll) {
  TempDir tmp;
  tmp.write("t/a/b", "x");
  tmp.mkdir("keep");
  // Seen from t/link, "../keep" is the directory made above, so a removal that followed links
  // would delete it.
  tmp.symlink("../keep", "t/link");
  ASSERT_TRUE(remove_all(tmp / "t"));
  EXPECT_FALSE(path_exists(tmp / "t"));
  EXPECT_TRUE(is_real_dir(tmp / "keep"));  // the link went, not its target
  EXPECT_TRUE(remove_all(tmp / "t"));      // missing is success
}

TEST(FsTest, WriteFullThroughShortWrites) {
  // A pipe far smaller than the data, emptied slowly by another thread,
  // takes each write only in part.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  ASSERT_GE(::fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 0);
  std::string data(1 << 20, '\0');
  // The pattern repeats every 251 bytes, which divides neither the 1000-byte reads nor the
  // 4096-byte pipe size, so a lost chunk of either size shifts the data and shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  std::string got;
  std::thread reader([&] {
    char buf[1000];
    ssize_t n;
    while ((n = ::read(read_end.get(), buf, sizeof buf)) > 0)
      got.append(buf, static_cast<size_t>(n));
  });
  auto written = write_full(write_end.get(), data, "pipe");
  // Closing the only write end gives the reader its end of file; without it the join below would
  // never return.
  write_end.reset();
  reader.join();
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

TEST(FsTest, WriteFullErrorNamesWhatWasWritten) {
  TempDir tmp;
  tmp.write("f", "");
  // Writing to a descriptor opened only for reading fails with EBADF.
  UniqueFd fd(::open((tmp / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  auto r = write_full(fd.get(), "x", "the file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write the file: bad file descriptor");
  EXPECT_TRUE(write_full(fd.get(), "", "the file"));  // nothing to write is no write
}

long parse_base36(std::string_view s) { return std::stol(std::string(s), nullptr, 36); }

TEST(TmpSuffixTest, IncrementsByOneAndEndsWithPid) {
  std::string a = tmp_suffix();
  std::string b = tmp_suffix();
  std::string pid = "." + std::to_string(::getpid());
  ASSERT_TRUE(a.ends_with(pid));
  ASSERT_TRUE(b.ends_with(pid));
  // With pid 42, "1a.42" leaves "1a". The views point into a and b, which must outlive them.
  std::string_view na = std::string_view(a).substr(0, a.size() - pid.size());
  std::string_view nb = std::string_view(b).substr(0, b.size() - pid.size());
  for (char c : nb) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << b;
  EXPECT_EQ(parse_base36(nb), parse_base36(na) + 1);
}

TEST(TmpSuffixTest, ForkedChildUsesItsOwnPid) {
  (void)tmp_suffix();  // the parent has asked for its pid already
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends with _exit, so it runs none of the exit handlers and test teardown inherited
  // from the parent.
  if (child == 0) {
    std::string s = tmp_suffix();
    (void)!::write(fds[1], s.data(), s.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[64];
  // With the parent's write end closed, a child that dies before writing gives 0 here instead of a
  // read that blocks forever.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).ends_with("." + std::to_string(child)));
}

}  // namespace
}  // namespace yot
