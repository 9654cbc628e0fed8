// A "qnn-htp" language-model engine over the tiny decoder on the simulated backend, with the
// CPU reference of the same weights for checking its logits.
#pragma once

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "models/language/NspRunFixture.hpp"
#include "reference/RefModel.hpp"

namespace tevra::test {

constexpr uint32_t kLmVocab = 512;

inline std::vector<int32_t> lmPrompt(size_t n) {
  std::vector<int32_t> p;
  for (size_t i = 0; i < n; ++i) p.push_back(static_cast<int32_t>((i * 37 + 11) % kLmVocab));
  return p;
}

// The prompt (last row only) and `steps` greedy single-token steps, each committed with
// `updateKV`: the prompt followed by the chosen tokens, or what was chosen up to a failure
// (reported in `error`).
inline std::vector<int32_t> engineGreedy(dunmar::Engine& engine, std::vector<int32_t> tokens, int steps,
                                         std::string& error) {
  std::vector<float> last;
  std::vector<int32_t> input = tokens;
  for (int s = 0; s < steps; ++s) {
    if (engine.process(input, last, false) != 1 || last.size() != kLmVocab || !engine.updateKV(tokens.size())) {
      error = "step " + std::to_string(s) + ": " + engine.m_lastError;
      return tokens;
    }
    tokens.push_back(static_cast<int32_t>(std::max_element(last.begin(), last.end()) - last.begin()));
    input = {tokens.back()};
  }
  return tokens;
}

class NspEngineLmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env->addLogger(capture.logger());
    ctx = dunmar::Context::create(env, "ctx0",
                                  json{{"size", 128}, {"n-vocab", kLmVocab}, {"n-embd", 64}, {"pad-token", 0}});
    writeModel(tinyDecoder());
  }

  // One context binary per graph, as a model list.
  void writeModel(const json& model) {
    bytes = tevra::sim::fixtures::makeContextBinary({{"models", {model}}});
    described = tevra::sim::fixtures::describeContext({{"models", {model}}});
    files.clear();
    for (size_t i = 0; i < described.graphs.size(); ++i) {
      tevra::sim::ContextBinary one;
      one.graphs = {described.graphs[i]};
      const std::string name = "graph" + std::to_string(i) + ".bin";
      tevra::sim::fixtures::writeBytes(dir.path() / name, tevra::sim::writeContextBinary(one));
      files.push_back(name);
    }
  }

  json config(bool dynamicLoad) const {
    return {{"type", "qnn-htp"},       {"model-list", files},  {"model-basedir", dir.path().string()},
            {"backend-lib", htpPath()}, {"use-mmap", false},    {"debug-path", ""},
            {"n-threads", 2},           {"pos-id-dims", 8},     {"rope-theta", 10000.0},
            {"dynamic-load", dynamicLoad}};
  }

  const tevra::sim::TensorDesc* tensor(const std::string& name) const {
    for (const auto& g : described.graphs) {
      for (const auto& t : g.inputs)
        if (t.name == name) return &t;
      for (const auto& t : g.outputs)
        if (t.name == name) return &t;
    }
    return nullptr;
  }

  // The reference, storing new K and V rows quantised as the cache holds them.
  ref::Reference reference() const {
    ref::Reference r = ref::Reference::fromBinary(bytes, "llm");
    r.kvStore = [this](uint32_t layer, bool key, std::vector<float>& row) {
      const auto* t = tensor((key ? "past_key_" : "past_value_") + std::to_string(layer) + "_in");
      if (!t || t->quantEncoding != 0) return;
      uint8_t cell[4];
      for (float& x : row) {
        tevra::sim::storeElement(cell, t->dataType, t->scale, t->offset, x);
        x = tevra::sim::loadElement(cell, t->dataType, t->scale, t->offset);
      }
    };
    return r;
  }

  // Twice the logits scale plus 1e-3 of the row's largest magnitude.
  double tolerance(const std::vector<float>& expectedRow) const {
    float top = 0;
    for (float x : expectedRow) top = std::max(top, std::fabs(x));
    const auto* logits = tensor("logits");
    return 2.0 * (logits ? logits->scale : 0.0f) + 1e-3 * top;
  }

  // Fatal at the first logit out of bounds (wrap calls in ASSERT_NO_FATAL_FAILURE).
  void expectRowNear(const float* row, const std::vector<float>& expected, const std::string& where) const {
    const double tol = tolerance(expected);
    for (uint32_t v = 0; v < kLmVocab; ++v) ASSERT_NEAR(row[v], expected[v], tol) << where << " logit " << v;
  }

  std::shared_ptr<dunmar::Engine> makeEngine(bool dynamicLoad) {
    auto engine = dunmar::Engine::create(*ctx, config(dynamicLoad));
    nsp = dynamic_cast<dunmar::NspEngine*>(engine.get());
    return engine;
  }

  QnnSim sim;
  RpcSim rpc;
  TempDir dir;
  std::shared_ptr<dunmar::Env> env = makeTestEnv();
  CapturingLogger capture{4};
  std::shared_ptr<dunmar::Context> ctx;
  std::vector<uint8_t> bytes;
  tevra::sim::ContextBinary described;
  std::vector<std::string> files;
  dunmar::NspEngine* nsp = nullptr;
};

}  // namespace tevra::test
