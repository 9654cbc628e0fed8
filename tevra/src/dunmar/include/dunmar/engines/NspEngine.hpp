// The engine of type "qnn-htp": runs one NPU model (a language model, or an image model for
// "model-type" "image") through the QNN HTP backend. Its constructor reads the whole engine
// configuration and the dialog's context into the parameter record and checks it; the model is
// built from that record when the engine loads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/NspEngineParams.hpp"

namespace tevra::log {
struct Logger;
}

namespace dunmar {

class QnnNspBaseModel;
struct CacheFileSpec;

class NspEngine : public Engine {
 public:
  // Throws std::runtime_error with the system's texts for a configuration it cannot use (the
  // last five kinds also recorded as the engine's error), the JSON library's errors for keys of
  // the wrong kind, std::invalid_argument / std::out_of_range for "latency-map" names and
  // "cpumask" texts that are not numbers, and whatever loading throws unless "dynamic-load".
  NspEngine(Context& ctx, const nlohmann::json& config);
  ~NspEngine() override;

  const char* getTraceName() const override { return "QnnHtp"; }

  using Engine::process;
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits,
                 bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, Tensor& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
                 std::vector<Tensor>& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                 std::vector<float>& logits, bool logits_all) override;
  size_t process(const std::vector<uint8_t>& embeddings, const std::vector<int32_t>& attention_map,
                 std::vector<float>& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                 Tensor& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                 const std::vector<uint64_t>& lengths, std::vector<Tensor>& logits,
                 bool logits_all) override;
  size_t process(const std::vector<uint8_t>& embeddings, const std::vector<int32_t>& attention_map,
                 Tensor& logits, bool logits_all) override;
  size_t process(const std::vector<uint8_t>& embeddings,
                 const std::vector<uint8_t>& perLayerEmbeddings,
                 const std::vector<int32_t>& attention_map, Tensor& logits,
                 bool logits_all) override;
  size_t process(const void* embeddings, size_t bytes, const std::vector<int32_t>& attention_map,
                 Tensor& output, bool logits_all) override;
  size_t process(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                 std::vector<uint8_t>& output) override;
  size_t process(const std::vector<uint8_t>& embeddings, const void* features,
                 const std::vector<int32_t>& selected, int32_t start, bool draft,
                 const std::vector<int32_t>& attention_map, std::vector<float>& output,
                 bool logits_all) override;
  size_t process(const std::vector<uint8_t>& embeddings, const void* features,
                 const std::vector<int32_t>& selected, int32_t start, bool draft,
                 const std::vector<int32_t>& attention_map, Tensor& output,
                 bool logits_all) override;
  size_t processPresetInput(const nlohmann::json& options) override;

  // Writes dir/<token history>, then dir/"kv-cache.{role}.qnn-htp"; a failed history save
  // writes no dump and keeps the checkpoints of earlier saves. The history is "token-history"
  // for the primary engine, "token-history.{role}" for the others.
  bool save(const std::string& name) override;
  // The KV dump of the directory (or the "record://" path itself), then the history. The
  // restored position count, 0 on failure.
  size_t restore(const std::string& name, bool flag) override;
  size_t restore(KVCacheBuffer& buffer, bool flag) override;
  bool saveKvToBuffer(KVCacheBuffer& buffer) override;
  bool updateKV(size_t n_past) override;
  bool updateKV(size_t n_past, const std::vector<bool>& selected) override;
  void reset() override;
  bool getCacheSpec(CacheFileSpec& spec) override;
  bool getKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                 double* scales) override;
  bool cacheEosEmbedding(const std::vector<uint8_t>& embedding) override;
  bool cacheEosPerLayerEmbedding(const std::vector<uint8_t>& embedding) override;
  size_t getEmbeddingVectors() override;
  size_t getPerLayerEmbeddingVectors() override;
  uint32_t getModelInputType() override;
  void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& byteWidth) override;
  void getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) override;
  void getInputTensorNames(std::unordered_set<std::string>& names) override;
  // True when a model is present afterwards; set-up failures throw std::runtime_error, and a
  // model whose set-up failed is discarded so that the next call starts again.
  bool load() override;
  bool unload() override;
  void setSyncFlag(std::atomic<int32_t>* flag) override;
  void clearSyncFlag() override;
  void setParallelMode(bool parallel) override;
  void updatedEmbeddingLength(int32_t length) override;
  bool isLongContextEnabled() override;
  // May come from another thread while a step runs; the model owns the pause handling.
  void pauseQuery() override;
  void clearPauseRequest() override;
  // Keeps the state as the engine's current one and has the model take it over: the model's
  // result; a refusal sets the engine's error flag with the model's error text. Without a
  // model it is loaded first (false when that fails).
  bool applyEngineState(const std::shared_ptr<EngineState>& state) override;
  // "kv-prefix-skip" and "kv-prefix-offset" of an object into the model: true when it held
  // either (a value that is not a number raises the JSON library's type error); false for
  // anything else. get() reads both back, or gives JSON false when no model can be loaded.
  bool set(const nlohmann::json& settings) override;
  nlohmann::json get() override;
  std::shared_ptr<EngineState> getEngineState() override;
  // Always false: the result carries no information.
  bool updateTokenCheckpoint(int32_t token, int32_t position) override;
  bool setPerformancePolicy(const PerformanceProfile& policy) override;
  bool getPerformancePolicy(PerformanceProfile& policy) override;
  bool removeTokenCheckpoint(uint64_t count) override;
  std::pair<uint32_t, int32_t> rewindKVCacheToPrefixMatch(const std::vector<int32_t>& tokens,
                                                          uint32_t& n_past) override;
  bool setExecutionPriority(uint32_t priority) override;
  bool isSharedEngine() override;
  bool setVisionParam(const std::vector<int32_t>& params) override;
  size_t getMaxSingleTurnInputLength() override;

  // LoRA: without a model each refuses with an error line (false, or empty text); with one,
  // the model's answer. Weight-file adapters (LoRA version 1) go to the LoRA inputs.
  bool applyLoraAdapter(const std::string& name) override;
  bool setLoraStrength(const std::string& tensor, float value) override;
  bool setLoraStrength2D(const std::string& name, const std::vector<std::vector<float>>& matrix) override;
  bool releaseLoraAdapter(const std::string& name) override;
  std::string getAppliedLoraAdapter() override;
  // Loads the model first when needed; false for an empty adaptor or a failed load.
  bool registerModelAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor) override;
  // The model's setInput: the element count taken, 0 when refused or without a model.
  size_t setInputBufferData(int32_t input, const void* data, size_t size,
                            const nlohmann::json& description) override;
  bool getOutputBufferData(uint32_t output, uint64_t argument, OutputCallback callback) override;
  // Loads the model first when needed; null and 0 when that fails or no buffer has the name.
  int64_t getIOBufferByName(void*& buffer, const std::string& name, bool isPrompt) override;
  bool setCrossAttentionHiddenStates(const std::vector<float>& states) override;
  // The engine's "draft-token-map" setting as the model holds it; empty without a model.
  std::string getTokenMapFilePath() override;

  const NspEngineParams& getParams() const noexcept { return m_params; }
  const std::unique_ptr<QnnNspBaseModel>& getModel() const noexcept { return m_model; }
  const std::string& getModelType() const noexcept { return m_modelType; }
  const std::vector<std::pair<int32_t, int32_t>>& getTokenCheckpoints() const noexcept {
    return m_tokenCheckpoints;
  }

 protected:
  NspEngineParams m_params;
  std::unique_ptr<QnnNspBaseModel> m_model;
  // (token id, cache position) of every cached token, in the order reported.
  std::vector<std::pair<int32_t, int32_t>> m_tokenCheckpoints;
  std::unordered_map<std::string, std::vector<std::pair<int32_t, int32_t>>> m_savedCheckpoints;
  std::string m_modelType;
  std::shared_ptr<EngineState> m_engineState;

 private:
  // The embedding-bytes form's copy, kept so that its capacity is reused.
  std::vector<uint8_t> m_embeddingBytes;
  // The batched queries' tokens, which the model rebuilds in place; kept between calls so
  // that a decode step reuses its capacity.
  std::vector<int32_t> m_batchTokens;

  // The constructor's steps, each reading one part of the configuration into m_params.
  struct ConfigInput;
  using ConfigStep = void (NspEngine::*)(const ConfigInput&);
  void readModelFiles(const ConfigInput& in);
  void readRuntimeSettings(const ConfigInput& in);
  void readPositionalEncodings(const ConfigInput& in);
  void readLoraConfig(const ConfigInput& in);
  void readCacheGroups(const ConfigInput& in);
  void readVisionParam(const ConfigInput& in);
  // The default group exists and no group's prefix starts with another's.
  void checkCacheGroups(const ConfigInput& in);
  void readHostAndDebugSettings(const ConfigInput& in);

  // `load` for a request that reports its own failure: false when loading fails or throws.
  bool loadForRequest();
  // `load` and `unload` themselves, for the constructor and the destructor.
  bool loadModel();
  bool unloadModel();
  std::unique_ptr<QnnNspBaseModel> makeModel();
  std::string tokenHistoryName() const;
  std::string kvDumpName() const;
  // Runs the model's set-up steps in order; throws on the first that fails.
  void setUpModel(QnnNspBaseModel& model);
  // After a model run: the model's failure becomes the engine's.
  void takeModelFailure();
  enum class StepKind { SINGLE, BATCH, IMAGE };
  // One model run with the engine's loading, logging, failure and timing around it.
  template <class Run>
  size_t runStep(size_t inputSize, StepKind kind, Run&& run);
  // The engine layer's logger (null when none is bound), without touching its count.
  const std::shared_ptr<tevra::log::Logger>& logger() const noexcept;
  // Records the message as the engine's error and throws it as std::runtime_error.
  [[noreturn]] void fail(const std::string& message);
};

}  // namespace dunmar
