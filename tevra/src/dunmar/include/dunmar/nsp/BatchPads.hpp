// The cache entries each row of the batched runs holds as left padding: every batched prompt
// pads its shorter rows, and those entries stay in the cache. Later steps of a row mask them
// and do not count them as positions, so that the row answers as it would alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dunmar/nsp/AttentionMask.hpp"

namespace dunmar {

// Per row, runs of cache entry indices (the cache's sequence order, 0 the first entry).
// Invariant: a row's runs are non-empty, disjoint and in ascending order.
class BatchPads {
 public:
  // The runs at or beyond `first` are dropped, then every row b whose length is below
  // `longest` gets the run [first, first + longest - lengths[b]).
  void add(uint64_t first, const std::vector<uint64_t>& lengths, uint64_t longest);
  // The cache was cut back to `nPast` entries: what lies beyond goes.
  void truncate(uint64_t nPast);
  // Pad entries of `row` before entry `index` (0 for a row never padded).
  uint64_t before(size_t row, uint64_t index) const noexcept;
  // The runs of `row` (empty for a row never padded).
  std::span<const MaskRun> runs(size_t row) const noexcept;

 private:
  std::vector<std::vector<MaskRun>> m_rows;
};

}  // namespace dunmar
