// Base of every inference engine: the engine's common fields, every operation a dialog,
// encoder or node may ask of an engine, and the factory that builds an engine from its
// configuration. Apart from the two token `process` forms every operation has a base body:
// either a silent fixed answer, or a refusal that logs "<type>-engine does not support ..."
// at error level and returns a failure value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/State.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/engines/PerformanceProfile.hpp"
#include "support/Kpi.hpp"

namespace dunmar {

class Context;
class Env;
class EngineState;
struct CacheFileSpec;
class ModelIOAdaptor;
struct KVCacheBuffer;

class Engine : public State {
 public:
  // Capability bits of m_features.
  enum Feature : uint32_t {
    OUTPUT_LOGITS = 1,
    OUTPUT_EMBEDDINGS = 2,
    DYNAMIC_LOAD = 8,
  };

  // Receives a named output buffer: data, byte count and its description ("data-type",
  // "dimensions"); returns whether it took the data.
  using OutputCallback = std::function<bool(void* data, size_t bytes, nlohmann::json& description)>;

  // Builds the engine of the configuration's "type". Throws std::runtime_error with the
  // mandatory-key text when "type" is missing (or the configuration is not an object), the
  // JSON library's type error 302 when it is not a string, "<type>: engine not found" for a
  // type this build does not make, and whatever the engine's constructor throws.
  static std::shared_ptr<Engine> create(Context& ctx, const nlohmann::json& config);
  // Parse the whole text first (strict; parse errors pass on).
  static std::shared_ptr<Engine> create(Context& ctx, const std::string& config);
  static std::shared_ptr<Engine> create(Context& ctx, std::istream& config);
  // The engine types create builds.
  static std::vector<std::string> list();

  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const char* getTraceName() const override { return "Engine"; }

  virtual bool usesCrossAttention();
  virtual bool isKVQuantized();
  virtual bool getRopePermute();

  // Runs the model over the tokens; returns the number of logit rows produced (1 for a
  // completed step with logits_all false, 0 on failure).
  virtual size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits,
                         bool logits_all) = 0;
  virtual size_t process(const std::vector<int32_t>& tokens, Tensor& logits, bool logits_all) = 0;
  // Batched step: the rows' tokens concatenated, one length per row, one logits tensor per
  // row; returns the number of rows given logits.
  virtual size_t process(const std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
                         std::vector<Tensor>& logits, bool logits_all);
  virtual size_t process(const std::vector<int32_t>& tokens,
                         const std::vector<int32_t>& attention_map, std::vector<float>& logits,
                         bool logits_all);
  virtual size_t process(const std::vector<uint8_t>& embeddings,
                         const std::vector<int32_t>& attention_map, std::vector<float>& logits,
                         bool logits_all);
  virtual size_t process(const std::vector<int32_t>& tokens,
                         const std::vector<int32_t>& attention_map, Tensor& logits,
                         bool logits_all);
  virtual size_t process(const std::vector<int32_t>& tokens,
                         const std::vector<int32_t>& attention_map,
                         const std::vector<uint64_t>& lengths, std::vector<Tensor>& logits,
                         bool logits_all);
  virtual size_t process(const std::vector<uint8_t>& embeddings,
                         const std::vector<int32_t>& attention_map, Tensor& logits,
                         bool logits_all);
  // The per-layer vector is empty when the dialog has no per-layer conversion.
  virtual size_t process(const std::vector<uint8_t>& embeddings,
                         const std::vector<uint8_t>& perLayerEmbeddings,
                         const std::vector<int32_t>& attention_map, Tensor& logits,
                         bool logits_all);
  virtual size_t process(const void* embeddings, size_t bytes,
                         const std::vector<int32_t>& attention_map, Tensor& output,
                         bool logits_all);
  // The tokens-and-Tensor form with a scratch tensor and logits_all false.
  virtual size_t process(const std::vector<int32_t>& tokens);
  // Encoder step: model inputs by tensor name, embedding output bytes.
  virtual size_t process(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                         std::vector<uint8_t>& output);

  virtual bool updateKV(size_t n_past);
  // Keeps only the processed positions whose entry is true.
  virtual bool updateKV(size_t n_past, const std::vector<bool>& selected);
  virtual bool save(const std::string& name);
  virtual size_t restore(const std::string& name, bool flag);
  virtual size_t restore(KVCacheBuffer& buffer, bool flag);
  virtual bool saveKvToBuffer(KVCacheBuffer& buffer);
  virtual void reset();
  virtual bool getCacheSpec(CacheFileSpec& spec);
  // One head of one layer: 2 x embed_dim x update_size bytes (keys, then values) and the key
  // and value scales.
  virtual bool getKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                         double* scales);
  virtual bool setKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                         double* scales);
  virtual bool cacheEosEmbedding(const std::vector<uint8_t>& embedding);
  virtual bool cacheEosPerLayerEmbedding(const std::vector<uint8_t>& embedding);
  // Byte size of one embedding row (one per-layer embedding row).
  virtual size_t getEmbeddingVectors();
  virtual size_t getPerLayerEmbeddingVectors();
  // 1 token ids, 2 embeddings.
  virtual uint32_t getModelInputType();
  // Tensor kind 0 the embedding input, 15 the per-layer embedding input.
  virtual void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                              uint64_t& byteWidth);
  virtual void getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims);
  virtual void getInputTensorNames(std::unordered_set<std::string>& names);
  virtual bool load();
  virtual bool unload();
  virtual bool set(const nlohmann::json& settings);
  virtual nlohmann::json get();
  // Writes the address of the named IO buffer of the largest (isPrompt) or smallest graph
  // variant into `buffer` and returns that variant's autoregression width.
  virtual int64_t getIOBufferByName(void*& buffer, const std::string& name, bool isPrompt);
  // Feature-vector steps: embeddings, another model's hidden states, the feature row per
  // token, the start position, the draft flag, the attention map and the output.
  virtual size_t process(const std::vector<uint8_t>& embeddings, const void* features,
                         const std::vector<int32_t>& selected, int32_t start, bool draft,
                         const std::vector<int32_t>& attention_map, std::vector<float>& output,
                         bool logits_all);
  virtual size_t process(const std::vector<uint8_t>& embeddings, const void* features,
                         const std::vector<int32_t>& selected, int32_t start, bool draft,
                         const std::vector<int32_t>& attention_map, Tensor& output,
                         bool logits_all);
  // Runs the model on inputs placed with setInputBufferData.
  virtual size_t processPresetInput(const nlohmann::json& options);
  // The model waits on the flag before each step (two engines taking turns).
  virtual void setSyncFlag(std::atomic<int32_t>* flag);
  virtual void clearSyncFlag();
  virtual void setParallelMode(bool parallel);
  virtual void updatedEmbeddingLength(int32_t length);
  virtual bool isLongContextEnabled();
  virtual void pauseQuery();
  // Drops a pause request no step consumed (a query that begins speaks for itself); the base
  // keeps none.
  virtual void clearPauseRequest() {}
  virtual bool applyEngineState(const std::shared_ptr<EngineState>& state);
  virtual std::shared_ptr<EngineState> getEngineState();
  virtual bool applyLoraAdapter(const std::string& name);
  virtual bool setLoraStrength(const std::string& tensor, float value);
  // Strengths of the named alpha tensor as a matrix (rows of values).
  virtual bool setLoraStrength2D(const std::string& name, const std::vector<std::vector<float>>& matrix);
  virtual bool releaseLoraAdapter(const std::string& name);
  virtual std::string getAppliedLoraAdapter();
  virtual bool updateTokenCheckpoint(int32_t token, int32_t position);
  virtual bool setPerformancePolicy(const PerformanceProfile& policy);
  virtual bool getPerformancePolicy(PerformanceProfile& policy);
  virtual bool removeTokenCheckpoint(uint64_t count);
  // Reuses the longest cached prefix of a prompt: {number of leading prompt tokens already
  // cached, the cached token after them or -1}; n_past is moved to match.
  virtual std::pair<uint32_t, int32_t> rewindKVCacheToPrefixMatch(
      const std::vector<int32_t>& tokens, uint32_t& n_past);
  virtual bool setExecutionPriority(uint32_t priority);
  virtual std::string getTokenMapFilePath();
  virtual bool isSharedEngine();
  virtual bool setVisionParam(const std::vector<int32_t>& params);
  virtual bool setCrossAttentionHiddenStates(const std::vector<float>& states);
  virtual std::vector<float> run_on_device_training(TrainingData& data);
  virtual bool saveLoraAdapter(const std::string& path);
  virtual bool save_snapshot(const std::string& path);
  virtual bool load_snapshot(const std::string& path);
  virtual bool save_training_parameters(const std::string& path);
  virtual size_t getMaxSingleTurnInputLength();
  virtual bool getOutputBufferData(uint32_t output, uint64_t argument, OutputCallback callback);
  // Copies caller data into a named input buffer; returns the length set.
  virtual size_t setInputBufferData(int32_t input, const void* data, size_t size,
                                    const nlohmann::json& description);
  virtual bool registerModelAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor);

  const std::string& getType() const noexcept { return m_type; }
  const std::string& getRole() const noexcept { return m_role; }
  Context& getContext() const noexcept { return m_ctx; }
  const std::shared_ptr<Env>& getEnv() const noexcept { return m_env; }
  const EngineKpis& getKpis() const noexcept { return m_kpis; }
  uint32_t getFeatures() const noexcept { return m_features; }
  bool hasFeature(Feature feature) const noexcept { return (m_features & feature) != 0; }

 protected:
  // Called by the concrete engine's constructor with its type name. Throws the JSON library's
  // type error for a "role" that is not a string, and std::runtime_error "Invalid role name: "
  // for one outside [A-Za-z0-9_-]+ (roles become parts of file names).
  Engine(Context& ctx, const std::string& type, const nlohmann::json& config);

  // Logs "<type>-engine does not support <words>" at error level when a logger admits it.
  void unsupported(std::string_view words) const noexcept;

  std::string m_type;
  std::string m_role;
  Context& m_ctx;
  std::shared_ptr<Env> m_env;
  EngineKpis m_kpis;
  uint32_t m_features = 0;

 public:
  // Set while the engine is bound to a dialog or encoder (release stores, acquire loads).
  std::atomic<bool> m_bound{false};

 private:
  // Keeps the context alive as long as the engine (engines can outlive their dialog).
  std::shared_ptr<Context> m_ctxOwner;
  // Logs "<type>-engine <verb><words>" at error level when a logger admits it.
  void refusal(std::string_view verb, std::string_view words) const noexcept;
};

}  // namespace dunmar
