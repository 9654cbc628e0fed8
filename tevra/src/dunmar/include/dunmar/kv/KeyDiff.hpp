// Long-context policy that evicts by score: a scoring network rates every cached position of
// every KV head, and when new entries do not fit, each head overwrites its own lowest-scored
// positions. One scoring run selects enough positions per head (the head queues) for
// updateFrequency further evictions; `budget` counts how many of them updates may still pop.
//
// Threads: processUpdate, processMove, reset and refreshAnchors run on the caller's thread and
// decide feasibility there (a need beyond the candidates is OVER_BUDGET), so the budget never
// promises more pops than a queue holds. The per-head run builders run on the KV workers, one
// job per tensor, and touch only that tensor's queues and scores.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <vector>

#include "dunmar/kv/CacheGroup.hpp"
#include "dunmar/kv/ContextManager.hpp"

namespace dunmar {

class QnnApi;

class KeyDiff final : public ContextManager {
 public:
  // By KV id: (anchor-in, anchor-out) tensors; the score buffer of the layer.
  using AnchorMap = std::map<KVId, std::pair<const QnnUtils::Tensor*, const QnnUtils::Tensor*>>;
  using ScoreMap = std::map<uint32_t, uint8_t*>;

  using ContextManager::ContextManager;

  // Gives every KV tensor of the group its anchors, zero point, scores and one empty queue per
  // head; throws std::runtime_error "Couldn't find anchor tensor for KV$[{id}]" for a tensor
  // missing from either map.
  void registerAnchors(const AnchorMap& anchors, const ScoreMap& scores);

  void reset() override;
  // Copies anchor-out to anchor-in for every tensor of the split (std::out_of_range for a
  // split the group does not have).
  bool refreshAnchors(int32_t split, const InferenceStep& step) override;
  void processUpdateInto(const InferenceStep& step, const std::vector<int32_t>& kept, UpdateStrategy& out) override;
  UpdateStrategy processMove(int32_t ar, int32_t cl) override;
  bool checkBudget(int32_t, int32_t) override { return true; }

  // Fills the head's queue with its min(max(updateFrequency, need), candidates) lowest-scored
  // positions among reservedTokens .. end - 1, lowest first (ties: lower position first).
  // `ctx` is the score row length: the score of position p of head h is element h * ctx + p.
  void selectEvictions(KVTensor& tensor, int head, int32_t end, int32_t need, int32_t ctx) const;
  // The scoring run: throws "Qnn API not registered for scoring network" without an
  // interface, "Error executing scorer network" when the scorer fails (the budget is then 0,
  // so the next eviction scores again).
  bool score();

  QnnApi* qnnApi = nullptr;
  uint64_t anchorWidth = 0;  // bytes per anchor element
  uint64_t anchorCount = 0;  // elements of one anchor tensor
  int32_t budget = 0;
  // Scores per head in the score buffers: the scoring network's context length, set by the
  // model's set-up. 0: the group's active context length.
  int32_t scoresPerHead = 0;

 private:
  int32_t scoreRow(int32_t activeCL) const { return scoresPerHead > 0 ? scoresPerHead : activeCL; }
};

}  // namespace dunmar
