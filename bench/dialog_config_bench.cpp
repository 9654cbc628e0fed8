// Dialog configuration construction: parse alone, validation alone and the whole constructor,
// on a 6 KB speculative-decoding configuration and a 300 KB text with long lists.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Utils.hpp"
#include "config/Validation.hpp"

namespace {

using nlohmann::json;

json spdFixture() {
  // The build passes absolute source paths, so the fixture is found beside this file.
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path();
  std::ifstream in(root / "tests/fixtures/config/spd.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

// The spd fixture grown to about 6 KB with stop sequences.
const std::string& smallText() {
  static const std::string text = [] {
    json root = spdFixture();
    auto& stops = root["dialog"]["stop-sequence"];
    for (int i = 0; root.dump(2).size() < 6 * 1024; ++i) stops.push_back("<|stop_" + std::to_string(i) + "|>");
    return root.dump(2);
  }();
  return text;
}

// 4096 stop sequences and a 512-entry eos-token list, about 300 KB.
const std::string& largeText() {
  static const std::string text = [] {
    json root = spdFixture();
    auto& dialog = root["dialog"];
    json stops = json::array();
    for (int i = 0; i < 4096; ++i) stops.push_back("<|stop sequence number " + std::to_string(i) + " of the dialog|>");
    dialog["stop-sequence"] = std::move(stops);
    json eos = json::array();
    for (int i = 0; i < 512; ++i) eos.push_back(150000 + i);
    dialog["context"]["eos-token"] = std::move(eos);
    return root.dump(2);
  }();
  return text;
}

const std::string& textFor(int64_t which) { return which == 0 ? smallText() : largeText(); }

void BM_Parse(benchmark::State& state) {
  const std::string& text = textFor(state.range(0));
  for (auto _ : state) {
    json document;
    tevra::util::getJsonFromStr(text.c_str(), document);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ValidateOnly(benchmark::State& state) {
  json document;
  tevra::util::getJsonFromStr(textFor(state.range(0)).c_str(), document);
  const json& dialog = document["dialog"];
  for (auto _ : state) {
    tevra::config::ValidationRun run;
    tevra::config::validateDialog(dialog, run);
    benchmark::ClobberMemory();
  }
}

void BM_Construct(benchmark::State& state) {
  const std::string& text = textFor(state.range(0));
  for (auto _ : state) {
    tevra::Dialog::Config config(text.c_str());
    benchmark::DoNotOptimize(config.getMaxNumTokens());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

}  // namespace

// Argument 0: the 6 KB configuration; 1: the 300 KB one.
BENCHMARK(BM_Parse)->Arg(0)->Arg(1);
BENCHMARK(BM_ValidateOnly)->Arg(0)->Arg(1);
BENCHMARK(BM_Construct)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
