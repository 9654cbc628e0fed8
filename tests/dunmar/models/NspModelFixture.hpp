// A minimal NPU model over the simulated HTP backend: it starts its wrapper from generated
// context binaries, makes one variant per loaded graph and one split per binary, and leaves
// every other duty to the base. Adaptors that record what they are handed, too.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BufferSim.hpp"
#include "SimFixtures.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "models/NspModelTestAccess.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"

namespace tevra::test {

namespace fs = std::filesystem;

// Builds the JSON for one tensor, an input unless told otherwise. Since `type` comes last, an
// output has to spell out scale and offset too, as in `1.0, 0, "APP_READ"`.
inline nlohmann::json simTensor(const std::string& name, const char* dataType, std::vector<uint32_t> dims,
                                double scale = 1.0, int32_t offset = 0, const char* type = "APP_WRITE") {
  return {{"name", name},
          {"type", type},
          {"data_type", dataType},
          {"quant", {{"scale", scale}, {"offset", offset}}},
          {"dims", dims}};
}

inline nlohmann::json simGraph(const std::string& name, std::vector<nlohmann::json> inputs,
                               std::vector<nlohmann::json> outputs) {
  return {{"name", name}, {"inputs", inputs}, {"outputs", outputs}};
}

// One binary per split, written into a temporary directory.
struct SimBinaries {
  TempDir dir;
  std::vector<std::string> paths;
  // Element i is the whole graph array of binary i, written to "model<i>.bin". `paths` keeps that
  // order, so two elements give model0.bin and then model1.bin.
  explicit SimBinaries(const std::vector<nlohmann::json>& graphsPerBinary) {
    namespace fx = tevra::sim::fixtures;
    for (size_t i = 0; i < graphsPerBinary.size(); ++i) {
      const fs::path p = dir.path() / ("model" + std::to_string(i) + ".bin");
      fx::writeBytes(p, fx::makeContextBinary({{"graphs", graphsPerBinary[i]}}));
      paths.push_back(p.string());
    }
  }
};

class TestNspModel : public dunmar::QnnNspBaseModel {
 public:
  TestNspModel(std::shared_ptr<dunmar::Env> env, const dunmar::NspEngineParams& params,
               std::vector<std::string> binaries)
      : QnnNspBaseModel(std::move(env), params), m_paths(std::move(binaries)) {}

  // Both backend calls get the same path list, and if either fails the method returns false before
  // a variant or split exists. The variants are then built from the graph infos in graph order,
  // and the splits from the context index of each graph.
  bool initializeModel() override {
    if (!qnnApi->populateGraphBinaryInfo(m_paths, true)) return false;
    if (!qnnApi->initializeHtp(htpPath(), m_paths, {"", ""}, {}, true, false, 0, true, sharedEngine, 0, false, false,
                               {}, false, false, sharedEngine, QNN_LOG_LEVEL_WARN, {}))
      return false;
    const uint32_t n = qnnApi->getGraphsCount();
    GraphInfo_t** infos = *qnnApi->getGraphsInfo();
    variants.reserve(n);
    const auto& contextOf = dunmar::QnnApiTestAccess::contextIndexOfGraph(*qnnApi);
    for (uint32_t i = 0; i < n; ++i) {
      variants.emplace_back(infos[i], &m_layers, env, std::unordered_set<std::string>{"past_"}, "past_", 1);
      const uint32_t split = static_cast<uint32_t>(contextOf.at(i));
      // Grows `graphs` until index `split` exists, numbering each new entry by its position. With
      // context indices 0, 0, 2 the first graph adds split 0, the second adds none, and the third
      // adds splits 1 and 2, leaving split 1 without a variant.
      while (graphs.size() <= split) {
        graphs.emplace_back(static_cast<uint32_t>(graphs.size()), env, qnnApi.get(), ioTensor);
        graphs.back().dumpEnabled = m_params.debugTensors;
        graphs.back().dumpPath = debugDirectory();
      }
    }
    // A second pass, because it hands out pointers into `variants`: growing the vector could move
    // its elements and leave such pointers dangling. Add nothing to `variants` after this.
    for (uint32_t i = 0; i < n; ++i) {
      graphs.at(contextOf.at(i)).addVariant(&variants[i]);
      // If two graphs share a name, the later one takes the map entry, though both stay in their
      // splits.
      variantByGraphName[variants[i].graphName] = &variants[i];
    }
    if (m_params.debugSpecs) dumpTensorSpecs();
    return true;
  }
  // Accepts any graph set, so a test may load graphs that form no complete model.
  bool validateModel() override { return true; }
  bool initializeIOTensors() override {
    hasLoraWeights = qnnApi->hasLoraWeights();
    return true;
  }
  bool initializeTensorPointers() override { return true; }

  // The buffer of one input of a variant (by graph name).
  template <typename T>
  T* input(const std::string& graph, const std::string& name) {
    // An unknown graph name throws here, while an unknown tensor name gives nullptr below. T is
    // not checked against the tensor's data type, so the caller must choose a matching one.
    auto* v = variantByGraphName.at(graph);
    auto* t = v->getInput(name);
    return t ? static_cast<T*>(ioTensor->getBuffer(t->tensor)) : nullptr;
  }
  template <typename T>
  T* output(const std::string& graph, const std::string& name) {
    auto* v = variantByGraphName.at(graph);
    auto* t = v->getOutput(name);
    return t ? static_cast<T*>(ioTensor->getBuffer(t->tensor)) : nullptr;
  }

 private:
  std::vector<std::string> m_paths;
  // Every variant gets the address of this one table, so test graphs must use these tensor names
  // to match it.
  dunmar::LayerNameMap m_layers = {{dunmar::LAYER_INPUT, "input_ids"},
                                   {dunmar::LAYER_OUTPUT, "logits"},
                                   {dunmar::LAYER_ATTENTION_MASK, "attention_mask"}};
};

// Records every call; asks to skip when told to; `setup` answers `setupResult`.
class RecordingAdaptor : public dunmar::ModelIOAdaptor {
 public:
  explicit RecordingAdaptor(std::string name, bool skip = false, bool setupResult = true)
      : m_name(std::move(name)), m_skip(skip), m_setupResult(setupResult) {}

  bool setup(std::shared_ptr<dunmar::Env>, dunmar::ModelIOSpec* spec) override {
    ++setups;
    // Kept as a borrowed pointer, even when the answer is false.
    this->spec = spec;
    return m_setupResult;
  }
  // The call is recorded before the hook runs and before the skip answer, so skipped calls count
  // too. `info` is copied, but only the address of the map is kept, so read `lastInputs` only
  // while the caller's map lives.
  bool prepareInputs(const dunmar::InferenceInfo& info, const dunmar::ModelIOSpec::TensorMap& inputs) override {
    prepared.push_back(info);
    lastInputs = &inputs;
    if (onPrepare) onPrepare(inputs);
    return !m_skip;
  }
  void handleOutputs(const dunmar::InferenceInfo& info, const dunmar::ModelIOSpec::TensorMap& outputs) override {
    handled.push_back(info);
    lastOutputs = &outputs;
  }
  // Only counts: the recorded calls and pointers stay, so `prepared` and `handled` run on across
  // resets.
  void reset() override { ++resets; }
  const std::string& getName() const override { return m_name; }

  int setups = 0;
  int resets = 0;
  dunmar::ModelIOSpec* spec = nullptr;
  std::vector<dunmar::InferenceInfo> prepared;
  std::vector<dunmar::InferenceInfo> handled;
  const dunmar::ModelIOSpec::TensorMap* lastInputs = nullptr;
  const dunmar::ModelIOSpec::TensorMap* lastOutputs = nullptr;
  // Optional hook that sees the inputs during the call itself; left empty, it is passed over.
  std::function<void(const dunmar::ModelIOSpec::TensorMap&)> onPrepare;

 private:
  std::string m_name;
  bool m_skip;
  bool m_setupResult;
};

}  // namespace tevra::test
