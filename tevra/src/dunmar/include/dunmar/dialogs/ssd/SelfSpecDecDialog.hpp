// The dialog kind "ssd-q1": self-speculation on one engine (role "primary") whose model reads
// forecast tokens (ids from n-vocab on) after a saved KV prefix. Each step runs a draft tree
// of N positions plus a chain of L forecast positions under every tree position; the tree is
// verified against the model's own samples and the next tree is drawn from the forecast rows
// of the last confirmed position. With "n-streams" above 1 the best first tokens start
// streams that share each step under a tiled 0/1 mask.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"

namespace dunmar {

class Engine;
class Sampler;

class SelfSpecDecDialog : public Dialog {
 public:
  // Reads "ssd-version", "branches", "forecast-prefix", "prefix-quant",
  // "forecast-prefix-name", "n-streams" and "p-threshold", then restores the forecast prefix
  // into the primary engine. Wrongly typed values are the JSON library's type errors;
  // std::runtime_error naming "branches" for a level that is empty, negative or gives no
  // node, for no level at all, and for a step of N x (L + 1) positions beyond the context;
  // std::runtime_error "SSD : Loaded ..." when the restored prefix has another size.
  SelfSpecDecDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config);
  ~SelfSpecDecDialog() override;

  const char* getTraceName() const override { return "Dialog::SSD"; }
  // The base reset, then the forecast prefix restored again (the same size check).
  void reset() override;
  // The base forms with one stream; std::runtime_error with several.
  bool save(const std::string& path) override;
  bool restore(const std::string& path) override;
  bool supportsPauseResume() override { return true; }
  bool supportsGrammar() override { return false; }
  // Once: the base step, then the forecast prefix restored into the primary engine (no
  // "primary" engine leaves the dialog failed; no engine at all does nothing).
  void completeInit() override;

  int32_t getSamplerParams(std::string& out) override;
  int32_t setSamplerParam(const std::string& key, const std::string& value) override;
  bool isEos(int32_t token) override;
  int32_t getBosToken() override;
  int32_t getEosToken() override;
  int32_t getPadToken() override;
  uint32_t getNPast() override { return m_counters.nPast; }
  size_t getContextSize() override;
  size_t getVocabSize() override;
  // The primary engine's row size; std::out_of_range without a primary engine.
  uint64_t getEngineEmbeddings() override;

  using Dialog::process;
  // Prompt, first token, first step, then tree steps until END, a declined piece, the stop
  // flag or a pause (held as process state 1, 2 or 3). tevra::ContextLimitException for a
  // step that does not fit. False when failed on entry, for another input kind, or after an
  // abort.
  bool process(std::vector<int32_t>& tokens, TextCallback callback) override;
  // Not supported: false, nothing done.
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;
  bool process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback) override;
  bool supportsLongContext() override { return m_nStreams < 2; }

  // The kernels of one step (public for their tests).
  //
  // [base, base + 1, ..., base + L - 1] `count` times, into `out` (replaced).
  void gen_forecast_tokens(size_t count, std::vector<int32_t>& out) const;
  // The parent list of one step from m_branches; sets m_treeSize and appends to
  // m_levelCandidates and m_levelSizes. std::runtime_error naming "branches" for a level
  // that gives no node or a list longer than `limit` positions.
  std::vector<int32_t> gen_attention_map(uint64_t limit);
  // The 0/1 mask of S = streams.size() streams into `mask` (capacity kept): rows of
  // n_past + S x P columns. The cache is [forecast prefix F][prefix quant Q][shared part]
  // [cachedStreams.size() stream entries]: forecast rows attend F, every row attends Q and the
  // shared part, a stream's rows its own entries, its ancestors in its block and itself.
  void tileAttentionMask(const std::vector<int32_t>& parents, const std::vector<uint64_t>& streams,
                         const std::vector<uint64_t>& cachedStreams, uint64_t treeSize,
                         std::vector<int32_t>& mask) const;
  // Walks the tree of `tokens` (at least N) from the root along the first child carrying the
  // sample of its parent's row of `logits` (row r is the r-th row after `firstRow`). False
  // when a row samples no token (the accepted lists hold what came before it).
  bool verify_draft_tree(const std::vector<int32_t>& tokens, const Tensor& logits, size_t firstRow,
                         std::vector<int32_t>& acceptedTokens, std::vector<uint32_t>& acceptedPositions);
  // The primary sampler's token of one row; -1 when it gives none.
  int32_t sampleRow(const Tensor& logits, size_t row);
  // Up to `wanted` best ids of one row after the sampler's penalties of history row
  // `stream`, best first, into `out`; empty for an unsupported element type (logged) or
  // `wanted` below 1. The row is penalised in place, never copied.
  void sample_to_draft(const Tensor& logits, uint64_t row, int32_t wanted, int32_t stream,
                       std::vector<int32_t>& out);
  // The next draft tree rooted at `root` from the forecast rows base, base + 1, ..., into
  // `tree` (m_treeSize ids). False when a level's candidates cannot fill it.
  bool build_sample_tree(int32_t root, const Tensor& logits, uint64_t baseRow, int32_t stream,
                         std::vector<int32_t>& tree);
  // One row per token appended to `out` (rowBytes bytes each, filled by `t2e`).
  void tokensToEmbeddings(const std::vector<int32_t>& tokens, std::vector<uint8_t>& out, size_t rowBytes,
                          const T2ECallback& t2e);

  Sampler* m_sampler = nullptr;
  uint32_t m_nVocab = 0;
  std::string m_forecastPrefixName = "forecast-prefix";
  uint64_t m_nLevels = 1;
  std::vector<std::vector<uint64_t>> m_branches{{3}};
  uint64_t m_forecastPrefix = 16;
  uint64_t m_forecastTokenBase = 0;
  uint64_t m_prefixQuant = 0;
  uint32_t m_nStreams = 1;
  float m_pThreshold = 0.0f;
  uint64_t m_treeSize = 0;
  std::vector<uint64_t> m_levelCandidates;
  std::vector<uint64_t> m_levelSizes;
  std::vector<int32_t> m_attentionMap;

 private:
  // Which kind of input one query runs.
  struct Input;
  // The query of either input kind, from the prompt on.
  bool run(Input& input, const TextCallback& callback);
  // The steps of run(). An embedding query's converter and the engine's end-token row; false,
  // logged, when the engine refuses the row.
  bool prepareEmbeddingInput(Input& input, Engine& engine);
  // The prompt and the first token: empty to go on with the first step, else the result of
  // run() (a pause, an ended answer, the streams, or an abort).
  std::optional<bool> processPrompt(Input& input, Engine& engine, const TextCallback& callback);
  // The first step over the first token and the forecast: empty to go on with the tree steps,
  // else the result of run().
  std::optional<bool> runFirstStep(Input& input, Engine& engine, const TextCallback& callback);
  // The tree steps of one stream; `resumed` when a held tree waits.
  bool processFollowOnGeneration(Input& input, Engine& engine, const TextCallback& callback, bool resumed);
  // Stream selection and the first step of several streams, then their tree steps.
  bool processStreams(Input& input, Engine& engine, const TextCallback& callback);
  bool processStreamSteps(Input& input, Engine& engine, std::vector<std::vector<int32_t>>& streams,
                          const TextCallback& callback);
  // Runs `tokens` with `parents` (empty: causal) or a full mask; the positions processed.
  size_t step(Input& input, Engine& engine, const std::vector<int32_t>& tokens,
              const std::vector<int32_t>& attention, bool allLogits);
  void checkContext(size_t positions) const;
  // Restores the forecast prefix; throws on a size mismatch.
  void restorePrefix(Engine& engine);
  void logSummary(const std::vector<int32_t>& histogram) const;
  // Candidates of `level` into m_candidates; false when they cannot fill it.
  bool levelCandidates(const Tensor& logits, uint64_t row, uint64_t level, int32_t stream);

  bool m_initialized = false;
  Tensor m_rowView;
  std::vector<int32_t> m_candidates;
  std::vector<std::pair<float, int32_t>> m_heap;
};

// The ids of the `wanted` largest of `n` values, largest first; among equal values the larger
// id first. While fewer than `wanted` are held every id enters; later an id enters only when
// its value beats the smallest held. With `wanted` >= n every id, sorted. Uses `heap` as its
// workspace (capacity kept).
// T is uint8_t, uint16_t or float; the held values are kept as float (exact for the two
// unsigned kinds), the row itself is only read.
template <class T>
void selectTopCandidates(const T* values, uint64_t n, uint64_t wanted, std::vector<std::pair<float, int32_t>>& heap,
                         std::vector<int32_t>& out);

}  // namespace dunmar
