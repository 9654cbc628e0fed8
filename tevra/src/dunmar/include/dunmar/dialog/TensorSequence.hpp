// The values one model tensor takes along a pipeline's input sequence, carried from a
// producer engine to a consumer engine: time-ordered segments of entries and a read cursor.
// A tensor's entries are counted along its first dimension that is not 1 (or by an entry
// size the sequence is given); positions are entries of the input sequence.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "dunmar/common/Tensor.hpp"

namespace dunmar {

// One stored value covering positions [start, end); its tensor owns its data.
struct TensorSegment {
  Tensor tensor;
  uint32_t start = 0;
  uint32_t end = 0;
};

class TensorSequence {
 public:
  // Stores the segment at the back (a copy, or the moved tensor). A segment starting before
  // the last one's end throws tevra::Exception -1 and leaves the sequence unchanged.
  void append(const TensorSegment& segment);
  void append(TensorSegment&& segment);

  // Writes the values of positions [cursor, cursor + n) into destination entries [0, n) in
  // the destination's quantisation (the quantised zero where no segment covers a position),
  // the quantised zero into entries [n, capacity), and moves the cursor by n. Segments that
  // end at or before the cursor are dropped as it passes them.
  // Refusals: n above the destination's entry count (tevra::Exception -1, nothing
  // consumed); a segment that does not hold its entries at the destination's entry size
  // (tevra::Exception -1);
  // a float destination (std::runtime_error "Unsupported quantization type for zero fill.");
  // any other type without a zero fill or conversion (std::runtime_error).
  void copySegment(Tensor& destination, uint32_t n);

  // Drops every segment; the cursor goes back to 0.
  void clear() noexcept;

  // Fixes the elements per entry for every tensor of this sequence (a wildcard connection
  // knows it from the two models' shapes); 0, the default, derives it from each tensor.
  void setEntrySize(uint64_t elements) noexcept { m_entrySize = elements; }
  // Entries of a tensor under this sequence's entry size.
  uint32_t entriesOf(const Tensor& tensor) const noexcept;

  uint32_t cursor() const noexcept { return m_cursor; }
  const std::deque<TensorSegment>& segments() const noexcept { return m_segments; }

  // The quantised zero into destination elements [first x entrySize, end x entrySize);
  // only unsigned 8- and 16-bit destinations have one (std::runtime_error otherwise).
  static void zeroFill(Tensor& destination, uint64_t entrySize, uint64_t first, uint64_t end);
  // The first dimension that is not 1, or 1.
  static uint32_t entryCount(const std::vector<uint32_t>& dims) noexcept;
  // Elements per entry: the element count over the entry count (0 for no entries).
  static uint64_t entrySize(const Tensor& tensor) noexcept;

 private:
  void checkAppend(const TensorSegment& segment) const;

  std::deque<TensorSegment> m_segments;
  uint32_t m_cursor = 0;
  uint64_t m_entrySize = 0;
};

}  // namespace dunmar
