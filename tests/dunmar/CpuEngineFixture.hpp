// CPU engines over the CPU backend and model-library stand-ins, on a llama GGUF file of the
// simulated decoder written at test time: the configuration, the dialog context, a capturing
// logger, and greedy decoding through the engine's own process and updateKV.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "RefModel.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/CpuEngine.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/Paths.hpp"
#include "support/TestEngine.hpp"
#include "support/GgufLlama.hpp"
#include "support/RefGreedy.hpp"

namespace tevra::test::cpu {

// Builds small CPU engines and decodes with them. A test writes a model file, names it in a
// configuration and makes an engine, which gets a context owned by the fixture; engineGreedy then
// feeds it a prompt and collects the tokens it picks. The vocabulary size here ties these
// together: the default decoder, the context, the prompt's token range and the row length in
// argmax all use it.
inline constexpr uint32_t kVocab = 258;

inline std::string binPath(const std::string& name) { return std::string(outputDir()) + "/" + name; }

// The tiny decoder: hidden 64, `heads` heads of 64 / heads values, FF 96.
inline nlohmann::json llamaDecoder(uint32_t heads = 4, uint32_t kvHeads = 2, uint32_t layers = 2) {
  return {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", layers}, {"hidden", 64}, {"heads", heads},
          {"kv_heads", kvHeads}, {"ffn", 96}, {"vocab", kVocab}, {"ar", {1}}, {"cl", {64}}, {"seed", 11},
          {"kv", {{"layout", "concat"}, {"data_type", "float32"}}}, {"logits", {{"data_type", "float32"}}}};
}

inline std::vector<int32_t> prompt(size_t n, size_t salt = 0) {
  std::vector<int32_t> t;
  // For n = 3 this gives 5, 42, 79, and with salt 1 it gives 16, 53, 90; the modulo keeps each
  // token inside the vocabulary.
  for (size_t i = 0; i < n; ++i) t.push_back(static_cast<int32_t>((i * 37 + 5 + salt * 11) % kVocab));
  return t;
}

inline int32_t argmax(const std::vector<float>& v, size_t row = 0) {
  // Rows lie end to end, so row 1 starts at value 258. Equal maxima give the lowest token.
  const auto begin = v.begin() + static_cast<std::ptrdiff_t>(row * kVocab);
  return static_cast<int32_t>(std::max_element(begin, begin + kVocab) - begin);
}

// The prompt and `steps` greedy tokens: one process and one updateKV per step.
inline std::vector<int32_t> engineGreedy(dunmar::Engine& engine, std::vector<int32_t> tokens, int steps,
                                         size_t past = 0) {
  std::vector<float> logits;
  std::vector<int32_t> run = tokens;
  // Runs steps + 1 times: with 5 prompt tokens, 2 steps and no earlier past, past goes 5, 6, 7.
  // The last pass picks no token, but still puts the final one through process and updateKV.
  for (int s = 0; s <= steps; ++s) {
    if (engine.process(run, logits, false) != 1) {
      ADD_FAILURE() << "step " << s;
      break;
    }
    past += run.size();
    engine.updateKV(past);
    if (s == steps) break;
    tokens.push_back(argmax(logits));
    run = {tokens.back()};
  }
  return tokens;
}

class CpuEngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    env = makeTestEnv();
    env->addLogger(capture.logger());
  }

  std::string writeModel(const nlohmann::json& decoder = llamaDecoder(), const LlamaGgufOptions& options = {},
                         const std::string& name = "model.gguf") {
    const std::string path = (dir.path() / name).string();
    llamaGguf(decoder, options).write(path);
    return path;
  }

  std::shared_ptr<dunmar::Context> context(uint64_t size = 96, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json c = {{"size", size}, {"n-vocab", kVocab}, {"eos-token", 2}};
    // A key named in extra replaces the default of the same name.
    c.update(extra);
    return dunmar::Context::create(env, "ctx", c);
  }

  nlohmann::json config(const std::string& model) const {
    return {{"type", "qnn-cpu"},
            {"model-bin-path", model},
            {"model", binPath("libQnnGenAiTransformerModel.so")},
            {"backend-lib", binPath("libQnnGenAiTransformer.so")}};
  }

  std::unique_ptr<dunmar::CpuEngine> make(const nlohmann::json& cfg, uint64_t size = 96) {
    // The engine is given a plain reference, so the fixture keeps the context alive beyond the
    // test body.
    contexts.push_back(context(size));
    return std::make_unique<dunmar::CpuEngine>(*contexts.back(), cfg);
  }

  TempDir dir;
  CapturingLogger capture;
  std::shared_ptr<dunmar::Env> env;
  // Declared after env, so the contexts held here are released before it.
  std::vector<std::shared_ptr<dunmar::Context>> contexts;
};

}  // namespace tevra::test::cpu
