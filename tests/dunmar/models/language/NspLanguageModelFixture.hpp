// The NPU language model over the simulated HTP backend: hand-described graphs or generated
// decoders written into a temporary model directory, a parameter record the way the engine
// fills it, a capturing logger, and a model subclass with a hook on the KV-manager step (the state tests look at is
// reached through the model's accessors and NspModelTestAccess.hpp).
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dunmar/models/language/QnnNspModel.hpp"
#include "models/NspModelFixture.hpp"

namespace tevra::test {

class TestLanguageModel : public dunmar::QnnNspModel {
 public:
  using QnnNspModel::QnnNspModel;

  // Called by the KV-manager step (whose real body belongs to the run work) with the
  // shared-engine flag seen at that moment.
  std::function<void(bool)> onKVManager;
  bool initializeKVManager() override {
    if (onKVManager) onKVManager(sharedEngine);
    return true;
  }

  // The buffer of one input of a variant.
  template <typename T>
  T* inputBuffer(const std::string& graph, const std::string& name) {
    auto* t = variantByGraphName.at(graph)->findInput(name);
    return t ? static_cast<T*>(ioTensor->getBuffer(t->tensor)) : nullptr;
  }
};

// A concat-layout decoder graph of one layer: ids in, one KV pair, f16 mask, rope tables,
// logits out. Names carry AR and CL.
inline nlohmann::json decoderGraph(const std::string& name, uint32_t ar, uint32_t cl,
                                   const std::string& maskType = "float16", uint32_t vocab = 32) {
  const uint32_t past = cl - ar;
  return simGraph(
      name,
      {simTensor("input_ids", "int32", {1, ar}), simTensor("attention_mask", maskType.c_str(), {1, 1, ar, cl}),
       simTensor("position_ids_sin", "float16", {1, 1, ar, 4}), simTensor("position_ids_cos", "float16", {1, 1, ar, 4}),
       simTensor("past_key_0_in", "ufixed8", {1, 2, 8, past}, 0.5, -128),
       simTensor("past_value_0_in", "ufixed8", {1, 2, past, 8}, 0.5, -128)},
      {simTensor("past_key_0_out", "ufixed8", {1, 2, 8, ar}, 0.5, -128, "APP_READ"),
       simTensor("past_value_0_out", "ufixed8", {1, 2, ar, 8}, 0.5, -128, "APP_READ"),
       simTensor("logits", "ufixed16", {1, 1, ar, vocab}, 0.01, -100, "APP_READ")});
}

class LanguageModelTest : public ::testing::Test {
 public:
  void SetUp() override {
    env->addLogger(capture.logger());
    params.modelDir = dir.path();
    params.debugPath = (dir.path() / "debug").string();
    params.backendLib = htpPath();
    params.contextSize = 32;
    params.kvDim = 8;
    params.nThreads = 0;
    params.embeddingSize = 16;
    params.cacheGroups["past_"] = dunmar::CacheGroupConfig{};
    dunmar::PositionalEncodingConfig rope;
    rope.prefix = "default_";
    rope.ropeDim = 4;
    params.positionalEncodings["default_"] = rope;
  }

  // Writes one binary per entry (each a list of graph descriptions) and names them in the
  // parameter record.
  void writeBinaries(const std::vector<nlohmann::json>& graphsPerBinary) {
    namespace fx = tevra::sim::fixtures;
    params.modelFiles.clear();
    for (size_t i = 0; i < graphsPerBinary.size(); ++i) {
      const std::string file = "m" + std::to_string(serial++) + ".bin";
      fx::writeBytes(dir.path() / file, fx::makeContextBinary({{"graphs", graphsPerBinary[i]}}));
      params.modelFiles.push_back(file);
    }
  }
  // One binary of a generated model (ModelGen description).
  void writeGenerated(const nlohmann::json& model) {
    namespace fx = tevra::sim::fixtures;
    const std::string file = "g" + std::to_string(serial++) + ".bin";
    fx::writeBytes(dir.path() / file, fx::makeContextBinary({{"models", nlohmann::json::array({model})}}));
    params.modelFiles = {file};
  }

  std::unique_ptr<TestLanguageModel> make() { return std::make_unique<TestLanguageModel>(env, params); }

  // The engine's load steps up to the tensor pointers; false at the first failing one.
  static bool loadSteps(TestLanguageModel& m) {
    if (!m.initializeModel() || !m.validateModel() || !m.initializeIOTensors()) return false;
    m.initializeUnconnectedInputs();
    return m.initializeKVManager() && m.initializeTensorPointers();
  }

  bool logged(const std::string& text) const { return capture.logged(text); }
  bool loggedPrefix(const std::string& text) const { return capture.loggedPrefix(text); }

  QnnSim sim;
  RpcSim rpc;
  TempDir dir;
  std::shared_ptr<dunmar::Env> env = makeTestEnv();
  CapturingLogger capture{4};
  dunmar::NspEngineParams params;
  int serial = 0;
};

}  // namespace tevra::test
