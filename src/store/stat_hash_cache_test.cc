#include "store/stat_hash_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/hash.h"
#include "store/test_util.h"

namespace yot {
namespace {

using testing::TempDir;

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A clock ten seconds ahead: files written by the test are old enough to be
// recorded without waiting.
int64_t ahead() { return now_ns() + 10'000'000'000; }

struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets a file's modification time; its status-change time moves to now.
void set_mtime(const std::string& path, const struct timespec& t) {
  struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string cache_hash(StatHashCache& c, const std::string& path) {
  auto h = c.hash_file(path);
  EXPECT_TRUE(h) << path << ": " << (h ? "" : h.error().message());
  return h ? *h : "";
}

// Records `paths` in a fresh cache over `file` and saves it.
void record(const std::string& file, const std::vector<std::string>& paths) {
  StatHashCache c(file, ahead);
  for (const std::string& p : paths) cache_hash(c, p);
  ASSERT_TRUE(c.save());
}

TEST(StatHashCacheTest, EveryKindOfChangeIsSeen) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
  };
  const std::vector<Case> cases = {
      {"content with the same size and modification time",
       [](const TempDir& t) {
         struct timespec before = status_of(t / "d/f").st_mtim;
         testing::write(t / "d/f", "BBBB");
         set_mtime(t / "d/f", before);
       }},
      {"modification time only",
       [](const TempDir& t) {
         set_mtime(t / "d/f", {12345, 0});
       }},
      {"permissions", [](const TempDir& t) { ASSERT_EQ(::chmod((t / "d/f").c_str(), 0600), 0); }},
      {"replaced by rename",
       [](const TempDir& t) {
         testing::write(t / "d/new", "BBBB");
         ASSERT_EQ(::rename((t / "d/new").c_str(), (t / "d/f").c_str()), 0);
       }},
      {"hard link swapped",
       [](const TempDir& t) {
         testing::write(t / "other", "BBBB");
         ASSERT_EQ(::unlink((t / "d/f").c_str()), 0);
         ASSERT_EQ(::link((t / "other").c_str(), (t / "d/f").c_str()), 0);
       }},
      {"deleted and created again",
       [](const TempDir& t) {
         ASSERT_EQ(::unlink((t / "d/f").c_str()), 0);
         testing::write(t / "d/f", "BBBB");
       }},
      {"directory renamed, another renamed in its place",
       [](const TempDir& t) {
         testing::write(t / "e/f", "BBBB");
         ASSERT_EQ(::rename((t / "d").c_str(), (t / "old").c_str()), 0);
         ASSERT_EQ(::rename((t / "e").c_str(), (t / "d").c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string f = t / "d/f";
    testing::write(f, "AAAA");
    record(t / "cache", {f});

    c.change(t);
    // The change is seen: the hash is that of the content now, read again.
    StatHashCache after(t / "cache", ahead);
    EXPECT_EQ(cache_hash(after, f), *hash_file(f));
    EXPECT_EQ(after.files_read(), 1u);
  }
}

TEST(StatHashCacheTest, AnUnchangedFileIsNotRead) {
  TempDir t;
  testing::write(t / "a", "a");
  testing::write(t / "b", "b");
  ASSERT_EQ(::symlink("a", (t / "link").c_str()), 0);
  record(t / "cache", {t / "a", t / "b", t / "link"});

  StatHashCache c(t / "cache", ahead);
  EXPECT_EQ(cache_hash(c, t / "a"), hash_bytes("a"));
  EXPECT_EQ(cache_hash(c, t / "b"), hash_bytes("b"));
  EXPECT_EQ(cache_hash(c, t / "link"), hash_bytes("a"));
  EXPECT_EQ(c.files_read(), 0u);

  // Nothing new: the file is not written again.
  struct stat before = status_of(t / "cache");
  ASSERT_TRUE(c.save());
  struct stat after = status_of(t / "cache");
  EXPECT_EQ(FileStatus::of(before), FileStatus::of(after));
}

TEST(StatHashCacheTest, RecentOrFutureTimesAreNotRecorded) {
  TempDir t;
  testing::write(t / "recent", "r");
  testing::write(t / "future", "f");
  set_mtime(t / "future", {static_cast<time_t>(now_ns() / 1'000'000'000 + 3600), 0});
  {
    // With the real clock, a file written just now may still change within
    // the tick its times show.
    StatHashCache c(t / "cache");
    cache_hash(c, t / "recent");
    ASSERT_TRUE(c.save());
  }
  {
    // Ten seconds on, the recent file is old enough; the one stamped an
    // hour ahead is not.
    StatHashCache c(t / "cache", ahead);
    EXPECT_EQ(cache_hash(c, t / "recent"), hash_bytes("r"));
    EXPECT_EQ(cache_hash(c, t / "future"), hash_bytes("f"));
    EXPECT_EQ(c.files_read(), 2u);
    ASSERT_TRUE(c.save());
  }
  StatHashCache c(t / "cache", ahead);
  cache_hash(c, t / "recent");
  EXPECT_EQ(c.files_read(), 0u);
  cache_hash(c, t / "future");
  EXPECT_EQ(c.files_read(), 1u);
}

TEST(StatHashCacheTest, ErrorsAreThoseOfHashingAndNotRemembered) {
  TempDir t;
  StatHashCache c(t / "cache", ahead);
  auto missing = c.hash_file(t / "f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (t / "f") + ": no such file or directory");
  auto dir = c.hash_file(t.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "read " + t.path() + ": is a directory");
  testing::write(t / "f", "x");
  EXPECT_EQ(cache_hash(c, t / "f"), hash_bytes("x"));
}

// A damaged or foreign file is never trusted: each hash is the content's,
// and the next save writes a sound file that serves every entry.
TEST(StatHashCacheTest, DamagedOrForeignFilesAreIgnoredAndRewritten) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const std::vector<Case> cases = {
      {"truncated in the last record", [](std::string& b) { b.resize(b.size() - 7); }},
      {"truncated in the header", [](std::string& b) { b.resize(5); }},
      {"empty", [](std::string& b) { b.clear(); }},
      {"a byte of a hash changed",
       [](std::string& b) {
         size_t at = b.find(hash_bytes("one"));
         ASSERT_NE(at, std::string::npos);
         b[at] = b[at] == '0' ? '1' : '0';
       }},
      {"a length field garbled", [](std::string& b) { b[17] = '\xff'; }},
      {"another header", [](std::string& b) { b[0] = 'X'; }},
      {"random bytes", [](std::string& b) { b = std::string(300, '\x5a'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    std::vector<std::string> files = {t / "one", t / "two", t / "three"};
    for (const std::string& f : files) testing::write(f, f.substr(f.rfind('/') + 1));
    record(t / "cache", files);
    std::string bytes = testing::read(t / "cache");
    c.damage(bytes);
    testing::write(t / "cache", bytes);

    {
      StatHashCache damaged(t / "cache", ahead);
      for (const std::string& f : files) EXPECT_EQ(cache_hash(damaged, f), *hash_file(f)) << f;
      ASSERT_TRUE(damaged.save());
    }
    StatHashCache rebuilt(t / "cache", ahead);
    for (const std::string& f : files) EXPECT_EQ(cache_hash(rebuilt, f), *hash_file(f)) << f;
    EXPECT_EQ(rebuilt.files_read(), 0u);
  }
}

// Processes that save at once lose none of each other's entries (two
// caches over one file lock like two processes: each opens its own lock).
TEST(StatHashCacheTest, ConcurrentSavesKeepEveryEntry) {
  TempDir t;
  constexpr int kWriters = 4;
  constexpr int kFilesEach = 40;
  std::vector<std::string> all;
  for (int w = 0; w < kWriters; ++w) {
    for (int i = 0; i < kFilesEach; ++i) {
      all.push_back(t / fmt::format("w{}/f{}", w, i));
      testing::write(all.back(), all.back());
    }
  }
  // A damaged file makes the first saves rewrite while others append.
  testing::write(t / "cache", "garbage");
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      StatHashCache c(t / "cache", ahead);
      for (int i = 0; i < kFilesEach; ++i) {
        cache_hash(c, all[static_cast<size_t>(w * kFilesEach + i)]);
        // Saving often makes the writers' saves overlap.
        EXPECT_TRUE(c.save());
      }
    });
  }
  for (std::thread& th : writers) th.join();

  StatHashCache c(t / "cache", ahead);
  for (const std::string& f : all) EXPECT_EQ(cache_hash(c, f), hash_bytes(f)) << f;
  EXPECT_EQ(c.files_read(), 0u);
}

TEST(StatHashCacheTest, SupersededRecordsAreCompacted) {
  TempDir t;
  const std::string f = t / "f";
  size_t largest = 0;
  StatHashCache c(t / "cache", ahead);
  for (int i = 0; i < 1100; ++i) {
    // Each write moves the status, so each hash is a new record.
    testing::write(f, fmt::format("{:04}", i));
    ASSERT_EQ(cache_hash(c, f), hash_bytes(fmt::format("{:04}", i)));
    ASSERT_TRUE(c.save());
    largest = std::max(largest, static_cast<size_t>(status_of(t / "cache").st_size));
  }
  EXPECT_GT(largest, 1000u * 100u);
  EXPECT_LT(testing::read(t / "cache").size(), 200u * 1000u);
  StatHashCache reread(t / "cache", ahead);
  EXPECT_EQ(cache_hash(reread, f), hash_bytes("1099"));
  EXPECT_EQ(reread.files_read(), 0u);
}

}  // namespace
}  // namespace yot
