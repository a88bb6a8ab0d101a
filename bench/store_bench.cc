// Storing and materialising a 10,000-file tree (100 directories of 100
// files, 64 bytes to 16 KiB each, about 80 MB): store_tree into an empty and
// into a populated store, commit_stage of a staging directory, and
// materialize_tree into an empty tree cache. The page cache is warm.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "store/atomic_fs.h"
#include "store/cas.h"
#include "store_bench_tree.h"

namespace yot {
namespace {

constexpr int kDirs = 100;
constexpr int kPerDir = 100;
constexpr int kFiles = kDirs * kPerDir;

// Built on the first call and shared by the benchmarks after it. Each one calls this ahead of its
// timed loop, so writing the 10,000 files is not measured.
const std::string& source_tree() {
  static const std::string src = [] {
    std::string s = bench::scratch_root() + "/src";
    bench::make_tree(s, kDirs, kPerDir, 16384);
    return s;
  }();
  return src;
}

void remove(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

// Deletes whatever an earlier run left under `name` before opening the store, so the caller starts
// with no blobs and no cached trees. Two benchmarks using the same name would wipe each other's
// store.
Cas fresh_cas(const std::string& name) {
  std::string root = bench::scratch_root() + "/" + name;
  remove(root);
  Cas cas(root + "/cas", root + "/tree-cache");
  if (!cas.init()) std::abort();
  return cas;
}

void set_counters(benchmark::State& state) {
  // The invariant rate multiplies kFiles by the iteration count before dividing by time: 5
  // iterations give 50,000 files over the total measured time.
  state.counters["files/s"] =
      benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_StoreTreeNewBlobs(benchmark::State& state) {
  const std::string& src = source_tree();
  for (auto _ : state) {
    // Deleting the previous iteration's store is slow, so it stays off the clock.
    state.PauseTiming();
    Cas cas = fresh_cas("store-new");
    state.ResumeTiming();
    auto r = cas.store_tree(src);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  set_counters(state);
}
// The fixed count of 5 bounds the untimed setup, which repeats in each iteration. Real time
// includes waits on the file system that CPU time would miss.
BENCHMARK(BM_StoreTreeNewBlobs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_StoreTreeExistingBlobs(benchmark::State& state) {
  const std::string& src = source_tree();
  Cas cas = fresh_cas("store-existing");
  // Fills the store once, so the timed calls find the content already present.
  if (!cas.store_tree(src)) std::abort();
  for (auto _ : state) {
    auto r = cas.store_tree(src);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  set_counters(state);
}
BENCHMARK(BM_StoreTreeExistingBlobs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CommitStage(benchmark::State& state) {
  const std::string& src = source_tree();
  std::string stage = bench::scratch_root() + "/stage";
  for (auto _ : state) {
    state.PauseTiming();
    Cas cas = fresh_cas("commit");
    // The stage must be gone first, because a recursive copy without an overwrite option fails on
    // files that already exist.
    remove(stage);
    std::filesystem::copy(src, stage, std::filesystem::copy_options::recursive);
    state.ResumeTiming();
    auto r = cas.commit_stage(stage);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  set_counters(state);
}
BENCHMARK(BM_CommitStage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_MaterializeTree(benchmark::State& state) {
  const std::string& src = source_tree();
  Cas cas = fresh_cas("materialize");
  auto tree = cas.store_tree(src);
  if (!tree) std::abort();
  for (auto _ : state) {
    state.PauseTiming();
    // Drops only the tree cache. The blobs and the manifest stored above stay, so each iteration
    // rebuilds the same tree from them.
    remove(cas.cache_dir());
    state.ResumeTiming();
    auto r = cas.materialize_tree(*tree);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  set_counters(state);
}
BENCHMARK(BM_MaterializeTree)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The cached case every up-to-date build takes: the tree is there already.
void BM_MaterializeTreeCached(benchmark::State& state) {
  const std::string& src = source_tree();
  Cas cas = fresh_cas("materialize-cached");
  auto tree = cas.store_tree(src);
  // The first materialisation happens here, leaving only repeat calls in the loop.
  if (!tree || !cas.materialize_tree(*tree)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(cas.materialize_tree(*tree));
}
BENCHMARK(BM_MaterializeTreeCached);

}  // namespace
}  // namespace yot

BENCHMARK_MAIN();
