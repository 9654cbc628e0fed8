// The pipeline's data paths: the accumulator appending 1024 rows of 4096 floats as float or
// as 16-bit fixed point (against a memcpy of the 16 MB source, within the reserved capacity),
// and the data loader taking 1 MB tensors (against a memcpy of them).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Accumulator.hpp"
#include "AllocationCounter.hpp"
#include "pipeline/DataLoader.hpp"
#include "support/CountingNew.hpp"

namespace {

constexpr uint64_t kRows = 1024, kWidth = 4096, kElements = kRows * kWidth;

const std::vector<float>& source() {
  static const std::vector<float> s = [] {
    std::vector<float> v(kElements);
    for (uint64_t i = 0; i < kElements; ++i) v[i] = static_cast<float>(i % 997) / 997.0f - 0.5f;
    return v;
  }();
  return s;
}

void BM_Memcpy16MB(benchmark::State& state) {
  std::vector<uint8_t> out(kElements * sizeof(float));
  for (auto _ : state) {
    std::memcpy(out.data(), source().data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_Memcpy16MB);

void appendRows(benchmark::State& state, const char* type, int32_t offset, double scale, float bytes) {
  tevra::Accumulator accumulator(kElements * static_cast<uint64_t>(bytes), kWidth);
  accumulator.setQuantization(type, offset, scale, bytes);
  const std::string sourceType = "QNN_DATATYPE_FLOAT_32";
  tevra::bench::AllocationCounter allocations(state);
  for (auto _ : state) {
    accumulator.clear();
    accumulator.append(source().data(), sourceType, 0, kElements, kRows, 1.0);
    benchmark::DoNotOptimize(accumulator.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kElements * sizeof(float)));
}

void BM_AccumulatorFloatToFloat(benchmark::State& state) { appendRows(state, "QNN_DATATYPE_FLOAT_32", 0, 1.0, 4.0f); }
BENCHMARK(BM_AccumulatorFloatToFloat);

void BM_AccumulatorFloatToU16(benchmark::State& state) {
  appendRows(state, "QNN_DATATYPE_UFIXED_POINT_16", -32768, 1.0 / 32768.0, 2.0f);
}
BENCHMARK(BM_AccumulatorFloatToU16);

void BM_Memcpy1MB(benchmark::State& state) {
  std::vector<uint8_t> out(1 << 20);
  for (auto _ : state) {
    std::memcpy(out.data(), source().data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_Memcpy1MB);

// The fair baseline of a stored copy: a fresh 1 MB block per tensor, kept until 64 are held.
void BM_MallocAndMemcpy1MB(benchmark::State& state) {
  std::vector<void*> held;
  held.reserve(64);
  for (auto _ : state) {
    if (held.size() == 64) {
      state.PauseTiming();
      for (void* p : held) std::free(p);
      held.clear();
      state.ResumeTiming();
    }
    void* block = std::malloc(1 << 20);
    std::memcpy(block, source().data(), 1 << 20);
    held.push_back(block);
    benchmark::DoNotOptimize(block);
  }
  for (void* p : held) std::free(p);
}
BENCHMARK(BM_MallocAndMemcpy1MB);

void BM_DataLoaderAdd1MB(benchmark::State& state) {
  tevra::pipeline::DataLoader loader;
  loader.setBatchSize(64);
  loader.setMaxIterations(1);
  uint64_t added = 0;
  for (auto _ : state) {
    if (++added % 64 == 0) {
      state.PauseTiming();
      loader.clear();
      state.ResumeTiming();
    }
    loader.addTensorData("x", source().data(), 1 << 20, "float32", 0, {1, 262144}, 1.0);
  }
}
BENCHMARK(BM_DataLoaderAdd1MB);

}  // namespace

BENCHMARK_MAIN();
