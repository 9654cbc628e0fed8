// Conversion of element arrays between the encodings of QNN tensors: signed and unsigned 8- and
// 16-bit fixed point, packed unsigned 4-bit and 32-bit float. A fixed-point q with scale s and
// offset o stands for (q + o) x s; a float array is described with scale 1.0 and offset 0.
#pragma once

#include <cstdint>
#include <string>

namespace dunmar {

// Encoding codes of requantTypeCode.
enum RequantCode : int32_t {
  REQUANT_UFIXED_4 = 0,   // two elements a byte, the low four bits first
  REQUANT_SFIXED_8 = 1,
  REQUANT_SFIXED_16 = 2,
  REQUANT_UFIXED_8 = 3,
  REQUANT_UFIXED_16 = 4,
  REQUANT_FLOAT_16 = 5,   // no conversion takes it
  REQUANT_FLOAT_32 = 6,
  REQUANT_OTHER = 7,      // any other name; no conversion takes it
};

// The code of a QNN data-type name, compared whole and case-sensitively.
int32_t requantTypeCode(const std::string& dataType) noexcept;

struct RequantParams {
  double scale = 1.0;
  int32_t offset = 0;
  int32_t code = REQUANT_OTHER;
};

// Converts `count` elements of `source` starting at element `sourceStart` into `destination`
// starting at element `destinationStart` (a packed 4-bit source starts at byte `sourceStart`).
// Writes exactly count destination elements (count rounded down to even from a 4-bit source)
// and reads count source elements; the caller provides room for both.
//
// With ratio = source scale / destination scale and the offset term = source offset x ratio
// - destination offset (one fused multiply-subtract, cut toward zero and saturated to int32):
//   fixed point or float into fixed point: round(ratio x q + offset term), one fused
//     multiply-add in double, rounded to nearest with ties away from zero, saturated to the
//     destination's range (NaN gives 0);
//   fixed point into float: (q + source offset) x source scale in double, to the nearest float;
//   float into float: a block copy (overlapping ranges as memmove).
// The 19 pairs: signed 8/16 into signed 8/16 and float, unsigned 8/16 into unsigned 8/16 and
// float, float into all four fixed-point types and float, 4-bit into unsigned 8 and 16 bits.
// Any other pair throws std::runtime_error "Unsupported requantization operation" and writes
// nothing. Blocks of 16 elements (16 source bytes from a 4-bit source) take a vector form when
// source and destination do not overlap (unsigned 16 into unsigned 8 bits: an integer form
// proven equal to the rule for the pair, when one fits); the rest, and overlapping ranges, one
// element at a time in ascending order. Both give the same result for every element.
// Thread-safe.
void requantize(const void* source, uint64_t sourceStart, const RequantParams& from, void* destination,
                uint64_t destinationStart, const RequantParams& to, uint64_t count);

namespace detail {

// requantize one element at a time throughout (the reference of the vector forms; tests and
// benchmarks compare the two).
void requantizeScalar(const void* source, uint64_t sourceStart, const RequantParams& from, void* destination,
                      uint64_t destinationStart, const RequantParams& to, uint64_t count);

}  // namespace detail

}  // namespace dunmar
