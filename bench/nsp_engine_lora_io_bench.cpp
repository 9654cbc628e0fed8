// The "qnn-htp" engine's LoRA and caller-buffer forwarders: their own cost (engine call, trace
// scope included, minus the same model call made directly), in nanoseconds and as a share of a
// 10 microsecond model call; and the time of a switch between two adapters whose sections the
// engine already holds, on the simulated tiny decoder.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../tests/dunmar/engines/ScriptedNspModel.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "TinyDecoder.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "support/ResourceManager.hpp"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr double kModelCallNs = 10000.0;  // the model call the forwarders are measured against

struct Rig {
  std::shared_ptr<tevra::test::ModelScript> script = tevra::test::installScriptedModel();
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json::object());
  std::shared_ptr<dunmar::Context> ctx = dunmar::Context::create(env, "bench", json{{"n-ctx", 8192}});
  std::unique_ptr<dunmar::NspEngine> engine;

  Rig() {
    script->record = false;
    engine = std::make_unique<dunmar::NspEngine>(*ctx, json{{"type", "qnn-htp"}, {"model-list", {"a.bin"}}});
  }
  ~Rig() { dunmar::detail::setTestNspModelConstructor({}); }
  dunmar::QnnNspBaseModel& model() { return *engine->getModel(); }
};

// The engine call and the direct model call in turns, so that the machine's load falls on
// both alike; the counters give the engine's own cost.
template <class ViaEngine, class Direct>
void ownCost(benchmark::State& state, ViaEngine&& viaEngine, Direct&& direct) {
  constexpr int kBatch = 256;
  Clock::duration engineTime{}, directTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(viaEngine());
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(direct());
    auto t2 = Clock::now();
    engineTime += t1 - t0;
    directTime += t2 - t1;
  }
  const double calls = static_cast<double>(state.iterations()) * kBatch;
  const double own = std::chrono::duration<double, std::nano>(engineTime - directTime).count() / calls;
  state.counters["engine_ns"] = std::chrono::duration<double, std::nano>(engineTime).count() / calls;
  state.counters["own_ns"] = own;
  state.counters["pct_of_10us"] = 100.0 * own / kModelCallNs;
}

void BM_OwnCostSetLoraStrength(benchmark::State& state) {
  Rig rig;
  auto& model = rig.model();
  ownCost(state, [&] { return rig.engine->setLoraStrength("alpha", 0.5f); },
          [&] { return model.applyAlphaTensor("alpha", 0.5f); });
}
BENCHMARK(BM_OwnCostSetLoraStrength);

void BM_OwnCostApplyLoraAdapter(benchmark::State& state) {
  Rig rig;
  auto& model = rig.model();
  ownCost(state, [&] { return rig.engine->applyLoraAdapter("a"); }, [&] { return model.applyLoraAdapter("a"); });
}
BENCHMARK(BM_OwnCostApplyLoraAdapter);

void BM_OwnCostSetInputBufferData(benchmark::State& state) {
  Rig rig;
  auto& model = rig.model();
  const std::vector<int32_t> ids(40, 7);
  const json description = {{"dimensions", {40}}, {"data-type", "int32_t"}};
  ownCost(state, [&] { return rig.engine->setInputBufferData(0, ids.data(), 160, description); },
          [&] { return model.setInput(0, ids.data(), 160, description); });
}
BENCHMARK(BM_OwnCostSetInputBufferData);

void BM_OwnCostGetOutputBufferData(benchmark::State& state) {
  Rig rig;
  auto& model = rig.model();
  const dunmar::Engine::OutputCallback take = [](void*, size_t, json&) { return true; };
  ownCost(state, [&] { return rig.engine->getOutputBufferData(1, 0, take); },
          [&] { return model.getOutput(static_cast<dunmar::LayerType>(1), 0, take); });
}
BENCHMARK(BM_OwnCostGetOutputBufferData);

void BM_OwnCostGetIOBufferByName(benchmark::State& state) {
  Rig rig;
  auto& model = rig.model();
  const std::string name = "input_ids";
  void* buffer = nullptr;
  ownCost(state, [&] { return rig.engine->getIOBufferByName(buffer, name, true); },
          [&] { return model.getIOBufferByName(name, buffer, true); });
}
BENCHMARK(BM_OwnCostGetIOBufferByName);

// ---- a switch between two cached adapters --------------------------------------------------------

// The tiny decoder with a rank-4 adapter (strength an input) in one context binary per graph,
// and two adapters as one section per graph.
struct AdapterModel {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "nsp_engine_lora_bench";
  std::vector<std::string> files;
  json sections[2];

  AdapterModel() {
    std::filesystem::create_directories(dir);
    json model = tevra::bench::tinyDecoderDescription();
    model.merge_patch({{"lora_rank", 4}, {"lora_alpha_input", true}});
    files = tevra::bench::writeOneBinaryPerGraph(model, dir, "graph");
    for (int a = 0; a < 2; ++a) {
      json adapted = model;
      adapted["lora_section"] = {{"seed", 100 + a}};
      sections[a] = json::array();
      const std::string stem = "adapter" + std::to_string(a) + ".";
      for (const auto& name : tevra::bench::writeOneBinaryPerGraph(adapted, dir, stem, tevra::sim::BinaryKind::Section))
        sections[a].push_back((dir / name).string());
    }
  }
  ~AdapterModel() { std::filesystem::remove_all(dir); }

  json config() const {
    json lora = json::array();
    for (int a = 0; a < 2; ++a)
      lora.push_back({{"adapter-name", a == 0 ? "a" : "b"}, {"alpha-tensor-name", "lora_alpha"},
                      {"alphas", {"lora_alpha"}}, {"alpha-tensor-value", {1.0}}, {"bin-sections", sections[a]}});
    return {{"type", "qnn-htp"},   {"model-list", files}, {"model-basedir", dir.string()},
            {"backend-lib", std::string(TEVRA_OUTPUT_DIR) + "/libQnnHtp.so"},
            {"use-mmap", false},   {"debug-path", ""},    {"n-threads", 2},
            {"pos-id-dims", 8},    {"loraConfig", {{"lora-version", 2}, {"lora", lora}}}};
  }
};

void BM_SwitchCachedAdapters(benchmark::State& state) {
  dunmar::detail::setTestNspModelConstructor({});
  AdapterModel files;
  auto env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>(), json::object());
  auto ctx = dunmar::Context::create(env, "bench", json{{"size", 128}, {"n-vocab", 512}, {"n-embd", 64}, {"pad-token", 0}});
  dunmar::NspEngine engine(*ctx, files.config());
  // Both adapters once, so that the engine holds their sections.
  if (!engine.applyLoraAdapter("a") || !engine.applyLoraAdapter("b")) {
    state.SkipWithError("applying an adapter failed");
    return;
  }
  bool toA = true;
  for (auto _ : state) {
    if (!engine.applyLoraAdapter(toA ? "a" : "b")) {
      state.SkipWithError("switching adapters failed");
      break;
    }
    toA = !toA;
  }
}
BENCHMARK(BM_SwitchCachedAdapters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
