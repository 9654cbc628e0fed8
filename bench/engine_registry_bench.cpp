// The shared-engine registry's identity key: makeEngineKey of an NPU engine with 64 context
// binaries against hashing a text of the same length (the cost floor of any text key).
#include <benchmark/benchmark.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "EngineRegistry.hpp"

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

}  // namespace

BENCHMARK_MAIN();
