// An engine of type "scripted" for dialog tests, configured by its engine JSON:
//   "features"     capability bits (default 1, logits only)
//   "input-type"   model input kind (default 1, token ids)
//   "policy"       performance policy reported at construction (absent: none reported)
//   "tensor-param" {"datatype", "scale", "offset", "bytes"} of the embedding inputs;
//   "per-layer-tensor-param" the same for the per-layer input (kind 15; default: as above)
//   "delay-ms"     the constructor sleeps this long first
//   "throw"        the constructor then throws std::runtime_error with this text
//   "script"       the token whose logit is largest after each successive step (prompt or
//                  decode); the context's end token once the script is used up
//   "logits"       "f32" (default), "u8" or "u16", with "scale" and "offset"; "none" leaves
//                  the logits tensor untouched
//   "row-bytes", "per-layer-row-bytes"  embedding row sizes; "cross-attention", "refuse-eos"
//   "lora-adapters" the adapter names applyLoraAdapter accepts
//   "settings"     the object get() hands out (set() replaces it); default {}
//   "long-context" what isLongContextEnabled reports (default false)
//   "refuse"       names of the setting operations that answer false (see `refused`)
//   "batch-script" one script per batch row, read as "script" is by the batched process;
//                  absent: the batched process is the base's (0 rows)
//   "sequence"     a sequence model instead of the script: {"seed", "differ" (fraction q of
//                  contexts where this engine, a draft, picks another token), "differ-seed",
//                  "differ-at" and "eos-at" (attended lengths where it differs / predicts the
//                  end token), "bigram" (each prediction depends on the position's own token
//                  only, so answers repeat)}. Its committed tokens are its cache; each position's logits
//                  are a seeded, peaked function of the tokens it attends (the cache, then its
//                  ancestors by parent list, then itself), so a plain loop gives the greedy
//                  reference. Every parent list, keep mask and commit is checked; a breach is
//                  added to `violations` and fails the call. "eos-after" lists tokens after
//                  which the model predicts the end token. A full 0/1 mask (n x (n-past + n)
//                  entries) is taken outside forecast mode too: each row must attend one
//                  sequence of the cache whole up to its last attended entry (every attended
//                  entry continues the row's own chain), itself, and no later position.
//   "forecast"     with "sequence": the model also reads forecast ids (n-vocab + j, depth j)
//                  behind real positions: {"prefix" F, "accuracy" (fraction of rows whose
//                  peak is right, default 1), "seed"}. The row of a forecast of depth j under
//                  a real position predicts the greedy token j + 1 after that position's own
//                  prediction (on a miss the right token is the runner-up every other time;
//                  "miss-at" lists [anchor length, depth] pairs that always miss, with no
//                  runner-up).
//                  Steps are checked against the forecast prefix: with a parent list the
//                  "kv-prefix-skip" set must be F and the positions from "kv-prefix-offset"
//                  on are the forecast ids; a full 0/1 mask (n x (n-past + n) entries) is
//                  checked row by row: the first F entries only for forecast rows, the rest of
//                  the prefix for all, cached entries of one sequence only (the row's own),
//                  and a tree among the new positions. Forecast positions are never kept.
//   "restore-count" restore(name) answers this count without a file; in sequence mode the
//                  cache then starts with that many prefix entries, which no real prediction
//                  reads (so a dialog over the prefix predicts as one without it)
//   "kv-cache"     {"layers", "heads", "dim", "seed", "scales" ([key, value] per layer;
//                  default 0.01 (l + 1), 0.02 (l + 1))}: an 8-bit cache of kvLength tokens behind
//                  getCacheSpec and getKVHead (keys, then values, each [token][dim]; byte q
//                  is (q - 128) x scale of its layer), and save also writes the NPU engine's
//                  dump "kv-cache.<role>.qnn-htp" of it; `refused` "save", "getCacheSpec",
//                  "getKVHead" and `failHead` inject failures
//   "single-turn"  what getMaxSingleTurnInputLength reports (default 1 << 20); a step over
//                  more positions is a violation in sequence mode
// Encoder mode (the float-output and named-input steps):
//   "encoder-rows" rows a float-output step returns (default: one per input token, or per
//                  "row-bytes" of input embeddings); element k of row r is 100 r + k + 0.5
//   "output-tensor-param" the fields of tensor kind 1 it states (absent ones are not written)
//   "output-dims"  the dimensions of tensor kind 1; "input-names" the named inputs
//   "image-output" bytes of a named-input step's output (each byte its index mod 256)
// Recording-training mode:
//   "training"     {"result": [floats]}: run_on_device_training keeps a copy of each map it
//                  is given in `trained` and returns the result; absent: the base's refusal
// Per-position logits mode:
//   "position-logits" rows of n-vocab floats; the float-vector steps (token ids, and input
//                  embeddings of "row-bytes" a row) then write one row per position, taking
//                  the rows in order across steps and from the first again after the last,
//                  and return the number of positions
// Steps of every form count towards `failCall`.
// The logits are handed out borrowed, from a buffer of the engine. The token checkpoint, the
// KV length, a mid-process hook and failure injection are public members for the tests.
// Every engine built and destroyed is counted, and the calls a dialog makes are written to
// one process-wide, thread-safe log as "<role>.<operation>[(<argument>)]", each with the id
// of the thread that made it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/engines/Engine.hpp"

namespace tevra::test {

class ScriptedEngine : public dunmar::Engine {
 public:
  ScriptedEngine(dunmar::Context& ctx, const nlohmann::json& config);
  ~ScriptedEngine() override;

  using dunmar::Engine::process;
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits,
                 bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits,
                 bool logits_all) override;
  // Tree step: sequence mode only (the base otherwise); a full 0/1 mask in sequence mode with
  // "forecast".
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                 dunmar::Tensor& logits, bool logits_all) override;
  bool updateKV(size_t n_past, const std::vector<bool>& selected) override;
  size_t getMaxSingleTurnInputLength() override { return singleTurn; }
  // Per row the row's next scripted token as its largest f32 logit; the failure injection of
  // the other forms; a pause raised by pauseQuery ends the call one row short; `batchRows`,
  // when not negative, is the result.
  size_t process(const std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
                 std::vector<dunmar::Tensor>& logits, bool logits_all) override;
  size_t process(const std::vector<uint8_t>& embeddings,
                 const std::vector<uint8_t>& perLayerEmbeddings,
                 const std::vector<int32_t>& attention_map, dunmar::Tensor& logits,
                 bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                 std::vector<float>& output, bool logits_all) override;
  size_t process(const std::vector<uint8_t>& embeddings, const std::vector<int32_t>& attention_map,
                 std::vector<float>& output, bool logits_all) override;
  size_t process(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                 std::vector<uint8_t>& output) override;
  void getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) override;
  void getInputTensorNames(std::unordered_set<std::string>& names) override;
  bool updateKV(size_t n_past) override;
  bool updateTokenCheckpoint(int32_t token, int32_t position) override;
  bool removeTokenCheckpoint(uint64_t count) override;
  std::pair<uint32_t, int32_t> rewindKVCacheToPrefixMatch(const std::vector<int32_t>& tokens,
                                                          uint32_t& n_past) override;
  bool load() override;
  // save writes "scripted.<role>" holding the KV length into the directory; restore reads it
  // back (the KV length, or `restoreResult` when that is not 0), 0 with an error without it.
  bool save(const std::string& name) override;
  bool getCacheSpec(dunmar::CacheFileSpec& spec) override;
  bool getKVHead(const dunmar::CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                 double* scales) override;
  // The 8-bit cache of "kv-cache" mode: the byte of one key or value and a layer's scale.
  uint8_t kvByte(bool key, uint32_t layer, uint32_t head, uint32_t token, uint32_t dim) const;
  double kvScale(bool key, uint32_t layer) const;
  bool kvCache = false;
  uint32_t kvLayers = 0, kvHeads = 0, kvDim = 0;
  uint64_t kvSeed = 0;
  std::vector<std::pair<double, double>> kvScales;
  // getKVHead of this (layer, head) fails.
  std::pair<uint32_t, uint32_t> failHead{UINT32_MAX, UINT32_MAX};
  size_t restore(const std::string& name, bool flag) override;
  // An in-memory image holds one position: the KV length becomes 1 (0 and an error for an
  // empty image, or when `refused` names "restore").
  size_t restore(dunmar::KVCacheBuffer& buffer, bool flag) override;
  // The raw-bytes embedding step: the vector form without per-layer rows.
  size_t process(const void* embeddings, size_t bytes, const std::vector<int32_t>& attention_map,
                 dunmar::Tensor& logits, bool logits_all) override;
  // The vector form without per-layer rows. In sequence mode each row stands for the token id
  // held in its first four bytes.
  size_t process(const std::vector<uint8_t>& embeddings, const std::vector<int32_t>& attention_map,
                 dunmar::Tensor& logits, bool logits_all) override;
  size_t getEmbeddingVectors() override { return rowBytes; }
  size_t getPerLayerEmbeddingVectors() override { return perLayerRowBytes; }
  bool cacheEosEmbedding(const std::vector<uint8_t>& embedding) override;
  bool cacheEosPerLayerEmbedding(const std::vector<uint8_t>& embedding) override;
  bool usesCrossAttention() override { return crossAttention; }
  uint32_t getModelInputType() override { return m_inputType; }
  void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& byteWidth) override;
  bool getPerformancePolicy(dunmar::PerformanceProfile& policy) override;
  bool setPerformancePolicy(const dunmar::PerformanceProfile& policy) override;
  void reset() override;
  void pauseQuery() override;
  // Setting operations: each is logged; one named in `refused` answers false.
  bool applyLoraAdapter(const std::string& name) override;
  bool setLoraStrength(const std::string& tensor, float value) override;
  bool releaseLoraAdapter(const std::string& name) override;
  std::string getAppliedLoraAdapter() override;
  bool setExecutionPriority(uint32_t priority) override;
  bool setVisionParam(const std::vector<int32_t>& params) override;
  bool setCrossAttentionHiddenStates(const std::vector<float>& states) override;
  bool registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) override;
  bool isLongContextEnabled() override { return longContext; }
  bool set(const nlohmann::json& settings) override;
  nlohmann::json get() override;
  bool applyEngineState(const std::shared_ptr<dunmar::EngineState>& state) override;
  std::shared_ptr<dunmar::EngineState> getEngineState() override;

  // Engines constructed completely / destroyed, since the last resetCounters().
  static int built();
  static int destroyed();
  static void resetCounters();

  static void record(const std::string& entry);
  static std::vector<std::string> calls();
  // The thread of each entry of calls(), in the same order.
  static std::vector<std::thread::id> callThreads();
  static void clearCalls();

  std::atomic<int> pauseCount{0};
  // Raised by pauseQuery; taken by the mid-process hook point.
  std::atomic<bool> pauseFlag{false};

  std::vector<int32_t> script;
  size_t scriptPos = 0;
  std::vector<std::vector<int32_t>> batchScript;
  size_t batchPos = 0;
  int64_t batchRows = -1;
  // Checkpoint entries (token, position) and the tokens the KV cache holds.
  std::vector<std::pair<int32_t, int32_t>> checkpoint;
  uint64_t kvLength = 0;
  size_t restoreResult = 0;
  // A step over more than `pauseAt` inputs calls `midProcess` after `pauseAt` of them; a pause
  // raised there ends the step with `pauseAt` as its result.
  size_t pauseAt = 0;
  std::function<void()> midProcess;
  // Failure injection: the process call of index `failCall` (from 0) returns `failResult`
  // and, with a `failError`, sets the error flag with it; likewise for updateKV calls.
  int failCall = -1;
  size_t failResult = 0;
  std::string failError;
  int failKvCall = -1;
  std::string failKvError;
  // The injected failure throws std::runtime_error (with the error text) instead; with
  // `failContextLimit` the full context a real engine's planner meets.
  bool failThrows = false;
  bool failContextLimit = false;
  bool failKvThrows = false;
  bool failRemoval = false;
  // The process call of this index hands out an empty logits tensor (every row's, batched).
  int emptyLogitsCall = -1;
  bool failLoad = false;
  int processCalls = 0;
  int updateKvCalls = 0;
  int loadCount = 0;
  // Embedding models.
  size_t rowBytes = 0;
  size_t perLayerRowBytes = 0;
  bool crossAttention = false;
  size_t crossResult = 1;  // result of an embedding step with cross attention
  bool refuseEos = false;
  std::vector<std::vector<uint8_t>> eosEmbeddings;
  std::vector<size_t> embeddingSteps;  // bytes of each embedding step
  std::vector<uint8_t> lastEmbeddings;  // input of the last float-output embedding step
  // Operation names ("applyLoraAdapter", "set", "applyEngineState", ...) that answer false.
  std::unordered_set<std::string> refused;
  std::vector<std::string> loraAdapters;
  bool longContext = false;
  // Called at the start of every token step (e.g. to block until the test lets it go) and
  // of every applyLoraAdapter.
  std::function<void()> onProcess;
  std::function<void()> onApplyLora;
  std::vector<float> crossAttentionStates;

  // Per-position logits mode: the rows, the next one to hand out, how many floats each step
  // leaves out of its logits, and every input the steps received, in order.
  std::vector<std::vector<float>> positionLogits;
  size_t positionPos = 0;
  size_t shortLogits = 0;
  std::vector<int32_t> fedTokens;
  std::vector<uint8_t> fedEmbeddings;

  // Sequence mode.
  bool sequence = false;
  uint64_t seed = 0;
  double differ = 0.0;
  uint64_t differSeed = 0;
  std::vector<uint64_t> differAt;
  std::vector<uint64_t> eosAt;
  bool bigram = false;
  std::vector<int32_t> eosAfter;
  // Sequence steps run; the first one's last row is `firstRow` when that is set (f32 logits).
  size_t sequenceSteps = 0;
  std::vector<float> firstRow;
  size_t singleTurn = size_t{1} << 20;
  // The committed tokens and the context state after each of them.
  std::vector<int32_t> cache;
  std::vector<uint64_t> cacheState;
  // The positions of the last step: tokens, parents, context states, attended lengths.
  std::vector<int32_t> stepTokens;
  std::vector<int32_t> stepParents;
  std::vector<uint64_t> stepState;
  std::vector<uint64_t> stepLength;
  std::vector<std::string> violations;
  // The token the model predicts after `state` with `length` tokens attended.
  int32_t predict(uint64_t state, uint64_t length) const;
  // Forecast mode ("forecast", "restore-count").
  bool forecast = false;
  uint64_t forecastPrefix = 0;
  double forecastAccuracy = 1.0;
  uint64_t forecastSeed = 0;
  size_t restoreCount = 0;
  // (anchor length, depth) pairs whose forecast misses with no runner-up ("miss-at").
  std::vector<std::pair<uint64_t, int32_t>> forecastMissAt;
  bool forecastMisses(uint64_t length, int32_t depth) const;
  // Prefix entries at the start of the cache; the last "kv-prefix-skip" and
  // "kv-prefix-offset" set (-1 before any).
  size_t prefixEntries = 0;
  int64_t prefixSkip = -1;
  int64_t prefixOffset = -1;
  // Per position of the last step: forecast depth (-1 for a real token); whether it ran
  // under a full mask.
  std::vector<int32_t> stepDepth;
  bool stepMasked = false;
  // The greedy token `depth` + 1 after the prediction of (state, length), and the peak a
  // forecast row of that depth gives (the right token, or another one on a miss).
  int32_t forecastTarget(uint64_t state, uint64_t length, int32_t depth) const;
  int32_t greedyAhead(uint64_t state, uint64_t length, int32_t depth) const;
  // The context state after `token` follows `state`.
  static uint64_t extendState(uint64_t state, int32_t token);
  std::vector<std::shared_ptr<dunmar::ModelIOAdaptor>> adaptors;

  // Recording-training mode.
  std::vector<float> run_on_device_training(dunmar::TrainingData& data) override;
  bool training = false;
  std::vector<float> trainingResult;
  std::vector<dunmar::TrainingData> trained;

 private:
  uint32_t m_inputType = 1;
  bool m_hasPolicy = false;
  dunmar::PerformanceProfile m_policy{};
  struct TensorParam {
    std::string dataType = "QNN_DATATYPE_FLOAT_32";
    double scale = 1.0;
    int32_t offset = 0;
    uint64_t bytes = 4;
  };
  TensorParam m_tensorParam;
  TensorParam m_perLayerTensorParam;  // kind 15
  std::unique_ptr<nlohmann::json> m_encoderMode;  // the encoder-mode keys of the configuration
  // Rows of a float-output step over `inputs` inputs.
  size_t encoderRows(size_t inputs, std::vector<float>& output);
  // The per-position logits of a step over `positions` positions.
  size_t positionRows(size_t positions, std::vector<float>& logits);
  int32_t m_logitsType = dunmar::Tensor::FLOAT_32;
  double m_logitsScale = 1.0;
  int32_t m_logitsOffset = 0;
  std::vector<uint8_t> m_logits;
  std::vector<std::vector<float>> m_batchLogits;  // one row per batch row
  uint64_t m_argmax = 0;
  std::unique_ptr<nlohmann::json> m_settings;
  std::string m_appliedAdapter;
  std::shared_ptr<dunmar::EngineState> m_state;

  void getCacheSpecOf(dunmar::CacheFileSpec& spec) const;
  // Logs the call and answers whether the operation is not refused.
  bool scripted(const std::string& operation, const std::string& argument);

  // Fails the step when injected; otherwise writes the next scripted logits.
  bool failStep(size_t& result);
  void writeLogits(dunmar::Tensor& out);
  // The sequence model's step over positions with their parents.
  // `rootState` and `rootLength`, when given, hold per position the context of a position
  // without parent (a masked step); otherwise that context is the whole cache.
  size_t sequenceStep(const std::vector<int32_t>& tokens, const std::vector<int32_t>& parents,
                      dunmar::Tensor& out, bool logitsAll, const std::vector<uint64_t>* rootState = nullptr,
                      const std::vector<uint64_t>* rootLength = nullptr);
  // A step under a full 0/1 mask: the rows checked, their parents and contexts derived.
  size_t maskedStep(const std::vector<int32_t>& tokens, const std::vector<int32_t>& mask, dunmar::Tensor& out,
                    bool logitsAll);
  // The state after `token` follows `from`.
  uint64_t nextState(uint64_t from, int32_t token) const;
  // The prefix checks of a step with a parent list; false after a violation.
  bool checkPrefixSettings(const std::vector<int32_t>& tokens);
  // A sequence-mode step takes `pauseAt` positions when a pause is raised in `midProcess`.
  bool pausedBefore(size_t positions);
  // Sequence-mode dispatch of the token forms: chain, parent list or full mask. It answers the
  // rows run when `logitsAll` or `everyRow` (the parent-list form outside forecast mode), else 1.
  size_t sequenceDispatch(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention,
                          dunmar::Tensor& out, bool logitsAll, bool everyRow = false);
  void violation(const std::string& what);
  // Fails the commit when injected (the call is counted either way).
  bool failKvStep();
  void clearStep();
  std::vector<uint8_t> m_sequenceLogits;
};

// Makes dunmar::Engine::create build ScriptedEngine for {"type": "scripted"}; idempotent.
void registerScriptedEngine();

}  // namespace tevra::test
