// The NPU language model over generated model graphs on the simulated backend, loaded by the
// set-up steps in the engine's order, with read access to what the run path keeps.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "QnnSim.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/engines/ModelLoadSteps.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "models/NspModelTestAccess.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"

namespace tevra::test {

using json = nlohmann::json;

class SimLanguageModel : public dunmar::QnnNspModel {
 public:
  using QnnNspModel::QnnNspModel;

  // The buffer of a tensor of a graph (input first, then output).
  template <typename T>
  T* buffer(const std::string& graph, const std::string& name) {
    auto* v = variantByGraphName.at(graph);
    auto* t = v->getInput(name);
    if (!t) t = v->getOutput(name);
    return t && ioTensor ? static_cast<T*>(ioTensor->getBuffer(t->tensor)) : nullptr;
  }
  const dunmar::QnnUtils::Tensor* tensorOf(const std::string& name) const {
    for (const auto& v : variants)
      if (const auto* t = v.getInput(name)) return t;
    return nullptr;
  }
};

// The decoder of the end-to-end checks: 4 layers, hidden 64, 4 heads, 2 KV heads,
// vocabulary 512, rotary tables, 16-bit logits of every row, float16 mask.
inline json tinyDecoder() {
  return {{"kind", "decoder"},
          {"prefix", "llm"},
          {"layers", 4},
          {"hidden", 64},
          {"heads", 4},
          {"kv_heads", 2},
          {"vocab", 512},
          {"ar", {1, 32}},
          {"cl", {64, 128}},
          {"splits", 2},
          {"seed", 10},
          {"kv", {{"layout", "concat"}, {"data_type", "ufixed8"}, {"range", 4}}},
          {"position", "rope"},
          {"rope_tables", {{"data_type", "float32"}}},
          {"mask", {{"data_type", "float16"}}},
          {"logits", {{"data_type", "ufixed16"}, {"range", 16}, {"rows", "all"}}}};
}

class NspRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env->addLogger(capture.logger());
    params.modelDir = dir.path();
    params.backendLib = htpPath();
    params.debugPath = (dir.path() / "debug").string();
    params.useMmap = false;
    params.contextSize = 128;
    params.nThreads = 2;
    params.padToken = 0;
    params.defaultCacheGroup = "past_";
    dunmar::CacheGroupConfig group;
    group.prefix = "past_";
    params.cacheGroups["past_"] = group;
  }

  // Writes every graph of the model into a context binary of its own (so that each graph
  // registers its buffers in its own context) and names them in the model list; `bytes`
  // keeps the whole model for the reference.
  void addModel(const json& model) {
    this->model = model;
    bytes = tevra::sim::fixtures::makeContextBinary({{"models", {model}}});
    const tevra::sim::ContextBinary all = tevra::sim::fixtures::describeContext({{"models", {model}}});
    params.modelFiles.clear();
    for (size_t i = 0; i < all.graphs.size(); ++i) {
      tevra::sim::ContextBinary one;
      one.graphs = {all.graphs[i]};
      const std::string name = "graph" + std::to_string(i) + ".bin";
      tevra::sim::fixtures::writeBytes(dir.path() / name, tevra::sim::writeContextBinary(one));
      params.modelFiles.push_back(name);
    }
    dunmar::PositionalEncodingConfig rope;
    rope.type = dunmar::PositionalEncodingConfig::ROPE;
    rope.ropeDim = model.value("rope_dim", model["hidden"].get<int32_t>() / model["heads"].get<int32_t>() / 2);
    rope.ropeTheta = model.value("rope_theta", 10000.0);
    rope.prefix = "default_";
    params.positionalEncodings["default_"] = rope;
  }

  std::unique_ptr<SimLanguageModel> make() { return std::make_unique<SimLanguageModel>(env, params); }

  // The engine's load order; false at the first step that fails (its name in `failedStep`).
  bool load(SimLanguageModel& m) { return dunmar::runModelLoadSteps(m, failedStep); }

  bool logged(const std::string& text) const { return capture.logged(text); }

  QnnSim sim;
  RpcSim rpc;
  TempDir dir;
  std::shared_ptr<dunmar::Env> env = makeTestEnv();
  CapturingLogger capture{4};
  dunmar::NspEngineParams params;
  json model;
  std::vector<uint8_t> bytes;
  std::string failedStep;
};

inline int32_t argmax(const float* row, size_t n) { return static_cast<int32_t>(std::max_element(row, row + n) - row); }

}  // namespace tevra::test
