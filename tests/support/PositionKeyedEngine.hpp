// An engine of type "position-keyed" for tests of block-forward dialogs: the logits row of
// every processed entry peaks at T[its position id], T being the engine's `table` (the token
// that follows position p in a fixed answer), so a window of mask slots predicts several
// future tokens at once. Rows at a position listed in `rows` are those rows instead (crafted
// candidates). Configured by its engine JSON:
//   "table"       T (positions past its end peak at the context's end token)
//   "input-type"  1 token ids (default) or 2 embeddings of "row-bytes" bytes, whose first four
//                 bytes hold the token id
//   "features"    capability bits (default 1)
// Attention maps of the three lengths the engines accept are read (empty: causal at the
// cached length; rows of 0/1 entries; rows followed by one position id per entry); any other
// length fails the step with "Invalid attention mask provided". Every step, map, selection and
// checkpoint is recorded; a commit that is not exactly the step's selected entries appended
// to the cache is a violation and fails. Failure injection: `rowsResult` replaces the row
// count of the process call of index `rowsCall`, `failKvCall` refuses that updateKV call, and
// the logits of call `int32Call` are marked int32 (rows no sampler draws from).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/engines/Engine.hpp"

namespace tevra::test {

class PositionKeyedEngine : public dunmar::Engine {
 public:
  PositionKeyedEngine(dunmar::Context& ctx, const nlohmann::json& config);

  using dunmar::Engine::process;
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                 dunmar::Tensor& logits, bool logits_all) override;
  size_t process(const std::vector<uint8_t>& embeddings, const std::vector<uint8_t>& perLayerEmbeddings,
                 const std::vector<int32_t>& attention_map, dunmar::Tensor& logits, bool logits_all) override;
  size_t process(const void* embeddings, size_t bytes, const std::vector<int32_t>& attention_map,
                 dunmar::Tensor& logits, bool logits_all) override;
  bool updateKV(size_t n_past) override;
  bool updateKV(size_t n_past, const std::vector<bool>& selected) override;
  bool updateTokenCheckpoint(int32_t token, int32_t position) override;
  size_t getEmbeddingVectors() override { return rowBytes; }
  bool cacheEosEmbedding(const std::vector<uint8_t>& embedding) override;
  uint32_t getModelInputType() override { return m_inputType; }
  void reset() override;

  // One processed step.
  struct Step {
    std::vector<int32_t> tokens;
    std::vector<int32_t> map;
    std::vector<int32_t> positions;  // the position id of every entry
    bool logitsAll = false;
    size_t rows = 0;  // rows returned
  };

  std::vector<int32_t> table;
  std::map<int32_t, std::vector<std::pair<int32_t, float>>> rows;  // crafted rows by position
  size_t rowBytes = 0;
  std::vector<Step> steps;
  std::vector<std::vector<bool>> selections;  // one per selective commit
  std::vector<std::pair<int32_t, int32_t>> checkpoints;
  std::vector<int32_t> cache;   // the committed tokens
  std::vector<std::string> violations;
  int rowsCall = -1;
  size_t rowsResult = 0;
  int failKvCall = -1;
  int int32Call = -1;
  int kvCalls = 0;
  int eosEmbeddings = 0;

 private:
  // The step over tokens with the map; the rows returned.
  size_t step(const std::vector<int32_t>& tokens, const std::vector<int32_t>& map, dunmar::Tensor& out,
              bool logitsAll);
  uint32_t m_inputType = 1;
  std::vector<float> m_logits;
};

// Makes dunmar::Engine::create build PositionKeyedEngine for {"type": "position-keyed"}.
void registerPositionKeyedEngine();

}  // namespace tevra::test
