// BLAKE2b-256 throughput on data in memory (no file reads), by message size.
#include <benchmark/benchmark.h>

#include <string>

#include "store/hash.h"

namespace yot {
namespace {

void BM_HashBytes(benchmark::State& state) {
  std::string data(static_cast<size_t>(state.range(0)), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131);
  for (auto _ : state) benchmark::DoNotOptimize(hash_bytes(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashBytes)->Arg(64)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20);

// Many short updates, as the trace-key and glob hashes feed texts line by line.
void BM_HasherSmallUpdates(benchmark::State& state) {
  std::string line(static_cast<size_t>(state.range(0)), 'l');
  for (auto _ : state) {
    Hasher h;
    for (int i = 0; i < 1000; ++i) h.update(line);
    benchmark::DoNotOptimize(h.hex_final());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1000 * state.range(0));
}
BENCHMARK(BM_HasherSmallUpdates)->Arg(16)->Arg(80);

}  // namespace
}  // namespace yot

BENCHMARK_MAIN();
