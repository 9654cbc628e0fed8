// The shared-engine registry: makeEngineKey of an NPU engine with 64 context binaries against
// hashing its key text (the cost floor of any text key), and one acquisition and release of a
// key already held, against makeEngineKey of that entry. Engines are of a test type whose
// construction costs nothing; building one needs libQnnSystem.so (the platform stand-in)
// next to the benchmark.
#include <benchmark/benchmark.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EngineRegistry.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"

namespace {

using nlohmann::json;

json engineWithBins(int count) {
  json bins = json::array();
  for (int i = 0; i < count; ++i) bins.push_back("models/llm/context_binary_" + std::to_string(i) + "_of_64.bin");
  return {{"backend", {{"type", "QnnHtp"}, {"QnnHtp", {{"allow-async-init", false}, {"kv-dim", 128}}}}},
          {"model", {{"type", "binary"}, {"binary", {{"ctx-bins", bins}}}}}};
}

void BM_MakeEngineKey(benchmark::State& state) {
  const json engine = engineWithBins(64);
  for (auto _ : state) benchmark::DoNotOptimize(tevra::Registry::makeEngineKey(engine));
}
BENCHMARK(BM_MakeEngineKey);

void BM_HashOfTheKeyText(benchmark::State& state) {
  const std::string text = tevra::Registry::makeEngineKeyText(engineWithBins(64));
  for (auto _ : state) benchmark::DoNotOptimize(std::hash<std::string>{}(text));
}
BENCHMARK(BM_HashOfTheKeyText);

class NullEngine : public dunmar::Engine {
 public:
  NullEngine(dunmar::Context& ctx, const json& config) : dunmar::Engine(ctx, "bench-null", config) {}
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor&, bool) override { return 1; }
};

// A shared-engine entry of the CPU backend type, built as a NullEngine.
json nullEntry() {
  dunmar::detail::registerTestEngine("qnn-cpu", [](dunmar::Context& ctx, const json& config) -> std::shared_ptr<dunmar::Engine> {
    return std::make_shared<NullEngine>(ctx, config);
  });
  const json engine = {
      {"version", 1},
      {"n-threads", 1},
      {"backend", {{"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", {{"version", 1}}}}},
      {"model", {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", "model.bin"}}}}}};
  return {{"standalone-engine",
           {{"version", 1},
            {"context", {{"version", 1}, {"size", 64}, {"n-vocab", 97}, {"bos-token", 1}, {"eos-token", 2}}},
            {"engine", engine}}}};
}

void BM_MakeEngineKeyOfTheEntry(benchmark::State& state) {
  const json engine = nullEntry()["standalone-engine"]["engine"];
  for (auto _ : state) benchmark::DoNotOptimize(tevra::Registry::makeEngineKey(engine));
}
BENCHMARK(BM_MakeEngineKeyOfTheEntry);

// Another dialog's request for an engine the registry holds: no parse, no validation, no build.
void BM_AcquireAndReleaseOfAHeldKey(benchmark::State& state) {
  const json shared = {{"shared-engines", json::array({nullEntry()})}};
  const tevra::Registry::Requests holder = tevra::Registry::parseSharedEngines(shared);
  try {
    (void)tevra::Registry::acquireEngines(holder, nullptr, nullptr, nullptr);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const tevra::Registry::Requests requests = tevra::Registry::parseSharedEngines(shared);
  for (auto _ : state) {
    benchmark::DoNotOptimize(tevra::Registry::acquireEngines(requests, nullptr, nullptr, nullptr));
    tevra::Registry::releaseEngines(requests);
  }
  tevra::Registry::releaseEngines(holder);
}
BENCHMARK(BM_AcquireAndReleaseOfAHeldKey);

}  // namespace

BENCHMARK_MAIN();
