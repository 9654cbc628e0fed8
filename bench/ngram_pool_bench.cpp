// The lookahead dialog's n-gram pool at a vocabulary of 152k with the default layout (W 8,
// N 3, G 8: 9.7 MB of tails and 1.8 MB of counts): its set-up per query beside a memset of the
// same bytes, and one cycle's update (W tails) and candidate look-up, with allocations counted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "AllocationCounter.hpp"
#include "dunmar/dialogs/lhd-dec/NgramPool.hpp"
#include "support/CountingNew.hpp"

namespace {

constexpr uint64_t kVocab = 152064;
constexpr uint64_t kWindow = 8;
constexpr uint64_t kGcap = 8;
constexpr uint64_t kTail = 2;  // N - 1

void BM_PoolSetUp(benchmark::State& state) {
  for (auto _ : state) {
    dunmar::NgramPool pool(kVocab, kGcap, kTail);
    benchmark::DoNotOptimize(pool.count(1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kVocab * (kGcap * kTail * 4 + 12)));
}
BENCHMARK(BM_PoolSetUp)->Unit(benchmark::kMicrosecond);

// The same bytes allocated and cleared.
void BM_PoolSetUpMemset(benchmark::State& state) {
  const size_t bytes = kVocab * (kGcap * kTail * 4 + 12);
  for (auto _ : state) {
    std::vector<uint8_t> block(bytes);
    std::memset(block.data(), 0, bytes);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PoolSetUpMemset)->Unit(benchmark::kMicrosecond);

// One cycle: W columns stored (keys spread over the vocabulary, a share of them duplicates)
// and the next key's candidates read.
void BM_PoolCycle(benchmark::State& state) {
  dunmar::NgramPool pool(kVocab, kGcap, kTail);
  uint32_t x = 12345;
  const auto next = [&x] {
    x = x * 1664525u + 1013904223u;
    return static_cast<int32_t>((x >> 8) % 4096);
  };
  int32_t tail[kTail];
  int64_t sum = 0;
  tevra::bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    for (uint64_t c = 0; c < kWindow; ++c) {
      tail[0] = next();
      tail[1] = next() % 16;
      pool.add(next(), tail);
    }
    const int32_t key = next();
    for (uint64_t g = 0; g < pool.count(key); ++g) sum += pool.slot(key, g)[0];
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PoolCycle);

}  // namespace

BENCHMARK_MAIN();
