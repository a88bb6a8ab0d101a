#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/test_util.h"

namespace yot {
namespace {

using testing_util::TempDir;

TEST(FsTest, ReadFile) {
  TempDir tmp;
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
  tmp.symlink("../keep", "t/link");
  ASSERT_TRUE(remove_all(tmp / "t"));
  EXPECT_FALSE(path_exists(tmp / "t"));
  EXPECT_TRUE(is_real_dir(tmp / "keep"));  // the link went, not its target
  EXPECT_TRUE(remove_all(tmp / "t"));      // missing is success
}

}  // namespace
}  // namespace yot
