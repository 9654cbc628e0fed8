// Requantisation of 4096 x 4096 elements, one thread: u8 -> f32, f32 -> u8, u16 -> u8 and
// u4 -> u16, each beside a memcpy of the bytes it writes (the target: at most twice that) and
// the element-wise path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "dunmar/common/Requantize.hpp"

namespace {

// 2^24 elements. The count is even, so 4-bit elements, two to a byte, fill exactly kCount / 2
// bytes.
constexpr uint64_t kCount = 4096ull * 4096ull;

// The byte sizes must agree with the type codes and kCount, since the buffers are allocated from
// them and the kernels are told only the element count.
struct Case {
  dunmar::RequantParams from, to;
  size_t sourceBytes, destinationBytes;
};

// The position in this table is the benchmark argument and also the index into kNames, so both
// keep the same order. The last case reads 8 MiB of 4-bit values and writes 32 MiB of 16-bit ones.
const Case kCases[] = {
    {{0.5, -128, dunmar::REQUANT_UFIXED_8}, {1.0, 0, dunmar::REQUANT_FLOAT_32}, kCount, 4 * kCount},
    {{1.0, 0, dunmar::REQUANT_FLOAT_32}, {0.5, -128, dunmar::REQUANT_UFIXED_8}, 4 * kCount, kCount},
    {{0.01, -30000, dunmar::REQUANT_UFIXED_16}, {0.5, -100, dunmar::REQUANT_UFIXED_8}, 2 * kCount, kCount},
    {{0.25, 3, dunmar::REQUANT_UFIXED_4}, {0.01, -200, dunmar::REQUANT_UFIXED_16}, kCount / 2, 2 * kCount},
};
const char* const kNames[] = {"u8_to_f32", "f32_to_u8", "u16_to_u8", "u4_to_u16"};

// The fixed seed gives each run the same input. Floats are drawn from -1 to 1 because random bytes
// would also form NaNs and huge values; for the integer types each byte pattern is a valid
// element.
std::vector<uint8_t> source(const Case& c) {
  std::vector<uint8_t> bytes(c.sourceBytes);
  std::mt19937 rng(1);
  if (c.from.code == dunmar::REQUANT_FLOAT_32) {
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (size_t i = 0; i < bytes.size(); i += 4) {
      const float v = value(rng);
      std::memcpy(&bytes[i], &v, 4);
    }
  } else {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  }
  return bytes;
}

// Copies as many bytes as the conversion of the same case writes, not as many as it reads. Filling
// both vectors first touches their pages outside the timing.
void Memcpy(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  std::vector<uint8_t> from(c.destinationBytes, 1), to(c.destinationBytes, 0);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
    // Makes the compiler assume the written bytes are read, so that it cannot drop the repeated
    // copy.
    benchmark::ClobberMemory();
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.destinationBytes));
}

// The flag picks the path at compile time; input, parameters and byte count are the same for both,
// so their rates compare directly with each other and with Memcpy.
template <bool vector>
void Requantize(benchmark::State& state) {
  const Case& c = kCases[state.range(0)];
  const std::vector<uint8_t> in = source(c);
  std::vector<uint8_t> out(c.destinationBytes, 0);
  for (auto _ : state) {
    if (vector) {
      dunmar::requantize(in.data(), 0, c.from, out.data(), 0, c.to, kCount);
    } else {
      dunmar::detail::requantizeScalar(in.data(), 0, c.from, out.data(), 0, c.to, kCount);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(kNames[state.range(0)]);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.destinationBytes));
}

// The range 0 to 3 covers the four entries of kCases; a further case needs a name and a wider
// range in all three registrations.
BENCHMARK(Memcpy)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(Requantize<true>)->Name("Requantize")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(Requantize<false>)->Name("RequantizeScalar")->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
