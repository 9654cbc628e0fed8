// One head of the NPU engine's 8-bit data in the CPU cache's form. Runs once per head of a
// cache move, over every value of the cache, so the rows go through fixed-width blocks: SSE2
// (16 bytes in, 16 floats or codes out), or AVX2 where the processor has it, and for 8-bit
// rows AVX-512 where it has that; the per-value rule is the scalar one below, kept for other
// processors and for the tails of rows that are not a multiple of the block wide.
#include <algorithm>
#include <atomic>
#include <cmath>

#include "dunmar/CpuKVCache.hpp"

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

// A block's 32 bytes less 128 as signed bytes, in the order of its values: 32 in a row, or
// with `interleave` 16 of each half of the row taken in turns.
struct BlockBytes {
  __m128i low, high;
};

TEVRA_WIDE inline BlockBytes blockBytes(const uint8_t* bytes, uint32_t D, uint32_t b, bool interleave) {
  const __m128i offset = _mm_set1_epi8(static_cast<char>(0x80));
  if (!interleave)
    return {_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + kBlock * b)), offset),
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + kBlock * b + 16)), offset)};
  const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 16 * b)), offset);
  const __m128i c = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + D / 2 + 16 * b)), offset);
  return {_mm_unpacklo_epi8(a, c), _mm_unpackhi_epi8(a, c)};
}

// The block's values: (byte - 128) x scale, exactly as dequant8 gives them.
TEVRA_WIDE inline void blockValues(const BlockBytes& k, __m256 scale, __m256 v[4]) {
  const __m256i ints[4] = {_mm256_cvtepi8_epi32(k.low), _mm256_cvtepi8_epi32(_mm_srli_si128(k.low, 8)),
                           _mm256_cvtepi8_epi32(k.high), _mm256_cvtepi8_epi32(_mm_srli_si128(k.high, 8))};
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) v[i] = _mm256_mul_ps(_mm256_cvtepi32_ps(ints[i]), scale);
}

// Byte i of the result: the largest byte of peaks[i] (i < 8), by halving all eight at once.
TEVRA_WIDE inline __m128i largestBytes(const __m128i peaks[8]) {
  __m128i pairs[4], quads[2];
#pragma GCC unroll 16
  for (int j = 0; j < 4; ++j)
    pairs[j] = _mm_max_epu8(_mm_unpacklo_epi8(peaks[2 * j], peaks[2 * j + 1]),
                            _mm_unpackhi_epi8(peaks[2 * j], peaks[2 * j + 1]));
#pragma GCC unroll 16
  for (int j = 0; j < 2; ++j)
    quads[j] = _mm_max_epu8(_mm_unpacklo_epi16(pairs[2 * j], pairs[2 * j + 1]),
                            _mm_unpackhi_epi16(pairs[2 * j], pairs[2 * j + 1]));
  const __m128i eights = _mm_max_epu8(_mm_unpacklo_epi32(quads[0], quads[1]), _mm_unpackhi_epi32(quads[0], quads[1]));
  return _mm_max_epu8(eights, _mm_srli_si128(eights, 8));
}

// The blocks of a head's rows, taken eight at a time whatever the row width: their bytes, the
// places of their codes, their inverse scales and whether the codes take the clamp.
struct BlockRun {
  BlockBytes k[8];
  int8_t* to[8];
  alignas(32) float inverses[8];
  uint32_t n = 0;  // blocks of the run left to code
  bool clear = false;
};

// The position of the next run in the head, block b of row `row`.
struct RunCursor {
  uint64_t next = 0;  // blocks of the head before the run
  uint64_t row = 0;
  uint32_t b = 0;
};

// Takes the next run of up to eight blocks and writes their scales. A block's largest
// magnitude is taken from its bytes: |(q - 128) x s| rounds to |q - 128| x |s|, and rounding
// keeps the order, so the largest value is the product of the largest |q - 128| (what
// quantize32 finds among the values); the scales and inverses of eight blocks come from two
// divisions. With a scale that is not finite the values may be NaN: each block then goes
// through quantize32Wide here, codes included, and the run is left with none to code.
TEVRA_WIDE void nextRun(const uint8_t* bytes, uint32_t D, uint64_t blocks, float scale, bool interleave,
                        int8_t* codes, float* scales, RunCursor& at, BlockRun& run) {
  const uint32_t perRow = D / kBlock;
  const uint64_t j0 = at.next;
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(8, blocks - j0));
  __m128i peaks[8];
  for (uint32_t i = 0; i < 8; ++i) {
    if (i >= n) {
      peaks[i] = _mm_setzero_si128();
      continue;
    }
    run.k[i] = blockBytes(bytes + at.row * D, D, at.b, interleave);
    run.to[i] = codes + at.row * D + kBlock * at.b;
    // |q - 128| as unsigned bytes (abs of -128 is 0x80, 128 unsigned).
    peaks[i] = _mm_max_epu8(_mm_abs_epi8(run.k[i].low), _mm_abs_epi8(run.k[i].high));
    if (++at.b == perRow) {
      at.b = 0;
      ++at.row;
    }
  }
  at.next += n;
  run.n = n;
  if (!std::isfinite(scale)) {
    __m256 v[4];
    for (uint32_t i = 0; i < n; ++i) {
      blockValues(run.k[i], _mm256_set1_ps(scale), v);
      scales[j0 + i] = quantize32Wide(v, run.to[i], true);
    }
    run.n = 0;
    return;
  }
  const __m256 zero = _mm256_setzero_ps();
  const __m256 tops = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(largestBytes(peaks))),
                                    _mm256_set1_ps(std::fabs(scale)));
  const __m256 scaled = _mm256_div_ps(tops, _mm256_set1_ps(127.0f));
  const __m256 inverse =
      _mm256_and_ps(_mm256_div_ps(_mm256_set1_ps(1.0f), scaled), _mm256_cmp_ps(scaled, zero, _CMP_NEQ_OQ));
  // x - x is 0 exactly for finite x; otherwise the codes take the clamp (see quantize32).
  const __m256 finiteLanes = _mm256_and_ps(_mm256_cmp_ps(_mm256_sub_ps(tops, tops), zero, _CMP_EQ_OQ),
                                           _mm256_cmp_ps(_mm256_sub_ps(inverse, inverse), zero, _CMP_EQ_OQ));
  const int lanes = (1 << n) - 1;
  run.clear = (_mm256_movemask_ps(finiteLanes) & lanes) != lanes;
  _mm256_store_ps(run.inverses, inverse);
  alignas(32) float blockScales[8];
  _mm256_store_ps(blockScales, scaled);
  for (uint32_t i = 0; i < n; ++i) scales[j0 + i] = blockScales[i];
}

// The 8-bit rows of a head: `rows` rows of D bytes into codes and their block scales, which
// lie consecutively row after row.
TEVRA_WIDE void codeRowsWide(const uint8_t* bytes, uint32_t D, uint64_t rows, float scale, bool interleave,
                             int8_t* codes, float* scales) {
  const __m256 s = _mm256_set1_ps(scale);
  const uint64_t blocks = rows * (D / kBlock);
  BlockRun run;
  __m256 v[4];
  for (RunCursor at; at.next < blocks;) {
    nextRun(bytes, D, blocks, scale, interleave, codes, scales, at, run);
    for (uint32_t i = 0; i < run.n; ++i) {
      blockValues(run.k[i], s, v);
      codes32Wide(v, _mm256_set1_ps(run.inverses[i]), run.clear, run.to[i]);
    }
  }
}

// The same codes sixteen lanes wide, on processors with AVX-512 (F): a block is two
// vectors, and the int32 codes narrow to bytes with the same saturation as the packs.
#define TEVRA_WIDEST __attribute__((target("avx2,avx512f")))

// The unmasked forms leave their result's source undefined, which GCC 12 reports as possibly
// uninitialised: every lane is taken through the zero-masked forms instead.
constexpr __mmask16 kAllLanes = 0xFFFF;

TEVRA_WIDEST inline __m128i codes16Widest(__m128i k, __m512 scale, __m512 inverse, bool clear) {
  const __m512 values = _mm512_maskz_cvtepi32_ps(kAllLanes, _mm512_maskz_cvtepi8_epi32(kAllLanes, k));
  __m512 y = _mm512_mul_ps(_mm512_mul_ps(values, scale), inverse);
  if (clear) {
    y = _mm512_maskz_min_ps(kAllLanes, _mm512_set1_ps(127.0f), _mm512_maskz_max_ps(kAllLanes, _mm512_set1_ps(-128.0f), y));
    y = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(y, y, _CMP_ORD_Q), y);
  }
  // (y & sign) | just below a half, as in codes32Wide.
  const __m512i away = _mm512_ternarylogic_epi32(_mm512_castps_si512(y), _mm512_set1_epi32(static_cast<int>(0x80000000u)),
                                                 _mm512_castps_si512(_mm512_set1_ps(kJustBelowHalf)), 0xEA);
  return _mm512_maskz_cvtsepi32_epi8(kAllLanes,
                                     _mm512_maskz_cvttps_epi32(kAllLanes, _mm512_add_ps(y, _mm512_castsi512_ps(away))));
}

TEVRA_WIDEST void codeRowsWidest(const uint8_t* bytes, uint32_t D, uint64_t rows, float scale, bool interleave,
                                 int8_t* codes, float* scales) {
  const __m512 s = _mm512_set1_ps(scale);
  const uint64_t blocks = rows * (D / kBlock);
  BlockRun run;
  for (RunCursor at; at.next < blocks;) {
    nextRun(bytes, D, blocks, scale, interleave, codes, scales, at, run);
    for (uint32_t i = 0; i < run.n; ++i) {
      const __m512 inverse = _mm512_set1_ps(run.inverses[i]);
      const __m128i low = codes16Widest(run.k[i].low, s, inverse, run.clear);
      const __m128i high = codes16Widest(run.k[i].high, s, inverse, run.clear);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(run.to[i]), _mm256_set_m128i(high, low));
    }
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

bool widest() {
  static const bool supported = wide() && __builtin_cpu_supports("avx512f");
  return supported && g_widestBits.load(std::memory_order_relaxed) >= 512;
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
  // A head's block scales are consecutive, row after row.
#if defined(__x86_64__)
  if (widest() || wide()) {
    auto* codes = widest() ? &codeRowsWidest : &codeRowsWide;
    codes(keyBytes, D, rows, keyScale, interleave, static_cast<int8_t*>(at.keys), at.keyScales);
    codes(valueBytes, D, rows, valueScale, false, static_cast<int8_t*>(at.values), at.valueScales);
    return;
  }
#endif
  const uint32_t blocks = layout.scalesPerRow();
  for (uint64_t r = 0; r < rows; ++r) {
    codeRow(keyBytes + r * D, D, keyScale, interleave, static_cast<int8_t*>(at.keys) + r * D, at.keyScales + r * blocks);
    codeRow(valueBytes + r * D, D, valueScale, false, static_cast<int8_t*>(at.values) + r * D,
            at.valueScales + r * blocks);
  }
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
