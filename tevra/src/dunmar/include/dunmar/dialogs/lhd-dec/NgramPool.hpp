// The n-gram pool of lookahead decoding: for every key token of a vocabulary of V ids, up to
// G n-gram tails of L tokens each, in a ring of G slots (the oldest is overwritten once G are
// stored). Flat arrays indexed by token id, zeroed at construction: a look-up costs no search.
//
// Invariants: count(key) <= G; nextSlot of a key < G; slot g of key t occupies the L entries
// from (t x G + g) x L of the tail array. Keys outside [0, V) hold nothing and are never
// stored: every read and write stays inside the arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace dunmar {

class NgramPool {
 public:
  // V, G and L must be at least 1 (the dialog's constructor checks G and L).
  NgramPool(uint64_t vocab, uint64_t gcap, uint64_t tailLength)
      : m_vocab(vocab), m_gcap(gcap), m_length(tailLength), m_counts(vocab, 0), m_nextSlot(vocab, 0),
        m_tokens(vocab * gcap * tailLength, 0) {}

  uint64_t vocab() const noexcept { return m_vocab; }
  uint64_t gcap() const noexcept { return m_gcap; }
  uint64_t tailLength() const noexcept { return m_length; }

  // N-grams stored for `key` (0 for a key outside the vocabulary).
  uint64_t count(int32_t key) const noexcept { return inRange(key) ? m_counts[static_cast<size_t>(key)] : 0; }
  // The L tokens of slot `g` (< count(key)) of `key`.
  const int32_t* slot(int32_t key, uint64_t g) const noexcept {
    return m_tokens.data() + (static_cast<uint64_t>(key) * m_gcap + g) * m_length;
  }

  // Stores the tail (L tokens) for `key` unless the key already holds an equal one; a key
  // outside the vocabulary stores nothing.
  void add(int32_t key, const int32_t* tail) {
    if (!inRange(key)) return;
    const auto k = static_cast<size_t>(key);
    for (uint64_t g = 0; g < m_counts[k]; ++g) {
      if (std::equal(tail, tail + m_length, slot(key, g))) return;
    }
    const uint32_t next = m_nextSlot[k];
    std::copy(tail, tail + m_length, m_tokens.data() + (static_cast<uint64_t>(key) * m_gcap + next) * m_length);
    m_counts[k] = std::min<uint64_t>(m_counts[k] + 1, m_gcap);
    m_nextSlot[k] = static_cast<uint32_t>((next + 1) % m_gcap);
  }

 private:
  bool inRange(int32_t key) const noexcept { return key >= 0 && static_cast<uint64_t>(key) < m_vocab; }

  uint64_t m_vocab;
  uint64_t m_gcap;
  uint64_t m_length;
  std::vector<uint64_t> m_counts;
  std::vector<uint32_t> m_nextSlot;
  std::vector<int32_t> m_tokens;
};

}  // namespace dunmar
