// Per-step host work of the NPU language model: logits dequantisation against a copy of the
// floats written, the attention-mask fill against a memset of the same bytes, rotary row
// copies, quantising embeddings into a 16-bit input, and building a rotary table against the
// same number of sine and cosine calls; the left-pad rebuild of a batched run's tokens against
// a memcpy of the padded rows; and, on a model whose graphs cost nothing, one decode step (the
// allocations of the run and of the commit counted apart), the prefill run from a caller's
// buffer against the token run of the same tokens, and its input write against a memcpy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "SimTensorJson.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/ModelLoadSteps.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/models/TokenEmbedIO.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "support/ResourceManager.hpp"

#include "dunmar/nsp/AttentionMask.hpp"
#include "dunmar/nsp/LeftPad.hpp"
#include "dunmar/nsp/RopeTables.hpp"
#include "dunmar/nsp/StepData.hpp"
#include "support/CountingNew.hpp"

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

// Four queries of 2048, 1536, 1024 and 512 tokens packed one after another, as a batched run
// receives them, rebuilt in place into four left-padded rows of 2048. Every iteration first
// restores the packed list (BM_LeftPadRestore alone); the rebuild is the difference, set
// beside BM_MemcpyPaddedRows, a copy of the 4 x 2048 tokens it ends with.
const std::vector<uint64_t> kPadLengths{2048, 1536, 1024, 512};
constexpr uint64_t kPadLongest = 2048;

std::vector<int32_t> packedQueries() {
  std::vector<int32_t> packed;
  for (const uint64_t length : kPadLengths)
    for (uint64_t i = 0; i < length; ++i) packed.push_back(static_cast<int32_t>(1 + i));
  return packed;
}

template <bool Rebuild>
void runLeftPad(benchmark::State& state) {
  const std::vector<int32_t> packed = packedQueries();
  std::vector<int32_t> tokens;
  tokens.reserve(kPadLengths.size() * kPadLongest);
  for (auto _ : state) {
    tokens.resize(packed.size());
    std::memcpy(tokens.data(), packed.data(), packed.size() * sizeof(int32_t));
    if constexpr (Rebuild) dunmar::leftPadQueries(tokens, kPadLengths, kPadLongest);
    benchmark::DoNotOptimize(tokens.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPadLengths.size() * kPadLongest * 4));
}
void BM_LeftPadRestore(benchmark::State& state) { runLeftPad<false>(state); }
void BM_LeftPadRestoreAndRebuild(benchmark::State& state) { runLeftPad<true>(state); }
BENCHMARK(BM_LeftPadRestore);
BENCHMARK(BM_LeftPadRestoreAndRebuild);

void BM_MemcpyPaddedRows(benchmark::State& state) {
  std::vector<int32_t> src(kPadLengths.size() * kPadLongest, 1), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size() * sizeof(int32_t));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size() * 4));
}
BENCHMARK(BM_MemcpyPaddedRows);

// ---- decode step ------------------------------------------------------------------------

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kDecodeLayers = 32;
constexpr uint32_t kHeadDim = 64;

using tevra::bench::simTensor;

// AR-`ar` CL-4096 with 32 KV layers of one head, rotary tables and one row of 152k 16-bit
// logits, and no program: the backend's execution does no work.
json noCostGraph(uint32_t ar) {
  const uint32_t past = kCl - ar;
  json inputs = json::array({simTensor("input_ids", "int32", {1, ar}, 1.0, 0),
                             simTensor("attention_mask", "float16", {1, 1, ar, kCl}, 1.0, 0),
                             simTensor("position_ids_sin", "float16", {1, 1, ar, kHeadDim / 2}, 1.0, 0),
                             simTensor("position_ids_cos", "float16", {1, 1, ar, kHeadDim / 2}, 1.0, 0)});
  json outputs = json::array();
  for (uint32_t l = 0; l < kDecodeLayers; ++l) {
    const std::string n = std::to_string(l);
    inputs.push_back(simTensor("past_key_" + n + "_in", "ufixed8", {1, 1, kHeadDim, past}, 0.05, -128));
    inputs.push_back(simTensor("past_value_" + n + "_in", "ufixed8", {1, 1, past, kHeadDim}, 0.05, -128));
    outputs.push_back(simTensor("past_key_" + n + "_out", "ufixed8", {1, 1, kHeadDim, ar}, 0.05, -128, true));
    outputs.push_back(simTensor("past_value_" + n + "_out", "ufixed8", {1, 1, ar, kHeadDim}, 0.05, -128, true));
  }
  outputs.push_back(simTensor("logits", "ufixed16", {1, 1, 1, static_cast<uint32_t>(kVocab)}, 0.0005, -32768, true));
  return {{"name", "llm_ar" + std::to_string(ar) + "_cl4096"}, {"inputs", inputs}, {"outputs", outputs}};
}

// The model with its external input in reach.
class BenchModel : public dunmar::QnnNspModel {
 public:
  using QnnNspModel::QnnNspModel;
  using QnnNspModel::m_externalInput;
};

// The no-cost model of one AR-`ar` graph, written to a directory of its own and loaded; the
// error is empty when it loaded.
struct NoCostModel {
  NoCostModel(uint32_t ar, uint32_t threads)
      : dir(fs::temp_directory_path() / ("nsp_run_bench_" + std::to_string(::getpid()) + "_" + std::to_string(ar))) {
    fs::create_directories(dir);
    tevra::sim::fixtures::writeBytes(
        dir / "model.bin", tevra::sim::fixtures::makeContextBinary({{"graphs", json::array({noCostGraph(ar)})}}));
    dunmar::NspEngineParams params;
    params.modelFiles = {"model.bin"};
    params.modelDir = dir;
    params.backendLib = std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so";
    params.contextSize = kCl;
    params.kvDim = kHeadDim;
    params.nThreads = threads;
    params.cacheGroups["past_"] = dunmar::CacheGroupConfig{};
    dunmar::PositionalEncodingConfig rope;
    rope.prefix = "default_";
    rope.ropeDim = kHeadDim / 2;
    params.positionalEncodings["default_"] = rope;
    model = std::make_unique<BenchModel>(env, params);
    std::string failedStep;
    if (!dunmar::runModelLoadSteps(*model, failedStep)) error = "set-up failed at " + failedStep + ": " + model->m_lastError;
  }
  // False after skipping the benchmark when the model did not load.
  bool loaded(benchmark::State& state) const {
    if (!error.empty()) state.SkipWithError(error.c_str());
    return error.empty();
  }
  ~NoCostModel() {
    model.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  std::unique_ptr<BenchModel> model;
  std::string error;
};

// Per step: "run_us" and "run_allocs" for the model's run (inputs, mask, rotary rows, the
// no-cost execution, KV update jobs and the logits), "commit_us" and "commit_allocs" for the
// KV bookkeeping of setKVCacheNPast. Positions cycle through the context once warm.
void BM_DecodeStepNoCostGraph(benchmark::State& state) {
  NoCostModel rig(1, static_cast<uint32_t>(state.range(0)));
  if (!rig.loaded(state)) return;
  dunmar::QnnNspModel& model = *rig.model;
  std::vector<float> out;
  std::vector<int32_t> token{1};
  uint64_t nPast = 0;
  const auto step = [&](double* runUs, double* commitUs, uint64_t* runAllocs, uint64_t* commitAllocs) {
    token[0] = static_cast<int32_t>(nPast % kVocab);
    const uint64_t a0 = tevra::test::allocationsSoFar();
    const auto t0 = Clock::now();
    model.runInference(token, {}, nullptr, {}, 0, false, {}, out, false);
    const auto t1 = Clock::now();
    const uint64_t a1 = tevra::test::allocationsSoFar();
    model.setKVCacheNPast(++nPast, {});
    const auto t2 = Clock::now();
    const uint64_t a2 = tevra::test::allocationsSoFar();
    *runUs += std::chrono::duration<double, std::micro>(t1 - t0).count();
    *commitUs += std::chrono::duration<double, std::micro>(t2 - t1).count();
    *runAllocs += a1 - a0;
    *commitAllocs += a2 - a1;
    if (nPast + 1 >= static_cast<uint64_t>(kCl)) {
      model.setKVCacheNPast(0, {});
      nPast = 0;
    }
  };
  double runUs = 0, commitUs = 0;
  uint64_t runAllocs = 0, commitAllocs = 0;
  for (int i = 0; i < 64; ++i) step(&runUs, &commitUs, &runAllocs, &commitAllocs);  // warm
  runUs = commitUs = 0;
  runAllocs = commitAllocs = 0;
  uint64_t steps = 0;
  for (auto _ : state) {
    step(&runUs, &commitUs, &runAllocs, &commitAllocs);
    ++steps;
  }
  if (model.failed()) state.SkipWithError(("run failed: " + model.m_lastError).c_str());
  const double n = static_cast<double>(steps ? steps : 1);
  state.counters["run_us"] = runUs / n;
  state.counters["commit_us"] = commitUs / n;
  state.counters["run_allocs"] = static_cast<double>(runAllocs) / n;
  state.counters["commit_allocs"] = static_cast<double>(commitAllocs) / n;
}
BENCHMARK(BM_DecodeStepNoCostGraph)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// One full AR-n step over n tokens from an empty cache, model side only: the prefill run from
// a caller's buffer (BM_PrefillStep) against the token run of the same tokens
// (BM_TokenRunStep). Both end with the cache cut back to empty, outside the timing.
template <bool Prefill>
void runFullStep(benchmark::State& state) {
  const auto ar = static_cast<uint32_t>(state.range(0));
  NoCostModel rig(ar, 0);
  if (!rig.loaded(state)) return;
  BenchModel& model = *rig.model;
  std::vector<int32_t> tokens(ar);
  for (uint32_t i = 0; i < ar; ++i) tokens[i] = static_cast<int32_t>(1 + i);
  const json ids = {{"dimensions", {1, ar}}, {"data-type", "int32_t"}};
  const json none = json::object();
  std::vector<float> out;
  const auto run = [&] {
    if constexpr (Prefill) {
      model.setInput(0, tokens.data(), tokens.size() * sizeof(int32_t), none);
      return model.runPrefillInputInference(none);
    } else {
      return model.runInference(tokens, {}, nullptr, {}, 0, false, {}, out, false);
    }
  };
  if constexpr (Prefill) model.setInput(0, tokens.data(), tokens.size() * sizeof(int32_t), ids);
  for (int i = 0; i < 4; ++i) {  // warm
    run();
    model.setKVCacheNPast(0, {});
  }
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t a0 = tevra::test::allocationsSoFar();
    benchmark::DoNotOptimize(run());
    allocations += tevra::test::allocationsSoFar() - a0;
    state.PauseTiming();
    model.setKVCacheNPast(0, {});
    state.ResumeTiming();
  }
  if (model.failed()) state.SkipWithError(("run failed: " + model.m_lastError).c_str());
  state.counters["allocs/iter"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * ar));
}
void BM_PrefillStep(benchmark::State& state) { runFullStep<true>(state); }
void BM_TokenRunStep(benchmark::State& state) { runFullStep<false>(state); }
BENCHMARK(BM_PrefillStep)->Arg(128)->Arg(2048)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TokenRunStep)->Arg(128)->Arg(2048)->Unit(benchmark::kMicrosecond);

// The prefill input write of n tokens into the model's AR-n input (BM_WriteInput) against a
// memcpy of the same bytes between two buffers (BM_MemcpyInputBytes). The caller's buffer
// holds 64 steps; it is set again, rewinding the cursor, once they are written.
void BM_WriteInput(benchmark::State& state) {
  const auto ar = static_cast<uint32_t>(state.range(0));
  NoCostModel rig(ar, 0);
  if (!rig.loaded(state)) return;
  BenchModel& model = *rig.model;
  constexpr uint32_t kSteps = 64;
  std::vector<int32_t> tokens(size_t{ar} * kSteps, 5);
  const size_t bytes = tokens.size() * sizeof(int32_t);
  model.setInput(0, tokens.data(), bytes, {{"dimensions", {kSteps, ar}}, {"data-type", "int32_t"}});
  const json reuse = json::object();
  const dunmar::InferenceStep step{static_cast<int32_t>(ar), kCl, 0, 0, static_cast<int32_t>(ar), 0,
                                   static_cast<int32_t>(kCl - ar)};
  uint32_t written = 0;
  for (auto _ : state) {
    if (written == kSteps) {
      model.setInput(0, tokens.data(), bytes, reuse);
      written = 0;
    }
    benchmark::DoNotOptimize(model.m_externalInput->writeInput(step));
    ++written;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ar * 4));
}
BENCHMARK(BM_WriteInput)->Arg(128)->Arg(2048);

void BM_MemcpyInputBytes(benchmark::State& state) {
  const auto ar = static_cast<size_t>(state.range(0));
  std::vector<int32_t> src(ar * 64, 5), dst(ar);
  size_t at = 0;
  for (auto _ : state) {
    if (at == 64) at = 0;
    std::memcpy(dst.data(), src.data() + at * ar, ar * sizeof(int32_t));
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
    ++at;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * ar * 4));
}
BENCHMARK(BM_MemcpyInputBytes)->Arg(128)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
