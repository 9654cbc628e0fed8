// Embedding input conversion: one decode row (4096 elements) and one prompt (2048 rows)
// requantised into the engine's 16-bit input, and the copy of a caller's prompt rows, against
// memcpy of the bytes written. The settings stay the same between iterations, as between the
// tokens of one answer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "dunmar/encoders/EmbeddingRequant.hpp"

namespace {

using dunmar::EmbeddingType;

constexpr size_t kRow = 4096;

std::vector<uint8_t> pattern(size_t bytes) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

void BM_MemcpyBytes(benchmark::State& state) {
  const auto bytes = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> in = pattern(bytes);
  std::vector<uint8_t> out(bytes);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), bytes);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
// A float row (16 KB), the bytes of a 16-bit row (8 KB) and of a 16-bit prompt (16 MB).
BENCHMARK(BM_MemcpyBytes)->Arg(kRow * 4)->Arg(kRow * 2)->Arg(kRow * 2 * 2048);

void BM_RequantU8ToU16(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> in = pattern(count);
  std::vector<uint8_t> out(count * 2);
  for (auto _ : state) {
    dunmar::requantizeElements(EmbeddingType::UFixed8, EmbeddingType::UFixed16, in.data(), out.data(), count, 3.7,
                               -11);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * 2));
}
BENCHMARK(BM_RequantU8ToU16)->Arg(kRow)->Arg(kRow * 2048);

void BM_RequantNibblesToU16(benchmark::State& state) {
  const std::vector<uint8_t> in = pattern(kRow / 2);
  std::vector<uint8_t> out(kRow * 2);
  for (auto _ : state) {
    dunmar::requantizeNibbles(in.data(), EmbeddingType::UFixed16, out.data(), kRow, 2.0, 1);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRow * 2));
}
BENCHMARK(BM_RequantNibblesToU16);

// The embedding query's copy of the caller's rows: an assign into a buffer kept from the last
// query (16 MB, the same size every time), against memcpy of those bytes above.
void BM_CallerRowsIntoReusedBuffer(benchmark::State& state) {
  const std::vector<uint8_t> in = pattern(kRow * 2 * 2048);
  std::vector<uint8_t> kept(in.size());
  for (auto _ : state) {
    kept.assign(in.data(), in.data() + in.size());
    benchmark::DoNotOptimize(kept.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_CallerRowsIntoReusedBuffer);

}  // namespace

BENCHMARK_MAIN();
