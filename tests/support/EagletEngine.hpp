// An engine of type "scripted-eaglet" for tests of the tree-drafting dialog: the scripted
// engine's sequence model (its "sequence" keys, see ScriptedEngine.hpp) taking embeddings,
// with named IO buffers and the turn flag. Configuration keys besides the scripted ones:
//   "draft"          true: a draft model; otherwise a target
//   "ar-width"       rows of one prompt step, the width getIOBufferByName reports for the
//                    largest variant (default 128; the smallest reports 1)
//   "row-bytes"      bytes of one embedding row; a row holds its token id in its first four
//                    bytes (embeddingRow writes one)
//   "io-buffers"     names of the IO buffers (default ["last_hidden_states", "inputs_embeds"])
//   "token-map"      (draft) the target id of each draft id: its logits rows then span the map
//   "token-map-file" what getTokenMapFilePath answers
// A target runs embeddings (causal, or over a parent list) as the scripted tree step and
// writes each position's hidden row: the context state after it and the count of tokens it
// attended. A prompt is taken in steps of "ar-width" rows, each waiting for its turn (value 1)
// on the flag set by setSyncFlag; the input rows of the last run are kept in "inputs_embeds".
// A draft takes the feature-input step: each token's state extends the hidden row its feature
// entry names (a negative entry: the state the engine kept from its last run over another
// engine's rows), so it predicts as the target would after the same tokens, except where its
// own "differ" keys say otherwise; a prompt is taken in steps of "ar-width" tokens on turn
// value 0. The step refuses a wrong feature-row count, a parent at or after its token
// (std::runtime_error) and a mask of another size, as the NPU engine does. The token form
// extends the kept state without features (refused while `refuseTokenSteps` is set). Every
// feature step is kept in `featureSteps`.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/ScriptedEngine.hpp"

namespace tevra::test {

// Bytes of one hidden row: the state and the attended length, 64 bits each.
constexpr size_t kHiddenRowBytes = 16;

// One embedding row of `rowBytes` bytes for `token` (its id first, the rest 0x5A).
void embeddingRow(int32_t token, void* row, size_t rowBytes);
// The rows of `tokens`, one after another.
std::vector<uint8_t> embeddingRows(const std::vector<int32_t>& tokens, size_t rowBytes);

class EagletEngine : public ScriptedEngine {
 public:
  EagletEngine(dunmar::Context& ctx, const nlohmann::json& config);

  struct FeatureStep {
    std::vector<int32_t> tokens;
    std::vector<int32_t> rows;
    int32_t start = 0;
    bool draft = false;
    std::vector<int32_t> attention;
    uint64_t cached = 0;  // committed positions before the step
  };

  using ScriptedEngine::process;
  using ScriptedEngine::updateKV;
  size_t process(const std::vector<uint8_t>& embeddings, const std::vector<int32_t>& parents,
                 dunmar::Tensor& logits, bool logits_all) override;
  size_t process(const std::vector<uint8_t>& embeddings, const void* features, const std::vector<int32_t>& selected,
                 int32_t start, bool draft, const std::vector<int32_t>& attention, dunmar::Tensor& logits,
                 bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits, bool logits_all) override;
  bool updateKV(size_t n_past) override;
  int64_t getIOBufferByName(void*& buffer, const std::string& name, bool isPrompt) override;
  std::string getTokenMapFilePath() override { return tokenMapFile; }
  void setSyncFlag(std::atomic<int32_t>* flag) override;
  void clearSyncFlag() override;
  void setParallelMode(bool parallel) override;
  void reset() override;

  bool draftModel = false;
  int64_t arWidth = 128;
  std::vector<std::string> ioBuffers;
  std::vector<int32_t> draftTokenMap;
  std::string tokenMapFile;
  std::vector<uint8_t> hidden;  // kHiddenRowBytes a row
  std::vector<uint8_t> inputs;  // the last run's embedding rows
  std::atomic<int32_t>* turn = nullptr;
  bool parallelMode = false;
  std::vector<FeatureStep> featureSteps;
  // Draft model: committed and pending positions, and the state it keeps.
  uint64_t pending = 0;
  uint64_t keptState = 0;
  uint64_t keptLength = 0;
  // The token form answers 0 while set.
  bool refuseTokenSteps = false;
  // Steps run under the turn flag, in order (also written to the call log).
  int turnSteps = 0;

 private:
  // The injected failure of a step, as the scripted engine's forms have it.
  bool injectedFailure(size_t& result);
  std::vector<int32_t> tokensOf(const std::vector<uint8_t>& embeddings) const;
  void writeHidden(size_t row, uint64_t state, uint64_t length);
  void readHidden(const void* buffer, size_t row, uint64_t& state, uint64_t& length) const;
  void writeDraftLogits(const std::vector<uint64_t>& states, const std::vector<uint64_t>& lengths, bool all,
                        dunmar::Tensor& out);
  std::vector<float> m_draftLogits;
};

// Makes dunmar::Engine::create build EagletEngine for {"type": "scripted-eaglet"}.
void registerEagletEngine();

}  // namespace tevra::test
