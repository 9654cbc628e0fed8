// The dialog kind "eaglet": tree drafting from the target's hidden states. A draft engine
// (role "secondary") fed with the target's (role "primary") last hidden states grows a token
// tree level by level; the target checks the pruned tree in one step, and the longest path
// that agrees with the target's own samples is accepted together with one token of the
// target. The prompt is taken as embeddings only and runs on both engines in turns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialog/Dialog.hpp"

namespace dunmar {

class Engine;
class Sampler;

// The configuration keys of the kind, as the constructor reads them.
struct EagletSettings {
  uint64_t draftLen = 10;        // "draft-len", levels of the tree; at least 1
  uint64_t nBranches = 5;        // "n-branches", at least 1
  uint64_t topnProbs = 40;       // "topn_probs", 8 x n-branches unless given
  uint32_t targetBudget = 32;    // "max-tokens-target-can-evaluate"
  bool draftKvCache = false;     // "draft-kv-cache"
  std::string specialEosToken;   // "special-eos-token"
  bool earlyStop = false;        // "enable-early-stop"
  float entropyThreshold = 1.5f; // "entropy-threshold"
  int32_t minDraftLevels = 2;    // "min-draft-levels"

  // Reads the keys of `config` (defaults when it is not an object). The JSON library's type
  // error 302 for a wrongly typed key; std::runtime_error for "draft-len" or "n-branches"
  // below 1.
  static EagletSettings fromJson(const nlohmann::json& config);
  // n x (n + (draft-len - 2) x (n - 1)) in 32-bit arithmetic: the records a full tree uses.
  uint32_t sequenceCapacity() const noexcept;
};

// The entries of a token-map document (an array in index order, an object's member values in
// document order, any other value as one element): entry i is the target id of draft id i.
// The JSON library's parse and type errors pass on; std::runtime_error naming the index for
// an entry outside [0, nVocab).
std::vector<int32_t> parseTokenMap(const char* text, size_t size, uint64_t nVocab);

// One root-to-leaf path of the draft tree.
struct DraftSequence {
  bool valid = false;   // part of the current tree
  bool active = false;  // may still grow
  bool skip = false;    // created in the current level, not expanded again in it
  uint32_t globalRow = 0;  // its newest token's index in selectedTokens
  uint32_t levelRow = 0;   // its newest token's index in the current level's batch
  std::vector<int32_t> tokens;        // the root first (until evaluation), then the path
  std::vector<int32_t> nodes;         // tree node of every path element; the root is node 0
  std::vector<int32_t> batchIndices;  // index in selectedTokens per element, -1 for the root
  std::vector<float> pathProbs;       // path score per element, 1 for the root

  // Not valid, not active, every list empty, rows 0; the lists keep their storage.
  void clear() noexcept;
};

class EagletDialog : public Dialog {
 public:
  // Base construction, the keys of EagletSettings, the records, then completeInit.
  EagletDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config);
  ~EagletDialog() override;

  const char* getTraceName() const override { return "Dialog::Eaglet"; }
  // The counters of the conversation, the KPI record, then the base reset.
  void reset() override;
  // The "primary" engine's embedding row size.
  size_t getEmbeddingVectors() override;
  // The same size for the interface's embedding queries (the kind takes embeddings only).
  uint64_t getEngineEmbeddings() override { return getEmbeddingVectors(); }
  // The base binding, then the token map is loaded again (its duration is a bindEngine
  // sample); the loader's failures pass on after the engine was bound.
  bool bindEngine(const std::string& role, std::shared_ptr<Engine> engine) override;
  bool supportsGrammar() override { return true; }
  // Needs both roles, the hidden-state tensors of both engines (std::runtime_error) and an
  // embedding input of the target (its absence leaves the State failed, without a throw);
  // loads the token map when the vocabularies differ.
  void completeInit() override;
  bool supportsLongContext() override { return true; }
  // Token input is refused: a level-1 line, false, nothing run.
  bool process(std::vector<int32_t>& tokens, TextCallback callback) override;
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;
  using Dialog::process;
  // The prompt on both engines in turns, then accept, stream, draft and verify until an end
  // token, a refused piece, the stop flag, a full context or the generation limit. Throws
  // tevra::ContextLimitException for a prompt that does not fit and for an answer that fills
  // the context (or reaches the generation limit, the context size), std::length_error for an
  // empty prompt; the engines' turn flag is released on every way out. After the answer both
  // engines hold every token before the pending one (the last streamed, or the end token),
  // and n-past is their count.
  bool process(std::vector<uint8_t>& embeddings, T2ECallback t2e, TextCallback callback) override;
  // The target to n-past, the draft to n-past - query count.
  bool syncEnginesKV() override;
  // "eaglet.json", saved with the base files: the entries each engine has committed
  // ("target-past", "draft-past"), which the base files do not hold.
  const char* stateFileName() const override;
  void writeState(nlohmann::json& state) const override;
  // The base restore (n-past is the target's restored count), then the draft's count from
  // "eaglet.json" (the target's when the file is absent), both engines cut back to their
  // counts. False when the base restore fails, the file is not a regular file holding a JSON
  // object or a cut fails; the JSON library's errors for a malformed file pass on.
  bool restore(const std::string& path) override;

  // Reloads the token map from the draft engine's token-map file; throws on failure.
  void loadTokenMap();

  // ---- the draft tree ----
  bool beginDraftTree(int32_t root);
  bool beginEmptyDraftTree(int32_t root);
  void createDraftTokenTree(Engine& draft, Engine& target);
  // At most n-branches candidates for the next token of sequence `index`, best first, with
  // their scores (probabilities); target ids when the vocabularies differ.
  void sampleTokenCandidates(uint32_t index, std::vector<int32_t>& tokens, std::vector<float>& scores);
  void processDraftTokens(Engine& draft, Engine& target, void* features, const std::vector<int32_t>& batch,
                          const std::vector<int32_t>& featureRows, uint32_t& tokensRun, uint32_t& position,
                          const std::vector<int32_t>& mask);
  // The feature rows and mask of the draft run of `level` (its `batch` selected tokens from
  // `first`, the draft's cache at `position`) with the draft's KV cache; without it both stay
  // empty, as the run takes the whole selection's parents instead.
  void prepareDraftLevel(uint32_t level, uint32_t first, uint32_t batch, uint32_t position);
  // Writes the `count` rows of `position` + `count` entries (`mask` grown when smaller) for the
  // selected tokens from `first`: the draft's cache, the token's ancestors and itself.
  void updateAttentionMap(uint32_t first, uint32_t count, uint32_t position, std::vector<int32_t>& mask);
  // Cuts the tree to `budget` nodes, best scores first, lower indices on ties; a node is kept
  // only with its ancestors (a child never ranks above its parent).
  void pruneDraftTokenTree(uint32_t budget);
  // Every node through the target in one step; false when the target refused it.
  bool evaluateDraftTokenTree(Engine& target);
  bool matchSequencesAt(uint32_t position, int32_t token, uint32_t& index);
  void gatherPathRows(const uint8_t* source, std::vector<uint8_t>& out, const std::vector<int32_t>& list) const;
  void resetDraftSkipFlags() noexcept;
  void resetDraftTree();

  // ---- acceptance ----
  // The accepted draft tokens and the target's own token last; {-1} on failure.
  std::vector<int32_t> acceptFromTree(Engine& draft, Engine& target);
  bool sampleFromTargetModel(uint32_t depth, uint32_t index, int32_t& row, int32_t& token, bool& eos);
  bool updateKvCache(Engine& draft, Engine& target, int32_t node, uint32_t count);
  void processFeatureVectors(Engine& target, Engine& draft, uint32_t index, uint32_t depth,
                             const std::vector<int32_t>& accepted, const std::vector<int32_t>& rows);

  // ---- jump-forward over grammar-forced tokens ----
  std::vector<int32_t> findJumpForwardTokens();
  bool jumpForwardPrefill(const std::vector<int32_t>& forced, Engine& target, Engine& draft);

  EagletSettings settings;
  uint32_t sequenceCapacity = 0;
  uint64_t generationLimit = 0;
  uint64_t embeddingSize = 0;  // n-embd
  bool draftVocabDiffers = false;
  std::vector<int32_t> tokenMap;
  uint64_t tokenMapEntries = 0;
  uint32_t draftPast = 0;
  uint32_t targetPast = 0;
  std::unordered_map<int32_t, std::vector<uint8_t>> embeddingCache;
  uint8_t rowsPerTargetStep = 128;
  int32_t embeddingByteSize = 0;

  std::string draftHiddenName = "last_hidden_states";
  std::string targetHiddenName = "last_hidden_states";
  std::string targetEmbeddingName = "inputs_embeds";
  std::string alternativeEmbeddingName = "_model_embed_tokens_Gather_Gather_output_0";
  Sampler* candidateSampler = nullptr;
  Sampler* targetSampler = nullptr;

  std::vector<DraftSequence> sequences;
  uint32_t sequencesInUse = 0;
  uint32_t selectedCount = 0;
  std::vector<int32_t> treeTokens;
  std::vector<int32_t> treeParents;
  std::vector<float> treeProbs;
  std::vector<int32_t> selectedTokens;
  std::vector<int32_t> selectedParents;
  Tensor draftLogits;
  Tensor targetLogits;

  // Row of the target's hidden states that holds the last position of its latest run
  // without a tree (the prompt, a jump-forward); the next acceptance without a tree reads it.
  int32_t lastRunRow = 0;
  // The target evaluated the current tree (its rows and input buffer belong to it).
  bool treeEvaluated = false;
  // Acceptance lengths and iterations of the latest process call.
  std::vector<uint64_t> acceptanceLengths;
  int32_t iterations = 0;

 private:
  // The cached embedding of `token` (rowBytes bytes), made once through the stored callback.
  const std::vector<uint8_t>& embeddingOf(int32_t token, size_t rowBytes);
  // Appends the embeddings of `tokens` to `out`.
  void appendEmbeddings(const std::vector<int32_t>& tokens, size_t rowBytes, std::vector<uint8_t>& out);
  // Sets the first failure flag with `message` (release order).
  void failQuery(const std::string& message);
  bool generate(Engine& target, Engine& draft, const TextCallback& callback);
  // The jump-forward step of an iteration: 1 generation goes on, 0 it ended, -1 it failed
  // through abort (`result` holds the abort's result).
  int jumpForward(const std::vector<int32_t>& forced, Engine& target, Engine& draft,
                  const TextCallback& callback, bool& result);

  bool m_initComplete = false;
  // Scratch reused across levels, trees and cycles.
  std::vector<int32_t> m_candidates;
  std::vector<float> m_scores;
  std::vector<uint32_t> m_forks;
  std::vector<float> m_levelScores;
  std::vector<int32_t> m_levelBatch;
  std::vector<uint32_t> m_levelEnds;
  std::vector<int32_t> m_levelMask;
  std::vector<int32_t> m_featureRows;
  std::vector<uint8_t> m_draftInput;
  std::vector<uint8_t> m_targetInput;
  std::vector<float> m_pruneScores;
  std::vector<float> m_sorted;
  std::vector<int32_t> m_newIndex;
  std::vector<bool> m_keep;
  std::vector<int32_t> m_rows;
  Tensor m_row;
  Tensor m_candidateRow;
};

}  // namespace dunmar
