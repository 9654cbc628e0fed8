// One multi-stream step's mask at 4096 cached positions for 1, 2 and 4 streams, against a
// memcpy of the same bytes; rows are reserved to the context, so the steps allocate nothing.
#include <chrono>
#include <cstring>
#include <numeric>
#include <vector>

#include <benchmark/benchmark.h>

#include "AllocationCounter.hpp"
#include "support/CountingNew.hpp"
#include "dunmar/dialogs/multistream/MultiStreamDialog.hpp"

namespace {

// Times StreamMasks::step for m streams and, as a lower bound, a memcpy of m rows of kPast + m
// values. Both take m from the benchmark argument and report manual times, which leaves
// bookkeeping outside the measurement. The masks must be started before the first step and are
// restarted after every kSteps steps, so the rows stay within their reserved length.
constexpr size_t kPast = 4096;
constexpr size_t kSteps = 256;  // steps per restart of the rows

void maskStep(benchmark::State& state) {
  const auto m = static_cast<size_t>(state.range(0));
  dunmar::StreamMasks masks;
  std::vector<uint32_t> active(m);
  std::iota(active.begin(), active.end(), 0u);
  // The last argument leaves room for m more positions per step: with m = 4, 4096 + 256 * 4 =
  // 5120.
  masks.start(m, kPast, kPast + kSteps * m);
  size_t steps = 0;
  tevra::bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    // The restart comes before t0 is taken, so it isn't timed.
    if (steps == kSteps) {
      masks.start(m, kPast, kPast + kSteps * m);
      steps = 0;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<int32_t>& mask = masks.step(active);
    benchmark::DoNotOptimize(mask.data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ++steps;
  }
  // For m = 4 this is 4 * 4100 * 4 = 65600 bytes, the amount maskBound copies.
  state.counters["bytes"] = static_cast<double>(m * (kPast + m) * sizeof(int32_t));
}

void maskBound(benchmark::State& state) {
  const auto m = static_cast<size_t>(state.range(0));
  std::vector<int32_t> from(m * (kPast + kSteps * m + m), 1), to(from.size());
  const size_t bytes = m * (kPast + m) * sizeof(int32_t);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

BENCHMARK(maskStep)->Arg(1)->Arg(2)->Arg(4)->UseManualTime();
BENCHMARK(maskBound)->Arg(1)->Arg(2)->Arg(4)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
