// The zero-cost engine of the end-to-end benchmarks: every step hands out one precomputed
// logits row (pointing at "a"), borrowed, so what is timed is the library's own work. Its
// dialog configuration (the "QnnGenAiTransformer" backend, whose engine type the benchmark
// registers) comes with a tokenizer of one id per printable byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "support/DialogFixtures.hpp"

namespace tevra::bench {

inline constexpr int32_t kRowToken = 'a' - 32;  // every step's logits point at "a"
inline constexpr int32_t kRowBos = tevra::test::kBosToken;
inline constexpr int32_t kRowEos = tevra::test::kEosToken;

class RowEngine : public dunmar::Engine {
 public:
  RowEngine(dunmar::Context& ctx, const nlohmann::json& config) : Engine(ctx, "bench-row", config) {
    m_features = OUTPUT_LOGITS;
    row.assign(ctx.nVocab(), 0);
    row[kRowToken] = 60000;
    checkpoint.reserve(1 << 16);
  }
  using Engine::process;
  size_t process(const std::vector<int32_t>&, std::vector<float>&, bool) override { return 1; }
  size_t process(const std::vector<int32_t>&, dunmar::Tensor& out, bool) override {
    out.data = row.data();
    out.type = dunmar::Tensor::UFIXED_16;
    out.scale = 0.001;
    out.offset = 0;
    out.count = row.size();
    out.borrowed = true;
    return 1;
  }
  bool updateKV(size_t) override { return true; }
  bool updateTokenCheckpoint(int32_t token, int32_t position) override {
    while (!checkpoint.empty() && checkpoint.back().second >= position) checkpoint.pop_back();
    checkpoint.emplace_back(token, position);
    return true;
  }
  void reset() override { checkpoint.clear(); }
  bool setPerformancePolicy(const dunmar::PerformanceProfile&) override { return true; }

  std::vector<uint16_t> row;
  std::vector<std::pair<int32_t, int32_t>> checkpoint;
};

// Makes the engine factory build RowEngine for the "QnnGenAiTransformer" backend.
inline void registerRowEngine() {
  dunmar::detail::registerTestEngine(
      "qnn-cpu", [](dunmar::Context& ctx, const nlohmann::json& config) -> std::shared_ptr<dunmar::Engine> {
        return std::make_shared<RowEngine>(ctx, config);
      });
}

// Writes the tokenizer into `dir` and returns a dialog configuration over the row engine
// answering `maxTokens` tokens with a vocabulary of `vocab`.
inline nlohmann::json rowDialogConfig(const std::filesystem::path& dir, uint32_t vocab, uint32_t maxTokens) {
  using nlohmann::json;
  std::ofstream(dir / "tokenizer.json") << tevra::test::perCharTokenizerJson(vocab - kRowEos - 1);
  return {{"dialog",
           {{"version", 1},
            {"type", "basic"},
            {"max-num-tokens", maxTokens},
            {"context",
             {{"version", 1}, {"size", 8192}, {"n-vocab", vocab}, {"bos-token", kRowBos}, {"eos-token", kRowEos}}},
            {"tokenizer", {{"version", 1}, {"path", (dir / "tokenizer.json").string()}}},
            {"sampler", {{"version", 1}, {"temp", 0.0}}},
            {"engine",
             {{"version", 1},
              {"n-threads", 1},
              {"backend", {{"version", 1}, {"type", "QnnGenAiTransformer"}, {"QnnGenAiTransformer", {{"version", 1}}}}},
              {"model",
               {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", "model.bin"}}}}}}}}}};
}

}  // namespace tevra::bench
