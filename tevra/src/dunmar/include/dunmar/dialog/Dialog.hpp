// Base of every dialog kind: one conversation with a language model. It owns the model
// context, the tokenizer, the samplers and engines by role, the LoRA configurations, the
// prompt format and the stop sequences, and holds the counters and flags that queries,
// processing, pause and save share. Dialogs are made only by Dialog::create.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/State.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/ConversationCounters.hpp"
#include "dunmar/dialog/PausedQuery.hpp"
#include "dunmar/dialog/PromptFormat.hpp"
#include "dunmar/dialog/ResponseCallback.hpp"
#include "dunmar/dialog/Sentence.hpp"
#include "dunmar/dialog/StopSequence.hpp"
#include "dunmar/engines/PerformanceProfile.hpp"
#include "support/Kpi.hpp"

namespace tevra::log {
struct Logger;
}

namespace dunmar {

class Context;
class Encoder;
class Engine;
class EngineState;
class Env;
class GpioMarker;
class GrammarMatcher;
class LoraConfig;
class ModelIOAdaptor;
class Sampler;
class Tokenizer;
class Dialog;

// Writes one token's embedding row (rowBytes bytes) into `row`.
using T2ECallback = std::function<void(Dialog& dialog, int32_t token, void* row, uint32_t rowBytes)>;

// Harmony chat-format settings ("harmony" of the dialog configuration).
struct HarmonySettings {
  std::string type = "gpt-oss";
  bool useHarmonyResponse = false;
  std::string reasoningFormat = "none";
  std::string chatFormat = "none";
  std::string tokenizerVocabPath;

  // A value that is not an object, or a missing key, gives the default; a key of the wrong
  // type is the JSON library's type error.
  static HarmonySettings fromJson(const nlohmann::json& value);
};

// Data type and quantisation of an engine's embedding input.
struct EngineInputQuant {
  std::string dataType = "QNN_DATATYPE_FLOAT_32";
  double scale = 1.0;
  int32_t offset = 0;
};

// An encoder's embeddings and their conversion to the engine input.
struct EmbeddingQuant {
  std::string dataType = "QNN_DATATYPE_FLOAT_32";
  double scale = 1.0;
  int32_t offset = 0;
  double requantScale = 1.0;
  int32_t requantOffset = 0;
  float elementSize = 1.0f;  // bytes per element
};

// The conversion of table rows to the engine input: requantScale = table scale / engine scale,
// requantOffset = requantScale x table offset - engine offset, truncated toward zero. An
// engine scale of 0 gives 1.0 and 0; the offset saturates at the int32 range (NaN gives 0).
void setRequantization(EmbeddingQuant& table, const EngineInputQuant& engine) noexcept;

// Encoder data type -> engine input data type -> conversion.
using EmbeddingConversions = std::map<std::string, std::map<std::string, T2ECallback>>;

class Dialog : public State {
 public:
  using EngineMap = std::unordered_map<std::string, std::shared_ptr<Engine>>;
  // Microseconds of a steady clock; the timed operations read it through m_clock.
  using Clock = uint64_t (*)();
  static uint64_t steadyClockUs();

  using TextCallback = std::function<bool(const std::string& text, Sentence::Code code)>;
  using BatchCallback = std::function<bool(const std::vector<std::string>& texts,
                                           const std::vector<bool>& finished, Sentence::Code code)>;

  // Builds the kind named by "type" (default "basic"), or a nested dialog when the
  // configuration holds "nested-generator". Never returns an empty pointer; throws on every
  // failure, with nothing left built.
  static std::unique_ptr<Dialog> create(const std::shared_ptr<Env>& env, const std::string& name,
                                        const nlohmann::json& config);
  // Strict parse of the whole stream first; parse errors pass on.
  static std::unique_ptr<Dialog> create(const std::shared_ptr<Env>& env, const std::string& name,
                                        std::istream& config);
  // Throws std::runtime_error "<path>: file does not exist" for a missing file.
  static std::unique_ptr<Dialog> create(const std::shared_ptr<Env>& env, const std::string& name,
                                        const std::filesystem::path& config);
  // The kind names, in the factory's order.
  static std::vector<std::string> list();

  // Reads the engine-level dialog configuration and builds every part; the tokenizer is
  // built on a thread of its own meanwhile. Throws on every failure (the parts built so far
  // are released, the tokenizer thread is joined, a preloaded-model cache stays in `env`).
  Dialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config);
  ~Dialog() override;
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  const char* getTraceName() const override { return "Dialog"; }

  // Text query: assembles the chat prompt for the sentence code, tokenises it, reuses the
  // cached prefix for REWIND, hands the tokens to processing and removes a completed stop
  // sequence from the engines afterwards. Returns processing's result, or false after a
  // refusal through abort. Invalid UTF-8 is the tokenizer's std::runtime_error;
  // tevra::ContextLimitException leaves a query that does not fit. At level 4 the dialog
  // logs the prompt text and its tokens: verbose logs contain user prompts.
  virtual bool query(const std::string& text, Sentence::Code code, TextCallback callback);
  // Batched text query: every prompt is formatted and tokenised as the text query does it
  // (one query counted for the batch) and the rows are generated together by batched
  // processing, which reports through `callback`. REWIND and, for the generating codes, stop
  // sequences are refused with an error line and false, without calling the callback. No
  // prefix reuse and no sampler-history update. At level 4 prompts and tokens are logged.
  virtual bool query(const std::vector<std::string>& prompts, Sentence::Code code, BatchCallback callback);
  // Token query: ids in, output through `callback`. COMPLETE and BEGIN open the answer with
  // the last token (unless cut by a stop sequence), the end token after the first query and
  // BOS; REWIND reuses the cached prefix and feeds the rest; only COMPLETE, END and RESUME
  // generate. Pause refusals come before the query is counted. A look-up-table dialog turns
  // the ids into rows and runs the token-output embedding query.
  virtual bool query(const std::vector<int32_t>& tokens, Sentence::Code code, ResponseCallback callback);
  // Embedding queries: rows in (a RESUME overwrites `embeddings` with the paused rows), text
  // or token output; an empty converter gets the table's default. Nothing is added to the
  // rows; the query is counted before the pause refusals. The text form applies the stop
  // sequences and cuts the rows of a completed one from the KV cache.
  virtual bool query(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayerEmbeddings,
                     Sentence::Code code, T2ECallback t2e, T2ECallback perLayerT2e, TextCallback callback);
  virtual bool query(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayerEmbeddings,
                     Sentence::Code code, T2ECallback t2e, T2ECallback perLayerT2e, ResponseCallback callback);
  // A complete user turn into the KV cache, answered by nobody; the end token then stands
  // as the last token.
  virtual bool prefill(const std::string& text);
  // Adds the tokens to the penalty history (row 0) of every "primary" sampler.
  void recordPromptTokens(const std::vector<int32_t>& tokens);
  // Drops the prefix every engine still caches from `tokens`; when the whole list is cached
  // it becomes the engine's next cached token (m_rewindAtBoundary). Always true.
  bool reuseKVPrefix(std::vector<int32_t>& tokens);
  bool isHarmonyJsonOutput() const { return false; }
  std::string getHarmonyMessages() const { return std::string(); }

  // Returns the dialog to the start of a conversation; engines and samplers are reset, the
  // error flag is cleared (the fatal flag is not).
  virtual void reset();
  // Saved state in a directory; not built yet: both answer false.
  // Writes "dialog.json", "unprocessed-data", every engine's and sampler's files and the
  // kind's own state file (stateFileName) into the directory (the dialog's name when `path`
  // is empty); false when there is nothing to save, a file cannot be written or an engine fails.
  virtual bool save(const std::string& path);
  // Reads them back; "unprocessed-data" must hold exactly the sizes "dialog.json" names.
  // Throws the JSON library's parse and type errors for a malformed "dialog.json".
  virtual bool restore(const std::string& path);
  virtual bool supportsPauseResume() { return false; }
  virtual bool supportsGrammar() { return false; }
  // End of construction: records the first engine's model input kind and passes the trace
  // collector on.
  virtual void completeInit();
  // Byte size of one embedding row of the primary engine; 0 in the base.
  virtual uint64_t getEngineEmbeddings() { return 0; }

  // Step-wise generation for hosts that stream the text themselves: a prompt step, then one
  // decode step per token. No streaming, stop sequences, timing, pause or State flags. On
  // success `out` holds exactly the sampled token (not in the KV cache yet); on failure it is
  // unchanged. `scratch` is not used. The base refuses every step.
  virtual bool processTokensStep(std::vector<int32_t>& tokens, std::vector<int32_t>& scratch,
                                 std::vector<int32_t>& out);
  virtual bool processEmbeddingsStep(const void* data, size_t bytes, std::vector<int32_t>& scratch,
                                     std::vector<int32_t>& out);
  virtual bool processNextStep(const std::vector<int32_t>& tokens, std::vector<int32_t>& scratch,
                               std::vector<int32_t>& out);
  // The base treats every token as an end token.
  virtual bool isEos(int32_t token);
  virtual int32_t getBosToken() { return 0; }
  virtual int32_t getEosToken() { return 0; }
  virtual int32_t getPadToken() { return 0; }
  virtual uint32_t getNPast() { return 0; }
  virtual size_t getContextSize() { return 0; }
  virtual size_t getVocabSize() { return 0; }
  // The primary sampler's parameters as compact JSON text; the base leaves `out` alone. Both
  // answer 0 in the base.
  virtual int32_t getSamplerParams(std::string& out);
  // One parameter of the primary sampler: 0 set, -5 unsupported key, -1 failure (nothing set).
  virtual int32_t setSamplerParam(const std::string& key, const std::string& value);

  // Prompt processing and generation (the kinds provide them).
  virtual bool process(std::vector<int32_t>& tokens, TextCallback callback) = 0;
  virtual bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) = 0;
  // Batched processing: `tokens` holds the prompts of all rows one after another, `lengths`
  // one count per row; on return `tokens` holds the rows' last sampled tokens. The base
  // throws std::runtime_error.
  virtual bool process(std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
                       BatchCallback callback);
  virtual bool process(std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
                       ResponseCallback& callback);
  virtual bool supportsLongContext() { return false; }
  // Prompt tokens the kind's processing takes now: it refuses a longer prompt ("Context Size
  // was exceeded"). No bound in the base.
  virtual size_t promptTokenRoom() const { return SIZE_MAX; }
  // Embedding prompts: the base refuses them with std::runtime_error.
  virtual bool process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback);
  virtual bool process(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayerEmbeddings,
                       T2ECallback t2e, T2ECallback perLayerT2e, TextCallback callback);
  virtual bool process(std::vector<uint8_t>& embeddings, T2ECallback t2e,
                       ResponseCallback& callback);
  virtual bool process(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayerEmbeddings,
                       T2ECallback t2e, T2ECallback perLayerT2e, ResponseCallback& callback);

  // Ends a query with an error: logs "[abort] <message>" at level 1, sets the error flag
  // with the message, closes the caller's stream with ABORT and empty content, returns false.
  // Safe on worker threads. An empty function throws std::bad_function_call after the
  // failure was recorded.
  bool abort(const std::string& message, const TextCallback& callback);
  bool abort(const std::string& message, const BatchCallback& callback);
  bool abort(const std::string& message, ResponseCallback& callback);

  // Asks a running query to stop at its next safe point; callable from any thread.
  void pauseQuery();
  // Drops the pause requests of the dialog and of its engines that no step consumed: a
  // query that begins is not paused by a signal meant for an earlier one.
  void clearPauseRequests();
  // Whether a paused query is held for a resume query.
  bool isPaused() const noexcept { return m_pausedQuery.held(); }

  void recordInitTime(uint64_t microseconds) { m_kpis.init.add(microseconds); }
  // Refreshes the last query's token counts and rates and returns the record.
  DialogKpis& kpis();
  // "init:[…] prompt:[…] generate:[…] save:[…] restore:[…]  tps-prompt:… tps-generate:…"
  // with `separator` after each bracket.
  static std::string kpisToString(const DialogKpis& kpis, const char* separator, size_t length);

  // The most probable next tokens of one logits row (element type 1, 2, 5 or 6), to start
  // branching streams: after the "primary" sampler's penalties of row 0 and a softmax at
  // temperature 1, at most k candidates are walked, most probable first; each becomes the
  // last token, one below `threshold` ends the walk, an end token is reported to `callback`
  // with empty text and CONTINUE, and any other is appended to `streams` as a one-token list
  // and recorded in the sampler's history row of that list's index. Float16 rows are widened
  // to float32 first; a borrowed float, u8 or u16 row keeps the kernels' rewrites. Another
  // element type writes "Unsupported logits datatype" on standard error and changes nothing.
  // Throws std::runtime_error without a "primary" sampler, and "k > 0" for k 0 (after the
  // penalties, before anything is appended).
  void getTopK(Tensor& logits, std::vector<std::vector<int32_t>>& streams, uint64_t k, TextCallback callback,
               float threshold);
  // The kernel of getTopK over stored values of type T (uint8_t, uint16_t or float).
  template <class T>
  void getTopKTyped(const Tensor& logits, std::vector<std::vector<int32_t>>& streams, uint64_t k,
                    TextCallback callback, float threshold);

  // Tensor queries. The embedding width of the context ("n-embd"); the byte sizes of one
  // embedding row and one per-layer embedding row of the "primary" engine, and the dimensions
  // of its tensor of `kind`. The engine queries throw std::runtime_error "Engine not
  // initialized" without a "primary" engine; no lookup adds a role.
  virtual int32_t getEmbeddingSize();
  virtual size_t getEmbeddingVectors();
  virtual void getTensorDimensions(std::vector<uint32_t>& dims, uint32_t kind);
  virtual size_t getPerLayerEmbeddingVectors();

  // One training step of the "primary" engine over `data`, completed in place first: for each
  // tensor i of batch b of "input_ids" (N tensors, the count of the first batch), a "targets"
  // tensor shorter than its input becomes int64 labels of the input's count and dims, -100
  // before the target values (int32 or int64, read by type); "attention_mask" and
  // "base_path_tnsr" are replaced by B batches of N tensors: int64 ones of the input's count
  // and dims, and the bytes of m_trainingBasePath as a u8 tensor (dims [length]). Returns the
  // engine's result unchanged. Throws std::runtime_error, before anything changes, without a
  // "primary" engine, without an "input_ids" batch, when a batch holds fewer than N inputs or
  // "targets" fewer batches or tensors than needed, or for targets of another element type.
  virtual std::vector<float> train(TrainingData& data);

  // Engines by role. Log lines go to the environment's logger; roles and names reach them
  // only as "{}" arguments.
  //
  // The engine of a role, or null after the ERROR "Dialog::getEngine: specified {} engine
  // type is invalid."; a hit writes the get-engine timing.
  std::shared_ptr<Engine> getEngine(const std::string& role);
  // The engine of a role, or null; no line and no timing (a dialog looks up another's).
  Engine* findEngine(const std::string& role) const noexcept {
    const auto it = m_engines.find(role);
    return it != m_engines.end() ? it->second.get() : nullptr;
  }
  // Replaces the engine of an existing role; the bound flag moves from the old engine to
  // the new one. A null engine, an engine bound elsewhere or a role not in the map: false
  // with an ERROR line.
  virtual bool bindEngine(const std::string& role, std::shared_ptr<Engine> engine);
  // Takes an engine that other dialogs also use, with an engine state of this dialog for it:
  // false (no line) while another dialog has it claimed.
  virtual bool shareEngine(const std::string& role, const std::shared_ptr<Engine>& engine);
  // shareEngine for each entry; throws std::runtime_error "Error: Failed to bind engine."
  // at the first refusal (roles shared before it stay).
  virtual void bindSharedEngines(const EngineMap& engines);
  // Hands this dialog's engine states to the shared engines before a query and clears their
  // KV prefix reuse. Throws std::runtime_error when the state and engine counts differ.
  virtual bool updateEngineStates();
  // Claims every shared engine, all or none (WARN "All engines are not free." when one is
  // claimed already); releaseEngines gives them back.
  bool areEnginesFree();
  void releaseEngines() noexcept;
  // Cuts every engine's KV cache back to m_counters.nPast; stops at the first false.
  virtual bool syncEnginesKV();
  // Throws std::runtime_error "Cannot enable Long Context on this dialog." when an engine has
  // long context and the kind does not support it.
  virtual void validateLongContext();

  // LoRA and engine settings. The LoRA operations claim the role's engine for their call and
  // are refused while another dialog holds a shared engine.
  std::string getAppliedLoraAdapter(const std::string& role);
  virtual bool applyLoraAdapter(const std::string& name, const std::string& role);
  virtual bool applyLoraStrength(const std::string& tensor, const std::string& role, float strength);
  virtual bool releaseLoraAdapter(const std::string& name, const std::string& role);
  virtual bool setExecutionPriority(const std::string& role, uint32_t priority);
  // Stores the policy and hands it to every engine.
  void setPerformancePolicy(PerformanceProfile policy);
  const PerformanceProfile* getPerformancePolicy() const noexcept { return &m_performancePolicy; }
  // Every engine is asked, also after a refusal; true when all accepted (or there are none).
  bool setVisionParam(const std::vector<int32_t>& params);
  bool setCrossAttentionHiddenStates(const std::vector<float>& states);
  bool registerModelAdaptor(std::shared_ptr<ModelIOAdaptor> adaptor);
  // The table-to-engine conversion of the embedding (per-layer embedding) input, from the
  // first engine's input parameters.
  void updateLutQuantParams();
  void updatePerLayerLutQuantParams();

  // Embedding input. Requantises `count` table elements at `source` into `count` engine-input
  // elements at `destination` (m_embeddingQuant over m_engineInputQuant; a packed 4-bit table
  // writes `count` rounded down to even). Out-of-range results saturate, NaN gives 0; a pair
  // without a rule writes nothing. Throws std::runtime_error "Unsupported requantization
  // operation." for a 4-bit table over an input other than unsigned 8 or 16 bits.
  void quantizeEmbedding(const char* source, void* destination, uint64_t count);
  // The per-layer twin (m_perLayerEmbeddingQuant over m_perLayerEngineInputQuant; no 4-bit
  // tables); never throws.
  void quantizePerLayerEmbedding(const char* source, void* destination, uint64_t count) noexcept;
  // The form in which callers supply embeddings: the engine input's type, scale, offset and
  // element width, or "QNN_DATATYPE_FLOAT_32", 1.0, 0, 4 when float is requested or the
  // table is float.
  void getInputQuantParam(std::string& dataType, double& scale, int32_t& offset, uint64_t& elementBytes,
                          bool floatRequested) const;
  // The text encoder's table start and byte size; false, null and 0 without an encoder.
  bool getEmbeddingLut(const void*& table, uint64_t& size) const;
  // The conversion of the table's type into the engine input's type (the float copy for a
  // float table); empty when the table has none.
  T2ECallback defaultEmbeddingConversion() const;
  T2ECallback defaultPerLayerEmbeddingConversion() const;
  // Prompt rows of the table (per-layer table) in the engine input's form: unchanged for a
  // float table or equal types with identity quantisation, else requantised into
  // bytes / elementSize elements of the engine input's width.
  void prepareEmbeddingRows(std::vector<uint8_t>& rows);
  void preparePerLayerEmbeddingRows(std::vector<uint8_t>& rows);

  // Replaces the stop sequences with the "stop-sequence" strings of an object; any other
  // value removes them. A wrongly typed entry is the JSON library's type error, before
  // anything changes.
  void setStopSequence(const nlohmann::json& value);
  // The stop-sequence filter over one streamed piece; the result goes back to generation
  // (false ends the answer).
  bool filterStopSequences(const std::string& piece, Sentence::Code code,
                           const TextCallback& callback);
  std::string heldText() const;
  void clearStopSequenceHold();
  // Start of every generating answer, and reset: no partial match, nothing held.
  void resetStopSequenceFilter();

  // Read access for the interface layer (tevra/src): the context, the tokenizer, the
  // samplers by role, the environment, the counters, the table's quantisation and the width
  // of one engine-input element.
  const std::shared_ptr<Env>& env() const noexcept { return m_env; }
  const Context* context() const noexcept { return m_ctx.get(); }
  Tokenizer* tokenizer() const noexcept { return m_tokenizer.get(); }
  Encoder* encoder() const noexcept { return m_encoder.get(); }
  const std::unordered_map<std::string, std::shared_ptr<Sampler>>& samplers() const noexcept { return m_samplers; }
  const ConversationCounters& counters() const noexcept { return m_counters; }
  const EmbeddingQuant& embeddingQuant() const noexcept { return m_embeddingQuant; }
  uint64_t embeddingInputBytes() const noexcept { return m_embeddingInputBytes; }
  // The pieces the paused query has streamed (the interface layer counts its answer limit
  // across a pause).
  uint32_t pausedPieces() const noexcept { return m_pausedQuery.pieces(); }
  void setPausedPieces(uint32_t pieces) noexcept { m_pausedQuery.setPieces(pieces); }

 private:
  // Tests reach the members through it (tests/support/DialogTestAccess.hpp); the library
  // defines none.
  friend struct DialogTestAccess;

  // The members, in one list across the access sections: declaration order is release order
  // reversed (the context outlives the engines, the engines what is declared after them).
  // Protected members are read and written by the dialog kinds; private ones only by the base.
  uint64_t m_embeddingInputBytes = 32;
  uint64_t m_perLayerEmbeddingInputBytes = 32;

 protected:
  std::vector<uint8_t> m_prefixKvCache;
  std::shared_ptr<Env> m_env;
  std::shared_ptr<Context> m_ctx;
  std::unique_ptr<Encoder> m_encoder;

 private:
  std::unique_ptr<Encoder> m_perLayerEncoder;

 protected:
  std::shared_ptr<Tokenizer> m_tokenizer;
  std::unique_ptr<GpioMarker> m_gpioMarker;
  std::unordered_map<std::string, std::shared_ptr<Sampler>> m_samplers;
  EngineMap m_engines;

 private:
  EngineMap m_sharedEngines;
  std::unordered_map<std::string, std::shared_ptr<EngineState>> m_engineStates;
  std::unordered_map<std::string, std::shared_ptr<LoraConfig>> m_loraConfigs;
  HarmonySettings m_harmony;
  PromptFormat m_promptFormat;
  StopSequenceMatcher m_stopSequences;

 protected:
  DialogKpis m_kpis;
  uint32_t m_nQueries = 0;
  ConversationCounters m_counters;

 private:
  HeldStopText m_heldStop;

 protected:
  T2ECallback m_tokenToEmbedding;
  T2ECallback m_tokenToPerLayerEmbedding;
  uint32_t m_inputType = 255;
  bool m_rewindAtBoundary = false;
  std::atomic<bool> m_pauseRequested{false};
  bool m_primaryReady = false;
  std::vector<uint8_t> m_unprocessedEmbedding;
  std::vector<int32_t> m_unprocessedTokens;
  uint32_t m_batchQueryCount = 0;
  PausedQuery m_pausedQuery;
  T2ECallback m_lutTokenToEmbedding;

 private:
  EmbeddingConversions m_embeddingConversions;
  EmbeddingConversions m_perLayerEmbeddingConversions;
  EngineInputQuant m_engineInputQuant;
  EmbeddingQuant m_embeddingQuant;
  EngineInputQuant m_perLayerEngineInputQuant;
  EmbeddingQuant m_perLayerEmbeddingQuant;
  PerformanceProfile m_performancePolicy = static_cast<PerformanceProfile>(0);
  PerformanceProfile m_defaultPerformancePolicy = static_cast<PerformanceProfile>(0);
  std::string m_trainingBasePath;

 protected:
  // Tokens a grammar forced ahead of sampling; always 0 in this build.
  uint32_t m_jumpForwardTokens = 0;
  // Always empty in this build (a configured grammar is refused).
  std::unique_ptr<GrammarMatcher> m_grammarMatcher;
  // The last piece streamed was a token the engines had already run (the cached token put
  // back by the prefix reuse); every other streamed token is still waiting for its step.
  bool m_streamedTokenInCache = false;
  // Tests replace it to time the engine and LoRA operations exactly.
  Clock m_clock = &Dialog::steadyClockUs;

 protected:
  // The save directory of `path` (the dialog's name when `path` is empty).
  std::string saveDirectory(const std::string& path) const;
  // A file of the kind's own state, written by save() beside "dialog.json" in the directory
  // being written, before it takes the target's place: its name, or null (the base's: none).
  virtual const char* stateFileName() const { return nullptr; }
  // Its content (asked for only when there is a name).
  virtual void writeState(nlohmann::json& state) const;
  // Reads the state file `name` of the save directory `dir` (at most `limit` bytes): true
  // with `state` null when there is none; false, logged, when it is there but is no regular
  // file, is longer or cannot be read. The JSON library's errors for a malformed file pass on.
  bool readStateFile(const std::string& dir, const char* name, size_t limit, nlohmann::json& state) const;
  // Logs why the file `name` of the save directory `dir` cannot be read (errno); false.
  bool unreadable(const std::string& dir, const char* name) const;
  // True where restore() may find the engine of `role` holding nothing: the kind rebuilds its
  // cache before it reads it again. No engine in the base.
  virtual bool mayRestoreEmpty(const std::string& /*role*/) const { return false; }
  // Logger of the dialog's environment when it admits `level`, else null.
  std::shared_ptr<tevra::log::Logger> loggerAt(int32_t level) const;
  // Clears the error flag and the message (the fatal flag stays).
  void clearError();
  // The per-prompt steps of the text queries. The answer reset and prologue of COMPLETE and
  // BEGIN: counters cleared, the pending last token, the instruction tag with the system block
  // (first query) or the end token, then the begin token.
  void startAnswer(std::string& prompt, std::vector<int32_t>& tokens);
  // The prompt format of the dialog's chat template around `text`.
  void formatPrompt(std::string& prompt, const std::string& text) const;
  // The closing tags that hand the turn to the assistant.
  void closePrompt(std::string& prompt) const;
  // The refusal text of a query with `code` in the present pause state, or null.
  const char* pauseRefusal(Sentence::Code code);
  // Shared start of both embedding queries: default converters, counting, pause refusals and
  // the paused rows for RESUME. Returns the refusal text, or null.
  const char* embeddingQueryPrologue(std::vector<uint8_t>& embeddings, const std::vector<uint8_t>& perLayer,
                                     Sentence::Code code, T2ECallback& t2e, T2ECallback& perLayerT2e);
  // KV-cache rows the pieces held by a completed stop sequence took: the last piece streamed
  // has reached the cache only when it was the cached token the prefix reuse put back.
  uint32_t stopSequenceRowsInCache() const noexcept;
  // Removes the pieces held by a completed stop sequence from every engine; false after an
  // abort.
  bool removeStopSequenceTokens(const TextCallback& callback);

 private:
  // The steps of construction, in their order.
  // The prompt format, the harmony settings and the stop sequences.
  void readPromptSettings(const nlohmann::json& config);
  void announceHarmonyParser(const nlohmann::json& config) const;
  void buildSamplers(const nlohmann::json& config);
  // One engine per role; the first training configuration gives m_trainingBasePath.
  void buildEngines(const nlohmann::json& config);
  // The look-up-table encoders and their conversions to the engine input.
  void buildEncoders(const nlohmann::json& config);

  // The conversion tables (every main entry; the per-layer ones without 4-bit tables).
  void addEmbeddingConversions();
  void addPerLayerEmbeddingConversions();
  // One table row of token `token` into `row` (rowBytes bytes), as the entry for the given
  // element widths converts it; a token outside the table writes the error line and nothing.
  void convertEmbeddingRow(int32_t token, void* row, uint32_t rowBytes, uint32_t tableBytes,
                           uint32_t outputBytes);
  void convertPerLayerEmbeddingRow(int32_t token, void* row, uint32_t rowBytes, uint32_t tableBytes,
                                   uint32_t outputBytes);
  bool deliverHeld(const std::string& piece, Sentence::Code code, const TextCallback& callback);
  // Serialises the failure records of aborts on worker threads.
  std::mutex m_abortMutex;
};

}  // namespace dunmar
