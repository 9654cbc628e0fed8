// Base of the models the NPU engine runs (the language model and the image encoder). It owns
// what both share: the QNN wrapper and the IO buffer manager of the model's graphs, the graph
// splits and their variants, the LoRA state, the model I/O description and the registered
// adaptors, and the debug settings. The engine owns one model exclusively and drives it only
// through the virtual operations below.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "QnnTypes.h"
#include "dunmar/GraphVariant.hpp"
#include "dunmar/ModelIOAdaptor.hpp"
#include "dunmar/ModelIOSpec.hpp"
#include "dunmar/NspEngineConfig.hpp"
#include "dunmar/PerformanceProfile.hpp"
#include "dunmar/QnnNspGraph.hpp"
#include "dunmar/State.hpp"

namespace dunmar {

class Env;
class EngineState;
class IOTensor;
struct LoraAdapter;
class LoraConfig;
class QnnApi;
struct CacheFileSpec;
struct NspEngineParams;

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

  // ---- base defaults of the operations a subclass may provide --------------------------------
  virtual void setHigherVariant() {}
  virtual bool getCacheSpec(CacheFileSpec& spec) {
    (void)spec;
    return true;
  }
  virtual size_t getEmbeddingVectors() { return 0; }
  virtual size_t getPerLayerEmbeddingVectors() { return 0; }
  virtual void getTensorParam(LayerType layer, std::string& dataType, double& scale, int32_t& offset,
                              uint64_t& elementSize) {
    (void)layer, (void)dataType, (void)scale, (void)offset, (void)elementSize;
  }
  virtual void getTensorDimensions(LayerType layer, std::vector<uint32_t>& dims) { (void)layer, (void)dims; }
  virtual void getInputTensorNames(std::set<std::string>& names) { (void)names; }
  virtual void pauseQuery() {}
  virtual bool isLongContextEnabled() { return false; }
  virtual size_t getMaxSingleTurnInputLength() { return 0; }

  // ---- adaptors and engine state ---------------------------------------------------------------
  // An adaptor is set up against the model's I/O description and kept in registration order;
  // exceptions of its `setup` propagate.
  virtual bool registerModelIOAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor);
  // Takes over a shared engine's buffers (by the event its manager records) and LoRA state.
  virtual bool applyEngineState(const std::shared_ptr<EngineState>& state);
  // Clears the wrapper's applied cached LoRA section.
  virtual void reset();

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
  std::string draftTokenMap;
  uint8_t loraVersion = 0;

  const std::unique_ptr<QnnApi>& getQnnApi() const noexcept { return qnnApi; }
  const std::shared_ptr<IOTensor>& getIOTensor() const noexcept { return ioTensor; }
  const std::shared_ptr<LoraConfig>& getLoraConfig() const noexcept { return loraConfig; }
  const std::vector<std::shared_ptr<ModelIOAdaptor>>& getAdaptors() const noexcept { return adaptors; }

 protected:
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

  std::filesystem::path modelBaseDir;
  PositionalEncodingTable positionalEncodings;
  std::shared_ptr<LoraConfig> loraConfig;
  bool hasLoraWeights = false;
  bool sharedBuffers = true;
  std::unique_ptr<QnnApi> qnnApi;
  std::shared_ptr<IOTensor> ioTensor;
  uint64_t spillFillBufferSize = 0;
  bool useMmap = false;
  uint32_t dataAlignmentSize = 0;
  bool useAsyncInit = true;
  uint64_t mmapBudget = 0;
  bool enableGraphSwitching = false;
  bool weightSharedLora = false;
  std::string loraPolicy;
  bool skipLoraValidation = false;
  bool pooledOutput = true;
  bool disableKvCache = false;
  std::string backendLib;
  std::string backendExtConf;
  bool debugSpecs = false;
  bool debugTensors = false;
  bool debugOutputs = false;
  bool debugQnn = false;
  std::string debugPath;
  uint32_t iteration = 0;
  std::vector<QnnNspGraph> graphs;
  std::unordered_map<std::string, GraphType> graphTypes;
  std::vector<GraphVariant> variants;
  std::unordered_map<std::string, GraphVariant*> variantByGraphName;
  std::map<VariantKey, int32_t> variantGraphCount;
  std::string dlcPath;
  std::shared_ptr<Env> env;
  std::unique_ptr<NspModelIOSpec> modelIOSpec;
  std::vector<std::shared_ptr<ModelIOAdaptor>> adaptors;
};

}  // namespace dunmar
