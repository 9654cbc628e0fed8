// The position inputs of the NPU language model: per positional-encoding prefix its
// RopeTables (the rotary tables with the bound sine and cosine inputs of rope entries, or the
// bound position-ids input of absolute and ALiBi entries), and the step's position ids in one
// reused row buffer shared by the rotary rows and the sliding-window masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dunmar/kv/InferenceStep.hpp"
#include "dunmar/nsp/AttentionMask.hpp"
#include "dunmar/nsp/RopeTables.hpp"

namespace dunmar::nsp {

class PositionInputs {
 public:
  // The record of a rope entry, with the entry's row width.
  void addRope(const std::string& prefix, uint32_t width) { m_tables.emplace(prefix, RopeTables(width)); }
  // The record of `prefix`, made empty (row width 0) on first use.
  RopeTables& operator[](const std::string& prefix) { return m_tables[prefix]; }
  // The record of `prefix`, or null.
  const RopeTables* find(const std::string& prefix) const noexcept;
  const std::map<std::string, RopeTables>& tables() const noexcept { return m_tables; }
  // Frees the rotary tables of every prefix.
  void releaseRopeTables() noexcept;

  // The position ids of a step's `rows` rows (AttentionMaskSpec::positionIds with the query
  // offset and count), or of one batch of a multi-batch step (batchPositionIds), in the
  // reused buffer: it grows to `rows` entries the first time and allocates nothing after.
  // Valid until the next call.
  const int32_t* stepPositions(const AttentionMaskSpec& spec, uint64_t offset, uint64_t count, size_t rows);
  const int32_t* batchPositions(const AttentionMaskSpec& spec, uint64_t offset, uint64_t count, size_t rows,
                                uint64_t batchLength, uint64_t maxLength, uint64_t earlierPads = 0);

  // Absolute position ids of `step` into the int32 input `ids` of `elements` entries: the
  // first min(variant, elements) entries zeroed, then n_past, n_past + 1, ... into n_process
  // of them, from the first entry (decoders) or ending at the last zeroed one (encoders).
  // Nothing is written past `elements`.
  static void writeAbsolutePositions(int32_t* ids, size_t elements, const InferenceStep& step, bool encoder) noexcept;

 private:
  int32_t* positionsFor(size_t rows);

  std::map<std::string, RopeTables> m_tables;
  std::vector<int32_t> m_positions;
};

}  // namespace dunmar::nsp
