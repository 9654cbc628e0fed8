// Whole-row scans of the sampler over stored logits (8- and 16-bit codes, floats), in vector
// form where the processor has it. Every result is the one the plain element-by-element loop
// gives.
#pragma once

#include <cstdint>

namespace dunmar::detail {

// Position of the largest value, the first one on ties; -1 for an empty row. For floats the
// comparison is `>` from the first value on: NaN never wins, except a NaN first value (0).
int64_t argmaxFirst(const uint8_t* values, uint64_t count) noexcept;
int64_t argmaxFirst(const uint16_t* values, uint64_t count) noexcept;
int64_t argmaxFirst(const float* values, uint64_t count) noexcept;

// First position in [from, count) whose value is greater than `bound`; count when there is
// none (also when from >= count).
uint64_t findGreater(const uint8_t* values, uint64_t from, uint64_t count, uint8_t bound) noexcept;
uint64_t findGreater(const uint16_t* values, uint64_t from, uint64_t count, uint16_t bound) noexcept;
uint64_t findGreater(const float* values, uint64_t from, uint64_t count, float bound) noexcept;

// The first position p in [from, count) whose value is greater than `bound` (count when there
// is none), and in `mask` bit b set for each of the 64 positions p + b < count whose value is
// greater than it (bit 0 is p itself; 0 when there is none). A caller resumes at p + 64.
uint64_t findGreaterMask(const uint8_t* values, uint64_t from, uint64_t count, uint8_t bound,
                         uint64_t& mask) noexcept;
uint64_t findGreaterMask(const uint16_t* values, uint64_t from, uint64_t count, uint16_t bound,
                         uint64_t& mask) noexcept;
uint64_t findGreaterMask(const float* values, uint64_t from, uint64_t count, float bound,
                         uint64_t& mask) noexcept;

// Smallest and largest code of a row of count >= 1 codes.
void minMax(const uint8_t* values, uint64_t count, uint8_t& lo, uint8_t& hi) noexcept;
void minMax(const uint16_t* values, uint64_t count, uint16_t& lo, uint16_t& hi) noexcept;

// values[i] /= divisor for every i, each quotient rounded as the scalar division rounds it.
void divideAll(float* values, uint64_t count, float divisor) noexcept;

}  // namespace dunmar::detail
