// Float32 to IEEE binary16, rounded to nearest with ties to even, as the NPU models write
// float16 tensors; and back.
#pragma once

#include <bit>
#include <cstdint>

namespace dunmar {

// Branch-free, so that loops over it vectorise.
inline uint16_t fp32ToFp16(float value) noexcept {
  const uint32_t w = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (w >> 16) & 0x8000u;
  const uint32_t w2 = w << 1;
  // Scaling by 2^112 then 2^-110 saturates to infinity; adding a power of two of the right
  // exponent rounds the mantissa at binary16 precision and leaves the half's bits in place.
  float base = (std::bit_cast<float>(w & 0x7FFFFFFFu) * 0x1.0p+112f) * 0x1.0p-110f;
  uint32_t bias = w2 & 0xFF000000u;
  bias = bias < 0x71000000u ? 0x71000000u : bias;
  base = std::bit_cast<float>((bias >> 1) + 0x07800000u) + base;
  const uint32_t b = std::bit_cast<uint32_t>(base);
  const uint32_t finite = ((b >> 13) & 0x7C00u) + (b & 0x0FFFu);
  return static_cast<uint16_t>(sign | (w2 > 0xFF000000u ? 0x7E00u : finite));  // NaN: quiet NaN
}

// Converts `count` values; false (nothing written) when count is 0.
bool fp32ToFp16(uint16_t* destination, const float* source, uint64_t count) noexcept;

// Binary16 to float32, exactly (subnormals, infinities and NaN payloads kept): `count` values.
void fp16ToFp32(float* destination, const uint16_t* source, uint64_t count) noexcept;

}  // namespace dunmar
