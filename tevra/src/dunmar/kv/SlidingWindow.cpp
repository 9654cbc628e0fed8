/*
 * Decides which cache slots a step writes, moves or clears once the context outgrows its capacity,
 * by overwriting the oldest entries. The age queue lists occupied slots from oldest to newest and
 * is in use only after the window activates; until then slots are filled in order. Updates take
 * from the front and append at the back, reductions take from the back and leave free slots, and
 * moves renumber the queue. The methods return ranges for the cache data and change only the
 * bookkeeping themselves.
 */
#include "dunmar/kv/SlidingWindow.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>
#include <tuple>

#include "dunmar/kv/CacheGroup.hpp"
#include "dunmar/kv/CacheManager.hpp"

namespace dunmar {

void SlidingWindow::reset() {
  m_active = false;
  m_ageQueue.clear();
  m_freeIndices.clear();
}

void SlidingWindow::activate(int32_t count) {
  if (!m_freeIndices.empty()) {
    if (std::fputs("Free index list should be empty at activation\n", stdout) == EOF)
      throw std::system_error(errno, std::generic_category(), "cannot write to file");
  }
  m_active = true;
  // Before activation slot order is age order, so the queue can be filled by counting. Slots below
  // reservedTokens never enter it and so are never evicted.
  for (int32_t slot = reservedTokens; slot < count; ++slot) m_ageQueue.push_back(slot);
}

void SlidingWindow::processUpdateInto(const InferenceStep& step, const std::vector<int32_t>& kept,
                                      UpdateStrategy& out) {
  out = updateStrategy(step, kept);
}

UpdateStrategy SlidingWindow::updateStrategy(const InferenceStep& step, const std::vector<int32_t>& kept) {
  const int32_t old = m_group->n_kv;
  const int32_t cap = capacity(step.variant, step.ctx_size);
  const int32_t n = static_cast<int32_t>(kept.size());
  // k entries get unused slots and the other n - k overwrite the oldest. With cap 8, old 6, n 4
  // and one reserved slot, k is 2, the destinations are 6, 7, 1, 2 and the queue ends as 3, 4, 5,
  // 6, 7, 1, 2.
  const int32_t k = std::max(0, std::min(n, cap - old));
  const bool activating = !m_active && cap - old < n;
  // Overwriting needs that many aged entries; a step longer than the window, or a window
  // made only of reserved slots, cannot be honoured.
  const size_t aged = activating ? static_cast<size_t>(std::max(0, old - reservedTokens)) : m_ageQueue.size();
  // Checked before the count or the queue changes, so a refused step leaves the state as it was.
  // When activating, `aged` is the size the queue is about to have.
  if (static_cast<size_t>(n - k) > aged) return overBudget();

  m_group->n_kv = std::min(cap, old + n);
  if (activating) activate(old);

  std::vector<int32_t> destinations;
  destinations.reserve(kept.size());
  int32_t next = old;
  for (int32_t i = 0; i < k; ++i) {
    // Slots freed by a reduction are used up first; `next` then passes over the ones already
    // handed out.
    if (!m_freeIndices.empty()) {
      destinations.push_back(*m_freeIndices.begin());
      m_freeIndices.erase(m_freeIndices.begin());
      continue;
    }
    while (std::find(destinations.begin(), destinations.end(), next) != destinations.end()) ++next;
    destinations.push_back(next++);
  }
  for (int32_t i = k; i < n; ++i) {
    destinations.push_back(m_ageQueue.front());
    m_ageQueue.pop_front();
  }
  // Overwritten slots rejoin at the back, as they now hold the newest entries.
  if (m_active) m_ageQueue.insert(m_ageQueue.end(), destinations.begin(), destinations.end());

  UpdateStrategy s;
  s.kind = UpdateStrategy::RANGES;
  s.ranges = makeRuns(kept, destinations);
  return s;
}

UpdateStrategy SlidingWindow::processMove(int32_t ar, int32_t cl) {
  const int32_t old = m_group->n_kv;
  const int32_t cap = capacity(ar, cl);
  // Everything fits, so only the variant changes and no data moves.
  if (old <= cap) {
    m_group->activeVariant = m_group->translateVariant(ar, cl);
    return {};
  }
  const size_t aged = m_active ? m_ageQueue.size() : static_cast<size_t>(std::max(0, old - reservedTokens));
  if (cap < 0 || static_cast<size_t>(old - cap) > aged) return overBudget();

  m_group->n_kv = cap;
  m_group->activeVariant = m_group->translateVariant(ar, cl);
  if (!m_active) activate(old);

  std::set<int32_t> evicted;
  // With old 6, cap 4 and one reserved slot, the queue 1 to 5 loses 1 and 2. Slots 4 and 5 then
  // move to 1 and 2, and the queue 3, 4, 5 becomes 3, 1, 2.
  for (int32_t i = 0; i < old - cap; ++i) {
    evicted.insert(m_ageQueue.front());
    m_ageQueue.pop_front();
  }
  // Every surviving entry at or beyond the new capacity moves into an evicted slot below it,
  // or into a slot a removal left free (after a rewind, occupied slots may lie past the count).
  std::set<int32_t> targets;
  for (int32_t slot : evicted)
    if (slot < cap) targets.insert(slot);
  for (int32_t slot : m_freeIndices)
    if (slot < cap) targets.insert(slot);
  m_freeIndices.clear();
  std::vector<int32_t> high;
  for (int32_t slot : m_ageQueue)
    if (slot >= cap) high.push_back(slot);
  std::sort(high.begin(), high.end());
  std::vector<int32_t> sources;
  std::vector<int32_t> destinations;
  std::map<int32_t, int32_t> moved;
  for (int32_t slot : high) {
    const int32_t to = *targets.begin();
    targets.erase(targets.begin());
    sources.push_back(slot);
    destinations.push_back(to);
    moved[slot] = to;
  }
  m_freeIndices.insert(targets.begin(), targets.end());
  // Slots are renamed in place, so the age order survives the move.
  for (int32_t& slot : m_ageQueue) {
    const auto it = moved.find(slot);
    if (it != moved.end()) slot = it->second;
  }
  UpdateStrategy s;
  s.kind = UpdateStrategy::RANGES;
  s.ranges = makeRuns(sources, destinations);
  return s;
}

UpdateStrategy SlidingWindow::processReduce(int32_t from, int32_t to) {
  if (!m_active) return ContextManager::processReduce(from, to);
  if (from < to || static_cast<size_t>(from - to) > m_ageQueue.size()) return overBudget();
  std::vector<int32_t> slots;
  // The newest entries go first. Cutting 8 to 5 with the queue 3, 4, 5, 6, 7, 1, 2 removes 2, 1
  // and 7, which become the ranges {1, 0, 2} and {7, 0, 1}.
  for (int32_t i = 0; i < from - to; ++i) {
    slots.push_back(m_ageQueue.back());
    m_freeIndices.insert(m_ageQueue.back());
    m_ageQueue.pop_back();
  }
  std::sort(slots.begin(), slots.end());
  UpdateStrategy s;
  s.kind = UpdateStrategy::RANGES;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (i > 0 && slots[i] == slots[i - 1] + 1) {
      ++s.ranges.back().count;
    } else {
      s.ranges.push_back({slots[i], 0, 1});
    }
  }
  m_group->n_kv -= from - to;
  return s;
}

// Lists, in slot order, which sequence index each stretch of slots holds; a source of -1 marks
// slots with no entry.
void SlidingWindow::writeRanges(const InferenceStep& step, std::vector<Range>& result) {
  const Variant mapped = m_group->translateVariant(step.variant, step.ctx_size);
  const int32_t cap = m_group->cacheManager->getPastCapacity(mapped.first, mapped.second);
  result.clear();
  if (!m_active) {
    if (cap < step.new_idx) {
      result.push_back({0, 0, static_cast<uint64_t>(cap)});
      result.push_back({step.new_idx, 0, static_cast<uint64_t>(mapped.first)});
    } else {
      result.push_back({0, 0, static_cast<uint64_t>(mapped.second)});
    }
    return;
  }
  if (reservedTokens > 0) result.push_back({0, 0, static_cast<uint64_t>(reservedTokens)});
  std::vector<std::tuple<int32_t, int32_t, int32_t>>& triples = m_stretches;
  triples.clear();
  const int32_t count = m_group->n_kv;
  // A stretch must be consecutive both in slot and in age. With the queue 3, 4, 5, 6, 7, 1, 2,
  // step.n_kv 10, count 8 and one reserved slot, slots 3 to 7 start at index 3 and slots 1 and 2
  // at index 8.
  for (size_t g = 0; g < m_ageQueue.size();) {
    size_t e = g + 1;
    while (e < m_ageQueue.size() && m_ageQueue[e] == m_ageQueue[e - 1] + 1) ++e;
    triples.emplace_back(m_ageQueue[g], static_cast<int32_t>(e - g),
                         step.n_kv + reservedTokens - count + static_cast<int32_t>(g));
    g = e;
  }
  triples.emplace_back(m_group->mapInferenceStep(step).new_idx, step.n_process, step.new_idx);
  // Sorting by slot lets the loop below find gaps by comparing each start with the previous end.
  std::sort(triples.begin(), triples.end());
  int32_t next = reservedTokens;
  for (const auto& [slot, length, first] : triples) {
    if (next < slot) result.push_back({-1, 0, static_cast<uint64_t>(slot - next)});
    result.push_back({first, 0, static_cast<uint64_t>(length)});
    next = slot + length;
  }
}

}  // namespace dunmar
