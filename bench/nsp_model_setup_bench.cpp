// Model-side set-up of the NPU language model on the simulated backend: graph selection into
// splits, KV layout, validation, IO binding and zeroing, for 8 splits of about 40 tensors per
// variant. The wrapper's own start-up (context creation, buffer allocation and registration)
// is timed apart and reported as "htp_ms"; "model_ms" is everything else (selection, splits
// and layout measured on a model whose backend library is missing, plus the later load steps:
// validation, binding, KV and rope set-up).
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/engines/ModelLoadSteps.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "support/ResourceManager.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSplits = 8;
constexpr uint32_t kLayersPerSplit = 9;  // 4 + 4 x 9 + 1 tensors per variant

json tensor(const std::string& name, const char* type, std::vector<uint32_t> dims, bool out = false) {
  return {{"name", name}, {"type", out ? "APP_READ" : "APP_WRITE"}, {"data_type", type},
          {"quant", {{"scale", 0.5}, {"offset", -128}}}, {"dims", dims}};
}

json graph(uint32_t split, uint32_t ar, uint32_t cl) {
  json inputs = json::array();
  json outputs = json::array();
  const uint32_t past = cl - ar;
  if (split == 0)
    inputs.push_back(tensor("input_ids", "int32", {1, ar}));
  else
    inputs.push_back(tensor("hidden_state_" + std::to_string(split), "float16", {1, 1, ar, 16}));
  inputs.push_back(tensor("attention_mask", "float16", {1, 1, ar, cl}));
  inputs.push_back(tensor("position_ids_sin", "float16", {1, 1, ar, 4}));
  inputs.push_back(tensor("position_ids_cos", "float16", {1, 1, ar, 4}));
  for (uint32_t l = 0; l < kLayersPerSplit; ++l) {
    const std::string n = std::to_string(split * kLayersPerSplit + l);
    inputs.push_back(tensor("past_key_" + n + "_in", "ufixed8", {1, 1, 8, past}));
    inputs.push_back(tensor("past_value_" + n + "_in", "ufixed8", {1, 1, past, 8}));
    outputs.push_back(tensor("past_key_" + n + "_out", "ufixed8", {1, 1, 8, ar}, true));
    outputs.push_back(tensor("past_value_" + n + "_out", "ufixed8", {1, 1, ar, 8}, true));
  }
  if (split + 1 == kSplits)
    outputs.push_back(tensor("logits", "ufixed16", {1, 1, ar, 64}, true));
  else
    outputs.push_back(tensor("hidden_state_" + std::to_string(split + 1), "float16", {1, 1, ar, 16}, true));
  return {{"name", "llm_ar" + std::to_string(ar) + "_cl" + std::to_string(cl) + "_" + std::to_string(split + 1) +
                       "_of_" + std::to_string(kSplits)},
          {"inputs", inputs},
          {"outputs", outputs}};
}

struct Fixture {
  fs::path dir;
  dunmar::NspEngineParams params;
  explicit Fixture(const std::vector<uint32_t>& cls) {
    dir = fs::temp_directory_path() / ("nsp_setup_bench_" + std::to_string(::getpid()) + "_" +
                                       std::to_string(cls.size()));
    fs::create_directories(dir);
    for (uint32_t s = 0; s < kSplits; ++s) {
      json graphs = json::array();
      for (uint32_t ar : {1u, 128u})
        for (uint32_t cl : cls) graphs.push_back(graph(s, ar, cl));
      const std::string file = "split" + std::to_string(s) + ".bin";
      tevra::sim::fixtures::writeBytes(dir / file, tevra::sim::fixtures::makeContextBinary({{"graphs", graphs}}));
      params.modelFiles.push_back(file);
    }
    params.modelDir = dir;
    params.backendLib = std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so";
    params.contextSize = 2048;
    params.kvDim = 8;
    params.nThreads = 0;
    params.cacheGroups["past_"] = dunmar::CacheGroupConfig{};
    dunmar::PositionalEncodingConfig rope;
    rope.prefix = "default_";
    rope.ropeDim = 4;
    params.positionalEncodings["default_"] = rope;
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Arg: number of context lengths (1: CL 2048, 2: CL 2048 and 4096), so 2 or 4 variants per split.
void BM_ModelSetup(benchmark::State& state) {
  const std::vector<uint32_t> cls = state.range(0) == 1 ? std::vector<uint32_t>{2048} : std::vector<uint32_t>{2048, 4096};
  Fixture fx(cls);
  if (state.range(0) == 2) fx.params.contextSize = 4096;
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  dunmar::NspEngineParams noBackend = fx.params;
  noBackend.backendLib = (fx.dir / "absent-backend.so").string();
  double selection = 0, init = 0, after = 0;
  for (auto _ : state) {
    // Selection, splits and layout alone: the wrapper's start-up fails at once here.
    {
      dunmar::QnnNspModel model(env, noBackend);
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(model.initializeModel());
      selection += ms(Clock::now() - t0);
    }
    // The engine's load order, its first step (initializeModel) timed apart.
    dunmar::QnnNspModel model(env, fx.params);
    const auto steps = dunmar::modelLoadSteps();
    const auto t0 = Clock::now();
    bool ok = dunmar::runModelLoadSteps(model, steps.first(1), nullptr) == nullptr;
    const auto t1 = Clock::now();
    ok = ok && dunmar::runModelLoadSteps(model, steps.subspan(1), nullptr) == nullptr;
    const auto t2 = Clock::now();
    init += ms(t1 - t0);
    after += ms(t2 - t1);
    if (!ok) state.SkipWithError(model.m_lastError.c_str());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["select_layout_ms"] = selection / n;
  state.counters["validate_bind_ms"] = after / n;
  state.counters["model_ms"] = (selection + after) / n;
  state.counters["htp_ms"] = (init - selection) / n;
  state.counters["variants"] = static_cast<double>(kSplits * 2 * cls.size());
}
BENCHMARK(BM_ModelSetup)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
