#include "dunmar/kv/KeyDiff.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "dunmar/kv/CacheManager.hpp"
#include "dunmar/qnn/QnnApi.hpp"

namespace dunmar {

namespace {

// Appends (source, destination), extending the last run when both continue it.
inline void appendPair(std::vector<Range>& runs, int32_t source, int32_t destination) {
  if (!runs.empty()) {
    Range& last = runs.back();
    const auto n = static_cast<int64_t>(last.count);
    if (last.source + n == source && last.destination + n == destination) {
      ++last.count;
      return;
    }
  }
  runs.push_back({source, destination, 1});
}

// Feasibility is decided on the caller's thread, so an empty queue here is a broken invariant,
// reported as a failed job instead of undefined behaviour.
inline int32_t popFront(std::deque<int32_t>& queue) {
  if (queue.empty()) throw std::logic_error("KeyDiff head queue holds fewer positions than the eviction needs");
  const int32_t p = queue.front();
  queue.pop_front();
  return p;
}

// What the run builder of one update needs, fixed on the caller's thread.
struct UpdatePlan {
  const KeyDiff* policy = nullptr;
  int32_t old = 0;     // the group's count before the step: first free slot, candidate end
  int32_t fit = 0;     // kept rows going to old, old + 1, ...
  int32_t evict = 0;   // kept rows overwriting queued positions
  int32_t ctx = 0;     // score row length
  bool select = false; // scores were refreshed: select before popping
  bool identity = true;  // kept rows are 0 .. n - 1
  std::vector<int32_t> kept;
  int32_t row(int32_t i) const { return identity ? i : kept[static_cast<size_t>(i)]; }
};

struct MovePlan {
  const KeyDiff* policy = nullptr;
  int32_t cap = 0;
  int32_t saved = 0;
  int32_t ctx = 0;
  bool select = false;
};

}  // namespace

void KeyDiff::registerAnchors(const AnchorMap& anchors, const ScoreMap& scores) {
  for (auto& [id, tensor] : m_group->tensorsById) {
    const auto a = anchors.find(id);
    const auto s = scores.find(id);
    if (a == anchors.end() || s == scores.end())
      throw std::runtime_error(fmt::format("Couldn't find anchor tensor for KV$[{}]", id));
    const QnnUtils::Tensor* in = a->second.first;
    tensor->anchorIn = in;
    tensor->anchorOut = a->second.second;
    tensor->anchorZeroPoint =
        in->quantParams.empty() ? uint16_t{0} : static_cast<uint16_t>(-in->quantParams.front().offset);
    tensor->scores = s->second;
    anchorWidth = in->dims.bitwidth;
    anchorCount = in->dims.getNumElements();
    tensor->headQueues.resize(tensor->n_heads);
  }
}

void KeyDiff::reset() {
  budget = 0;
  for (auto& [split, list] : m_group->tensors) {
    for (KVTensor& t : list) {
      for (std::deque<int32_t>& q : t.headQueues) q.clear();
      if (t.anchorInBuffer && t.anchorOutBuffer)
        std::fill_n(static_cast<uint16_t*>(t.anchorInBuffer), anchorCount, t.anchorZeroPoint);
    }
  }
}

bool KeyDiff::refreshAnchors(int32_t split, const InferenceStep&) {
  for (KVTensor& t : m_group->tensors.at(split))
    if (t.anchorInBuffer && t.anchorOutBuffer)
      std::memcpy(t.anchorInBuffer, t.anchorOutBuffer, anchorWidth * anchorCount);
  return true;
}

void KeyDiff::selectEvictions(KVTensor& tensor, int head, int32_t end, int32_t need, int32_t ctx) const {
  std::deque<int32_t>& queue = tensor.headQueues.at(static_cast<size_t>(head));
  queue.clear();
  if (end <= reservedTokens || tensor.scores == nullptr) return;
  const int64_t candidates = int64_t{end} - reservedTokens;
  const int64_t k = std::min<int64_t>(std::max<int64_t>({updateFrequency, need, 0}), candidates);
  if (k == 0) return;
  const uint16_t* score = static_cast<const uint16_t*>(tensor.scores) + static_cast<int64_t>(head) * ctx;
  // Score in the high half, position in the low: one comparison orders by score, then position.
  const auto key = [score](int32_t p) { return uint64_t{score[p]} << 32 | static_cast<uint32_t>(p); };
  // One buffer per worker thread: selection allocates only while a thread's first runs grow it.
  thread_local std::vector<uint64_t> heap;
  heap.clear();
  const int32_t split = reservedTokens + static_cast<int32_t>(k);
  for (int32_t p = reservedTokens; p < split; ++p) heap.push_back(key(p));
  std::make_heap(heap.begin(), heap.end());
  for (int32_t p = split; p < end; ++p) {
    const uint64_t v = key(p);
    if (v >= heap.front()) continue;
    std::pop_heap(heap.begin(), heap.end());
    heap.back() = v;
    std::push_heap(heap.begin(), heap.end());
  }
  std::sort_heap(heap.begin(), heap.end());
  for (uint64_t v : heap) queue.push_back(static_cast<int32_t>(v & 0xFFFFFFFFu));
}

bool KeyDiff::score() {
  if (qnnApi == nullptr) throw std::runtime_error("Qnn API not registered for scoring network");
  if (!qnnApi->executeScorer()) {
    // The queues were not refilled: make the next eviction score again.
    budget = 0;
    throw std::runtime_error("Error executing scorer network");
  }
  return true;
}

void KeyDiff::processUpdateInto(const InferenceStep& step, const std::vector<int32_t>& kept, UpdateStrategy& out) {
  const int32_t old = m_group->n_kv;
  const int32_t cap = capacity(step.variant, step.ctx_size);
  const auto n = static_cast<int32_t>(kept.size());
  const int32_t fit = std::clamp(cap - old, 0, n);
  const int32_t evict = n - fit;
  out.ranges.clear();
  out.prepare = nullptr;
  out.rangesFor = nullptr;
  bool select = false;
  if (budget < evict) {
    // The queues can hold only the candidates reservedTokens .. old - 1.
    const int32_t candidates = std::max(0, old - reservedTokens);
    if (evict > candidates) {
      out.kind = UpdateStrategy::OVER_BUDGET;
      return;
    }
    select = true;
    budget = std::min(std::max(updateFrequency, evict), candidates);
  }
  budget -= evict;
  m_group->n_kv = std::min(cap, old + n);

  UpdatePlan plan;
  plan.policy = this;
  plan.old = old;
  plan.fit = fit;
  plan.evict = evict;
  plan.ctx = scoreRow(m_group->translateVariant(step.variant, step.ctx_size).second);
  plan.select = select;
  for (int32_t i = 0; i < n && plan.identity; ++i) plan.identity = kept[static_cast<size_t>(i)] == i;
  if (!plan.identity) plan.kept = kept;

  out.kind = UpdateStrategy::PER_HEAD;
  if (select) out.prepare = [this] { return score(); };
  out.rangesFor = [plan = std::move(plan)](KVTensor& t, int head) {
    if (plan.select) plan.policy->selectEvictions(t, head, plan.old, plan.evict, plan.ctx);
    std::vector<Range> runs;
    for (int32_t i = 0; i < plan.fit; ++i) appendPair(runs, plan.row(i), plan.old + i);
    if (plan.evict > 0) {
      std::deque<int32_t>& queue = t.headQueues.at(static_cast<size_t>(head));
      for (int32_t i = plan.fit; i < plan.fit + plan.evict; ++i) appendPair(runs, plan.row(i), popFront(queue));
    }
    return runs;
  };
}

UpdateStrategy KeyDiff::processMove(int32_t ar, int32_t cl) {
  const int32_t saved = m_group->n_kv;
  const int32_t cap = capacity(ar, cl);
  const Variant mapped = m_group->translateVariant(ar, cl);
  if (saved <= cap) {
    m_group->activeVariant = mapped;
    return {};
  }
  const int32_t evict = saved - cap;
  const bool select = budget < evict;
  // Selection below the new capacity has cap - reservedTokens candidates.
  if (select && evict > std::max(0, cap - reservedTokens)) return overBudget();
  m_group->n_kv = cap;
  m_group->activeVariant = mapped;
  budget = 0;

  UpdateStrategy s;
  s.kind = UpdateStrategy::PER_HEAD;
  if (select) s.prepare = [this] { return score(); };
  s.rangesFor = [plan = MovePlan{this, cap, saved, scoreRow(mapped.second), select}](KVTensor& t, int head) {
    if (plan.select) plan.policy->selectEvictions(t, head, plan.cap, plan.saved - plan.cap, plan.ctx);
    std::deque<int32_t>& queue = t.headQueues.at(static_cast<size_t>(head));
    thread_local std::vector<int32_t> evicted;
    evicted.clear();
    for (int32_t i = 0; i < plan.saved - plan.cap; ++i) evicted.push_back(popFront(queue));
    queue.clear();
    std::sort(evicted.begin(), evicted.end());
    // Each surviving entry beyond the capacity takes the smallest evicted position left.
    std::vector<Range> runs;
    size_t next = 0;
    for (int32_t p = plan.cap; p < plan.saved; ++p) {
      if (std::binary_search(evicted.begin(), evicted.end(), p)) continue;
      appendPair(runs, p, evicted[next++]);
    }
    return runs;
  };
  return s;
}

}  // namespace dunmar
