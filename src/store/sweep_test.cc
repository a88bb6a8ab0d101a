/*
 * Runs the sweep over real temporary directories whose entries carry the id of a gone process, of
 * this test process, or none, with modification times set back by hand instead of waiting. An
 * entry must pass every condition to be removed: a process in its name, that process gone, enough
 * age, and a place within the depth. Later tests cover scratch names and the stamp that spaces
 * sweeps out.
 */
#include "store/sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/temp_name.h"
#include "store/atomic_fs.h"
#include "store/test_util.h"

namespace yot {
namespace {

using namespace std::chrono_literals;
using testing::names;
using testing::TempDir;
using testing::write;

// Above the largest pid_max the kernel allows (2^22): never a process.
constexpr pid_t kGone = 4194305;

// Sets the time of last change of `path` (not followed) `ago` back.
void age(const std::string& path, std::chrono::seconds ago) {
  // The sweep compares only the modification time, times[1]; utimensat takes the access time along
  // with it, so both get the same value.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - ago.count();
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(TmpSiblingOwnerTest, ReadsTheProcessOfTemporaryNamesOnly) {
  // The id is read from the end of the name: "out.scratch.tmp.4.7" belongs to 7. Nine digits are
  // accepted and ten are not, and a leading zero, a trailing letter or an empty field leaves the
  // name without an owner.
  struct Case {
    std::string_view name;
    std::optional<pid_t> owner;
  } cases[] = {
      {"abc.tmp.1.4242", 4242},
      {"abc.lnk.z9.7", 7},
      {"abc.old.10.123456789", 123456789},
      {"out.scratch.tmp.4.7", 7},
      {".tmp.1.5", 5},
      {"abc", std::nullopt},
      {"abc.tmp.1", std::nullopt},
      {"abc.tmp.1.", std::nullopt},
      {"abc.tmp..5", std::nullopt},
      {"abc.tmp.A.5", std::nullopt},
      {"abc.tmp.1.05", std::nullopt},
      {"abc.tmp.1.5x", std::nullopt},
      {"abc.bak.1.5", std::nullopt},
      {"abctmp.1.5", std::nullopt},
      {"abc.tmp.1.1234567890", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tmp_sibling_owner(c.name), c.owner) << c.name;
}

TEST(SweepTest, RemovesOnlyOldNamesOfGoneProcesses) {
  TempDir t;
  const std::string gone = std::to_string(kGone);
  const std::string alive = std::to_string(::getpid());
  // The store's fan-out: names one level down are swept, deeper ones not.
  write(t / "ab/x.tmp.1." + gone, "partial");
  write(t / "ab/y.tmp.2." + gone + "/f", "a half-restored tree");
  // Not aged below, so its time is later than the cutoff of one hour ago and it stays although its
  // process is gone.
  write(t / "ab/z.tmp.3." + gone, "young");
  write(t / "ab/w.tmp.4." + alive, "being written");
  write(t / "ab/kept", "a blob");
  write(t / "ab/kept.dir/q.tmp.5." + gone, "inside a tree");
  write(t / "top.tmp.6." + gone, "at the top");
  for (const std::string& p :
       {t / "ab/x.tmp.1." + gone, t / "ab/y.tmp.2." + gone, t / "ab/w.tmp.4." + alive,
        t / "ab/kept", t / "ab/kept.dir/q.tmp.5." + gone, t / "top.tmp.6." + gone}) {
    // Ageing comes after all the writes, because creating a file inside a directory renews that
    // directory's own time, as for y.
    age(p, 2h);
  }
  // The three are x, y with its content, and top. With depth 2 the entries of ab are the last
  // level, so q inside kept.dir is never reached.
  EXPECT_EQ(sweep_orphans(t.path(), 2, 1h, tmp_sibling_owner), 3u);
  EXPECT_EQ(names(t / "ab"),
            (std::vector<std::string>{"kept", "kept.dir", "w.tmp.4." + alive, "z.tmp.3." + gone}));
  EXPECT_EQ(names(t / "ab/kept.dir"), std::vector<std::string>{"q.tmp.5." + gone});
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"ab"});

  // One level: only the directory's own entries.
  write(t / "ab/v.tmp.7." + gone, "partial");
  age(t / "ab/v.tmp.7." + gone, 2h);
  write(t / "u.tmp.8." + gone, "partial");
  age(t / "u.tmp.8." + gone, 2h);
  // Depth 1 removes u but does not enter ab, so v stays despite its age.
  EXPECT_EQ(sweep_orphans(t.path(), 1, 1h, tmp_sibling_owner), 1u);
  EXPECT_TRUE(path_exists(t / "ab/v.tmp.7." + gone));
  EXPECT_EQ(sweep_orphans(t / "missing", 2, 1h, tmp_sibling_owner), 0u);
}

// Scratch in the temporary directory: a killed snapshot restore left its
// directory there for good before its name carried the process id.
TEST(SweepTest, RemovesScratchOfGoneProcessesFromTheTemporaryDirectory) {
  TempDir t;
  const std::string gone = std::to_string(kGone);
  const std::string alive = std::to_string(::getpid());
  const std::string names_made[] = {
      "yot-snapshot-" + gone + "-Ab9xYz",
      "yot-run-out-" + gone + "-abcdef",
      "yot-git-fetch-" + gone + "-000000",
      "yot-snapshot-" + alive + "-Ab9xYz",
      "yot-test-abc123",
      "unrelated",
  };
  for (const std::string& n : names_made) {
    write(t / n + "/f", "scratch");
    // Sets back the directory's own time, the one compared; f inside keeps a fresh time and does
    // not protect it.
    age(t / n, 2h);
  }
  EXPECT_EQ(sweep_orphans(t.path(), 1, 1h, temp_name_owner), 3u);
  EXPECT_EQ(names(t.path()),
            (std::vector<std::string>{"unrelated", "yot-snapshot-" + alive + "-Ab9xYz",
                                      "yot-test-abc123"}));
}

TEST(SweepTest, DueOncePerInterval) {
  TempDir t;
  const std::string stamp = t / "last-sweep";
  EXPECT_TRUE(sweep_due(stamp, 1h));
  EXPECT_TRUE(path_exists(stamp));
  EXPECT_FALSE(sweep_due(stamp, 1h));
  // The call that returned true touched the stamp; only setting it back beyond the hour makes a
  // sweep due again.
  age(stamp, 2h);
  EXPECT_TRUE(sweep_due(stamp, 1h));
  EXPECT_FALSE(sweep_due(stamp, 1h));
  // Without a place for the stamp no sweep is due: it would be every run.
  EXPECT_FALSE(sweep_due(t / "missing/last-sweep", 1h));
}

}  // namespace
}  // namespace yot
