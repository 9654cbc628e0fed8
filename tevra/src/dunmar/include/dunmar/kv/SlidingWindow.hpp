// Long-context policy that keeps the most recent entries: once the cache is full, a step's
// new entries overwrite the oldest ones; the first reservedTokens slots are never evicted.
#pragma once

#include <deque>
#include <set>
#include <tuple>
#include <vector>

#include "dunmar/kv/ContextManager.hpp"

namespace dunmar {

class SlidingWindow final : public ContextManager {
 public:
  using ContextManager::ContextManager;

  void reset() override;
  void processUpdateInto(const InferenceStep& step, const std::vector<int32_t>& kept, UpdateStrategy& out) override;
  UpdateStrategy processMove(int32_t ar, int32_t cl) override;
  bool checkBudget(int32_t, int32_t) override { return true; }
  UpdateStrategy processReduce(int32_t from, int32_t to) override;
  void writeRanges(const InferenceStep& step, std::vector<Range>& out) override;

  bool isActive() const noexcept { return m_active; }
  const std::deque<int32_t>& ageQueue() const noexcept { return m_ageQueue; }
  const std::set<int32_t>& freeIndices() const noexcept { return m_freeIndices; }

 private:
  UpdateStrategy updateStrategy(const InferenceStep& step, const std::vector<int32_t>& kept);
  // Starts tracking ages: the non-reserved slots below `count`, oldest first.
  void activate(int32_t count);

  bool m_active = false;
  std::deque<int32_t> m_ageQueue;
  std::set<int32_t> m_freeIndices;
  // (slot, length, first position) of each stretch, reused by writeRanges.
  std::vector<std::tuple<int32_t, int32_t, int32_t>> m_stretches;
};

}  // namespace dunmar
