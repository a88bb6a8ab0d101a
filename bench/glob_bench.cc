// Glob evaluation over a 100,000-file tree (1,000 directories of 100 empty
// files, half .c and half .h, two levels deep): a "**" pattern, the bare
// sorted walk it is built on, and an element-by-element pattern.
#include <benchmark/benchmark.h>

#include <string>

#include "base/walk.h"
#include "store/glob.h"
#include "store_bench_tree.h"

namespace yot {
namespace {

constexpr int kDirs = 1000;
constexpr int kPerDir = 100;

const std::string& tree() {
  static const std::string root = [] {
    std::string r = bench::scratch_root() + "/glob";
    bench::make_tree(r, kDirs, kPerDir, 0);
    return r;
  }();
  return root;
}

void eval_glob(benchmark::State& state, const std::string& pattern, size_t expect) {
  Glob g = parse_glob(pattern);
  for (auto _ : state) {
    auto r = g.eval();
    if (!r || r->size() != expect) {
      state.SkipWithError("unexpected glob result");
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(kDirs) * kPerDir,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GlobDoubleStar(benchmark::State& state) {
  eval_glob(state, tree() + "/**/*.c", kDirs * kPerDir / 2);
}
BENCHMARK(BM_GlobDoubleStar)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GlobDoubleStarAll(benchmark::State& state) {
  eval_glob(state, tree() + "/**", kDirs * kPerDir);
}
BENCHMARK(BM_GlobDoubleStarAll)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the "**" walk costs without matching or collecting.
void BM_WalkSortedOnly(benchmark::State& state) {
  const std::string& root = tree();
  for (auto _ : state) {
    size_t n = 0;
    auto r = walk_sorted(root, [&](const WalkEntry&) -> Result<WalkAction> {
      ++n;
      return WalkAction::kContinue;
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(n);
  }
  state.counters["entries/s"] = benchmark::Counter(static_cast<double>(kDirs) * kPerDir,
                                                   benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WalkSortedOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// Element-by-element expansion: lists every directory, stats every result.
void BM_GlobElements(benchmark::State& state) {
  eval_glob(state, tree() + "/*/*/*.c", kDirs * kPerDir / 2);
}
BENCHMARK(BM_GlobElements)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only the last element has meta characters: one listing.
void BM_GlobOneDirectory(benchmark::State& state) {
  eval_glob(state, tree() + "/d5/d55/*.c", kPerDir / 2);
}
BENCHMARK(BM_GlobOneDirectory)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace yot

BENCHMARK_MAIN();
