// What the engine adds to every build for the leftovers of killed
// processes and for dependencies rebuilt under a running recipe:
//   - sweep_due on a fresh stamp: the whole cost for a build between two
//     sweeps (a no-op build, say);
//   - a sweep of a store of 100,000 blobs and trees in the two-level
//     fan-out, 64 of them temporary names of a process that is gone: what
//     the first build of each interval pays;
//   - linked_tree_hash of one out link: what committing a result costs for
//     each output its recipe was handed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include "base/fs.h"
#include "base/path.h"
#include "store/atomic_fs.h"
#include "store/cas.h"
#include "store/hash.h"
#include "store/sweep.h"
#include "store_bench_tree.h"

namespace yot {
namespace {

using namespace std::chrono_literals;

constexpr int kEntries = 100000;
constexpr int kLeftovers = 64;
// Above the largest pid_max: never a process.
constexpr pid_t kGone = 4194305;

void age(const std::string& path) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 7200;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// <root>/store/cas/{blob,tree}/HH/H: kEntries empty files (names are what
// a sweep reads), spread as hashes spread.
const std::string& store_root() {
  static const std::string root = [] {
    std::string r = bench::scratch_root() + "/store";
    Cas cas(r + "/cas", r + "/tree-cache");
    for (int i = 0; i < kEntries; ++i) {
      std::string h = hash_bytes(std::to_string(i));
      std::string p = i % 4 == 0 ? cas.tree_path(h) : cas.blob_path(h);
      (void)make_dirs(path::dir(p));
      bench::write_file(p, "", 0644);
    }
    return r;
  }();
  return root;
}

void add_leftovers(const Cas& cas) {
  for (int i = 0; i < kLeftovers; ++i) {
    std::string p = cas.blob_path(hash_bytes(fmt::format("left {}", i))) +
                    fmt::format(".tmp.{}.{}", i + 1, kGone);
    (void)make_dirs(path::dir(p));
    bench::write_file(p, "partial", 0644);
    age(p);
  }
}

void BM_SweepNotDue(benchmark::State& state) {
  std::string stamp = bench::scratch_root() + "/last-sweep";
  (void)sweep_due(stamp, 1h);
  for (auto _ : state) benchmark::DoNotOptimize(sweep_due(stamp, 1h));
}
BENCHMARK(BM_SweepNotDue);

void BM_SweepStore(benchmark::State& state) {
  const std::string& root = store_root();
  Cas cas(root + "/cas", root + "/tree-cache");
  for (auto _ : state) {
    state.PauseTiming();
    add_leftovers(cas);
    state.ResumeTiming();
    size_t removed = sweep_orphans(root, 4, 1h, tmp_sibling_owner);
    if (removed != kLeftovers) state.SkipWithError("not every leftover was removed");
  }
  state.counters["entries/s"] =
      benchmark::Counter(kEntries, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SweepStore)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_LinkedTreeHash(benchmark::State& state) {
  std::string tree = hash_bytes("tree");
  std::string link = bench::scratch_root() + "/v/pkg/name/out";
  std::string tree_dir = bench::scratch_root() + "/tree-cache/" + tree.substr(0, 2) + "/" + tree;
  (void)make_dirs(tree_dir);
  if (!place_tree_symlink(link, tree_dir)) std::abort();
  for (auto _ : state) {
    auto h = linked_tree_hash(link);
    if (h != tree) state.SkipWithError("wrong tree");
  }
}
BENCHMARK(BM_LinkedTreeHash);

}  // namespace
}  // namespace yot

BENCHMARK_MAIN();
