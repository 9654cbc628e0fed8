// The self-speculative dialog's draft-candidate ranking over a 152k-entry forecast row
// (unsigned 8-bit, unsigned 16-bit and float rows; 4 wanted) beside one plain read of the same
// row, with allocations counted.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "AllocationCounter.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "support/CountingNew.hpp"

namespace {

constexpr uint64_t kVocab = 152064;
constexpr uint64_t kWanted = 4;

template <class T>
std::vector<T> row() {
  std::vector<T> values(kVocab);
  uint32_t x = 7;
  for (T& v : values) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<T>((x >> 9) % 200);
  }
  return values;
}

template <class T>
void BM_SelectTop(benchmark::State& state) {
  const std::vector<T> values = row<T>();
  std::vector<std::pair<float, int32_t>> heap;
  std::vector<int32_t> out;
  dunmar::selectTopCandidates<T>(values.data(), kVocab, kWanted, heap, out);
  tevra::bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    dunmar::selectTopCandidates<T>(values.data(), kVocab, kWanted, heap, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kVocab * sizeof(T)));
}
BENCHMARK(BM_SelectTop<uint8_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectTop<uint16_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectTop<float>)->Unit(benchmark::kMicrosecond);

// One read of the row: its largest value.
template <class T>
void BM_ReadRow(benchmark::State& state) {
  const std::vector<T> values = row<T>();
  for (auto _ : state) {
    T best = values[0];
    for (const T v : values) best = v > best ? v : best;
    benchmark::DoNotOptimize(best);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kVocab * sizeof(T)));
}
BENCHMARK(BM_ReadRow<uint8_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRow<uint16_t>)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadRow<float>)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
