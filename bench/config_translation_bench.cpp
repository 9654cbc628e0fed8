// Normalisation plus translation of a dialog configuration at dialog creation, against a
// deep copy of the same document: a speculative dialog with two engines, 64 LoRA adapters, a
// positional-encoding array and both embeddings, and the same grown to about 1 MB.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "config/Translate.hpp"

namespace {

using nlohmann::json;

json spdFixture() {
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path();
  std::ifstream in(root / "tests/fixtures/config/translation/spd.in.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

json adapters(int count, const std::string& stem) {
  json list = json::array();
  for (int i = 0; i < count; ++i) {
    const std::string name = stem + std::to_string(i);
    list.push_back({{"version", 1}, {"name", name}, {"bin-sections", {name + "_1.bin", name + "_2.bin"}}});
  }
  return list;
}

// The realistic configuration, validated as a dialog configuration would be.
json realistic(int adapterCount, int stopCount) {
  json root = spdFixture();
  json& dialog = root["dialog"];
  dialog["embedding"] = {{"version", 1}, {"size", 2048}, {"datatype", "ufixed16"}, {"type", "lut"},
                         {"lut-path", "lut.bin"}, {"quant-param", {{"scale", 0.5}, {"offset", 0}}}};
  dialog["perlayer-embedding"] = {{"version", 1}, {"size", 256}, {"datatype", "float32"}};
  dialog["sampler"] = {{"version", 1}, {"temp", 0.8}, {"top-k", 40}, {"top-p", 0.95}};
  dialog["debug"] = {{"path", "dumps"}};
  dialog["engine"][0]["model"]["library"]["lora"]["adapters"] = adapters(adapterCount, "target_adapter_");
  dialog["engine"][1]["model"]["binary"]["lora"] = {
      {"version", 1}, {"lora-version", 2}, {"adapters", adapters(adapterCount, "draft_adapter_")}};
  json stops = json::array();
  for (int i = 0; i < stopCount; ++i) stops.push_back("<|stop sequence " + std::to_string(i) + "|>");
  dialog["stop-sequence"] = std::move(stops);
  tevra::Dialog::Config config(root.dump().c_str());
  return config.getJson();
}

const json& documentFor(int64_t which) {
  static const json small = realistic(64, 4);
  static const json large = [] {
    // About 1 MB of text: many adapters and stop sequences.
    int adapters = 64;
    json document = realistic(adapters, 4);
    while (document.dump().size() < 1024 * 1024) {
      adapters *= 2;
      document = realistic(adapters, adapters * 2);
    }
    return document;
  }();
  return which == 0 ? small : large;
}

// Timings cover the named work only: documents are made and destroyed outside them.
void BM_DeepCopy(benchmark::State& state) {
  const json& document = documentFor(state.range(0));
  for (auto _ : state) {
    auto copy = std::make_unique<json>(document);
    benchmark::DoNotOptimize(copy.get());
    state.PauseTiming();
    copy.reset();
    state.ResumeTiming();
  }
  state.counters["bytes"] = static_cast<double>(document.dump().size());
}
BENCHMARK(BM_DeepCopy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Normalisation of the dialog's working copy and its translation.
void BM_NormaliseTranslate(benchmark::State& state) {
  const json& document = documentFor(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto working = std::make_unique<json>(document);
    auto shared = std::make_unique<json>();
    auto out = std::make_unique<json>();
    state.ResumeTiming();
    tevra::config::normalizeSharedEngines(*working, *shared);
    tevra::config::translateDialog(*working, *out);
    benchmark::DoNotOptimize(out.get());
    state.PauseTiming();
    working.reset();
    shared.reset();
    out.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NormaliseTranslate)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Everything a dialog creation spends on it: the copy, both steps, and releasing all three.
void BM_CreationPath(benchmark::State& state) {
  const json& document = documentFor(state.range(0));
  for (auto _ : state) {
    json working = document;
    json shared;
    tevra::config::normalizeSharedEngines(working, shared);
    json out;
    tevra::config::translateDialog(working, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CreationPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
