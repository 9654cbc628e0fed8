// The "qwen3-omni" nested execution policy: the outer dialog runs a talker model, the nested
// dialog a code predictor. Before every talker step after a query's prompt, the code
// predictor is reset and run on a two-row prompt (the talker's last hidden state and the
// step's input embedding) for up to 15 tokens, each forwarded to the caller's token callback
// (a refusal of that callback ends the run);
// the sum of its per-step hidden states, that row, the last code token's embedding and the
// trailing text row (or the padding embedding) then becomes the talker step's input
// embedding.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/dialogs/nested/NestedDialogExecutionPolicy.hpp"

namespace dunmar {

class Context;
class Env;
struct Tensor;

// A weight file that cannot be opened, read, or is of the wrong size.
class WeightLoadingException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Qwen3NestedExecutionPolicy : public NestedDialogExecutionPolicy,
                                   public std::enable_shared_from_this<Qwen3NestedExecutionPolicy> {
 public:
  // Code-predictor tokens of one nested run: the run ends when the callback of the 15th
  // token sees this generation step.
  static constexpr int32_t kLastGenerationStep = 14;

  // Reads "embedding-weight-paths" (a non-empty array of texts), "trailing-text-hidden-path"
  // and "tts-pad-embed-path"; a missing key is the mandatory-key error, an empty array
  // std::runtime_error, a wrong type the JSON library's error. Reads no file.
  Qwen3NestedExecutionPolicy(std::shared_ptr<Env> env, const nlohmann::json& parameters);
  ~Qwen3NestedExecutionPolicy() override;

  // Binds both engines' contexts (their n-embd must agree), registers the talker and the
  // code-predictor adaptors and loads the weight files, each checked for its size before it
  // is read. False on any refusal, with the contexts cleared (the adaptors stay registered
  // and do nothing).
  bool setup(Engine* outer, Engine* inner) override;
  // Both start a query: the callback is kept, the talker counters and the token list reset.
  void executeTokens(std::vector<int32_t>& tokens, ResponseCallback callback) override;
  void executeEmbeddings(std::vector<uint8_t>& embeddings, ResponseCallback callback) override;
  // The resumed query streams to the new callback; the talker counters and the token list go
  // on (the old callback's stream ended with the paused query).
  void resumeQuery(ResponseCallback callback) override { m_callback = std::move(callback); }
  bool skipNestedOutputs() override { return true; }
  // The nested run before a talker decode step (nothing for the prompt); false when the
  // nested query failed or aborted.
  bool execute(Dialog& nested, const InferenceInfo& info) override;

  // Adds every run of n-embd values into the accumulator; a count that is not a multiple of
  // n-embd throws std::runtime_error.
  void accumulateEmbedding(const float* values, size_t count);
  void accumulateEmbedding(const std::vector<float>& values) { accumulateEmbedding(values.data(), values.size()); }
  // n-embd zeros.
  void resetAccumulator();
  // Row `token` of table `table` into `out` (`bytes` must be 4 x n-embd); false, logged, for
  // a table, length or token out of range.
  bool lookupEmbedding(int32_t table, int32_t token, void* out, uint32_t bytes);

  // ---- state the two model adaptors keep up to date ----
  Context* talkerContext() const noexcept { return m_talkerContext; }
  Context* codePredictorContext() const noexcept { return m_codePredictorContext; }
  int32_t talkerStep() const noexcept { return m_talkerStep; }
  int32_t generationStep() const noexcept { return m_generationStep; }
  const std::vector<float>& talkerHiddenState() const noexcept { return m_talkerHiddenState; }
  const std::vector<float>& accumulator() const noexcept { return m_accumulator; }
  const std::vector<int32_t>& codePredictorTokens() const noexcept { return m_codePredictorTokens; }
  const std::vector<std::vector<float>>& embeddingTables() const noexcept { return m_embeddingTables; }
  const Tensor* talkerInputsEmbeds() const noexcept { return m_talkerInputsEmbeds; }
  const std::shared_ptr<Env>& env() const noexcept { return m_env; }

 private:
  friend class Qwen3TalkerModelAdaptor;
  friend class Qwen3CodePredictorModelAdaptor;
  class DialogQuery;

  bool basicSetup(Context* talker, Context* codePredictor);
  void loadWeightFiles();
  void startQuery(ResponseCallback callback);
  void compose(const std::vector<float>& secondRow);
  uint64_t nEmbd() const noexcept;

  std::shared_ptr<Env> m_env;
  std::vector<std::string> m_embeddingWeightPaths;
  std::string m_trailingTextHiddenPath;
  std::string m_ttsPadEmbedPath;
  std::vector<float> m_talkerHiddenState;
  std::vector<float> m_accumulator;
  std::vector<std::vector<float>> m_embeddingTables;
  int32_t m_talkerStep = -1;
  int32_t m_generationStep = -1;
  std::vector<float> m_trailingTextHidden;
  std::vector<float> m_ttsPadEmbed;
  Context* m_talkerContext = nullptr;
  Context* m_codePredictorContext = nullptr;
  Tensor* m_talkerInputsEmbeds = nullptr;
  std::vector<int32_t> m_codePredictorTokens;
  ResponseCallback m_callback;
};

}  // namespace dunmar
