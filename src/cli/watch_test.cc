#include "cli/watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/fs.h"
#include "base/test_util.h"

namespace yot {
namespace {

using testing_util::TempDir;

TEST(WatchTest, RelevantEvents) {
  const DirWatch whole{.whole = true};
  const DirWatch toward_src{.toward = {"src"}};
  const DirWatch toward_hidden{.toward = {".config"}};
  const DirWatch recipes{.toward = {"src"}, .matching = {"*.do"}};
  const struct {
    const DirWatch& dir;
    const char* name;
    uint32_t mask;
    bool relevant;
  } cases[] = {
      {whole, "main.c", IN_MODIFY, true},
      {whole, "main.c", IN_CREATE, true},
      {whole, "main.c", IN_DELETE, true},
      {whole, "main.c", IN_MOVED_FROM, true},
      {whole, "main.c", IN_MOVED_TO, true},
      {whole, "sub", IN_CREATE | IN_ISDIR, true},
      {whole, "", IN_DELETE_SELF, true},
      {whole, "", IN_MOVE_SELF, true},
      // Only the mode or times changed.
      {whole, "main.c", IN_ATTRIB, false},
      {whole, "", IN_ATTRIB | IN_ISDIR, false},
      // Hidden files and editor leftovers.
      {whole, ".main.c.swx", IN_CREATE, false},
      {whole, "main.c~", IN_MODIFY, false},
      {whole, "main.c.swp", IN_MODIFY, false},
      // On the way to a glob base, only that way counts.
      {toward_src, "src", IN_CREATE | IN_ISDIR, true},
      {toward_src, "src", IN_DELETE | IN_ISDIR, true},
      {toward_src, "src", IN_MOVED_FROM | IN_ISDIR, true},
      {toward_src, "src", IN_MOVED_TO | IN_ISDIR, true},
      {toward_src, "", IN_DELETE_SELF, true},
      {toward_src, "", IN_MOVE_SELF, true},
      {toward_src, "src", IN_ATTRIB | IN_ISDIR, false},
      {toward_src, "build.log", IN_MODIFY, false},
      {toward_src, "build.log", IN_CREATE, false},
      {toward_src, "notes", IN_DELETE, false},
      {toward_src, "src2", IN_CREATE | IN_ISDIR, false},
      // A name on the way is exact, hidden or not.
      {toward_hidden, ".config", IN_CREATE | IN_ISDIR, true},
      // Entries a pattern of the base's last element matches count for
      // every change; others beside them do not.
      {recipes, "t.do", IN_CREATE, true},
      {recipes, "t.do", IN_MODIFY, true},
      {recipes, "t.do", IN_DELETE, true},
      {recipes, "src", IN_CREATE | IN_ISDIR, true},
      {recipes, "build.log", IN_MODIFY, false},
      {recipes, "t.do~", IN_MODIFY, false},
      {recipes, "t.do", IN_ATTRIB, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_relevant_event(c.dir, c.name, c.mask), c.relevant)
        << (c.dir.whole ? "whole " : "toward ") << c.name << " " << c.mask;
  }
}

class WatcherTest : public ::testing::Test {
 protected:
  Watcher make(std::vector<FileId> ignored = {}) {
    auto w = Watcher::create(std::move(ignored));
    EXPECT_TRUE(w) << w.error().message();
    return std::move(*w);
  }

  // Whether the events queued by now ask for a pass. inotify queues an
  // event before the call that caused it returns, so nothing need wait.
  static bool changed(Watcher& w) {
    auto r = w.take_events();
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  }

  void append(std::string_view rel, std::string_view text) const {
    int fd = ::open((tmp_ / rel).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << rel;
    write_all(fd, text);
    ::close(fd);
  }

  TempDir tmp_;
};

// What changes while a pass runs stays queued until the pass ends and is
// seen once.
TEST_F(WatcherTest, KeepsChangesUntilAsked) {
  tmp_.write("src/a.c", "1");
  Watcher w = make();
  w.watch({{tmp_ / "src", {.whole = true}}});
  EXPECT_FALSE(changed(w));
  tmp_.write("src/a.c", "2");
  EXPECT_TRUE(changed(w));
  EXPECT_FALSE(changed(w));
  // Still watched after the set is given again.
  w.watch({{tmp_ / "src", {.whole = true}}});
  tmp_.write("src/b.c", "new");
  EXPECT_TRUE(changed(w));
}

// A project root above src/lib: a log written there, or any file beside
// the way down, is no reason for a pass; src itself coming or going is.
TEST_F(WatcherTest, AncestorsCountOnlyForTheWayDown) {
  tmp_.mkdir("p");
  Watcher w = make();
  w.watch({{tmp_ / "p", {.toward = {"src"}}}});
  tmp_.write("p/build.log", "pass 1\n");
  append("p/build.log", "pass 2\n");
  tmp_.write("p/notes", "n");
  ASSERT_EQ(::unlink((tmp_ / "p/notes").c_str()), 0);
  tmp_.mkdir("p/other");
  EXPECT_FALSE(changed(w));
  tmp_.mkdir("p/src");
  EXPECT_TRUE(changed(w));
  ASSERT_EQ(std::rename((tmp_ / "p/src").c_str(), (tmp_ / "p/src.old").c_str()), 0);
  EXPECT_TRUE(changed(w));
  EXPECT_EQ(w.watching(), (WatchDirs{{tmp_ / "p", {.toward = {"src"}}}}));
}

TEST_F(WatcherTest, WritesToItsOwnOutputDoNotCount) {
  tmp_.write("p/build.log", "");
  tmp_.write("p/t.do", "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "p/build.log").c_str(), &st), 0);
  Watcher w = make({FileId{st.st_dev, st.st_ino}});
  w.watch({{tmp_ / "p", {.whole = true}}});
  append("p/build.log", "watching 1 directories...\n");
  EXPECT_FALSE(changed(w));
  append("p/t.do", "echo\n");
  EXPECT_TRUE(changed(w));
}

// Directories are watched from the watch() after they appear, again after
// they went away and came back, and no longer once left out.
TEST_F(WatcherTest, FollowsDirectoriesThatComeAndGo) {
  const std::string src = tmp_ / "src";
  const WatchDirs dirs = {{src, {.whole = true}}};
  Watcher w = make();
  w.watch(dirs);
  EXPECT_EQ(w.watching(), WatchDirs{});
  tmp_.mkdir("src");
  w.watch(dirs);
  EXPECT_EQ(w.watching(), dirs);

  ASSERT_TRUE(remove_all(src));
  EXPECT_TRUE(changed(w));
  EXPECT_EQ(w.watching(), WatchDirs{});
  tmp_.mkdir("src");
  w.watch(dirs);
  EXPECT_EQ(w.watching(), dirs);
  tmp_.write("src/a.c", "a");
  EXPECT_TRUE(changed(w));

  w.watch({});
  tmp_.write("src/b.c", "b");
  EXPECT_FALSE(changed(w));
  EXPECT_EQ(w.watching(), WatchDirs{});
}

// A directory reached by two paths has one watch, which sees what either
// path's watch asks for and stays while one of them is still wanted.
TEST_F(WatcherTest, TwoPathsToOneDirectoryShareItsWatch) {
  tmp_.mkdir("p");
  tmp_.symlink("p", "link");
  Watcher w = make();
  w.watch({{tmp_ / "p", {.toward = {"src"}}}, {tmp_ / "link", {.whole = true}}});
  tmp_.write("p/notes", "n");
  EXPECT_TRUE(changed(w));
  w.watch({{tmp_ / "link", {.whole = true}}});
  EXPECT_EQ(w.watching(), (WatchDirs{{tmp_ / "link", {.whole = true}}}));
  tmp_.write("p/more", "m");
  EXPECT_TRUE(changed(w));
}

}  // namespace
}  // namespace yot
