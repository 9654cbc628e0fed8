// One head of the NPU engine's 8-bit data in the CPU cache's form. Runs once per head of a
// cache move, over every value of the cache, so the rows go through fixed-width blocks: SSE2
// (16 bytes in, 16 floats or codes out), or AVX2 where the processor has it; the per-value rule
// is the scalar one below, kept for other processors and for the tails of rows that are not a
// multiple of the block wide. 8-bit rows of scales of a normal size take the direct road from
// bytes to codes (CpuKVHeadCodes.cpp); the float road here serves the other scales.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "dunmar/cpu/CpuKVCache.hpp"
#include "dunmar/cpu/CpuKVHeadCodes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dunmar::cpukv {
namespace {

inline float dequant(uint8_t byte, float scale) { return (static_cast<float>(byte) - 128.0f) * scale; }

// Rounded half away from zero and clamped; a product that is not a number gives 0. With SSE2
// these three serve only processors without it.
[[maybe_unused]] inline int8_t code(float x, float inverse) {
  const float y = std::clamp(x * inverse, -128.0f, 127.0f);
  return y == y ? static_cast<int8_t>(std::round(y)) : 0;
}

// Element k of a row's keys lands at k, or interleaved at 2k (first half) / 2(k - D/2) + 1;
// keyFrom is the element that lands at a place.
[[maybe_unused]] inline uint32_t keyAt(uint32_t k, uint32_t D, bool interleave) {
  return !interleave ? k : (k < D / 2 ? 2 * k : 2 * (k - D / 2) + 1);
}
[[maybe_unused]] inline uint32_t keyFrom(uint32_t at, uint32_t D, bool interleave) {
  return !interleave ? at : (at % 2 == 0 ? at / 2 : D / 2 + at / 2);
}

#if defined(__SSE2__)

// 16 bytes as four vectors of (byte - 128) × scale, in order.
inline void dequant16(const uint8_t* bytes, __m128 scale, __m128 out[4]) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 offset = _mm_set1_ps(128.0f);
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  const __m128i lo = _mm_unpacklo_epi8(b, zero), hi = _mm_unpackhi_epi8(b, zero);
  const __m128i words[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                            _mm_unpackhi_epi16(hi, zero)};
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) out[i] = _mm_mul_ps(_mm_sub_ps(_mm_cvtepi32_ps(words[i]), offset), scale);
}

// Sixteen values of two halves interleaved: a0 c0 a1 c1 .. for a = `first`, c = `second`.
inline void interleave16(const __m128 first[4], const __m128 second[4], __m128 out[8]) {
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = _mm_unpacklo_ps(first[i], second[i]);
    out[2 * i + 1] = _mm_unpackhi_ps(first[i], second[i]);
  }
}

// Rounding half away from zero as truncation of y + copysign(0.5 - 2^-25, y): exact for
// |y| < 2^23. Below a half the sum stays below the next integer (at most 1 - 2^-24, or a
// float below n + 1 by more than half a step); from a half on it reaches it (1 - 2^-25 is a
// tie that rounds to the even 1.0, above 1 the steps are wider).
constexpr float kJustBelowHalf = 0.5f - 0x1p-25f;

// The scalar rule on eight vectors of a block: the largest magnitude as std::max from 0 keeps
// it (maxps returns its second operand for a NaN, as std::max keeps the running value), the
// lanes' maxima in any order (no NaN left). With finite values and a finite largest magnitude
// and inverse, |y| stays within 127 (1 + 2^-21) (three roundings, s subnormal at worst by
// 2^-22), so the codes need no clamp; otherwise y is clamped (before the rounding: the same
// code as after it) and a NaN product gives 0.
inline float quantize32(const __m128 v[8], int8_t* codes, bool mayHoldNaN) {
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  __m128 largest = _mm_setzero_ps();
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) largest = _mm_max_ps(_mm_and_ps(v[i], magnitude), largest);
  largest = _mm_max_ps(largest, _mm_movehl_ps(largest, largest));
  largest = _mm_max_ss(largest, _mm_shuffle_ps(largest, largest, 1));
  const float top = _mm_cvtss_f32(largest), s = top / 127.0f, inverseScalar = s == 0 ? 0.0f : 1.0f / s;
  const bool clear = mayHoldNaN || !std::isfinite(top) || !std::isfinite(inverseScalar);
  const __m128 inverse = _mm_set1_ps(inverseScalar);
  const __m128 low = _mm_set1_ps(-128.0f), high = _mm_set1_ps(127.0f);
  const __m128 sign = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(0x80000000u)));
  const __m128 justBelowHalf = _mm_set1_ps(kJustBelowHalf);
  __m128i ints[8];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) {
    __m128 y = _mm_mul_ps(v[i], inverse);
    if (clear) {
      y = _mm_min_ps(high, _mm_max_ps(low, y));
      y = _mm_and_ps(y, _mm_cmpord_ps(y, y));
    }
    const __m128 away = _mm_or_ps(_mm_and_ps(y, sign), justBelowHalf);
    ints[i] = _mm_cvttps_epi32(_mm_add_ps(y, away));
  }
  const __m128i first = _mm_packs_epi16(_mm_packs_epi32(ints[0], ints[1]), _mm_packs_epi32(ints[2], ints[3]));
  const __m128i second = _mm_packs_epi16(_mm_packs_epi32(ints[4], ints[5]), _mm_packs_epi32(ints[6], ints[7]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(codes), first);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(codes + 16), second);
  return s;
}

void floatRow(const uint8_t* bytes, uint32_t D, float scale, bool interleave, float* out) {
  const __m128 s = _mm_set1_ps(scale);
  __m128 a[4], c[4], mixed[8];
  uint32_t k = 0;
  if (!interleave) {
    for (; k + 16 <= D; k += 16) {
      dequant16(bytes + k, s, a);
#pragma GCC unroll 16
      for (int i = 0; i < 4; ++i) _mm_storeu_ps(out + k + 4 * i, a[i]);
    }
    for (; k < D; ++k) out[k] = dequant(bytes[k], scale);
    return;
  }
  const uint32_t half = D / 2;
  for (; k + 16 <= half; k += 16) {
    dequant16(bytes + k, s, a);
    dequant16(bytes + half + k, s, c);
    interleave16(a, c, mixed);
#pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) _mm_storeu_ps(out + 2 * k + 4 * i, mixed[i]);
  }
  for (; k < half; ++k) {
    out[2 * k] = dequant(bytes[k], scale);
    out[2 * k + 1] = dequant(bytes[half + k], scale);
  }
}

// Whole blocks only: the values past the last one are not written.
void codeRow(const uint8_t* bytes, uint32_t D, float scale, bool interleave, int8_t* codes, float* scales) {
  const __m128 s = _mm_set1_ps(scale);
  const bool mayHoldNaN = !std::isfinite(scale);  // only then can a value be NaN (0 x inf)
  __m128 v[8], a[4], c[4];
  for (uint32_t b = 0; b < D / kBlock; ++b) {
    if (interleave) {
      // Block b holds elements 16b .. 16b + 15 of both halves.
      dequant16(bytes + 16 * b, s, a);
      dequant16(bytes + D / 2 + 16 * b, s, c);
      interleave16(a, c, v);
    } else {
      dequant16(bytes + kBlock * b, s, v);
      dequant16(bytes + kBlock * b + 16, s, v + 4);
    }
    scales[b] = quantize32(v, codes + kBlock * b, mayHoldNaN);
  }
}

#if defined(__x86_64__)
// The same blocks eight lanes wide, on processors with AVX2 (no FMA: every product and sum is
// rounded on its own, as in the scalar rule).
#define TEVRA_WIDE __attribute__((target("avx2")))

TEVRA_WIDE inline __m256 dequant8(const uint8_t* bytes, __m256 scale) {
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
  return _mm256_mul_ps(_mm256_sub_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(b)), _mm256_set1_ps(128.0f)), scale);
}

// a0 c0 a1 c1 .. a3 c3 into `first`, a4 c4 .. a7 c7 into `second`.
TEVRA_WIDE inline void interleave8(__m256 a, __m256 c, __m256& first, __m256& second) {
  const __m256 lo = _mm256_unpacklo_ps(a, c), hi = _mm256_unpackhi_ps(a, c);
  first = _mm256_permute2f128_ps(lo, hi, 0x20);
  second = _mm256_permute2f128_ps(lo, hi, 0x31);
}

// The codes of a block of four vectors for its inverse scale; `clear` clamps y and gives a NaN
// product code 0 (see quantize32).
TEVRA_WIDE inline void codes32Wide(const __m256 v[4], __m256 inverse, bool clear, int8_t* codes) {
  const __m256 low = _mm256_set1_ps(-128.0f), high = _mm256_set1_ps(127.0f);
  const __m256 sign = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u)));
  const __m256 justBelowHalf = _mm256_set1_ps(kJustBelowHalf);
  __m256i ints[4];
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    __m256 y = _mm256_mul_ps(v[i], inverse);
    if (clear) {
      y = _mm256_min_ps(high, _mm256_max_ps(low, y));
      y = _mm256_and_ps(y, _mm256_cmp_ps(y, y, _CMP_ORD_Q));
    }
    const __m256 away = _mm256_or_ps(_mm256_and_ps(y, sign), justBelowHalf);
    ints[i] = _mm256_cvttps_epi32(_mm256_add_ps(y, away));
  }
  // The packs work per 128-bit lane: four codes of each vector per lane, put back in order.
  const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(ints[0], ints[1]), _mm256_packs_epi32(ints[2], ints[3]));
  const __m256i ordered = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(codes), ordered);
}

TEVRA_WIDE inline float quantize32Wide(const __m256 v[4], int8_t* codes, bool mayHoldNaN) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  __m256 largest = _mm256_setzero_ps();
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) largest = _mm256_max_ps(_mm256_and_ps(v[i], magnitude), largest);
  __m128 four = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
  four = _mm_max_ps(four, _mm_movehl_ps(four, four));
  four = _mm_max_ss(four, _mm_shuffle_ps(four, four, 1));
  const float top = _mm_cvtss_f32(four), s = top / 127.0f, inverseScalar = s == 0 ? 0.0f : 1.0f / s;
  const bool clear = mayHoldNaN || !std::isfinite(top) || !std::isfinite(inverseScalar);
  codes32Wide(v, _mm256_set1_ps(inverseScalar), clear, codes);
  return s;
}

TEVRA_WIDE void floatRowWide(const uint8_t* bytes, uint32_t D, float scale, bool interleave, float* out) {
  const __m256 s = _mm256_set1_ps(scale);
  uint32_t k = 0;
  if (!interleave) {
    for (; k + 8 <= D; k += 8) _mm256_storeu_ps(out + k, dequant8(bytes + k, s));
    for (; k < D; ++k) out[k] = dequant(bytes[k], scale);
    return;
  }
  const uint32_t half = D / 2;
  for (; k + 8 <= half; k += 8) {
    __m256 first, second;
    interleave8(dequant8(bytes + k, s), dequant8(bytes + half + k, s), first, second);
    _mm256_storeu_ps(out + 2 * k, first);
    _mm256_storeu_ps(out + 2 * k + 8, second);
  }
  for (; k < half; ++k) {
    out[2 * k] = dequant(bytes[k], scale);
    out[2 * k + 1] = dequant(bytes[half + k], scale);
  }
}

TEVRA_WIDE float quantizeBlockWide(const float* values, int8_t* codes) {
  __m256 v[4], unordered = _mm256_setzero_ps();
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_loadu_ps(values + 8 * i);
    unordered = _mm256_or_ps(unordered, _mm256_cmp_ps(v[i], v[i], _CMP_UNORD_Q));
  }
  return quantize32Wide(v, codes, _mm256_movemask_ps(unordered) != 0);
}

std::atomic<unsigned> g_widestBits{512};

bool wide() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported && g_widestBits.load(std::memory_order_relaxed) >= 256;
}

#endif

#else

void floatRow(const uint8_t* bytes, uint32_t D, float scale, bool interleave, float* out) {
  for (uint32_t k = 0; k < D; ++k) out[keyAt(k, D, interleave)] = dequant(bytes[k], scale);
}

void codeRow(const uint8_t* bytes, uint32_t D, float scale, bool interleave, int8_t* codes, float* scales) {
  float block[kBlock];
  for (uint32_t b = 0; b < D / kBlock; ++b) {
    for (uint32_t j = 0; j < kBlock; ++j) block[j] = dequant(bytes[keyFrom(kBlock * b + j, D, interleave)], scale);
    scales[b] = quantizeBlock(block, codes + kBlock * b);
  }
}

#endif

}  // namespace

float quantizeBlock(const float* values, int8_t* codes) {
#if defined(__x86_64__)
  if (wide()) return quantizeBlockWide(values, codes);
#endif
#if defined(__SSE2__)
  __m128 v[8], unordered = _mm_setzero_ps();
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) {
    v[i] = _mm_loadu_ps(values + 4 * i);
    unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v[i], v[i]));
  }
  return quantize32(v, codes, _mm_movemask_ps(unordered) != 0);
#else
  float largest = 0;
  for (uint32_t j = 0; j < kBlock; ++j) largest = std::max(largest, std::fabs(values[j]));
  const float s = largest / 127.0f;
  const float inverse = s == 0 ? 0.0f : 1.0f / s;
  for (uint32_t j = 0; j < kBlock; ++j) codes[j] = code(values[j], inverse);
  return s;
#endif
}

void writeRows(const Layout& layout, const uint8_t* keyBytes, const uint8_t* valueBytes, uint64_t rows,
               float keyScale, float valueScale, bool interleave, const Buffers& at) {
  const uint32_t D = layout.headDim;
  if (!layout.quantized) {
    auto* floats = &floatRow;
#if defined(__x86_64__)
    if (wide()) floats = &floatRowWide;
#endif
    for (uint64_t r = 0; r < rows; ++r) {
      floats(keyBytes + r * D, D, keyScale, interleave, static_cast<float*>(at.keys) + r * D);
      floats(valueBytes + r * D, D, valueScale, false, static_cast<float*>(at.values) + r * D);
    }
    return;
  }
  // A head's block scales are consecutive, row after row. Scales of a normal size go the direct
  // road from the bytes; the others (0, tiny, huge, not finite) the float one.
  const uint32_t blocks = layout.scalesPerRow();
  const auto toCodes = [&](const uint8_t* bytes, float scale, bool keys, void* to, float* scales) {
    auto* codes = static_cast<int8_t*>(to);
    if (bytecodes::takes(scale)) {
#if defined(__x86_64__)
      const unsigned bits = g_widestBits.load(std::memory_order_relaxed);
#else
      const unsigned bits = 0;
#endif
      bytecodes::codeRows(bits, bytes, D, rows, scale, keys && interleave, codes, scales);
      return;
    }
    for (uint64_t r = 0; r < rows; ++r)
      codeRow(bytes + r * D, D, scale, keys && interleave, codes + r * D, scales + r * blocks);
  };
  toCodes(keyBytes, keyScale, true, at.keys, at.keyScales);
  toCodes(valueBytes, valueScale, false, at.values, at.valueScales);
}

namespace detail {
void limitBlockBits(unsigned bits) {
#if defined(__x86_64__)
  g_widestBits.store(bits, std::memory_order_relaxed);
#else
  (void)bits;
#endif
}
}  // namespace detail

bool writeHead(const Layout& layout, const Buffers& buffers, const HeadData& d, bool interleave) {
  const uint32_t D = layout.headDim, n = d.rows;
  if (d.heads != layout.kvHeads || d.rowValues != D || d.layer >= layout.layers || d.head >= layout.kvHeads ||
      layout.rows == 0 || n > layout.rows - 1 || (n > 0 && !d.bytes) || (interleave && D % 2 != 0))
    return false;
  if (n == 0) return true;
  const uint64_t first = layout.blockRow(d.layer, d.head);
  const uint64_t values = first * D * layout.elementBytes();
  const Buffers at{static_cast<uint8_t*>(buffers.keys) + values, static_cast<uint8_t*>(buffers.values) + values,
                   layout.quantized ? buffers.keyScales + first * layout.scalesPerRow() : nullptr,
                   layout.quantized ? buffers.valueScales + first * layout.scalesPerRow() : nullptr};
  writeRows(layout, d.bytes, d.bytes + static_cast<uint64_t>(n) * D, n, static_cast<float>(d.keyScale),
            static_cast<float>(d.valueScale), interleave, at);
  return true;
}

}  // namespace dunmar::cpukv
