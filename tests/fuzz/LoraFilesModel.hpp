// The models the lora_files target loads, and the adapter files that fit them: a two-split
// decoder of one variant whose adapter matrices are weights patched by binary sections, and
// the same decoder with the matrices as inputs written from "<input>.raw" files. The seed tool
// writes its adapters from the same descriptions.
//
// Input layout (the first byte picks the kind; any other first byte makes the whole input a
// "loraConfig" text):
//  - kSectionInput, split, strength, flags, then the section file's bytes;
//  - kWeightsInput, flags, then per weight input in the model's reading order (weightInputs())
//    a 16-bit little-endian length and that many bytes (kAbsentFile: no file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "SimFormats.hpp"

namespace tevra::fuzz::lorafiles {

constexpr uint8_t kSectionInput = 1;
constexpr uint8_t kWeightsInput = 2;
constexpr uint16_t kAbsentFile = 0xFFFF;
// Section flags: the section as the quantisation section of the adapter's group instead;
// the file grown by a page after it was applied, and applied again without a release.
constexpr uint8_t kAsGroupSection = 1;
constexpr uint8_t kGrowAndReapply = 2;
// Weights flags: the adapter names its directory by absolute path.
constexpr uint8_t kAbsoluteDirectory = 1;

constexpr uint32_t kSplits = 2;
constexpr uint32_t kHidden = 16;
constexpr uint32_t kVocab = 64;
constexpr uint32_t kContext = 16;

// The decoder with rank-2 adapter weights and its strength as the input "lora_alpha";
// `weightInputs` makes the adapter matrices inputs instead.
inline nlohmann::json model(bool weightInputs) {
  nlohmann::json m = {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", 2}, {"hidden", kHidden}, {"heads", 2},
                      {"kv_heads", 1}, {"vocab", kVocab}, {"ar", {1}}, {"cl", {kContext}}, {"splits", kSplits},
                      {"seed", 7}, {"kv", {{"layout", "concat"}, {"data_type", "ufixed8"}, {"range", 4}}},
                      {"position", "rope"}, {"rope_tables", {{"data_type", "float32"}}},
                      {"mask", {{"data_type", "float16"}}},
                      {"logits", {{"data_type", "ufixed16"}, {"range", 16}, {"rows", "all"}}},
                      {"lora_rank", 2}, {"lora_alpha_input", true}};
  if (weightInputs) m["lora_weight_inputs"] = true;
  return m;
}

// The weight inputs of the second model, in the order the model reads their files: split
// graph by split graph, each graph's by name.
inline const std::vector<std::string>& weightInputs() {
  static const std::vector<std::string> names = {"lora_a_0", "lora_b_0", "lora_a_1", "lora_b_1"};
  return names;
}

// The model's graphs as context binaries, one per graph in split order.
inline std::vector<std::vector<uint8_t>> graphFiles(const nlohmann::json& m) {
  const sim::ContextBinary all = sim::fixtures::describeContext({{"models", {m}}});
  std::vector<std::vector<uint8_t>> files;
  for (const auto& g : all.graphs) {
    sim::ContextBinary one;
    one.graphs = {g};
    files.push_back(sim::writeContextBinary(one));
  }
  return files;
}

// One binary section per graph for the adapter `section` ({"seed", "alpha"} or {"zero": true}).
// With `withTensors` each section also carries its graph's tensors as the model has them, so
// applying it puts back the model's own quantisation as well; `edit` may change them first.
inline std::vector<std::vector<uint8_t>> sectionFiles(
    const nlohmann::json& section, bool withTensors,
    const std::function<void(sim::GraphDesc&)>& edit = [](sim::GraphDesc&) {}) {
  nlohmann::json adapted = model(false);
  adapted["lora_section"] = section;
  const sim::ContextBinary patches = sim::fixtures::describeContext({{"models", {adapted}}}, sim::BinaryKind::Section);
  const sim::ContextBinary graphs = sim::fixtures::describeContext({{"models", {model(false)}}});
  std::vector<std::vector<uint8_t>> files;
  for (size_t i = 0; i < patches.graphs.size(); ++i) {
    sim::ContextBinary one;
    one.kind = sim::BinaryKind::Section;
    one.graphs = {patches.graphs[i]};
    if (withTensors) {
      one.graphs[0].inputs = graphs.graphs[i].inputs;
      one.graphs[0].outputs = graphs.graphs[i].outputs;
      edit(one.graphs[0]);
    }
    files.push_back(sim::writeContextBinary(one));
  }
  return files;
}

}  // namespace tevra::fuzz::lorafiles
