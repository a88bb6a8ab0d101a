/*
 * Runs the collector and the statistics against a real store in a temporary directory. The fixture
 * commits small trees and backdates their manifests to set the order of use, and it makes a tree
 * current by placing an out link where the record walk looks for one. The tests then check which
 * manifests, cached directories and blobs remain, and compare the reported counts. Collections use
 * a grace of zero, because the blobs and traces have just been written and would otherwise count
 * as still in use.
 */
#include "engine/store_gc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/fs.h"
#include "base/path.h"
#include "base/test_util.h"
#include "store/cas.h"
#include "store/hash.h"
#include "store/trace_store.h"

namespace yot {
namespace {

using testing_util::TempDir;

// A build directory with real trees, and records made by hand.
class StoreGcTest : public ::testing::Test {
 protected:
  StoreGcTest()
      : layout_(StoreLayout::of(dir_ / ".yot")),
        cas_(layout_.cas_dir, layout_.tree_cache_dir),
        traces_(layout_.store_dir) {
    EXPECT_TRUE(cas_.init());
    EXPECT_TRUE(traces_.init());
  }

  // Stores and materialises a tree of the files (name, content), with a
  // shallow trace to it, last used `days_ago`.
  std::string tree(const std::vector<std::pair<std::string, std::string>>& files, int days_ago) {
    // The counter gives each tree its own stage directory and its own trace key: the first tree
    // uses 64 times the letter b, the second 64 times c.
    const std::string stage_rel = "stage" + std::to_string(++stages_);
    for (const auto& [name, content] : files) dir_.write(stage_rel + "/" + name, content);
    const std::string stage = dir_ / stage_rel;
    auto committed = cas_.commit_stage(stage);
    EXPECT_TRUE(committed) << committed.error().message();
    const std::string hash = committed->tree_hash;
    EXPECT_TRUE(traces_.write_trace(std::string(64, 'a' + stages_), hash));
    struct timeval t[2];
    ::gettimeofday(&t[0], nullptr);
    t[0].tv_sec -= days_ago * 86400;
    t[1] = t[0];
    // utimes takes the access time first and the modification time second, and the latter is the
    // tree's mark. Only the manifest is backdated; the blobs keep their fresh times.
    EXPECT_EQ(::utimes(cas_.tree_path(hash).c_str(), t), 0);
    return hash;
  }

  // A current record of //:<name> whose out link names the tree.
  void current(const std::string& name, const std::string& hash) {
    const std::string req = path::join({layout_.requests_dir, "linux-x64-debug", name});
    ASSERT_TRUE(make_dirs(req));
    ASSERT_TRUE(place_tree_symlink(path::join(req, "out"), cas_.tree_cache_path(hash)));
  }

  bool stored(const std::string& hash) const { return path_exists(cas_.tree_path(hash)); }
  bool cached(const std::string& hash) const { return path_exists(cas_.tree_cache_path(hash)); }
  bool blob(std::string_view content) const {
    return path_exists(cas_.blob_path(hash_bytes(content)));
  }

  GcReport collect(std::optional<uint64_t> max_size, std::optional<int> max_age_days = {}) {
    GcOptions o;
    o.limits.max_size = max_size;
    if (max_age_days) o.limits.max_age = std::chrono::hours(24 * *max_age_days);
    o.grace = std::chrono::seconds(0);
    auto r = collect_store(layout_, o);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(GcReport{});
  }

  // Members are initialised in this order, and the layout, the store and the traces are each built
  // from one declared above them.
  TempDir dir_;
  StoreLayout layout_;
  Cas cas_;
  TraceStore traces_;
  int stages_ = 0;
};

TEST_F(StoreGcTest, KeepsWhatRecordsReachAndSharedBlobs) {
  // The current tree is the older of the two, so its survival shows that reachability counts
  // before age.
  const std::string kept = tree({{"shared", "shared bytes"}, {"own", "kept bytes"}}, 10);
  const std::string old = tree({{"shared", "shared bytes"}, {"mine", "old bytes"}}, 5);
  current("a", kept);
  // A limit of 0 can never be met while anything is left, so whatever may go does go.
  GcReport r = collect(0);
  EXPECT_TRUE(stored(kept));
  EXPECT_TRUE(cached(kept));
  EXPECT_TRUE(blob("shared bytes"));
  EXPECT_TRUE(blob("kept bytes"));
  EXPECT_FALSE(stored(old));
  EXPECT_FALSE(cached(old));
  EXPECT_FALSE(blob("old bytes"));
  // The old tree's manifest, its directory's two files, its own blob, its trace.
  EXPECT_EQ(r.removed_files, 5u);
  // The current output reads whole through its link.
  EXPECT_EQ(
      read_file(path::join({layout_.requests_dir, "linux-x64-debug/a/out/shared"})).value_or(""),
      "shared bytes");
}

TEST_F(StoreGcTest, LeastRecentlyUsedGoesFirstAndAgeLimitAlone) {
  const std::string big(4000, 'x');
  // The leading digit makes the contents differ, so each tree has a blob of its own with 4001
  // bytes. Three exceed 9000 and two do not.
  const std::string oldest = tree({{"f", "1" + big}}, 30);
  const std::string middle = tree({{"f", "2" + big}}, 20);
  const std::string newest = tree({{"f", "3" + big}}, 1);
  // Room for two of the three.
  GcReport r = collect(9000);
  EXPECT_FALSE(stored(oldest));
  EXPECT_TRUE(stored(middle));
  EXPECT_TRUE(stored(newest));
  EXPECT_LE(r.kept_bytes, 9000u);
  // Without a size limit only age decides: 20 days is past the limit of 14, and 1 day is not.
  r = collect(std::nullopt, 14);
  EXPECT_FALSE(stored(middle));
  EXPECT_TRUE(stored(newest));
}

TEST_F(StoreGcTest, DryRunRemovesNothingAndStatsCount) {
  const std::string a = tree({{"f", "a"}}, 3);
  const std::string b = tree({{"f", "b"}}, 3);
  current("a", a);
  GcOptions o;
  o.limits.max_size = 0;
  o.grace = std::chrono::seconds(0);
  o.dry_run = true;
  auto r = collect_store(layout_, o);
  ASSERT_TRUE(r);
  // The manifest, the one file in the cached directory, the blob and the trace of the tree that no
  // record names.
  EXPECT_EQ(r->removed_files, 4u);
  EXPECT_TRUE(stored(b));
  // Both trees have one file of one byte under the same name, so the removed and the kept half are
  // equally large.
  EXPECT_EQ(gc_summary(*r, true), "gc: would remove 4 files, 135 B; kept 135 B");

  auto st = store_stats(layout_, 5);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->trees.all.files, 2u);
  EXPECT_EQ(st->trees.reachable.files, 1u);
  EXPECT_EQ(st->blobs.all.files, 2u);
  EXPECT_EQ(st->blobs.reachable.files, 1u);
  EXPECT_EQ(st->shallow_traces.reachable.files, 1u);
  ASSERT_EQ(st->largest.size(), 1u);
  // The current tree's single file holds one byte; its manifest and trace are not part of an
  // output's size.
  EXPECT_EQ(st->largest[0].bytes, 1u);
}

}  // namespace
}  // namespace yot
