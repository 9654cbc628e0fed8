// Engine-side validation of a dialog configuration: two engines, each with N LoRA adapters of
// 64 "bin-sections", 64 "ctx-bins" and a 4-entry positional-encoding array (about 1 MB of compact text at
// N = 256). Parse alone against validation alone of the same text, at N and 2N adapters.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Utils.hpp"
#include "config/Validation.hpp"

namespace {

using nlohmann::json;

// The fixture is located from this source file's path, two levels up, not from the working
// directory. If it cannot be opened the text stays empty and json::parse throws.
json spdFixture() {
  const auto root = std::filesystem::path(__FILE__).parent_path().parent_path();
  std::ifstream in(root / "tests/fixtures/config/spd.json");
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

json engineModel(const std::string& name, int adapters) {
  json bins = json::array();
  for (int i = 0; i < 64; ++i) bins.push_back("models/" + name + "/context_binary_" + std::to_string(i) + "_of_64.bin");
  // An explicit array stays an array even with no adapters; a default json would be written as
  // null.
  json list = json::array();
  for (int a = 0; a < adapters; ++a) {
    json sections = json::array();
    for (int s = 0; s < 64; ++s) {
      sections.push_back("adapters/a" + std::to_string(a) + "/section_" + std::to_string(s) + ".bin");
    }
    // The sections are moved into the entry, which is why each pass builds a new array.
    list.push_back({{"version", 1}, {"name", "adapter_" + std::to_string(a)}, {"bin-sections", std::move(sections)}});
  }
  json encodings = json::array();
  for (const char* prefix : {"text_", "vision_", "audio_", "video_"}) {
    encodings.push_back({{"type", "rope"},
                         {"rope-dim", 64},
                         {"rope-theta", 1000000},
                         {"prefix", prefix},
                         {"rope-scaling", {{"rope-type", "llama3"}, {"factor", 8}, {"low-freq-factor", 1}}}});
  }
  return {{"version", 1},
          {"type", "binary"},
          {"positional-encoding", std::move(encodings)},
          {"binary",
           {{"version", 1},
            {"ctx-bins", std::move(bins)},
            {"lora", {{"version", 1}, {"lora-version", 2}, {"adapters", std::move(list)}}}}}};
}

// Expects every engine to have a "QnnHtp" backend object and a string "role": erase on a missing
// block, which operator[] would create as null, throws. The role goes into the file names, so the
// engines' ctx-bins differ.
std::string textWith(int adapters) {
  json root = spdFixture();
  for (auto& engine : root["dialog"]["engine"]) {
    engine["backend"]["QnnHtp"].erase("pos-id-dim");
    engine["model"] = engineModel(engine["role"].get<std::string>(), adapters);
  }
  return root.dump();
}

// The first call builds both texts, and repeated runs of a benchmark reuse them. Any argument
// other than 256 selects the doubled text, so a new size needs its own case here.
const std::string& textFor(int64_t adapters) {
  static const std::string base = textWith(256);
  static const std::string doubled = textWith(512);
  return adapters == 256 ? base : doubled;
}

void BM_Parse(benchmark::State& state) {
  const std::string& text = textFor(state.range(0));
  for (auto _ : state) {
    // Declared inside the loop so that each parse starts from an empty value; its destruction is
    // timed too.
    json document;
    tevra::util::getJsonFromStr(text.c_str(), document);
    benchmark::DoNotOptimize(document);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Validate(benchmark::State& state) {
  const std::string& text = textFor(state.range(0));
  json document;
  tevra::util::getJsonFromStr(text.c_str(), document);
  // Refers into document, which must stay unchanged while the loop runs.
  const json& dialog = document["dialog"];
  for (auto _ : state) {
    // A new run per iteration keeps results of one validation out of the next.
    tevra::config::ValidationRun run;
    tevra::config::validateDialog(dialog, run);
    benchmark::ClobberMemory();
  }
  // Validation walks the parsed tree, but its rate is given in bytes of text so that it can be set
  // against BM_Parse.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// If the work is linear, 512 adapters take about twice the time of 256 at the same bytes per
// second.
BENCHMARK(BM_Parse)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
