// The dialog kind "basic": one engine and one sampler in role "primary".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/dialog/Dialog.hpp"

namespace dunmar {

struct Tensor;
class Sampler;

class BasicDialog : public Dialog {
 public:
  // After the base construction, a dialog with engines but none in role "primary" is left
  // failed with "\"primary\" engine not present in config!".
  BasicDialog(const std::shared_ptr<Env>& env, const std::string& name,
              const nlohmann::json& config);
  ~BasicDialog() override;

  const char* getTraceName() const override { return "Dialog::Basic"; }
  bool supportsPauseResume() override { return true; }
  bool supportsGrammar() override { return true; }
  // Does nothing once the primary engine was found; otherwise the base step and the check
  // again (engines may have been bound since).
  void completeInit() override;

  // The primary engine's embedding row size; std::out_of_range without a primary engine.
  uint64_t getEngineEmbeddings() override;

  // Step-wise generation on the primary engine and sampler (see Dialog). A token prompt reuses
  // the cached prefix (or starts afresh, restoring the prefix image); an embedding prompt
  // always starts afresh. A next step takes exactly one token. False, with one log line, when
  // the context has no room (no engine call), the engine or the KV update fails, or the
  // sampler gives no token.
  bool processTokensStep(std::vector<int32_t>& tokens, std::vector<int32_t>& scratch,
                         std::vector<int32_t>& out) override;
  bool processEmbeddingsStep(const void* data, size_t bytes, std::vector<int32_t>& scratch,
                             std::vector<int32_t>& out) override;
  bool processNextStep(const std::vector<int32_t>& tokens, std::vector<int32_t>& scratch,
                       std::vector<int32_t>& out) override;
  // The context's end-token set and special tokens, m_counters.nPast, context length, vocabulary size.
  bool isEos(int32_t token) override;
  int32_t getBosToken() override;
  int32_t getEosToken() override;
  int32_t getPadToken() override;
  uint32_t getNPast() override { return m_counters.nPast; }
  size_t getContextSize() override;
  size_t getVocabSize() override;
  // "frequency-penalty", "penalize-last-n", "presence-penalty", "repetition-penalty", "temp",
  // "top-k", "top-p"; floats rounded to two decimals. -1 without a primary sampler.
  int32_t getSamplerParams(std::string& out) override;
  int32_t setSamplerParam(const std::string& key, const std::string& value) override;

  using Dialog::process;
  // Runs the prompt through the primary engine, commits it, samples and streams the first
  // token, then generates until an end token, the callback's refusal, a pause or a full
  // context (tevra::ContextLimitException). False when the dialog is failed on entry, the
  // model takes other input, or after an abort. On return `tokens` holds the last sampled
  // token. A query resumed from a pause continues with the held input.
  bool process(std::vector<int32_t>& tokens, TextCallback callback) override;
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;
  // Several prompts as the rows of one batch: one batched engine call for the prompts and one
  // per decode step, every row sampled with its own penalty history, the rows streamed
  // together (finished rows with empty text). The first batch fixes the row count of the
  // dialog. False for an empty batch, a different row count, a pause or tokens not taken by
  // the model; an abort for engine and sampling failures; tevra::ContextLimitException for a
  // full context.
  bool process(std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
               BatchCallback callback) override;
  bool process(std::vector<int32_t>& tokens, const std::vector<uint64_t>& lengths,
               ResponseCallback& callback) override;
  bool supportsLongContext() override { return true; }
  // What the context holds beyond the tokens already in it.
  size_t promptTokenRoom() const override;
  // The same for a prompt of embedding rows; the converter turns generated tokens into rows.
  bool process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback) override;
  bool process(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayerEmbeddings,
               T2ECallback t2e, T2ECallback perLayerT2e, TextCallback callback) override;
  bool process(std::vector<uint8_t>& embeddings, T2ECallback t2e,
               ResponseCallback& callback) override;
  bool process(std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayerEmbeddings,
               T2ECallback t2e, T2ECallback perLayerT2e, ResponseCallback& callback) override;

  // The decode loop: one engine step per token, from the token sampled last (in `tokens`)
  // and the logits of the processing call. The callers report through the State.
  bool processFollowOnGeneration(std::vector<int32_t>& tokens, Tensor& logits,
                                 ResponseCallback& callback);
  // The batched decode loop from the rows' sampled tokens and their finished flags.
  bool processFollowOnGeneration(std::vector<int32_t>& tokens, std::vector<Tensor>& logits,
                                 ResponseCallback& callback, std::vector<bool> finished);

 private:
  void checkPrimary();
  // Ends the generation: busy cleared, marker toggled and cleared, the generation time.
  bool finishGeneration(std::chrono::steady_clock::time_point start);
  void logKpis();
  // Commits `count` prompt inputs the engine took: their token checkpoints when `tokens` is
  // given, the past and prompt counts, then the KV cache; false when the cache refuses.
  bool commitPromptPart(Engine& engine, const int32_t* tokens, size_t count);
  // One token per row from the rows' logits into `tokens` (resized to `rows`), each added to
  // its row's penalty history; false when a row has none. std::out_of_range for fewer
  // logits than rows.
  bool sampleRows(Sampler& sampler, const std::vector<Tensor>& logits, size_t rows, std::vector<int32_t>& tokens);
  // The sampled token of a prompt or decode step, recorded as m_counters.lastToken and in the penalty
  // history; -1 (one error line, nothing recorded) when the sampler gives none.
  int32_t sampleStepToken(Sampler& sampler, const Tensor& logits);
  // How the prompt part of an embedding query ended: its rows are in the KV cache (the first
  // token is sampled next), a pause held the rows the engine did not take, or an abort ended
  // the query.
  enum class PromptRun { kCommitted, kPaused, kAborted };
  // The prompt rows into the engine and the KV cache, as far as a pause lets them; the engine's
  // logits of the last row in `logits`. Throws tevra::ContextLimitException for a prompt the
  // context cannot hold.
  PromptRun runEmbeddingPrompt(Engine& engine, std::vector<uint8_t>& embeddings, std::vector<uint8_t>& perLayer,
                               size_t rowBytes, size_t perLayerBytes, Tensor& logits, ResponseCallback& callback);
  // The end-token rows of both embedding inputs (from the query's converters, else zeros)
  // handed to the engine; false, logged, when it refuses one.
  bool cacheEosRows(Engine& engine, size_t rowBytes, size_t perLayerBytes);
  // Rows of one decode step of an embedding model, reused between steps.
  std::vector<uint8_t> m_stepRows;
  std::vector<uint8_t> m_stepPerLayerRows;
  // The logits of the last decode step, reused between steps.
  Tensor m_stepLogits;
};

}  // namespace dunmar
