// Per-token cost of the sampler over one logits row of n entries (u8, u16, f32), against the
// references its paths are measured by: a memcpy refresh of the row (included in every
// sampling figure), a max_element scan, a pass of n double exp, and 2n generator outputs with
// n log(-log u). Also: TevraSampler_sampleData against the engine sampler's sampleData on the
// same row and sampler, a dialog's top-k extraction for branching streams, and the batched
// sampling of four rows (one penalty history per row) against four single-row samplings.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <random>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Sampler.hpp"
#include "TevraSampler.h"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CountingNew.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;

// Each type other than the two integer ones ends up as FLOAT_32, so a new element type needs its
// own branch here and in Row.
template <class T>
constexpr int32_t typeCode() {
  if constexpr (std::is_same_v<T, uint8_t>) return dunmar::Tensor::UFIXED_8;
  if constexpr (std::is_same_v<T, uint16_t>) return dunmar::Tensor::UFIXED_16;
  return dunmar::Tensor::FLOAT_32;
}

// A peaked row like a language model's: logits ~ N(0, 3), quantised for the integer types.
template <class T>
struct Row {
  // `source` keeps the original logits and `work` is the copy the tensor points to. The sampler
  // may rewrite the tensor's data, so each pass starts with refresh().
  std::vector<T> source;
  std::vector<T> work;
  dunmar::Tensor tensor;

  // The fixed seed makes rows of the same type and size identical in all benchmarks, so their
  // figures describe the same data.
  explicit Row(size_t n) : source(n), work(n) {
    std::mt19937 gen(42);
    std::normal_distribution<double> dist(0.0, 3.0);
    double scale = 1.0;
    int32_t offset = 0;
    if constexpr (std::is_same_v<T, uint8_t>) {
      // With this scale and offset the 256 codes cover -12.8 to 12.7, about four standard
      // deviations to each side.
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
        // Inverse of value = (code + offset) * scale. For u8, 1.27 becomes round(12.7) + 128 =
        // 141, which reads back as 1.3. The clamp below holds rare outliers at the ends of the
        // type's range, where the cast would otherwise be out of range.
        const double q = std::round(x / scale) - offset;
        v = static_cast<T>(std::clamp(q, 0.0, static_cast<double>(std::numeric_limits<T>::max())));
      }
    }
    // The tensor borrows the buffer of `work`, which therefore must not be resized. Moving a Row
    // keeps the pointer good, because a moved vector hands over its buffer.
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

// All samplers share one environment, created on first use, but each gets a context of its own
// whose vocabulary size equals the row length.
std::shared_ptr<dunmar::Sampler> makeSampler(size_t n, const json& config) {
  static const auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  const auto ctx = dunmar::Context::create(env, "bench", json{{"n-vocab", n}});
  return dunmar::Sampler::create(ctx, config);
}

// This is the share of refresh() in the sampling figures; subtract it to see what the sampler
// itself costs.
template <class T>
void BM_Memcpy(benchmark::State& state) {
  Row<T> row(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    row.refresh();
    benchmark::DoNotOptimize(row.work.data());
    benchmark::ClobberMemory();
  }
}

// The least a greedy choice has to do: look at each entry once. The refresh is included, as in
// BM_Greedy.
template <class T>
void BM_MaxElementScan(benchmark::State& state) {
  Row<T> row(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    row.refresh();
    benchmark::DoNotOptimize(std::max_element(row.work.begin(), row.work.end()));
  }
}

// One warm-up call first: the figure is that of a sampler whose buffers have grown, the same
// whether the benchmark runs alone or after others. Allocations are counted per call.
template <class T>
void runSampler(benchmark::State& state, const json& config, int32_t historyTokens = 0) {
  const auto n = static_cast<size_t>(state.range(0));
  Row<T> row(n);
  auto sampler = makeSampler(n, config);
  for (int32_t i = 0; i < historyTokens; ++i) {
    // Spreads the history over the vocabulary: with n = 32000, token 4 is 31676 and token 5 is
    // 39595 - 32000 = 7595. 7919 is a prime that divides none of the registered sizes, so the 64
    // tokens are all different. The product is formed in 64 bits so that it cannot overflow.
    sampler->updateTokenHistory(static_cast<int32_t>((static_cast<uint64_t>(i) * 7919u) % n), 0);
  }
  row.refresh();
  benchmark::DoNotOptimize(sampler->process(row.tensor, 0));
  // Read after the warm-up call, so the buffers grown there are not charged to the timed calls.
  const uint64_t before = tevra::test::allocationsSoFar();
  for (auto _ : state) {
    row.refresh();
    benchmark::DoNotOptimize(sampler->process(row.tensor, 0));
  }
  state.counters["allocs/call"] = benchmark::Counter(
      static_cast<double>(tevra::test::allocationsSoFar() - before) / static_cast<double>(state.iterations()));
}

// Temperature 0 with no other setting; BM_MaxElementScan is the figure to hold against it.
template <class T>
void BM_Greedy(benchmark::State& state) {
  runSampler<T>(state, json{{"temp", 0}});
}

template <class T>
void BM_TopKTopP(benchmark::State& state) {
  runSampler<T>(state, json{{"temp", 0.8}, {"top-k", 40}, {"top-p", 0.9}, {"seed", 1}});
}

// The history is filled with 64 tokens, the same number as penalize-last-n, so the penalty window
// is full from the first timed call.
template <class T>
void BM_TopKTopPPenalties(benchmark::State& state) {
  const json penalties = {{"penalize-last-n", 64}, {"presence-penalty", 0.5}, {"frequency-penalty", 0.2},
                          {"repetition-penalty", 1.1}};
  runSampler<T>(state, json{{"temp", 0.8}, {"top-k", 40}, {"top-p", 0.9}, {"seed", 1}, {"token-penalty", penalties}},
                64);
}

// The yardstick of top-p alone: one single-precision softmax pass (float exp, the sum in
// eight independent lanes) straight into the pairs, then the prescribed topPPartition on them.
template <class T>
void BM_TopPReference(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Row<T> row(n);
  std::vector<dunmar::ProbPair> pairs(n);
  const float scale = static_cast<float>(row.tensor.scale);
  const float offset = static_cast<float>(row.tensor.offset);
  for (auto _ : state) {
    row.refresh();
    const T* v = row.work.data();
    // The largest logit in real units. Subtracting it makes the biggest exponential exactly 1 and
    // the others smaller, so exp cannot overflow and the sum is at least 1. The temperature of
    // BM_TopPOnly is not applied here.
    const float top = (static_cast<float>(*std::max_element(v, v + n)) + offset) * scale;
    // Float additions may not be reordered by the compiler under the default rules, so one running
    // sum would be a serial chain. Eight separate sums can advance side by side and are joined
    // after the loop.
    float lanes[8] = {};
    for (size_t i = 0; i < n; ++i) {
      const float e = std::exp((static_cast<float>(v[i]) + offset) * scale - top);
      pairs[i] = dunmar::ProbPair{static_cast<int32_t>(i), e};
      lanes[i % 8] += e;
    }
    float sum = 0.f;
    for (const float l : lanes) sum += l;
    // One division here replaces n of them in the loop below.
    const float inverse = 1.f / sum;
    for (size_t i = 0; i < n; ++i) pairs[i].p *= inverse;
    // The third argument is 4096 for all registered sizes, since the smallest is 32000. The
    // partition works in place on the pairs, which the next iteration fills again.
    benchmark::DoNotOptimize(dunmar::topPPartition(pairs.data(), n, n < 8192 ? -1 : 4096, 1, 0.9f));
  }
}

// No top-k is set, so this differs from BM_TopKTopP in that one setting. BM_TopPReference is its
// yardstick.
template <class T>
void BM_TopPOnly(benchmark::State& state) {
  runSampler<T>(state, json{{"temp", 0.8}, {"top-p", 0.9}, {"seed", 1}});
}

// Set this beside BM_GumbelReference, which does the random draws and the two logarithms per entry
// but leaves out the row and the search for a winner.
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
  // Reserved once for n values; clear() in the loop keeps the capacity, so up to n probabilities
  // are stored without the vector growing inside the timing.
  probs.reserve(n);
  for (auto _ : state) {
    row.refresh();
    probs.clear();
    benchmark::DoNotOptimize(sampler->process(row.tensor, &probs, 4, 0, 0, true));
  }
}

// Reads `source` directly and never refreshes, so unlike the sampler figures this one holds no row
// copy. The exponential is taken in double and then narrowed to float.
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
      // Two 32-bit outputs give 53 random bits: 27 from the first and 26 from the second.
      const uint32_t a = gen() >> 5;
      const uint32_t b = gen() >> 6;
      // 67108864 is 2^26, so the first part is shifted above the second and the product with 2^-53
      // lies in [0, 1). The tiny addend keeps u above zero: with both parts 0, u is 2^-126,
      // -log(u) is about 87.3 and its logarithm about 4.47, where a plain 0 would give infinity.
      const double u = (static_cast<double>(a) * 67108864.0 + b) * 0x1p-53 + 0x1p-126;
      acc += std::log(-std::log(u));
    }
    benchmark::DoNotOptimize(acc);
  }
}

// The data description of a row, as a caller of TevraSampler_sampleData writes it.
template <class T>
std::string description(const Row<T>& row) {
  // Only the integer types carry quantisation parameters; float logits are already real values.
  // The type named here must match T, because the callers pass n * sizeof(T) as the byte count.
  json d = {{"dimensions", {1, row.source.size()}}};
  if constexpr (std::is_same_v<T, float>) {
    d["data-type"] = "float";
  } else {
    d["data-type"] = std::is_same_v<T, uint8_t> ? "uint8_t" : "uint16_t";
    d["quant-params"] = {{"scale", row.tensor.scale}, {"offset", row.tensor.offset}};
  }
  return d.dump();
}

// A standalone sampler of the interface over a vocabulary of n.
TevraSampler_Handle_t makeStandalone(size_t n, const json& sampler) {
  // The version is added to a copy, so the shared constants such as kGreedy stay as the
  // engine-only benchmarks use them.
  json settings = sampler;
  settings["version"] = 1;
  const json context = {{"version", 1}, {"size", 4096}, {"n-vocab", n}, {"bos-token", 0}, {"eos-token", 1}};
  const std::string text =
      json{{"standalone-sampler", {{"version", 1}, {"sampler", settings}, {"context", context}}}}.dump();
  TevraSamplerConfig_Handle_t config = nullptr;
  TevraSampler_Handle_t handle = nullptr;
  // The sampler is created only if the configuration was parsed; a null result tells the caller
  // that one of the two calls failed.
  if (TevraSamplerConfig_createFromJson(text.c_str(), &config) != 0 || TevraSampler_create(config, &handle) != 0) {
    return nullptr;
  }
  // The configuration handle is given back as soon as the sampler exists. The sampler handle
  // passes to the caller, which ends it with TevraSampler_free.
  TevraSamplerConfig_free(config);
  return handle;
}

// Callback of TevraSampler_sampleData. The last parameter is the address of the caller's counter;
// the cast removes a const that only the callback's signature adds, as the counter itself is a
// plain variable.
void countTokens(uint32_t count, const int32_t*, const void* total) {
  *static_cast<uint64_t*>(const_cast<void*>(total)) += count;
}

const json kGreedy = {{"temp", 0}};
const json kTopKTopP = {{"temp", 0.8}, {"top-k", 40}, {"top-p", 0.9}, {"seed", 1}};

// The caller's buffer is only read: both forms sample the same unchanged row.
template <class T>
void runSampleData(benchmark::State& state, const json& sampler, bool throughInterface) {
  const auto n = static_cast<size_t>(state.range(0));
  Row<T> row(n);
  const std::string text = description(row);
  TevraSampler_Handle_t handle = makeStandalone(n, sampler);
  if (handle == nullptr) {
    state.SkipWithError("no sampler");
    return;
  }
  // The handle's value is the key under which the interface object is found, and its "primary"
  // entry is the engine sampler behind it. Both forms thus run on one sampler, and the reference
  // is used only until the handle is freed below.
  dunmar::Sampler& engine = *tevra::Sampler::get(reinterpret_cast<uint64_t>(handle))->samplers().at("primary");
  uint64_t tokens = 0;
  for (auto _ : state) {
    // One form reports its tokens through the callback and the other returns them; both add to
    // `tokens`, which keeps the results in use.
    if (throughInterface) {
      TevraSampler_sampleData(handle, row.source.data(), n * sizeof(T), text.c_str(), &countTokens, &tokens);
    } else {
      tokens += engine.sampleData(row.source.data(), n * sizeof(T), text, 1).size();
    }
  }
  benchmark::DoNotOptimize(tokens);
  TevraSampler_free(handle);
}

// Same row, description and settings as BM_EngineSampleDataGreedy, so the difference of the two is
// the cost of going through the interface.
template <class T>
void BM_InterfaceSampleDataGreedy(benchmark::State& state) {
  runSampleData<T>(state, kGreedy, true);
}
template <class T>
void BM_EngineSampleDataGreedy(benchmark::State& state) {
  runSampleData<T>(state, kGreedy, false);
}
// With top-k and top-p the sampling itself does more work, which shows how much the interface's
// cost weighs in a fuller configuration.
template <class T>
void BM_InterfaceSampleDataTopKTopP(benchmark::State& state) {
  runSampleData<T>(state, kTopKTopP, true);
}
template <class T>
void BM_EngineSampleDataTopKTopP(benchmark::State& state) {
  runSampleData<T>(state, kTopKTopP, false);
}

// A batched decode step's sampling: four rows of one step, each sampled for its own batch row
// and added to that row's penalty history (BM_FourBatchRows), against the same four rows
// sampled one after another as single-row queries do, all on row 0 (BM_FourSingleRows).
template <class T>
void runFourRows(benchmark::State& state, const json& config, bool perRow) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<Row<T>> rows;
  // Room for all four rows up front, so none is moved while the others are added. They hold the
  // same logits, since Row uses a fixed seed.
  rows.reserve(4);
  for (int r = 0; r < 4; ++r) rows.emplace_back(n);
  auto sampler = makeSampler(n, config);
  const auto step = [&] {
    for (int32_t r = 0; r < 4; ++r) {
      rows[r].refresh();
      // Per row, the calls go to rows 0, 1, 2 and 3; otherwise all four go to row 0. The same
      // index serves sampling and history, so a token is counted against the row it was drawn for.
      const int32_t row = perRow ? r : 0;
      const int32_t token = sampler->process(rows[r].tensor, row);
      // Feeding the token back makes the history grow during the timing, as in decoding. It must
      // follow process(), which returns the token.
      sampler->updateTokenHistory(token, row);
      benchmark::DoNotOptimize(token);
    }
  };
  step();  // warm-up: the per-row buffers and histories exist
  const uint64_t before = tevra::test::allocationsSoFar();
  for (auto _ : state) step();
  state.counters["allocs/iter"] = benchmark::Counter(
      static_cast<double>(tevra::test::allocationsSoFar() - before) / static_cast<double>(state.iterations()));
}

// The settings of BM_TopKTopPPenalties, but here the history starts empty and is filled by the
// sampled tokens. Row 0 alone takes four tokens a step and reaches 64 after 16 steps; with one
// token per row it takes 64 steps.
const json kPenalised = {{"temp", 0.8}, {"top-k", 40}, {"top-p", 0.9}, {"seed", 1},
                         {"token-penalty", {{"penalize-last-n", 64}, {"presence-penalty", 0.5},
                                            {"frequency-penalty", 0.2}, {"repetition-penalty", 1.1}}}};

// Four rows with four histories; BM_FourSingleRowsGreedy does the same work on one history, so the
// pair shows what keeping rows apart costs.
template <class T>
void BM_FourBatchRowsGreedy(benchmark::State& state) {
  runFourRows<T>(state, kGreedy, true);
}
template <class T>
void BM_FourSingleRowsGreedy(benchmark::State& state) {
  runFourRows<T>(state, kGreedy, false);
}
template <class T>
void BM_FourBatchRowsTopKTopP(benchmark::State& state) {
  runFourRows<T>(state, kTopKTopP, true);
}
template <class T>
void BM_FourSingleRowsTopKTopP(benchmark::State& state) {
  runFourRows<T>(state, kTopKTopP, false);
}
// Of the three pairs, this is the one whose configuration turns the token history into penalties.
template <class T>
void BM_FourBatchRowsPenalties(benchmark::State& state) {
  runFourRows<T>(state, kPenalised, true);
}
template <class T>
void BM_FourSingleRowsPenalties(benchmark::State& state) {
  runFourRows<T>(state, kPenalised, false);
}

// A dialog without engines: the top-k extraction needs its context and primary sampler only.
std::unique_ptr<dunmar::Dialog> topKDialog(size_t n) {
  // Runs once per process; the process id in the name keeps benchmarks running at the same time
  // from sharing a directory.
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("tevra-topk-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    const json definition = {{"decoder", {{"type", "Fuse"}}},
                             {"model", {{"type", "BPE"}, {"vocab", {{"a", 0}, {"b", 1}}}, {"merges", json::array()}}}};
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before a dialog reads it.
    std::ofstream(d / "tokenizer.json") << definition.dump();
    return d;
  }();
  // The models path is the directory written above, and the configuration names the tokenizer by
  // its bare file name. Its two-entry vocabulary is far smaller than n-vocab, which follows the
  // length of the logits row.
  const auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json{{"path", {{"models", dir.string()}}}});
  const json config = {{"context", {{"size", 4096}, {"n-vocab", n}, {"eos-token", 1}}},
                       {"tokenizer", "tokenizer.json"},
                       {"sampler", {{"temp", 0.0}, {"token-penalty", {{"penalize-last-n", 64}, {"presence-penalty", 0.5}}}}}};
  return dunmar::Dialog::create(env, "dialog0", config);
}

// One branching step: the row is refreshed (the kernels rewrite a borrowed row) and k streams
// are started; compare with BM_DoubleExpPass and BM_Memcpy of the same size.
template <class T>
void BM_GetTopK(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  const auto k = static_cast<uint64_t>(state.range(1));
  Row<T> row(n);
  auto dialog = topKDialog(n);
  std::vector<std::vector<int32_t>> streams;
  streams.reserve(k);
  // Accepts whatever text it is given and returns true, so the callback adds next to nothing to
  // the figure.
  const dunmar::Dialog::TextCallback callback = [](const std::string&, dunmar::Sentence::Code) { return true; };
  for (auto _ : state) {
    row.refresh();
    // Each step starts with no streams. The outer vector keeps its room for k entries, while the
    // inner token vectors are freed and made anew within the timing.
    streams.clear();
    dialog->getTopK(row.tensor, streams, k, callback, 0.f);
    benchmark::DoNotOptimize(streams.data());
  }
}

// Row lengths from 32000 to 262144 entries; each argument is what the benchmarks read as range(0).
void sizes(benchmark::internal::Benchmark* b) {
  for (const int64_t n : {32000, 128256, 151936, 201088, 262144}) b->Arg(n);
  b->Unit(benchmark::kMicrosecond);
}

// Registers a benchmark for the three element types over all sizes. The last line has no semicolon
// because the place of use supplies it.
#define SAMPLER_BENCH(fn)                             \
  BENCHMARK_TEMPLATE(fn, uint8_t)->Apply(sizes);      \
  BENCHMARK_TEMPLATE(fn, uint16_t)->Apply(sizes);     \
  BENCHMARK_TEMPLATE(fn, float)->Apply(sizes)

SAMPLER_BENCH(BM_Memcpy);
SAMPLER_BENCH(BM_MaxElementScan);
SAMPLER_BENCH(BM_Greedy);
SAMPLER_BENCH(BM_TopKTopP);
SAMPLER_BENCH(BM_TopKTopPPenalties);
SAMPLER_BENCH(BM_TopPOnly);
SAMPLER_BENCH(BM_TopPReference);
SAMPLER_BENCH(BM_Gumbel);
SAMPLER_BENCH(BM_FourTokensFullVocab);
// Registered directly because it is no template: it works on float rows only.
BENCHMARK(BM_DoubleExpPass)->Apply(sizes);

// One length only for the paired comparisons. It is also among the lengths in sizes(), so the
// figures can be read beside the single-row ones.
void vocabulary(benchmark::internal::Benchmark* b) {
  b->Arg(151936);
  b->Unit(benchmark::kMicrosecond);
}
// Each pair is the row length, read as range(0), and the number of streams k, read as range(1).
void branching(benchmark::internal::Benchmark* b) {
  for (const int64_t k : {4, 16}) b->Args({151936, k});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK_TEMPLATE(BM_InterfaceSampleDataGreedy, uint16_t)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_EngineSampleDataGreedy, uint16_t)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_InterfaceSampleDataGreedy, float)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_EngineSampleDataGreedy, float)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_InterfaceSampleDataTopKTopP, uint16_t)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_EngineSampleDataTopKTopP, uint16_t)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_InterfaceSampleDataTopKTopP, float)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_EngineSampleDataTopKTopP, float)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_GetTopK, uint16_t)->Apply(branching);
BENCHMARK_TEMPLATE(BM_GetTopK, float)->Apply(branching);
BENCHMARK(BM_GumbelReference)->Apply(sizes);
// The batch and single forms of a configuration are registered next to each other, so the output
// lists the two figures to compare in adjacent lines.
BENCHMARK_TEMPLATE(BM_FourBatchRowsGreedy, uint16_t)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_FourSingleRowsGreedy, uint16_t)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_FourBatchRowsTopKTopP, uint16_t)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_FourSingleRowsTopKTopP, uint16_t)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_FourBatchRowsPenalties, uint16_t)->Apply(vocabulary);
BENCHMARK_TEMPLATE(BM_FourSingleRowsPenalties, uint16_t)->Apply(vocabulary);

}  // namespace

BENCHMARK_MAIN();
