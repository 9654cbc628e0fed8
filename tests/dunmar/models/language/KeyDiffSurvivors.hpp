// What scored eviction leaves in each KV head of a probe decoder, and what the probe then
// answers, worked out from the rules alone: the probe's anchors (integer codes blended by the
// valid-mask word), the exact scorer's scores, each head's lowest-scored positions taken
// update-frequency evictions at a time, moves to a smaller capacity, and rows that sum
// ProbeOracle's terms over every KV head of every attended slot.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ProbeOracle.hpp"

namespace tevra::test {

class KeyDiffSurvivors {
 public:
  struct Rules {
    ProbeOracle probe;         // vocabulary and layers (no window)
    uint32_t heads = 0;        // KV heads of every layer
    int32_t scoreRow = 0;      // the scorer's CL: slots, and M = floor(65536 / scoreRow)
    int32_t reserved = 0;      // "reserved-tokens": positions never evicted
    int32_t frequency = 0;     // "update-frequency"
    int64_t anchorZero = 0;    // an empty anchor's code: the negated anchor offset
    double validScale = 1.0;   // quantisation of "valid_token_mask"
    int32_t validOffset = 0;
    double alpha = 0.0;        // "anchor-alpha": the valid-mask numerator after the first fill
  };

  explicit KeyDiffSurvivors(const Rules& rules) : m_r(rules) { clear(); }

  // A new sequence: empty heads, anchors at their zero point, no queue, budget 0, and the
  // next valid-mask fill uses the numerator 1.
  void clear() {
    const auto L = m_r.probe.layers;
    m_slots.assign(L, std::vector<std::vector<std::optional<ProbeEntry>>>(
                          m_r.heads, std::vector<std::optional<ProbeEntry>>(static_cast<size_t>(m_r.scoreRow))));
    m_anchor.assign(L, std::vector<int64_t>(m_r.heads, m_r.anchorZero));
    m_queues.assign(L, std::vector<std::deque<int32_t>>(m_r.heads));
    m_count = 0;
    m_budget = 0;
    m_filled = false;
  }

  // The switch to a variant of `capacity` entries: beyond it, each head's most recent entries
  // move into its lowest-scored positions below it.
  void move(int32_t capacity) {
    if (m_count <= capacity) return;
    const int32_t evict = m_count - capacity;
    if (m_budget < evict) {
      if (evict > capacity - m_r.reserved) throw std::logic_error("move beyond the candidates");
      select(capacity, evict);
    }
    for (uint32_t l = 0; l < m_r.probe.layers; ++l)
      for (uint32_t h = 0; h < m_r.heads; ++h) {
        std::deque<int32_t>& q = m_queues[l][h];
        std::vector<int32_t> freed(q.begin(), q.begin() + evict);
        q.clear();
        std::sort(freed.begin(), freed.end());
        size_t next = 0;
        for (int32_t p = capacity; p < m_count; ++p)
          if (!std::binary_search(freed.begin(), freed.end(), p)) slot(l, h, freed[next++]) = slot(l, h, p);
      }
    m_count = capacity;
    m_budget = 0;
  }

  // One step of `rows` (tokens at their positions) on a variant of `capacity` entries: each
  // row's next token, then the anchors and the cache update of the step. The update of a step
  // runs when its first split has run, before any split's anchors are carried forward, so its
  // scoring run sees the anchors the step started with; only a final step of several rows is
  // updated at the commit, after its anchors (`atCommit`).
  std::vector<int32_t> step(const std::vector<ProbeEntry>& rows, int32_t capacity, bool atCommit) {
    const auto n = static_cast<int32_t>(rows.size());
    const ProbeOracle& o = m_r.probe;
    std::vector<int32_t> next;
    for (int32_t r = 0; r < n; ++r) {
      int64_t sum = 0;
      for (uint32_t l = 0; l < o.layers; ++l) {
        for (uint32_t h = 0; h < m_r.heads; ++h)
          for (int32_t c = 0; c < m_count; ++c) sum += o.term(*slot(l, h, c), l);
        for (int32_t i = 0; i <= r; ++i) sum += int64_t{m_r.heads} * o.term(rows[static_cast<size_t>(i)], l);
      }
      next.push_back(static_cast<int32_t>(o.mod(sum)));
    }
    // Valid-mask word: (numerator / n) / scale - offset, truncated, modulo 2^16.
    const double numerator = m_filled ? m_r.alpha : 1.0;
    m_filled = true;
    const double word = (numerator / n) / m_r.validScale - m_r.validOffset;
    const int64_t w = word > 0.0 ? static_cast<int64_t>(static_cast<uint64_t>(word) & 0xFFFFu) : 0;
    if (atCommit) blend(rows, w);
    update(rows, capacity);
    if (!atCommit) blend(rows, w);
    return next;
  }

  int32_t count() const { return m_count; }
  uint64_t scoringRuns() const { return m_runs; }
  const std::optional<ProbeEntry>& at(uint32_t layer, uint32_t head, int32_t position) const {
    return m_slots[layer][head][static_cast<size_t>(position)];
  }

 private:
  std::optional<ProbeEntry>& slot(uint32_t l, uint32_t h, int32_t p) { return m_slots[l][h][static_cast<size_t>(p)]; }

  // The anchors after rows of valid-mask word w: a + sum of w (k + 1), modulo 2^16.
  void blend(const std::vector<ProbeEntry>& rows, int64_t w) {
    for (uint32_t l = 0; l < m_r.probe.layers; ++l)
      for (uint32_t h = 0; h < m_r.heads; ++h) {
        int64_t& a = m_anchor[l][h];
        for (const ProbeEntry& e : rows) a += w * (m_r.probe.key(e, l) + 1);
        a &= 0xFFFF;
      }
  }

  // The kept rows go to the free slots, then to each head's queued positions, scoring first
  // when the budget does not cover the evictions.
  void update(const std::vector<ProbeEntry>& rows, int32_t capacity) {
    const auto n = static_cast<int32_t>(rows.size());
    const ProbeOracle& o = m_r.probe;
    const int32_t old = m_count;
    const int32_t fit = std::clamp(capacity - old, 0, n);
    const int32_t evict = n - fit;
    if (m_budget < evict) {
      const int32_t candidates = std::max(0, old - m_r.reserved);
      if (evict > candidates) throw std::logic_error("eviction beyond the candidates");
      select(old, evict);
      m_budget = std::min(std::max(m_r.frequency, evict), candidates);
    }
    m_budget -= evict;
    for (uint32_t l = 0; l < o.layers; ++l)
      for (uint32_t h = 0; h < m_r.heads; ++h)
        for (int32_t i = 0; i < n; ++i) {
          int32_t p = old + i;
          if (i >= fit) {
            p = m_queues[l][h].front();
            m_queues[l][h].pop_front();
          }
          slot(l, h, p) = rows[static_cast<size_t>(i)];
        }
    m_count = std::min(capacity, old + n);
  }

  // The exact score of (head h, position p): ((k (2h + 1) + a) mod M) scoreRow + p, k the
  // entry's key code, a the head's anchor code.
  int64_t score(uint32_t l, uint32_t h, int32_t p) const {
    const int64_t M = 65536 / m_r.scoreRow;
    const std::optional<ProbeEntry>& e = m_slots[l][h][static_cast<size_t>(p)];
    if (!e) throw std::logic_error("a candidate slot is empty");
    const int64_t f = (m_r.probe.key(*e, l) * (2 * int64_t{h} + 1) + m_anchor[l][h]) % M;
    return f * m_r.scoreRow + p;
  }

  // A scoring run: every head's queue gets its max(frequency, need) lowest-scored positions
  // among reserved .. end - 1 (at most all of them), lowest first.
  void select(int32_t end, int32_t need) {
    ++m_runs;
    const int32_t candidates = std::max(0, end - m_r.reserved);
    const int32_t k = std::min(std::max(m_r.frequency, need), candidates);
    for (uint32_t l = 0; l < m_r.probe.layers; ++l)
      for (uint32_t h = 0; h < m_r.heads; ++h) {
        std::vector<std::pair<int64_t, int32_t>> ranked;
        for (int32_t p = m_r.reserved; p < end; ++p) ranked.emplace_back(score(l, h, p), p);
        std::sort(ranked.begin(), ranked.end());
        m_queues[l][h].clear();
        for (int32_t i = 0; i < k; ++i) m_queues[l][h].push_back(ranked[static_cast<size_t>(i)].second);
      }
  }

  Rules m_r;
  std::vector<std::vector<std::vector<std::optional<ProbeEntry>>>> m_slots;  // [layer][head][slot]
  std::vector<std::vector<int64_t>> m_anchor;                                 // [layer][head], dimension 0
  std::vector<std::vector<std::deque<int32_t>>> m_queues;                     // [layer][head]
  int32_t m_count = 0;
  int32_t m_budget = 0;
  bool m_filled = false;
  uint64_t m_runs = 0;
};

}  // namespace tevra::test
