// Per-step host work of the NPU language model: logits dequantisation against a copy of the
// floats written, the attention-mask fill against a memset of the same bytes, rotary row
// copies, quantising embeddings into a 16-bit input, and building a rotary table against the
// same number of sine and cosine calls.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "dunmar/nsp/AttentionMask.hpp"
#include "dunmar/nsp/RopeTables.hpp"
#include "dunmar/nsp/StepData.hpp"

namespace {

constexpr size_t kVocab = 152064;

std::vector<uint16_t> randomU16(size_t n) {
  std::mt19937 rng(3);
  std::vector<uint16_t> v(n);
  for (auto& x : v) x = static_cast<uint16_t>(rng());
  return v;
}

void BM_MemcpyLogitsRow(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  std::vector<float> src(kVocab * rows, 1.0f), dst(kVocab * rows);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), dst.size() * sizeof(float));
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dst.size() * sizeof(float)));
}
BENCHMARK(BM_MemcpyLogitsRow)->Arg(1)->Arg(128);

void BM_DequantU16Logits(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const auto q = randomU16(kVocab * rows);
  std::vector<float> out(q.size());
  for (auto _ : state) {
    dunmar::dequantizeToFloat(QNN_DATATYPE_UFIXED_POINT_16, q.data(), q.size(), 0.00073, -32768, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * sizeof(float)));
}
BENCHMARK(BM_DequantU16Logits)->Arg(1)->Arg(128);

void BM_DequantF16Logits(benchmark::State& state) {
  const auto q = randomU16(kVocab);
  std::vector<float> out(q.size());
  for (auto _ : state) {
    dunmar::dequantizeToFloat(QNN_DATATYPE_FLOAT_16, q.data(), q.size(), 1.0, 0, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size() * sizeof(float)));
}
BENCHMARK(BM_DequantF16Logits);

constexpr int32_t kAr = 128;
constexpr int32_t kCl = 4096;

void BM_MemsetMask(benchmark::State& state) {
  std::vector<uint16_t> mask(size_t{kAr} * kCl);
  for (auto _ : state) {
    std::memset(mask.data(), 0xE3, mask.size() * 2);
    benchmark::DoNotOptimize(mask.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mask.size() * 2));
}
BENCHMARK(BM_MemsetMask);

void BM_MaskFillF16(benchmark::State& state) {
  std::vector<uint16_t> mask(size_t{kAr} * kCl);
  const std::vector<int32_t> none;
  const dunmar::AttentionMaskSpec spec(none, 1000, 1000, kAr, 0, 0, kCl);
  const dunmar::InferenceStep step{kAr, kCl, 1000, 1000, kAr, 0, kCl - kAr};
  for (auto _ : state) {
    dunmar::writeAttentionMask<uint16_t>(mask.data(), mask.size(), step, spec, 0x0000, 0xE3D0, false);
    benchmark::DoNotOptimize(mask.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mask.size() * 2));
}
BENCHMARK(BM_MaskFillF16);

void BM_RopeRowCopies(benchmark::State& state) {
  // 128 rows of 64 float16 values from each of two 4096-row tables.
  const size_t width = 64, bytes = width * 2;
  std::vector<uint8_t> sinTable(kCl * bytes, 1), cosTable(kCl * bytes, 2), sinOut(kAr * bytes), cosOut(kAr * bytes);
  std::vector<int32_t> positions(kAr);
  for (int32_t j = 0; j < kAr; ++j) positions[j] = 2000 + j;
  for (auto _ : state) {
    for (int32_t j = 0; j < kAr; ++j) {
      std::memcpy(sinOut.data() + j * bytes, sinTable.data() + size_t(positions[j]) * bytes, bytes);
      std::memcpy(cosOut.data() + j * bytes, cosTable.data() + size_t(positions[j]) * bytes, bytes);
    }
    benchmark::DoNotOptimize(sinOut.data());
    benchmark::DoNotOptimize(cosOut.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kAr * bytes));
}
BENCHMARK(BM_RopeRowCopies);

void BM_QuantizeEmbeddingsU16(benchmark::State& state) {
  std::vector<float> values(size_t{kAr} * 4096);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-4.0f, 4.0f);
  for (auto& v : values) v = d(rng);
  std::vector<uint16_t> out(values.size());
  for (auto _ : state) {
    dunmar::quantizeFloats(QNN_DATATYPE_UFIXED_POINT_16, 8.0 / 65535, -32768, values.data(), values.size(), out.data(),
                           0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_QuantizeEmbeddingsU16);

void BM_RopeTableBuild(benchmark::State& state) {
  dunmar::PositionalEncodingConfig config;
  config.ropeDim = 64;
  config.ropeTheta = 10000.0;
  std::vector<uint16_t> sinTable(size_t{kCl} * 64), cosTable(sinTable.size());
  for (auto _ : state) {
    dunmar::fillRopeTables(config, kCl, 64, QNN_DATATYPE_FLOAT_16, 1.0, 0, {}, sinTable.data(), cosTable.data());
    benchmark::DoNotOptimize(sinTable.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sinTable.size()));
}
BENCHMARK(BM_RopeTableBuild)->Unit(benchmark::kMillisecond);

void BM_SinCosCalls(benchmark::State& state) {
  std::vector<double> f(64), out(size_t{kCl} * 64 * 2);
  for (int k = 0; k < 64; ++k) f[k] = 1.0 / std::pow(10000.0, k / 64.0);
  for (auto _ : state) {
    size_t i = 0;
    for (int p = 0; p < kCl; ++p)
      for (int k = 0; k < 64; ++k) {
        const double x = f[k] * p;
        out[i++] = std::sin(x);
        out[i++] = std::cos(x);
      }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * out.size() / 2));
}
BENCHMARK(BM_SinCosCalls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
