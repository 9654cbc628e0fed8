// The half attention mask of the GPU graphs: 0 for an attended slot, -10000 (0xF0E2) for a
// masked one, written at memset speed (a pattern of 2-byte values defeats memset, and a plain
// loop over them is not vectorised at the build's level).
#pragma once

#include <cstdint>

namespace dunmar::detail {

inline constexpr uint16_t kMaskedHalf = 0xF0E2;  // -10000.0

// `count` copies of `value` from `destination`.
void fillHalves(uint16_t* destination, uint64_t count, uint16_t value) noexcept;

// `rows` rows of `width` entries from `mask`: row r attends slots 0 .. base + r (at most the
// whole row) and masks the rest. Nothing outside the rows is written.
void writeHalfMaskRows(uint16_t* mask, uint32_t rows, uint64_t width, uint64_t base) noexcept;

}  // namespace dunmar::detail
