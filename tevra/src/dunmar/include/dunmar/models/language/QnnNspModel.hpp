// The NPU language model: a text decoder (or encoder) compiled into one or more QNN context
// binaries and run on the HTP backend. It reads its settings from the engine's parameter
// record, brings QNN up with the selected graphs grouped into splits, works out the KV layout
// of every cache group, validates the graphs against the configuration and binds the named
// tensors it writes and reads. The inference run, the step inputs and the state operations
// work on the state declared here; the inputs and outputs with invariants of their own (the
// rotary tables and position inputs, the attention masks, the logits reader) are members of
// their own types in nsp/.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QnnTypes.h"
#include "dunmar/engines/NspEngineParams.hpp"
#include "dunmar/kv/KVManager.hpp"
#include "dunmar/models/LayerType.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "dunmar/nsp/AttentionMask.hpp"
#include "dunmar/nsp/AttentionMaskInput.hpp"
#include "dunmar/nsp/BatchPads.hpp"
#include "dunmar/nsp/LogitsReader.hpp"
#include "dunmar/nsp/PositionInputs.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

namespace dunmar {

class EngineState;
class Env;
class KeyDiff;
class ThreadPool;
class TokenEmbedIO;

// Roles of the language model's inputs and outputs, keys of its tensor-name table.
struct NspLayer {
  static constexpr LayerType INPUT = static_cast<LayerType>(0);
  static constexpr LayerType LOGITS = static_cast<LayerType>(1);
  static constexpr LayerType ATTENTION_MASK = static_cast<LayerType>(2);
  static constexpr LayerType ANCHOR_BUFFER = static_cast<LayerType>(3);
  static constexpr LayerType VALID_TOKEN_MASK = static_cast<LayerType>(4);
  static constexpr LayerType POS_SIN = static_cast<LayerType>(5);
  static constexpr LayerType POS_COS = static_cast<LayerType>(6);
  static constexpr LayerType POS_IDS = static_cast<LayerType>(7);
  static constexpr LayerType CACHE_INDEX = static_cast<LayerType>(8);
  static constexpr LayerType TOKEN_TYPE_IDS = static_cast<LayerType>(9);
  static constexpr LayerType POOLED_OUTPUT = static_cast<LayerType>(10);
  static constexpr LayerType SEQUENCE_OUTPUT = static_cast<LayerType>(11);
  static constexpr LayerType INPUTS_EMBEDS = static_cast<LayerType>(12);
  static constexpr LayerType PER_LAYER_INPUTS = static_cast<LayerType>(15);
  static constexpr LayerType ENCODER_HIDDEN_STATES = static_cast<LayerType>(16);
  static constexpr LayerType ENCODER_ATTENTION_MASK = static_cast<LayerType>(17);
  static constexpr LayerType HIDDEN_STATES = static_cast<LayerType>(18);
  static constexpr LayerType LAST_HIDDEN_STATES = static_cast<LayerType>(19);
  static constexpr LayerType TARGET_HIDDEN_STATES = static_cast<LayerType>(20);
  static constexpr LayerType LINEAR_ATTN_MASK = static_cast<LayerType>(21);
  static constexpr LayerType FULL_TEXT_ROW_MASK = static_cast<LayerType>(26);
};

// One finding of validation: the variant's name (or "ShapeError"), the tensor, the detail.
struct ValidationError {
  std::string origin;
  std::string tensor;
  std::string detail;
};

class QnnNspModel : public QnnNspBaseModel {
 public:
  // Throws std::runtime_error for a model file that is not an accessible regular file and for
  // a debug directory that cannot be made; thread-library errors of the pool pass through.
  QnnNspModel(std::shared_ptr<Env> env, const NspEngineParams& params);
  // Stops and joins the worker pool before any buffer a KV job could touch is freed.
  ~QnnNspModel() override;

  const char* getTraceName() const override { return "QnnNspModel"; }

  // ---- set-up, in the engine's load order ----------------------------------------------------
  bool initializeModel() override;
  bool validateModel() override;
  bool initializeIOTensors() override;
  void initializeUnconnectedInputs() override;
  bool initializeTensorPointers() override;
  bool applyEngineState(const std::shared_ptr<EngineState>& state) override;

  // ---- small operations --------------------------------------------------------------------
  size_t getEmbeddingVectors() override { return m_embeddingRowBytes; }
  size_t getPerLayerEmbeddingVectors() override { return m_perLayerEmbeddingRowBytes; }
  void getInputQuantParams(double& scale, int32_t& offset) override;
  // INPUT: the main input (token ids or input embeddings); PER_LAYER_INPUTS: the per-layer
  // input. Data type name, first quantisation and element width; another kind, or a model
  // without the tensor, leaves the outputs untouched.
  void getTensorParam(LayerType layer, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& elementSize) override;
  void pauseQuery() override { m_pauseFlag.store(true); }
  void clearPauseRequest() override { m_pauseFlag.store(false); }
  bool isLongContextEnabled() override;
  size_t getMaxSingleTurnInputLength() override { return m_maxInputSize; }

  // ---- helpers of set-up, also used by the run and state operations --------------------------
  // Layout of every cache group: scatter or concat, context capacity, variant translation.
  bool analyzeCacheGroupKV();
  // Binds input `name` of the variant to `slot`, keeping the largest descriptor of one buffer.
  bool bindNamedTensor(GraphVariant& variant, const std::string& name, QnnUtils::Tensor*& slot);
  // Writes the value that means zero into the tensor's buffer.
  bool zeroInitializeTensor(const QnnUtils::Tensor* tensor);
  // The name with its first "_out" replaced by "_in".
  static std::string toInputTensorName(const std::string& name);
  // The name alone for the "default_" prefix, else prefix + name.
  static std::string prefixedTensorName(const PositionalEncodingConfig& config, const std::string& name);
  // Frees the rotary tables of every prefix.
  void releaseRopeTables() noexcept;

  // ---- read access for the engine and tests ---------------------------------------------------
  const LayerNameMap& getLayerNames() const noexcept { return m_layerNames; }
  const std::vector<std::string>& getModelPaths() const noexcept { return m_modelPaths; }
  KVManagerMode getKVUpdateMethod() const noexcept { return m_kvUpdateMethod; }
  const std::shared_ptr<ThreadPool>& getThreadPool() const noexcept { return m_threadPool; }
  const std::shared_ptr<KVManager>& getKVManager() const noexcept { return m_kvManager; }
  // The rotary data and position inputs of every positional-encoding prefix.
  const std::map<std::string, nsp::RopeTables>& getRopeTables() const noexcept { return m_positionInputs.tables(); }
  // The attention-mask inputs: the bound main mask, the group masks and the fill values.
  const nsp::AttentionMaskInput& getAttentionMask() const noexcept { return m_attentionMask; }
  // The token input placed with setInput, until the next one replaces it; null before.
  const std::shared_ptr<TokenEmbedIO>& getExternalInput() const noexcept { return m_externalInput; }

  // ===== Inference run, inputs and state operations ============================================

  // ---- KV manager, rotary data, runs (QnnNspModelKV/Rope/Run.cpp) ------------------------------
  bool initializeKVManager() override;
  bool calculate_rope_embeddings() override;
  // The "weight" input of every variant from weight.raw in the LM-head weight directory,
  // quantised per channel (QnnNspModelLmHead.cpp); true when no graph has that input.
  bool loadLmHeadWeights() override;
  void setHigherVariant() override;
  size_t runInference(const std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                      const void* features, const std::vector<int32_t>& selection, int32_t inputRowOffset,
                      bool holdSavedFeature, const std::vector<int32_t>& attentionMap, std::vector<float>& output,
                      bool logitsAll) override;
  size_t runInference(const std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                      const std::vector<uint8_t>& perLayerEmbeddings, const void* features,
                      const std::vector<int32_t>& selection, int32_t inputRowOffset, bool holdSavedFeature,
                      const std::vector<int32_t>& attentionMap, Tensor& output, bool logitsAll) override;
  size_t runInference(const std::vector<int32_t>& tokens, const void* embeddings, size_t embeddingBytes,
                      const std::vector<uint8_t>& perLayerEmbeddings, const void* features,
                      const std::vector<int32_t>& selection, int32_t inputRowOffset, bool holdSavedFeature,
                      const std::vector<int32_t>& attentionMap, Tensor& output, bool logitsAll) override;
  // Several token queries at once (QnnNspModelBatchRun.cpp): `tokens` holds them back to back,
  // `lengths` one count per query, which must add up to the tokens; it is rebuilt in place,
  // every query left-padded with 0 to the longest. One output tensor per query. Returns the
  // input count with every row wanted, else the number of queries; 0 on failure.
  size_t runInference(std::vector<int32_t>& tokens, const std::vector<uint8_t>& embeddings,
                      const std::vector<int32_t>& attentionMap, const std::vector<uint64_t>& lengths,
                      std::vector<Tensor>& outputs, bool logitsAll) override;
  // Runs the tokens placed with setInput into the model's own logits buffer; with
  // {"output-all": true} every row is kept, so the buffer grows to elements x vocabulary
  // floats (2048 tokens of a 152k vocabulary take about 1.2 GB). Returns the element count
  // with "output-all", else 1; 0 without an input, on an empty one or on failure.
  size_t runPrefillInputInference(const nlohmann::json& options) override;
  // Kind 0 only: the caller's token ids and their description (IODataConfig). The buffer is
  // borrowed, not copied: the caller keeps it alive and unchanged until the prefill run has
  // consumed it. Returns the element count; throws std::runtime_error when refused.
  size_t setInput(uint32_t kind, const void* data, size_t size, const nlohmann::json& config) override;
  bool getOutput(LayerType layer, size_t argument, OutputCallback callback) override;
  bool cacheEosEmbedding(const std::vector<uint8_t>& embedding) override;
  bool cacheEosPerLayerEmbedding(const std::vector<uint8_t>& embedding) override;
  bool setKVCacheNPast(uint64_t nPast, const std::vector<bool>& selection) override;

  // ---- persistence between runs (QnnNspModelState.cpp) ------------------------------------------
  // The history as raw int32 values; nothing written while it is empty or not tracked.
  bool saveTokenHistory(const std::string& path) override;
  // Replaces the history; a file that is not a whole number of int32 values changes nothing.
  bool loadTokenHistory(const std::string& path) override;
  const std::vector<int32_t>* getTokenHistory() const override { return &m_tokenHistory; }
  // Forwarded to the KV manager after every split's jobs; its failure becomes the model's.
  bool dumpKVCache(const std::string& path) override;
  bool dumpKVCacheToBuffer(KVCacheBuffer& buffer) override;
  size_t loadKVCache(const std::string& path, bool flag) override;
  // The dump at data[position, size).
  size_t loadKVCacheFromBuffer(KVCacheBuffer& buffer, bool flag) override;
  bool getCacheSpec(CacheFileSpec& spec) override;
  bool getKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data, double* scales) override;
  // The buffer of the named output (else input) of the largest variant with `isPrompt`, else
  // the smallest; `buffer` untouched when no graph of that variant has the name. Its AR-n.
  int64_t getIOBufferByName(const std::string& name, void*& buffer, bool isPrompt) override;
  // Into "encoder_hidden_states" as its type stores them (float32, float16, ufixed16); false
  // with a State error when the input is absent, of another type or too small.
  bool setCrossAttentionHiddenStates(const std::vector<float>& values) override;
  // Multimodal rotary positions, for an mrope positional encoding only: a new non-empty list
  // is stored and the rotary data rebuilt once (its result); otherwise true, nothing changed.
  bool setVisionParam(const std::vector<int32_t>& values) override;
  // The base's reset, then the rotary data rebuilt without vision parameters when some were
  // set (also on a shared engine's model).
  void reset() override;
  void clearFailures() override;

  // ---- output readers of the last split (QnnNspModelOutputs.cpp) -------------------------------
  // The logits readers forward to the model's LogitsReader and mark the model failed on
  // their errors (0). The last n of the step's processed rows, dequantised: at most
  // `capacity` floats into `out`.
  size_t getDequantLogits(float* out, size_t capacity, const InferenceStep& step, int n);
  size_t getLogits(Tensor& out, const InferenceStep& step, int n, bool copy);
  // One tensor per query of the batched run; std::out_of_range for fewer.
  size_t getLogits(std::vector<Tensor>& outs, const InferenceStep& step, int n, bool copy);
  size_t getEmbeddings(float* out, size_t capacity, const InferenceStep& step);
  bool debugOutputs(const InferenceStep& step, const std::string& tensorName);

  // ---- step inputs (QnnNspModelInputs.cpp) ------------------------------------------------------
  bool setupInput(const InferenceStep& step, uint64_t offset, const std::vector<int32_t>& tokens,
                  const uint8_t* embeddings, size_t embeddingBytes, const std::vector<uint8_t>& perLayerEmbeddings,
                  const void* features, const std::vector<int32_t>& selection, uint64_t inputRowOffset,
                  bool holdSavedFeature, const AttentionMaskSpec& maskSpec, bool skipMain);
  void setupAttentionMask(const InferenceStep& step, const AttentionMaskSpec& maskSpec);
  // Several token queries in one step: `tokens` holds them back to back, each left-padded to
  // the longest of `batchLengths`; rotary positions only. False (with an error line) for what
  // the multi-batch form does not serve and for batches that do not fit the step or tensors.
  bool setupInput(const InferenceStep& step, uint64_t offset, const std::vector<int32_t>& tokens,
                  const std::vector<uint64_t>& batchLengths, const AttentionMaskSpec& maskSpec);
  // Throws std::runtime_error for RELATIONAL and CUSTOM specs and sliding-window groups.
  void setupAttentionMask(const InferenceStep& step, const AttentionMaskSpec& maskSpec,
                          const std::vector<uint64_t>& batchLengths);

  // ---- linear-attention state (QnnNspModelLinearAttention.cpp) ----------------------------------
  // With "linear-attention": the state tensors of every variant, by layer, into the default
  // cache group (std::out_of_range when the KV manager has groups but not that one); a warning
  // when no variant has any.
  void registerLinearAttentionTensors();
  // True with "linear-attention", a KV manager whose default group exists and holds layers.
  bool hasLinearAttentionState() const;
  // The default cache group when "linear-attention" is set and the KV manager holds it.
  CacheGroup* linearAttentionGroup() const;
  // Zero of every state tensor of the group's layers.
  void resetLinearAttentionState(CacheGroup& group);
  // The previous run's state outputs (convolution output of `lastVariant`) into the inputs.
  void carryLinearAttentionState(CacheGroup& group, int32_t lastVariant);
  void setupLinearAttentionMask(const InferenceStep& step);
  // Before a step, in both setupInput forms: reset at n_past 0, else carry; then the mask.
  void setupLinearAttention(const InferenceStep& step);

 protected:
  friend struct QnnNspModelTestAccess;
  struct RunRequest;
  struct RunShape;
  size_t runCommon(const RunRequest& request);
  // The steps of runCommon. One planned step: its turn, inputs, adaptors, splits and rows
  // (false when the run reports no rows; throws as runCommon does); advances `processed`,
  // `iteration` and `last`. The rows a step reads when every row is wanted, and its dumps.
  // After the loop: the saved feature and the last row when only that one is wanted.
  bool runStep(const RunRequest& r, const RunShape& shape, const AttentionMaskSpec& maskSpec, const InferenceStep& step,
               uint64_t& processed, InferenceStep& last);
  bool readStepRows(const RunRequest& r, const RunShape& shape, const InferenceStep& step, uint64_t processed);
  bool readLastRow(const RunRequest& r, const RunShape& shape, const InferenceStep& last);
  // The planned step loop of the batched and prefill runs: for every step, the pause check,
  // `prepare(step, processed)`, the graphs (LMHEAD every step only with `rowsWanted`), the
  // step completion when `completeSteps`, then `read(step, processed)`. `last` is the last step
  // run, `processed` the inputs run (the count at a pause).
  enum class StepLoopEnd { COMPLETE, PAUSED, FAILED };
  template <class Prepare, class Read>
  StepLoopEnd runPlannedSteps(bool rowsWanted, bool completeSteps, Prepare&& prepare, Read&& read,
                              uint64_t& processed, InferenceStep& last);
  // The own logits buffer to `rows` x vocabulary floats, new ones 0.
  // What the run loops share. A step's splits run in order, each between the KV manager's
  // block and unblock (without executing when `execute` is false); the splits without KV
  // output, and the LM head when rows are not wanted, only at the last step.
  enum class SplitsEnd { DONE, BLOCK_FAILED, EXECUTE_FAILED, UNBLOCK_FAILED };
  struct SplitsRun {
    SplitsEnd end;
    uint32_t graph;  // the split that failed
  };
  SplitsRun runSplits(const InferenceStep& step, bool rowsWanted, bool isLast, bool execute);
  // The KV manager's failure recorded as this model's.
  void takeKvFailure();
  // A pause asked for once more than one row ran; the request is consumed.
  bool pauseRequested(uint64_t processed);
  // The mask description of a run of `n` rows from the current cache position.
  AttentionMaskSpec maskSpecFor(const std::vector<int32_t>& attentionMap, uint64_t n) const;
  void resizeOwnLogits(uint64_t rows);
  bool setupInputTokensEmbedding(const InferenceStep& step, uint64_t offset, const std::vector<int32_t>& tokens,
                                 const uint8_t* embeddings, size_t embeddingBytes, const void* features,
                                 const std::vector<int32_t>& selection, uint64_t inputRowOffset,
                                 bool holdSavedFeature);
  bool writeEmbeddingRows(const InferenceStep& step, uint64_t offset, uint64_t inputRowOffset, bool interleave,
                          const uint8_t* embeddings, size_t embeddingBytes);
  bool quantizeIntoTensor(const float* values, size_t start, size_t count, QnnUtils::Tensor* tensor);
  bool setupInputEmbeddings(const InferenceStep& step, uint64_t offset, uint64_t rowCount, const void* features,
                            const std::vector<int32_t>& selection, uint64_t inputRowOffset, bool holdSavedFeature);
  void setupCrossAttentionMask(const InferenceStep& step, const std::vector<int32_t>& tokens, uint64_t n,
                               uint32_t width);
  // Step inputs shared by the single- and multi-batch forms: every group's cache_index, the
  // valid_token_mask, and rotary rows for `rows` positions from tensor row `firstRow` (false,
  // with an error line, for a position outside the tables).
  void writeCacheIndexes(const InferenceStep& step);
  void writeValidTokenMask(const InferenceStep& step, const std::vector<int32_t>& tokens);
  // RopeTables::copyRopeRows into the bound inputs' buffers `sinDst` and `cosDst`; false, with
  // an error line, for a position outside the tables.
  bool writeRopeRows(const nsp::RopeTables& tables, const int32_t* positions, size_t rows, size_t firstRow,
                    void* sinDst, void* cosDst);
  // Copies the last processed row of `last` from last_hidden_states into the saved feature row.
  void cacheLastHiddenState(const InferenceStep& last);
  void* bufferOf(const QnnUtils::Tensor* tensor) const;
  // The rows a logits read takes from the last split's variant for the step (std::out_of_range
  // without one); false after recording the failure.
  bool locateLogits(const InferenceStep& step, int n, nsp::LogitsRows& rows);
  // False after recording "Unsupported logits dtype {}" for a type the reader cannot convert.
  bool logitsTypeSupported(const nsp::LogitsRows& rows);
  // Waits for every split's jobs, runs `call` on the KV manager and takes over its failure.
  template <class Result, class Call>
  Result forwardToKV(Call&& call);
  // Records a set-up failure: the message, then the first failure flag.
  void failSetup(const std::string& message);
  // Wires a scored-eviction group to its scoring network and anchors; false after recording.
  bool wireKeyDiff(CacheGroup& group, KeyDiff& keydiff, const KVPairDescriptions& found);
  // The steps of initializeKVManager, in order; each false after recording. One cache group
  // per configured prefix with the key/value pairs of its layers (by split), found in the
  // largest variant; the groups bound to their context managers and tensors; the
  // sliding-window groups checked against the default group's layout; then which variants
  // produce logits, and which of them only the last row.
  bool describeKVPairs(const std::string& prefix, KVPairDescriptions& found);
  bool addCacheGroups(std::map<std::string, KVPairDescriptions>& descriptions);
  bool bindCacheGroups(std::map<std::string, KVPairDescriptions>& descriptions);
  bool slidingWindowLayoutsAgree();
  void markLogitVariants();

  uint64_t m_batchCount = 1;  // queries of the current batched run
  BatchPads m_batchPads;      // the batched prompts' pad entries in the cache, per row

 protected:
  // Validation steps.
  void checkTensorShape(const std::string& name, const QnnUtils::Tensor* tensor, int64_t a, int64_t b,
                        int64_t width, std::vector<ValidationError>& errors) const;
  void checkSingleRowShape(const std::string& name, const QnnUtils::Tensor* tensor, int64_t a, int64_t b,
                           std::vector<ValidationError>& errors) const;
  // The steps of initializeTensorPointers, in order.
  bool bindVariantTensors();
  bool bindCacheGroupTensors();
  bool requiredTensorsFound();
  bool tensorTypesSupported();
  // The steps of initializeModel, in order.
  bool completeCacheGroups(GraphInfo_t** infos, uint32_t n);
  void selectVariants(GraphInfo_t** infos, uint32_t n, std::map<VariantKey, std::set<std::string>>& namesBySize);
  void arrangeSplits(std::map<VariantKey, std::set<std::string>>& namesBySize);
  void detectNativeKv();
  // The steps of validateModel, in order.
  void checkCrossAttentionTensors();
  void validateModelInput(std::vector<ValidationError>& errors);
  void validateTokenTypes(std::vector<ValidationError>& errors);
  void validateModelOutputs(std::vector<ValidationError>& errors);
  void deriveKvDims(std::vector<ValidationError>& errors);
  void validateVariantInputs(std::vector<ValidationError>& errors);
  void validateQuantisation(std::vector<ValidationError>& errors);
  bool reportValidation(const std::vector<ValidationError>& errors);
  // A cache group's view of a variant size; a size no split of the group holds keeps its own.
  VariantKey groupVariant(const std::string& prefix, const VariantKey& key) const;
  // The tensor name of a table entry, created empty when absent.
  std::string& layerName(LayerType layer) { return m_layerNames[layer]; }

  // ---- what the settings resolve to ------------------------------------------------------------
  std::vector<std::string> m_modelPaths;  // resolved model files, in "model-list" order
  int32_t m_kvDim = 128;  // model KV head dimension; -1 until validation derives it
  // Readings of settings in the units the model uses.
  uint64_t contextSize() const noexcept {
    return m_params.contextSize > 0 ? static_cast<uint64_t>(m_params.contextSize) : 0;
  }
  uint32_t batchSize() const noexcept { return m_params.batchSize > 0 ? static_cast<uint32_t>(m_params.batchSize) : 0; }
  uint32_t perLayerEmbeddingSize() const noexcept { return static_cast<uint32_t>(m_params.perLayerEmbeddingSize); }
  const std::string& embeddingDataType() const noexcept {
    static const std::string kDefault = "float32";
    return m_params.embeddingDataType.empty() ? kDefault : m_params.embeddingDataType;
  }

  // ---- tables ------------------------------------------------------------------------------------
  LayerNameMap m_layerNames;
  nsp::PositionInputs m_positionInputs;  // rotary tables and position inputs, by positional-encoding prefix
  CacheGroupTable m_cacheGroups;         // the configured groups, their tensor names completed by initializeModel
  std::unordered_set<std::string> m_cacheGroupPrefixes;

  // ---- KV format ---------------------------------------------------------------------------------
  KVManagerMode m_kvUpdateMethod = SMART_MASK;
  int32_t m_kvDataFormat = 0;
  double m_validMaskNumerator = 0.02;

  // ---- KV layout per cache group -------------------------------------------------------------
  std::map<std::string, bool> groupScatter;
  std::map<std::string, uint64_t> groupContextSize;
  std::map<std::string, std::map<VariantKey, VariantKey>> m_groupVariantMap;

  // ---- derived by validation ---------------------------------------------------------------------
  uint32_t m_inputElementSize = 0;
  uint64_t m_embeddingRowBytes = 0;
  uint32_t m_perLayerElementSize = 0;
  uint64_t m_perLayerEmbeddingRowBytes = 0;
  uint64_t vocab = 0;
  nsp::LogitsReader m_logitsReader;  // the logits output, configured by validation
  std::map<std::string, int32_t> m_groupKvDim;

  // ---- bound tensors (descriptors inside the variants; not owned) --------------------------------
  QnnUtils::Tensor* m_inputTensor = nullptr;
  QnnUtils::Tensor* m_perLayerInputTensor = nullptr;
  QnnUtils::Tensor* m_validMaskTensor = nullptr;
  QnnUtils::Tensor* m_tokenTypeTensor = nullptr;
  QnnUtils::Tensor* m_encoderHiddenStatesTensor = nullptr;
  QnnUtils::Tensor* m_encoderAttentionMaskTensor = nullptr;
  QnnUtils::Tensor* m_fullTextRowMaskTensor = nullptr;
  QnnUtils::Tensor* m_hiddenStatesTensor = nullptr;
  QnnUtils::Tensor* m_targetHiddenStatesTensor = nullptr;
  QnnUtils::Tensor* m_linearAttnMaskTensor = nullptr;
  QnnUtils::Tensor* m_lastHiddenStatesTensor = nullptr;
  uint64_t m_lastHiddenStateRowBytes = 0;
  std::map<std::string, QnnUtils::Tensor*> m_groupCacheIndex;
  Qnn_DataType_t m_inputDataType = QNN_DATATYPE_UNDEFINED;
  Qnn_DataType_t m_tokenTypeDataType = QNN_DATATYPE_UNDEFINED;
  nsp::AttentionMaskInput m_attentionMask;  // attention_mask and the cache groups' own masks
  uint64_t m_maxInputSize = 0;  // largest AR-n of all variants
  bool m_hasWeightInput = false;

  // ---- run and dialog state ----------------------------------------------------------------------
  std::atomic<bool> m_pauseFlag{false};
  std::vector<int32_t> m_tokenHistory;
  bool m_trackTokenHistory = true;
  bool m_validMaskEnabled = false;
  bool m_ropeReady = false;
  int32_t m_lastLinearAttentionVariant = 0;
  uint64_t m_crossAttentionCount = 0;
  std::vector<int32_t> m_visionParam;
  std::vector<uint8_t> m_eosEmbedding;
  std::vector<uint8_t> m_eosPerLayerEmbedding;
  std::vector<uint8_t> m_savedFeatureRow;  // empty until first use
  std::vector<float> m_ownLogits;
  std::shared_ptr<TokenEmbedIO> m_externalInput;

  // ---- KV manager and its workers ------------------------------------------------------------------
  std::shared_ptr<ThreadPool> m_threadPool;
  std::shared_ptr<KVManager> m_kvManager;

 private:
  void resolveModelFiles(const NspEngineParams& params);
};

}  // namespace dunmar
