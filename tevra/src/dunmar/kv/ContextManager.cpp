/*
 * The plain policy for a group's cache: new entries are appended behind those present, and an
 * update that does not fit is refused, with nothing evicted to make room. Methods return copy
 * ranges and move no data themselves, yet they change n_kv or the active variant at once, so the
 * caller has to carry out the strategy it gets. The group must be set before use.
 */
#include "dunmar/kv/ContextManager.hpp"

#include "dunmar/common/Env.hpp"
#include "dunmar/kv/CacheGroup.hpp"
#include "dunmar/kv/CacheManager.hpp"

namespace dunmar {

ContextManager::ContextManager(std::shared_ptr<Env> env, const ContextManagementConfig& config)
    : env(std::move(env)),
      type(config.type),
      anchorAlpha(config.anchorAlpha),
      reservedTokens(config.reservedTokens),
      updateFrequency(config.updateFrequency),
      windowSize(config.windowSize),
      scoringNetwork(config.scoringNetwork) {}

// Joins neighbours where source and destination both advance by one: sources {4, 5, 9} to {0, 1,
// 2} give {4, 0, 2} and {9, 2, 1}. Surplus elements of the longer list are ignored.
std::vector<Range> ContextManager::makeRuns(const std::vector<int32_t>& s, const std::vector<int32_t>& d) {
  std::vector<Range> runs;
  for (size_t i = 0; i < s.size() && i < d.size(); ++i) {
    if (!runs.empty() && i > 0 && s[i] == s[i - 1] + 1 && d[i] == d[i - 1] + 1) {
      ++runs.back().count;
    } else {
      runs.push_back({s[i], d[i], 1});
    }
  }
  return runs;
}

int32_t ContextManager::capacity(int32_t ar, int32_t cl) const {
  const Variant v = m_group->translateVariant(ar, cl);
  return m_group->cacheManager->getPastCapacity(v.first, v.second);
}

UpdateStrategy ContextManager::processUpdate(const InferenceStep& step, const std::vector<int32_t>& kept) {
  UpdateStrategy s;
  processUpdateInto(step, kept, s);
  return s;
}

// With n_kv at 10, kept {0, 1, 3} gives {0, 10, 2} and {3, 12, 1}, and n_kv becomes 13. Over
// budget, n_kv stays unchanged.
void ContextManager::processUpdateInto(const InferenceStep& step, const std::vector<int32_t>& kept,
                                       UpdateStrategy& s) {
  const int32_t count = m_group->n_kv;
  const int64_t free = static_cast<int64_t>(capacity(step.variant, step.ctx_size)) - count;
  const int64_t n = static_cast<int64_t>(kept.size());
  // The caller may reuse `s`, so what an earlier update left in it is dropped first.
  s.ranges.clear();
  s.rangesFor = nullptr;
  s.prepare = nullptr;
  if (free < n) {
    s.kind = UpdateStrategy::OVER_BUDGET;
    return;
  }
  // The destinations are consecutive from `count`, so a run continues where the sources do.
  s.kind = UpdateStrategy::RANGES;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0 && kept[i] == kept[i - 1] + 1) {
      ++s.ranges.back().count;
    } else {
      s.ranges.push_back({kept[i], count + static_cast<int32_t>(i), 1});
    }
  }
  m_group->n_kv = count + static_cast<int32_t>(n);
}

UpdateStrategy ContextManager::processMove(int32_t ar, int32_t cl) {
  if (m_group->n_kv > capacity(ar, cl)) return overBudget();
  m_group->activeVariant = m_group->translateVariant(ar, cl);
  return {};
}

bool ContextManager::checkBudget(int32_t ar, int32_t cl) { return m_group->n_kv <= capacity(ar, cl); }

// Drops the tail: from 10 to 6 gives the range {6, 0, 4}. `from` must equal n_kv, and `to` must
// not exceed it because the count is unsigned.
UpdateStrategy ContextManager::processReduce(int32_t from, int32_t to) {
  if (from != m_group->n_kv) return overBudget();
  UpdateStrategy s;
  s.kind = UpdateStrategy::RANGES;
  s.ranges.push_back({to, 0, static_cast<uint64_t>(from - to)});
  m_group->n_kv = to;
  return s;
}

std::vector<Range> ContextManager::getWriteRanges(const InferenceStep& step) {
  std::vector<Range> ranges;
  writeRanges(step, ranges);
  return ranges;
}

void ContextManager::writeRanges(const InferenceStep&, std::vector<Range>& out) { out.clear(); }

}  // namespace dunmar
