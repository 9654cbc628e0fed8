// Per-token cost of the sampler over one logits row of n entries (u8, u16, f32), against the
// references its paths are measured by: a memcpy refresh of the row (included in every
// sampling figure), a max_element scan, a pass of n double exp, and 2n generator outputs with
// n log(-log u).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "ResourceManager.hpp"
#include "dunmar/Context.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Sampler.hpp"

namespace {

using nlohmann::json;

template <class T>
constexpr int32_t typeCode() {
  if constexpr (std::is_same_v<T, uint8_t>) return dunmar::Tensor::UFIXED_8;
  if constexpr (std::is_same_v<T, uint16_t>) return dunmar::Tensor::UFIXED_16;
  return dunmar::Tensor::FLOAT_32;
}

// A peaked row like a language model's: logits ~ N(0, 3), quantised for the integer types.
template <class T>
struct Row {
  std::vector<T> source;
  std::vector<T> work;
  dunmar::Tensor tensor;

  explicit Row(size_t n) : source(n), work(n) {
    std::mt19937 gen(42);
    std::normal_distribution<double> dist(0.0, 3.0);
    double scale = 1.0;
    int32_t offset = 0;
    if constexpr (std::is_same_v<T, uint8_t>) {
      scale = 0.1;
      offset = -128;
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      scale = 0.001;
      offset = -32768;
    }
    for (auto& v : source) {
      const double x = dist(gen);
      if constexpr (std::is_same_v<T, float>) {
        v = static_cast<float>(x);
      } else {
        const double q = std::round(x / scale) - offset;
        v = static_cast<T>(std::clamp(q, 0.0, static_cast<double>(std::numeric_limits<T>::max())));
      }
    }
    tensor.data = work.data();
    tensor.type = typeCode<T>();
    tensor.count = n;
    tensor.dims = {1, static_cast<uint32_t>(n)};
    tensor.scale = scale;
    tensor.offset = offset;
    tensor.borrowed = true;
  }
  void refresh() { std::memcpy(work.data(), source.data(), source.size() * sizeof(T)); }
};

std::shared_ptr<dunmar::Sampler> makeSampler(size_t n, const json& config) {
  static const auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  const auto ctx = dunmar::Context::create(env, "bench", json{{"n-vocab", n}});
  return dunmar::Sampler::create(ctx, config);
}

template <class T>
void BM_Memcpy(benchmark::State& state) {
  Row<T> row(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    row.refresh();
    benchmark::DoNotOptimize(row.work.data());
    benchmark::ClobberMemory();
  }
}

template <class T>
void BM_MaxElementScan(benchmark::State& state) {
  Row<T> row(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    row.refresh();
    benchmark::DoNotOptimize(std::max_element(row.work.begin(), row.work.end()));
  }
}

template <class T>
void runSampler(benchmark::State& state, const json& config) {
  const auto n = static_cast<size_t>(state.range(0));
  Row<T> row(n);
  auto sampler = makeSampler(n, config);
  for (auto _ : state) {
    row.refresh();
    benchmark::DoNotOptimize(sampler->process(row.tensor, 0));
  }
}

template <class T>
void BM_Greedy(benchmark::State& state) {
  runSampler<T>(state, json{{"temp", 0}});
}

template <class T>
void BM_TopKTopP(benchmark::State& state) {
  runSampler<T>(state, json{{"temp", 0.8}, {"top-k", 40}, {"top-p", 0.9}, {"seed", 1}});
}

template <class T>
void BM_TopPOnly(benchmark::State& state) {
  runSampler<T>(state, json{{"temp", 0.8}, {"top-p", 0.9}, {"seed", 1}});
}

template <class T>
void BM_Gumbel(benchmark::State& state) {
  runSampler<T>(state, json{{"temp", 0.8}, {"top-p", 1.0}, {"use-gumbel", true}, {"seed", 1}});
}

template <class T>
void BM_FourTokensFullVocab(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Row<T> row(n);
  auto sampler = makeSampler(n, json{{"temp", 0.8}, {"top-k", 40}, {"top-p", 0.9}, {"seed", 1}});
  std::vector<float> probs;
  probs.reserve(n);
  for (auto _ : state) {
    row.refresh();
    probs.clear();
    benchmark::DoNotOptimize(sampler->process(row.tensor, &probs, 4, 0, 0, true));
  }
}

void BM_DoubleExpPass(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Row<float> row(n);
  std::vector<float> out(n);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(std::exp(static_cast<double>(row.source[i]) - 14.0));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_GumbelReference(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::mt19937 gen(1);
  for (auto _ : state) {
    double acc = 0.0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t a = gen() >> 5;
      const uint32_t b = gen() >> 6;
      const double u = (static_cast<double>(a) * 67108864.0 + b) * 0x1p-53 + 0x1p-126;
      acc += std::log(-std::log(u));
    }
    benchmark::DoNotOptimize(acc);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  for (const int64_t n : {32000, 128256, 151936, 201088, 262144}) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}

#define SAMPLER_BENCH(fn)                             \
  BENCHMARK_TEMPLATE(fn, uint8_t)->Apply(sizes);      \
  BENCHMARK_TEMPLATE(fn, uint16_t)->Apply(sizes);     \
  BENCHMARK_TEMPLATE(fn, float)->Apply(sizes)

SAMPLER_BENCH(BM_Memcpy);
SAMPLER_BENCH(BM_MaxElementScan);
SAMPLER_BENCH(BM_Greedy);
SAMPLER_BENCH(BM_TopKTopP);
SAMPLER_BENCH(BM_TopPOnly);
SAMPLER_BENCH(BM_Gumbel);
SAMPLER_BENCH(BM_FourTokensFullVocab);
BENCHMARK(BM_DoubleExpPass)->Apply(sizes);
BENCHMARK(BM_GumbelReference)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
