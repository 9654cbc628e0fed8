// A scripted NPU model for tests of the NPU engine: every operation the engine drives answers
// from a script shared with the test and is written to a call log. Installed through the
// engine's test-only model constructor, so `load` builds it in place of the real models.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/models/NspModelFactory.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"

namespace tevra::test {

struct ModelScript {
  // Set-up steps by operation name; a step not listed succeeds.
  std::map<std::string, bool> fails;
  // The model's last error after a failed step or run.
  std::string lastError = "E";
  // Overrides the model's LoRA version (the flush runs for 1 only); -1 keeps the record's.
  int loraVersion = -1;
  // A false flush needs graphs without LoRA weight inputs.
  bool hasLoraWeights = true;

  size_t runResult = 1;
  bool runFailsState = false;  // the run leaves the model's State failed
  bool imageResult = true;
  std::vector<uint8_t> imageOutput{1, 2, 3};
  size_t presetResult = 1;
  bool kvResult = true;
  // Writes the call log; off for benchmarks of the engine's own cost.
  bool record = true;
  // A run waits until pauseQuery is called (or gives up after `pauseSpins` checks).
  bool runUntilPaused = false;
  uint64_t pauseSpins = 0;
  std::atomic<bool> stepRunning{false};

  std::vector<std::string> calls;
  std::vector<dunmar::detail::NspModelKind> built;
  int alive = 0;  // models not yet destroyed

  // Arguments of the last run, as the model saw them.
  std::vector<int32_t> lastTokens;
  std::vector<uint8_t> lastEmbeddings;
  std::vector<uint8_t> lastPerLayer;
  std::vector<int32_t> lastAttentionMap;
  const void* lastFeatures = nullptr;
  std::vector<int32_t> lastSelection;
  int32_t lastStart = 0;
  bool lastDraft = false;
  bool lastLogitsAll = false;
  std::vector<uint64_t> lastLengths;
  uint64_t lastNPast = 0;
  std::vector<bool> lastSelected;
  nlohmann::json lastPreset;

  // Caller buffers: setInput's answer, the output getOutput hands out, the IO buffer and
  // width getIOBufferByName names, and what the model was given (lastName: the buffer name
  // asked for, or the name of the adaptor registered).
  size_t inputResult = 40;
  std::vector<float> output{1.0f, 2.0f};
  void* ioBuffer = nullptr;
  int64_t ioWidth = 128;
  bool crossAttentionResult = true;
  uint32_t lastKind = 0;
  const void* lastData = nullptr;
  size_t lastSize = 0;
  nlohmann::json lastDescription;
  std::string lastName;
  bool lastPrompt = false;
  std::vector<float> lastStates;
};

class ScriptedNspModel : public dunmar::QnnNspBaseModel {
 public:
  ScriptedNspModel(std::shared_ptr<dunmar::Env> env, const dunmar::NspEngineParams& params,
                   std::shared_ptr<ModelScript> script)
      : QnnNspBaseModel(std::move(env), params), m_script(std::move(script)) {
    if (m_script->loraVersion >= 0) loraVersion = static_cast<uint8_t>(m_script->loraVersion);
    ++m_script->alive;
  }
  ~ScriptedNspModel() override {
    note("~model");
    --m_script->alive;
  }

  bool initializeModel() override { return step("initializeModel"); }
  bool validateModel() override {
    modelInputType = 1;
    return step("validateModel");
  }
  bool initializeIOTensors() override {
    hasLoraWeights = m_script->hasLoraWeights;
    return step("initializeIOTensors");
  }
  void initializeUnconnectedInputs() override { (void)step("initializeUnconnectedInputs"); }
  bool initializeKVManager() override { return step("initializeKVManager"); }
  bool initializeTensorPointers() override { return step("initializeTensorPointers"); }
  bool calculate_rope_embeddings() override { return step("calculate_rope_embeddings"); }
  bool loadLmHeadWeights() override { return step("loadLmHeadWeights"); }

  size_t runInference(const std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                      const void* features, const std::vector<int32_t>& selection, int32_t start,
                      bool draft, const std::vector<int32_t>& attentionMap,
                      std::vector<float>& output, bool logitsAll) override {
    note("runA");
    if (m_script->record) {
      keep(tokens, embeddings, {}, attentionMap, features, selection, start, draft, logitsAll);
    }
    output.assign(1, 0.5f);
    return ran();
  }
  size_t runInference(const std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                      const std::vector<uint8_t>& perLayer, const void* features,
                      const std::vector<int32_t>& selection, int32_t start, bool draft,
                      const std::vector<int32_t>& attentionMap, dunmar::Tensor& output,
                      bool logitsAll) override {
    (void)output;
    note("runB");
    if (m_script->record) {
      keep(tokens, embeddings, perLayer, attentionMap, features, selection, start, draft,
           logitsAll);
    }
    return ran();
  }
  size_t runInference(std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                      const std::vector<int32_t>& attentionMap,
                      const std::vector<uint64_t>& lengths, std::vector<dunmar::Tensor>& outputs,
                      bool logitsAll) override {
    (void)outputs;
    note("runBatch");
    if (m_script->record) {
      keep(tokens, embeddings, {}, attentionMap, nullptr, {}, 0, false, logitsAll);
      m_script->lastLengths = lengths;
    }
    tokens.assign(tokens.size(), -7);  // the model may rewrite the queries
    return ran();
  }
  bool runImageInference(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                         std::vector<uint8_t>& output) override {
    note("runImage");
    (void)inputs;
    if (m_script->imageResult) output = m_script->imageOutput;
    return m_script->imageResult;
  }
  size_t runPrefillInputInference(const nlohmann::json& options) override {
    note("runPreset");
    m_script->lastPreset = options;
    return m_script->presetResult;
  }
  bool setKVCacheNPast(uint64_t nPast, const std::vector<bool>& selection) override {
    if (m_script->record) note("setKVCacheNPast " + std::to_string(nPast));
    m_script->lastNPast = nPast;
    if (m_script->record) m_script->lastSelected = selection;
    return m_script->kvResult;
  }
  void setHigherVariant() override { note("setHigherVariant"); }
  void reset() override { note("reset"); }
  void pauseQuery() override {
    note("pauseQuery");
    m_paused.store(true, std::memory_order_release);
  }
  bool getCacheSpec(dunmar::CacheFileSpec&) override { return step("getCacheSpec"); }
  bool getKVHead(const dunmar::CacheFileSpec&, uint32_t, uint32_t, void*, double*) override {
    return step("getKVHead");
  }
  bool cacheEosEmbedding(const std::vector<uint8_t>&) override { return step("cacheEosEmbedding"); }
  bool cacheEosPerLayerEmbedding(const std::vector<uint8_t>&) override {
    return step("cacheEosPerLayerEmbedding");
  }
  size_t getEmbeddingVectors() override { return 4096; }
  void getTensorParam(dunmar::LayerType layer, std::string& dataType, double& scale,
                      int32_t& offset, uint64_t& width) override {
    note("getTensorParam " + std::to_string(static_cast<int>(layer)));
    dataType = "QNN_DATATYPE_FLOAT_32";
    scale = 1.0;
    offset = 0;
    width = 4;
  }
  bool setVisionParam(const std::vector<int32_t>&) override { return step("setVisionParam"); }
  bool isLongContextEnabled() override { return true; }
  size_t getMaxSingleTurnInputLength() override { return 77; }

  size_t setInput(uint32_t kind, const void* data, size_t size, const nlohmann::json& config) override {
    note("setInput");
    if (m_script->record) {
      m_script->lastKind = kind;
      m_script->lastData = data;
      m_script->lastSize = size;
      m_script->lastDescription = config;
    }
    return m_script->inputResult;
  }
  bool getOutput(dunmar::LayerType layer, size_t argument, OutputCallback callback) override {
    note("getOutput " + std::to_string(static_cast<int>(layer)) + " " + std::to_string(argument));
    if (!callback) return false;
    nlohmann::json description = {{"data-type", "float32"}, {"dimensions", {m_script->output.size()}}};
    return callback(m_script->output.data(), m_script->output.size() * sizeof(float), description);
  }
  int64_t getIOBufferByName(const std::string& name, void*& buffer, bool isPrompt) override {
    note("getIOBufferByName");
    m_script->lastName = name;
    m_script->lastPrompt = isPrompt;
    if (m_script->ioBuffer) buffer = m_script->ioBuffer;
    return m_script->ioWidth;
  }
  bool setCrossAttentionHiddenStates(const std::vector<float>& states) override {
    note("setCrossAttentionHiddenStates");
    m_script->lastStates = states;
    return m_script->crossAttentionResult;
  }
  bool registerModelIOAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) override {
    m_script->lastName = adaptor->getName();
    return step("registerModelIOAdaptor");
  }

  bool paused() const noexcept { return m_paused.load(std::memory_order_acquire); }

 private:
  void note(const std::string& call) {
    if (m_script->record) m_script->calls.push_back(call);
  }
  bool step(const char* name) {
    note(name);
    const auto it = m_script->fails.find(name);
    if (it == m_script->fails.end() || !it->second) return true;
    m_lastError = m_script->lastError;
    return false;
  }
  void keep(const std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
            const std::vector<uint8_t>& perLayer, const std::vector<int32_t>& attentionMap,
            const void* features, const std::vector<int32_t>& selection, int32_t start, bool draft,
            bool logitsAll) {
    ModelScript& s = *m_script;
    s.lastTokens = tokens;
    s.lastEmbeddings = embeddings;
    s.lastPerLayer = perLayer;
    s.lastAttentionMap = attentionMap;
    s.lastFeatures = features;
    s.lastSelection = selection;
    s.lastStart = start;
    s.lastDraft = draft;
    s.lastLogitsAll = logitsAll;
  }
  size_t ran() {
    if (m_script->runUntilPaused) {
      // A step of many pieces that checks for a pause between them, as the real model does.
      m_script->stepRunning.store(true, std::memory_order_release);
      uint64_t spins = 0;
      while (!paused() && spins++ < m_script->pauseSpins) {
      }
      return paused() ? 0 : m_script->runResult;
    }
    if (m_script->runFailsState) error(m_script->lastError);
    return m_script->runResult;
  }

  std::shared_ptr<ModelScript> m_script;
  std::atomic<bool> m_paused{false};
};

// Makes every later engine load build a ScriptedNspModel over the returned script; the kind the
// engine chose is recorded. Remove with dunmar::detail::setTestNspModelConstructor({}).
inline std::shared_ptr<ModelScript> installScriptedModel() {
  auto script = std::make_shared<ModelScript>();
  dunmar::detail::setTestNspModelConstructor(
      [script](dunmar::detail::NspModelKind kind, const std::shared_ptr<dunmar::Env>& env,
               dunmar::NspEngineParams& params) -> std::unique_ptr<dunmar::QnnNspBaseModel> {
        script->built.push_back(kind);
        if (script->fails.count("construct") && script->fails.at("construct")) {
          throw std::runtime_error("model constructor failed");
        }
        return std::make_unique<ScriptedNspModel>(env, params, script);
      });
  return script;
}

}  // namespace tevra::test
