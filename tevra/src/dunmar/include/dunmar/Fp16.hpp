// Float32 to IEEE binary16, rounded to nearest with ties to even, as the NPU models write
// float16 tensors.
#pragma once

#include <cstdint>
#include <cstring>

namespace dunmar {

inline uint16_t fp32ToFp16(float value) noexcept {
  uint32_t w;
  std::memcpy(&w, &value, sizeof w);
  const uint32_t sign = (w >> 16) & 0x8000u;
  const uint32_t w2 = w << 1;
  if (w2 > 0xFF000000u) return static_cast<uint16_t>(sign | 0x7E00u);  // NaN
  // Scaling by 2^112 then 2^-110 rounds the mantissa at binary16 precision and saturates to
  // infinity; adding a power of two of the right exponent leaves the half's bits in place.
  uint32_t absBits = w & 0x7FFFFFFFu;
  float magnitude;
  std::memcpy(&magnitude, &absBits, sizeof magnitude);
  float base = (magnitude * 0x1.0p+112f) * 0x1.0p-110f;
  uint32_t bias = w2 & 0xFF000000u;
  if (bias < 0x71000000u) bias = 0x71000000u;
  const uint32_t biasBits = (bias >> 1) + 0x07800000u;
  float biasValue;
  std::memcpy(&biasValue, &biasBits, sizeof biasValue);
  base = biasValue + base;
  uint32_t b;
  std::memcpy(&b, &base, sizeof b);
  return static_cast<uint16_t>(sign | (((b >> 13) & 0x7C00u) + (b & 0x0FFFu)));
}

// Converts `count` values; false (nothing written) when count is 0.
bool fp32ToFp16(uint16_t* destination, const float* source, uint64_t count) noexcept;

}  // namespace dunmar
