/*
 * Supplies position ids for a step and looks up rope tables by prefix. stepPositions and
 * batchPositions fill the same m_positions buffer, so a result must be used before the next call
 * overwrites or reallocates it.
 */
#include "dunmar/nsp/PositionInputs.hpp"

#include <algorithm>

namespace dunmar::nsp {

const RopeTables* PositionInputs::find(const std::string& prefix) const noexcept {
  const auto it = m_tables.find(prefix);
  return it == m_tables.end() ? nullptr : &it->second;
}

void PositionInputs::releaseRopeTables() noexcept {
  for (auto& entry : m_tables) entry.second.releaseRopeTables();
}

int32_t* PositionInputs::positionsFor(size_t rows) {
  // The buffer only grows, so entries past rows may hold ids from an earlier step.
  if (m_positions.size() < rows) m_positions.resize(rows);
  return m_positions.data();
}

const int32_t* PositionInputs::stepPositions(const AttentionMaskSpec& spec, uint64_t offset, uint64_t count,
                                             size_t rows) {
  int32_t* out = positionsFor(rows);
  spec.positionIds(offset, count, rows, out);
  return out;
}

const int32_t* PositionInputs::batchPositions(const AttentionMaskSpec& spec, uint64_t offset, uint64_t count,
                                              size_t rows, uint64_t batchLength, uint64_t maxLength,
                                              uint64_t earlierPads) {
  int32_t* out = positionsFor(rows);
  spec.batchPositionIds(offset, count, rows, batchLength, maxLength, out, earlierPads);
  return out;
}

void PositionInputs::writeAbsolutePositions(int32_t* ids, size_t elements, const InferenceStep& step,
                                            bool encoder) noexcept {
  // Negative step values count as 0, and the tensor's element count caps the window.
  const size_t capacity = std::min(static_cast<size_t>(std::max(step.variant, 0)), elements);
  std::fill(ids, ids + capacity, 0);
  const size_t count = std::min(static_cast<size_t>(std::max(step.n_process, 0)), capacity);
  // With variant 4, n_process 2 and n_past 10, an encoder gets 0, 0, 10, 11 and other graphs get
  // 10, 11, 0, 0.
  const size_t first = encoder ? capacity - count : 0;
  for (size_t i = 0; i < count; ++i) ids[first + i] = step.n_past + static_cast<int32_t>(i);
}

}  // namespace dunmar::nsp
