// The linear-attention carry of one decode step for 24 layers (convolution state of width 3
// from an output of width 4 over 8192 16-bit channels, recurrent state of 32 heads x 128 x
// 128 16-bit values) against one memcpy of the same bytes; allocations per step counted.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "AllocationCounter.hpp"
#include "dunmar/nsp/LinearAttentionState.hpp"
#include "support/CountingNew.hpp"

namespace {

using dunmar::QnnUtils::Dims;

constexpr int kLayers = 24;
const Dims kConvIn(1, 3, 8192, 2), kConvOut(1, 4, 8192, 2), kRecurrent(32, 128, 128, 2);

struct LayerBuffers {
  std::vector<uint8_t> convIn = std::vector<uint8_t>(kConvIn.getSize());
  std::vector<uint8_t> convOut = std::vector<uint8_t>(kConvOut.getSize(), 3);
  std::vector<uint8_t> recurrentIn = std::vector<uint8_t>(kRecurrent.getSize());
  std::vector<uint8_t> recurrentOut = std::vector<uint8_t>(kRecurrent.getSize(), 5);
};

uint64_t carriedBytes() { return kLayers * (kConvIn.getSize() + kRecurrent.getSize()); }

void BM_LinearAttentionCarry24Layers(benchmark::State& state) {
  std::vector<LayerBuffers> layers(kLayers);
  tevra::bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    for (auto& l : layers) {
      dunmar::nsp::carryConvState(l.convOut.data(), kConvOut, l.convIn.data(), kConvIn);
      std::memcpy(l.recurrentIn.data(), l.recurrentOut.data(), kRecurrent.getSize());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * carriedBytes()));
}
BENCHMARK(BM_LinearAttentionCarry24Layers)->Unit(benchmark::kMicrosecond);

void BM_LinearAttentionMemcpySameBytes(benchmark::State& state) {
  std::vector<uint8_t> from(carriedBytes(), 7), to(carriedBytes());
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * carriedBytes()));
}
BENCHMARK(BM_LinearAttentionMemcpySameBytes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
