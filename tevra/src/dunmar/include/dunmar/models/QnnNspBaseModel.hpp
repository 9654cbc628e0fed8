// Base of the models the NPU engine runs (the language model and the image encoder). It owns
// what both share: the QNN wrapper and the IO buffer manager of the model's graphs, the graph
// splits and their variants, the LoRA state, the model I/O description and the registered
// adaptors, and the debug settings. The engine owns one model exclusively and drives it only
// through the virtual operations below.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QnnTypes.h"
#include "dunmar/common/State.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/engines/NspEngineConfig.hpp"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/engines/PerformanceProfile.hpp"
#include "dunmar/models/GraphVariant.hpp"
#include "dunmar/models/ModelIOSpec.hpp"
#include "dunmar/models/QnnNspGraph.hpp"

namespace dunmar {

class Env;
class EngineState;
class IOTensor;
struct LoraAdapter;
class LoraConfig;
class QnnApi;
struct CacheFileSpec;
struct KVCacheBuffer;
// Defined by the tests: their one reach into the NPU models' internals.
struct QnnNspModelTestAccess;

class QnnNspBaseModel : public State {
 public:
  using VariantKey = std::pair<int32_t, int32_t>;  // (AR-n, CL-n)

  ~QnnNspBaseModel() override;
  QnnNspBaseModel(const QnnNspBaseModel&) = delete;
  QnnNspBaseModel& operator=(const QnnNspBaseModel&) = delete;

  const char* getTraceName() const override { return "QnnNspBaseModel"; }

  // ---- set-up, in the engine's load order ---------------------------------------------------
  virtual bool initializeModel() = 0;
  virtual bool validateModel() = 0;
  virtual bool initializeIOTensors() = 0;
  virtual bool initializeTensorPointers() = 0;
  virtual void initializeUnconnectedInputs() {}
  virtual bool initializeKVManager() { return true; }
  virtual bool calculate_rope_embeddings() { return true; }
  virtual bool loadLmHeadWeights() { return true; }

  // ---- base defaults of the operations a subclass may provide, in virtual-table order -----
  // KV cache restore: the number of positions restored, 0 on failure.
  virtual size_t loadKVCache(const std::string& path, bool flag) {
    (void)path, (void)flag;
    return 0;
  }
  virtual size_t loadKVCacheFromBuffer(KVCacheBuffer& buffer, bool flag) {
    (void)buffer, (void)flag;
    return 0;
  }
  virtual void setHigherVariant() {}
  virtual bool saveTokenHistory(const std::string& path) {
    (void)path;
    return true;
  }
  virtual bool loadTokenHistory(const std::string& path) {
    (void)path;
    return true;
  }
  virtual bool dumpKVCache(const std::string& path) {
    (void)path;
    return true;
  }
  virtual bool dumpKVCacheToBuffer(KVCacheBuffer& buffer) {
    (void)buffer;
    return true;
  }
  virtual bool getCacheSpec(CacheFileSpec& spec) {
    (void)spec;
    return true;
  }
  // One head of one layer: keys then values into `data`, the key and value scales into `scales`.
  virtual bool getKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data, double* scales) {
    (void)spec, (void)layer, (void)head, (void)data, (void)scales;
    return true;
  }
  virtual size_t getEmbeddingVectors() { return 0; }
  // The token ids of the cached positions; null for a model that keeps none.
  virtual const std::vector<int32_t>* getTokenHistory() const { return nullptr; }
  virtual size_t getPerLayerEmbeddingVectors() { return 0; }

  // Token ids or embedding rows (one of the two is empty), optional feature rows with their
  // selection, start row and hold flag, the attention map; dequantised logits into `output`.
  // Returns the number of output rows written, 0 on failure.
  virtual size_t runInference(const std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                              const void* features, const std::vector<int32_t>& selection, int32_t inputRowOffset,
                              bool holdSavedFeature, const std::vector<int32_t>& attentionMap,
                              std::vector<float>& output, bool logitsAll) {
    (void)tokens, (void)embeddings, (void)features, (void)selection, (void)inputRowOffset, (void)holdSavedFeature,
        (void)attentionMap, (void)output, (void)logitsAll;
    return 0;
  }
  // Two entries no caller uses; kept for their place in the table.
  virtual size_t runInference(const std::vector<int32_t>& tokens, std::vector<float>& output, bool logitsAll) {
    (void)tokens, (void)output, (void)logitsAll;
    return 0;
  }
  virtual size_t runInference(const std::vector<int32_t>& tokens, Tensor& output, bool logitsAll) {
    (void)tokens, (void)output, (void)logitsAll;
    return 0;
  }
  // Several queries at once: their tokens concatenated (modified in place), one length per
  // query, one output tensor per query.
  virtual size_t runInference(std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                              const std::vector<int32_t>& attentionMap, const std::vector<uint64_t>& lengths,
                              std::vector<Tensor>& outputs, bool logitsAll) {
    (void)tokens, (void)embeddings, (void)attentionMap, (void)lengths, (void)outputs, (void)logitsAll;
    return 0;
  }
  // As the first form, with per-layer embeddings and the logits as produced into a tensor.
  virtual size_t runInference(const std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                              const std::vector<uint8_t>& perLayerEmbeddings, const void* features,
                              const std::vector<int32_t>& selection, int32_t inputRowOffset, bool holdSavedFeature,
                              const std::vector<int32_t>& attentionMap, Tensor& output, bool logitsAll) {
    (void)tokens, (void)embeddings, (void)perLayerEmbeddings, (void)features, (void)selection,
        (void)inputRowOffset, (void)holdSavedFeature, (void)attentionMap, (void)output, (void)logitsAll;
    return 0;
  }
  // As the previous form, with the embeddings borrowed as a byte span.
  virtual size_t runInference(const std::vector<int32_t>& tokens, const void* embeddings, size_t embeddingBytes,
                              const std::vector<uint8_t>& perLayerEmbeddings, const void* features,
                              const std::vector<int32_t>& selection, int32_t inputRowOffset, bool holdSavedFeature,
                              const std::vector<int32_t>& attentionMap, Tensor& output, bool logitsAll) {
    (void)tokens, (void)embeddings, (void)embeddingBytes, (void)perLayerEmbeddings, (void)features,
        (void)selection, (void)inputRowOffset, (void)holdSavedFeature, (void)attentionMap, (void)output,
        (void)logitsAll;
    return 0;
  }
  // Image encoders: input bytes by tensor name, the output tensor's bytes into `output`.
  virtual bool runImageInference(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                                 std::vector<uint8_t>& output) {
    (void)inputs, (void)output;
    return false;
  }
  // Runs on inputs placed with setInput; 0 on failure.
  virtual size_t runPrefillInputInference(const nlohmann::json& options) {
    (void)options;
    return 0;
  }
  // Hands an output's data, byte count and description to the callback.
  using OutputCallback = std::function<bool(void* data, size_t bytes, nlohmann::json& description)>;
  virtual bool getOutput(LayerType layer, size_t argument, OutputCallback callback) {
    (void)layer, (void)argument, (void)callback;
    return false;
  }
  // Places caller data for an input; returns the element count taken, 0 when refused.
  virtual size_t setInput(uint32_t kind, const void* data, size_t size, const nlohmann::json& config) {
    (void)kind, (void)data, (void)size, (void)config;
    return 0;
  }
  virtual void getInputQuantParams(double& scale, int32_t& offset) { (void)scale, (void)offset; }
  virtual bool cacheEosEmbedding(const std::vector<uint8_t>& embedding) {
    (void)embedding;
    return true;
  }
  virtual bool cacheEosPerLayerEmbedding(const std::vector<uint8_t>& embedding) {
    (void)embedding;
    return true;
  }
  // New number of valid past positions; `selection` marks the processed positions kept.
  virtual bool setKVCacheNPast(uint64_t nPast, const std::vector<bool>& selection) {
    (void)nPast, (void)selection;
    return true;
  }
  virtual void getTensorParam(LayerType layer, std::string& dataType, double& scale, int32_t& offset,
                              uint64_t& elementSize) {
    (void)layer, (void)dataType, (void)scale, (void)offset, (void)elementSize;
  }
  virtual void getTensorDimensions(LayerType layer, std::vector<uint32_t>& dims) { (void)layer, (void)dims; }
  virtual void getInputTensorNames(std::set<std::string>& names) { (void)names; }
  virtual void pauseQuery() {}
  virtual void clearPauseRequest() {}
  virtual bool setVisionParam(const std::vector<int32_t>& params) {
    (void)params;
    return false;
  }
  virtual bool setCrossAttentionHiddenStates(const std::vector<float>& states) {
    (void)states;
    return false;
  }

  // ---- adaptors and engine state ---------------------------------------------------------------
  // An adaptor is set up against the model's I/O description and kept in registration order;
  // exceptions of its `setup` propagate.
  virtual bool registerModelIOAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor);
  // Takes over a shared engine's buffers (by the event its manager records) and LoRA state.
  virtual bool applyEngineState(const std::shared_ptr<EngineState>& state);
  // Clears the wrapper's applied cached LoRA section.
  virtual void reset();
  // Ends the non-fatal failures of the model and of what it owns (`State::clearFailure`).
  virtual void clearFailures() { clearFailure(); }
  virtual bool isLongContextEnabled() { return false; }
  // Writes the address of the named IO buffer of the variant the prompt flag chooses into
  // `buffer`; returns that variant's AR-n, 0 when there is none.
  virtual int64_t getIOBufferByName(const std::string& name, void*& buffer, bool isPrompt) {
    (void)name, (void)isPrompt;
    buffer = nullptr;
    return 0;
  }
  virtual size_t getMaxSingleTurnInputLength() { return 0; }

  // Before a step: every adaptor prepares its inputs; a false `prepareInputs` sets `skip`.
  // False (no adaptor called) when the variant is not in the description.
  bool prepareAdaptorInputs(const InferenceInfo& info, bool& skip);
  bool handleAdaptorOutputs(const InferenceInfo& info);
  void resetAdaptors();

  // The description of every variant's tensors, built on first use (and again after an
  // engine state replaced the buffers). Never null.
  NspModelIOSpec* getModelIOSpec();

  // ---- forwarders to the wrapper ----------------------------------------------------------------
  bool setExecutionPriority(Qnn_Priority_t priority);
  bool setPerformancePolicy(const PerformanceProfile& profile);
  bool getPerformancePolicy(PerformanceProfile& profile);
  static bool isSupportedActivationType(Qnn_DataType_t type);

  // ---- LoRA: weight inputs and alpha tensors ------------------------------------------------
  bool flushLoraWeights();
  bool applyAlphaTensor(const std::string& alphaName, float alpha);
  bool applyLoraStrength2D(const std::string& name, const std::vector<std::vector<float>>& matrix);
  bool applyLoraWeights(const std::string& adapterName);

  // ---- LoRA: adapters from binary sections -------------------------------------------------
  bool applyBinarySections(const std::vector<std::string>& paths);
  bool applyLoraAdapter(const std::string& adapterName);
  bool releaseLoraAdapter(const std::string& adapterName);
  bool finalizeLoraState(const std::shared_ptr<EngineState>& state);

  // ---- debug dumps --------------------------------------------------------------------------
  // One "spec.<graph>.json" per wrapper graph in the debug directory; std::runtime_error when
  // a file cannot be opened.
  void dumpTensorSpecs();
  bool dumpOutputTensor(const VariantKey& key, const std::string& tensorName);

  // ---- settings the engine reads and writes -------------------------------------------------
  bool engineFlag = false;
  uint64_t kvPrefixSkip = 0;
  uint64_t kvPrefixOffset = 0;
  std::atomic<int32_t>* syncFlag = nullptr;  // not owned
  int32_t modelInputType = 255;
  uint32_t updatedEmbeddingLength = 0;
  bool sharedEngine = false;
  uint8_t loraVersion = 0;

  // The engine's settings this model was built with.
  const NspEngineParams& settings() const noexcept { return m_params; }
  const std::string& draftTokenMap() const noexcept { return m_params.draftTokenMap; }

  const std::unique_ptr<QnnApi>& getQnnApi() const noexcept { return qnnApi; }
  const std::shared_ptr<IOTensor>& getIOTensor() const noexcept { return ioTensor; }
  const std::shared_ptr<LoraConfig>& getLoraConfig() const noexcept { return loraConfig; }
  const std::vector<std::shared_ptr<ModelIOAdaptor>>& getAdaptors() const noexcept { return adaptors; }

 protected:
  friend struct QnnNspModelTestAccess;
  QnnNspBaseModel(std::shared_ptr<Env> env, const NspEngineParams& params);

  // Makes the model's own IO buffer manager and hands it to the wrapper.
  void makeIOTensor();
  // Writes the adapter's alpha values (refreshed from the configuration) into the alpha
  // tensor of the first variant that has it.
  bool writeAlphaValues(const LoraAdapter& adapter);
  // applyAlphaTensor for a given adapter: the one being applied, or the applied one.
  bool applyAlphaTensorFor(const std::string& alphaName, float alpha, const std::shared_ptr<LoraAdapter>& adapter);
  // Drops the description when the buffers it points into were replaced and sets every
  // adaptor up again against the new one; an adaptor whose set-up fails is dropped.
  void refreshModelIOSpec();

  std::shared_ptr<LoraConfig> loraConfig;
  bool hasLoraWeights = false;
  bool sharedBuffers = true;
  std::unique_ptr<QnnApi> qnnApi;
  std::shared_ptr<IOTensor> ioTensor;
  // The settings, read and never written: whatever changes after construction is a field below.
  const NspEngineParams m_params;
  // Readings of settings in the units the model uses.
  uint32_t dataAlignmentSize() const noexcept { return static_cast<uint32_t>(m_params.dataAlignmentSize); }
  // Pooling is an encoder's choice; every other model keeps the default.
  bool pooledOutput() const noexcept { return m_params.isEncoder ? m_params.pooledOutput : true; }
  // Where dumps go: the debug path, or the working directory when none is set (never the
  // file system's root).
  std::string debugDirectory() const { return m_params.debugPath.empty() ? std::string(".") : m_params.debugPath; }
  uint32_t iteration = 0;
  std::vector<QnnNspGraph> graphs;
  std::unordered_map<std::string, GraphType> graphTypes;
  std::vector<GraphVariant> variants;
  std::unordered_map<std::string, GraphVariant*> variantByGraphName;
  std::map<VariantKey, int32_t> variantGraphCount;
  std::shared_ptr<Env> env;
  std::unique_ptr<NspModelIOSpec> modelIOSpec;
  std::vector<std::shared_ptr<ModelIOAdaptor>> adaptors;
};

}  // namespace dunmar
