// The tiny decoder of the engine benchmarks: 4 layers, hidden 64, vocabulary 512, AR-1 and
// AR-32 over CL-64 and CL-128 in 2 splits.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "SimFormats.hpp"

namespace tevra::bench {

inline nlohmann::json tinyDecoderDescription() {
  return {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", 4}, {"hidden", 64}, {"heads", 4},
          {"kv_heads", 2}, {"vocab", 512}, {"ar", {1, 32}}, {"cl", {64, 128}}, {"splits", 2},
          {"seed", 10}, {"kv", {{"layout", "concat"}, {"data_type", "ufixed8"}, {"range", 4}}},
          {"position", "rope"}, {"rope_tables", {{"data_type", "float32"}}},
          {"mask", {{"data_type", "float16"}}},
          {"logits", {{"data_type", "ufixed16"}, {"range", 16}, {"rows", "all"}}}};
}

// Writes every graph of the model (or of its adapter, for a binary section) into a binary of
// its own in dir, "<stem><i>.bin" in graph order, and returns their names.
inline std::vector<std::string> writeOneBinaryPerGraph(const nlohmann::json& model, const std::filesystem::path& dir,
                                                       const std::string& stem,
                                                       sim::BinaryKind kind = sim::BinaryKind::Context) {
  const sim::ContextBinary all = sim::fixtures::describeContext({{"models", {model}}}, kind);
  std::vector<std::string> files;
  for (size_t i = 0; i < all.graphs.size(); ++i) {
    sim::ContextBinary one;
    one.kind = kind;
    one.graphs = {all.graphs[i]};
    files.push_back(stem + std::to_string(i) + ".bin");
    sim::fixtures::writeBytes(dir / files.back(), sim::writeContextBinary(one));
  }
  return files;
}

}  // namespace tevra::bench
