/*
 * Converts float arrays to half precision, four values at a time, with the last one to three going
 * through the scalar overload.
 */
#include "dunmar/Fp16.hpp"

#include <cstring>

namespace dunmar {

namespace {

// Four lanes of the same computation as the scalar form, in the compiler's portable vector
// types (SSE on x86, NEON on AArch64).
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef float F32x4 __attribute__((vector_size(16)));
typedef uint16_t U16x4 __attribute__((vector_size(8)));

inline void convert4(uint16_t* destination, const float* source) noexcept {
  U32x4 w;
  std::memcpy(&w, source, sizeof w);
  const U32x4 sign = (w >> 16) & 0x8000u;
  const U32x4 w2 = w << 1;
  // Scaling up by 2^112 turns magnitudes from 65536 on into infinity; the net factor for the rest
  // is 4.
  F32x4 base = (reinterpret_cast<F32x4>(w & 0x7FFFFFFFu) * 0x1.0p+112f) * 0x1.0p-110f;
  U32x4 bias = w2 & 0xFF000000u;
  // The floor on the exponent makes tiny inputs round as half-precision subnormals.
  const U32x4 small = reinterpret_cast<U32x4>(bias < 0x71000000u);
  bias = (small & 0x71000000u) | (~small & bias);
  base = reinterpret_cast<F32x4>((bias >> 1) + 0x07800000u) + base;
  const U32x4 b = reinterpret_cast<U32x4>(base);
  // Added, not ORed, since bits 10 and 11 carry into the exponent: 1.0f gives b = 0x47000400, so
  // 0x3800 + 0x400 = 0x3C00.
  const U32x4 finite = ((b >> 13) & 0x7C00u) + (b & 0x0FFFu);
  const U32x4 nan = reinterpret_cast<U32x4>(w2 > 0xFF000000u);
  const U32x4 result = sign | (nan & 0x7E00u) | (~nan & finite);
  const U16x4 narrow = __builtin_convertvector(result, U16x4);
  std::memcpy(destination, &narrow, sizeof narrow);
}

}  // namespace

bool fp32ToFp16(uint16_t* destination, const float* source, uint64_t count) noexcept {
  if (count == 0) return false;
  uint64_t i = 0;
  for (; i + 4 <= count; i += 4) convert4(destination + i, source + i);
  for (; i < count; ++i) destination[i] = fp32ToFp16(source[i]);
  return true;
}

}  // namespace dunmar
