// The persistent cache of source hashes below the build directory: every
// kind of change to a source is seen as it is without the cache, a damaged
// cache file is ignored and written anew, and builds in two processes at
// once keep each other's entries.
//
// An entry is recorded only for a file whose times are safely in the past,
// so each test waits once, past that margin, after writing its sources.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/fs.h"
#include "e2e_fixture.h"

namespace yot::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCacheFile = ".yot/hash-cache";
constexpr std::string_view kHeader = "yot hash cache 1\n";

class HashCacheTest : public E2eTest {
 protected:
  void SetUp() override {
    E2eTest::SetUp();
    write(".yot.config", "");
  }
  // Lets the files written so far age past the margin of recent changes.
  // The condition is time itself, so a fixed wait is the exact one; a
  // loaded machine only makes it longer than needed.
  static void let_files_age() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }
  // Whether the cache file holds an entry naming the path.
  bool cached(const std::string& path) const {
    return read(kCacheFile).find(path) != std::string::npos;
  }
  std::string path_of(std::string_view rel) const { return real_root() + "/" + std::string(rel); }
};

TEST_F(HashCacheTest, EveryKindOfChangeIsSeenAsWithoutTheCache) {
  struct Case {
    std::string name;
    std::string source;  // below the project
    std::function<void()> change;
    bool rebuilt;
    std::string content;  // of the output afterwards
  };
  auto set_mtime = [this](std::string_view rel, time_t sec) {
    struct timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_of(rel).c_str(), t, 0), 0);
  };
  auto mtime_of = [this](std::string_view rel) {
    struct stat st {};
    EXPECT_EQ(::stat(path_of(rel).c_str(), &st), 0);
    return st.st_mtim;
  };
  const std::vector<Case> cases = {
      {"same_size_same_mtime", "s0/f",
       [&] {
         struct timespec before = mtime_of("s0/f");
         write("s0/f", "BBBB");
         struct timespec t[2] = {before, before};
         ASSERT_EQ(::utimensat(AT_FDCWD, path_of("s0/f").c_str(), t, 0), 0);
       },
       true, "BBBB"},
      {"mtime_only", "s1/f", [&] { set_mtime("s1/f", 1'000'000'000); }, false, "AAAA"},
      {"chmod", "s2/f", [&] { ASSERT_EQ(::chmod(path_of("s2/f").c_str(), 0600), 0); }, false,
       "AAAA"},
      {"replaced_by_rename", "s3/f",
       [&] {
         write("s3/new", "BBBB");
         ASSERT_EQ(::rename(path_of("s3/new").c_str(), path_of("s3/f").c_str()), 0);
       },
       true, "BBBB"},
      {"hard_link_swapped", "s4/f",
       [&] {
         write("other", "BBBB");
         ASSERT_EQ(::unlink(path_of("s4/f").c_str()), 0);
         ASSERT_EQ(::link(path_of("other").c_str(), path_of("s4/f").c_str()), 0);
       },
       true, "BBBB"},
      {"deleted_and_created_again", "s5/f",
       [&] {
         ASSERT_EQ(::unlink(path_of("s5/f").c_str()), 0);
         write("s5/f", "BBBB");
       },
       true, "BBBB"},
      {"directory_renamed", "s6/f",
       [&] {
         write("s6new/f", "BBBB");
         ASSERT_EQ(::rename(path_of("s6").c_str(), path_of("s6old").c_str()), 0);
         ASSERT_EQ(::rename(path_of("s6new").c_str(), path_of("s6").c_str()), 0);
       },
       true, "BBBB"},
  };
  std::vector<std::string> targets;
  for (const Case& c : cases) {
    write(c.source, "AAAA");
    write_recipe(c.name + ".do", fmt::format(R"sh(#!/bin/sh
set -e
cat "$(yot src {})" > "$YOT_OUT/out"
)sh",
                                             c.source));
    targets.push_back("//:" + c.name);
  }
  std::vector<std::string> build = {"build", "-v"};
  build.insert(build.end(), targets.begin(), targets.end());
  RunResult r = run(build);
  ASSERT_EQ(r.code(), 0) << r.err;
  let_files_age();
  // Checked again, the sources are old enough to be recorded.
  r = run(build);
  ASSERT_EQ(r.code(), 0) << r.err;
  for (const Case& c : cases) EXPECT_TRUE(cached(path_of(c.source))) << c.name;

  for (const Case& c : cases) c.change();
  r = run(build);
  ASSERT_EQ(r.code(), 0) << r.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rebuild = fmt::format("yot: build //:{}: cache miss\n", c.name);
    if (c.rebuilt) {
      EXPECT_THAT(r.err, HasSubstr(rebuild));
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr(rebuild)));
    }
    EXPECT_EQ(read(".yot-out/" + c.name + "/out"), c.content);
  }
}

TEST_F(HashCacheTest, DamagedCacheFileIsIgnoredAndWrittenAnew) {
  write_recipe("t.do", "#!/bin/sh\nset -e\ncat \"$(yot src src.txt)\" > \"$YOT_OUT/out\"\n");
  write("src.txt", "0000");
  let_files_age();
  RunResult r = run({"build", "//:t"});
  ASSERT_EQ(r.code(), 0) << r.err;
  ASSERT_TRUE(cached(path_of("src.txt")));
  const std::string sound = read(kCacheFile);

  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"truncated", [&] { write(kCacheFile, sound.substr(0, sound.size() - 9)); }},
      {"garbage", [&] { write(kCacheFile, std::string(500, '\x17')); }},
      {"empty", [&] { write(kCacheFile, ""); }},
      {"another header", [&] { write(kCacheFile, "X" + sound.substr(1)); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // A change of the same size: the build must see it.
    std::string content = fmt::format("{:04}", ++round);
    write("src.txt", content);
    r = run({"build", "//:t"});
    ASSERT_EQ(r.code(), 0) << r.err;
    EXPECT_EQ(read(".yot-out/t/out"), content);
    EXPECT_TRUE(read(kCacheFile).starts_with(kHeader));
  }

  // A cache that cannot be written costs speed, never the build.
  ASSERT_EQ(::unlink(path_of(kCacheFile).c_str()), 0);
  mkdir(kCacheFile);
  write(std::string(kCacheFile) + "/x", "");
  write("src.txt", "next");
  r = run({"build", "//:t"});
  ASSERT_EQ(r.code(), 0) << r.err;
  EXPECT_EQ(read(".yot-out/t/out"), "next");
}

TEST_F(HashCacheTest, BuildsInTwoProcessesKeepEachOthersEntries) {
  // Each target reads its own sources; its recipe ends only once the other
  // process's recipe has started, so the two builds overlap.
  for (std::string_view side : {"a", "b"}) {
    std::string other = side == "a" ? "b" : "a";
    for (int i = 0; i < 20; ++i)
      write(fmt::format("{}/f{}", side, i), fmt::format("{}{}", side, i));
    write_recipe(fmt::format("{}.do", side), recipe_with_waits(fmt::format(R"sh(
touch "$YOT_ROOT/started-{0}"
wait_until test -e "$YOT_ROOT/started-{1}" || exit 1
for i in $(seq 0 19); do yot src {0}/f$i; done > "$YOT_OUT/list"
)sh",
                                                                           side, other)));
  }
  let_files_age();
  Started a = start({"build", "//:a"});
  Started b = start({"build", "//:b"});
  RunResult ra = finish(a);
  RunResult rb = finish(b);
  ASSERT_EQ(ra.code(), 0) << ra.err;
  ASSERT_EQ(rb.code(), 0) << rb.err;
  for (std::string_view side : {"a", "b"}) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(cached(path_of(fmt::format("{}/f{}", side, i)))) << side << i;
    }
  }
}

}  // namespace
}  // namespace yot::e2e
