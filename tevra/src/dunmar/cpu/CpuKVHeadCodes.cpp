// 8-bit head rows straight from bytes to block codes. For a block of bytes q with a = q - 128
// and m = the largest |a|, the block rule in floats computes x = fl(a s), scale = fl(fl(m |s|)
// / 127), inverse = fl(1 / scale) and the code round-half-away(fl(x inverse)), with a relative
// error of a few float steps against 127 a / m when every step is a normal float. 127 a / m is
// a fraction of denominator m <= 128, so unless it is a tie it lies at least 1 / 256 from the
// nearest half and the code is its exact rounding, sign(a s) round(127 |a| / m); as 127 is
// prime the only ties are |a| = m / 2 (m even), whose code 63 or 64 the floats decide, once per
// m and scale. So per block: m from the bytes, the scale and the tie from a table of the 129
// maxima of the scale, and the codes by an integer multiply per value.
#include "CpuKVHeadCodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "dunmar/CpuKVCache.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dunmar::cpukv::bytecodes {

#if defined(__x86_64__)
namespace {

// round(127 a / m), halves up, for 0 <= a <= m as (a s y + 2^14) >> 15 (one 16-bit rounding
// multiply of a s by y): a pair per m, found and checked against the exact rounding for every
// a at compile time. y is the smallest that is not below 127 / (m s) (or 32767), so ties give 64.
struct Pair {
  uint8_t s = 0;
  int16_t y = 0;
};

constexpr bool pairRounds(uint32_t m, uint32_t s, uint32_t y) {
  for (uint32_t a = 0; a <= m; ++a)
    if (((a * s * y + 16384) >> 15) != (254 * a + m) / (2 * m)) return false;
  return true;
}

constexpr std::array<Pair, 129> makePairs() {
  std::array<Pair, 129> pairs{};
  for (uint32_t m = 1; m <= 128; ++m)
    for (uint32_t s = 1; s <= 127; ++s) {
      const uint32_t y = std::min<uint32_t>((127u * 32768 + m * s - 1) / (m * s), 32767);
      if (pairRounds(m, s, y)) {
        pairs[m] = {static_cast<uint8_t>(s), static_cast<int16_t>(y)};
        break;
      }
    }
  return pairs;
}

constexpr std::array<Pair, 129> kPairs = makePairs();  // m 0: a is 0, any pair gives 0

constexpr bool everyMaximumHasAPair() {
  for (uint32_t m = 1; m <= 128; ++m)
    if (kPairs[m].s == 0) return false;
  return true;
}
static_assert(everyMaximumHasAPair(), "a rounding multiply for every block maximum");

constexpr uint8_t kNoTie = 0xFF;  // no |a| (at most 128) equals it

// Per block maximum m of one scale: the block scale, and m / 2 where the tie |a| = m / 2 rounds
// to 63 (kNoTie where it gives 64 or there is none). The same float operations as the rule.
struct ScaleTable {
  alignas(16) float scale[132];
  uint8_t tie[132];
};

void fill(float s, ScaleTable& t) {
  const __m128 magnitude = _mm_set1_ps(std::fabs(s)), zero = _mm_setzero_ps();
  for (int m = 0; m < 132; m += 4) {
    const __m128i ms = _mm_setr_epi32(m, m + 1, m + 2, m + 3);
    const __m128 scaled = _mm_div_ps(_mm_mul_ps(_mm_cvtepi32_ps(ms), magnitude), _mm_set1_ps(127.0f));
    const __m128 inverse = _mm_and_ps(_mm_div_ps(_mm_set1_ps(1.0f), scaled), _mm_cmpneq_ps(scaled, zero));
    const __m128 half = _mm_mul_ps(_mm_cvtepi32_ps(_mm_srli_epi32(ms, 1)), magnitude);
    const int down = _mm_movemask_ps(_mm_cmplt_ps(_mm_mul_ps(half, inverse), _mm_set1_ps(63.5f)));
    _mm_store_ps(t.scale + m, scaled);
    for (int i = 0; i < 4; ++i) {
      const int at = m + i;
      t.tie[at] = at > 0 && at % 2 == 0 && (down >> i & 1) ? static_cast<uint8_t>(at / 2) : kNoTie;
    }
  }
}

// Byte i of the result: the largest byte of peaks[i] (i < 8), by halving all eight at once.
inline __m128i largestBytes(const __m128i peaks[8]) {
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

struct Rows {
  const uint8_t* bytes;
  uint32_t D;
  uint64_t rows;
  bool interleave;
  int8_t* codes;
  float* scales;
};

// Blocks at evenly spaced places: block i reads 16 bytes at first + i step and 16 at second +
// i step (with `interleave` taken in turns), writes its codes at to + 32 i and its scale at
// scales[i].
struct Segment {
  const uint8_t* first;
  const uint8_t* second;
  uint32_t step;
  int8_t* to;
  float* scales;
  uint64_t blocks;
};

// n (at most 8) blocks from block j of a segment, one vector width W: W::load gives a block,
// W::peak its 16 largest |a| of pairs of values, W::code writes its codes.
template <class W>
inline __attribute__((always_inline)) void codeRun(const Segment& s, uint64_t j, uint32_t n, bool interleave,
                                                   const ScaleTable& table, bool negative) {
  typename W::Block blocks[8];
  __m128i peaks[8];
  // Places past the n blocks repeat the first block, whose maximum is not read.
#pragma GCC unroll 8
  for (uint32_t i = 0; i < 8; ++i) {
    const uint64_t k = j + (i < n ? i : 0);
    W::load(s.first + k * s.step, s.second + k * s.step, interleave, blocks[i]);
    peaks[i] = W::peak(blocks[i]);
  }
  uint64_t maxima = static_cast<uint64_t>(_mm_cvtsi128_si64(largestBytes(peaks)));
#pragma GCC unroll 8
  for (uint32_t i = 0; i < n; ++i, maxima >>= 8) {
    const uint32_t m = maxima & 0xFF;
    s.scales[j + i] = table.scale[m];
    W::code(blocks[i], kPairs[m], table.tie[m], negative, s.to + kBlock * (j + i));
  }
}

template <class W>
inline __attribute__((always_inline)) void codeSegment(const Segment& s, bool interleave, const ScaleTable& table,
                                                       bool negative) {
  uint64_t j = 0;
  for (; j + 8 <= s.blocks; j += 8) codeRun<W>(s, j, 8, interleave, table, negative);
  if (j < s.blocks) codeRun<W>(s, j, static_cast<uint32_t>(s.blocks - j), interleave, table, negative);
}

// Rows of whole blocks lie back to back: one segment. Otherwise one per row.
template <class W>
inline __attribute__((always_inline)) void codeRuns(const Rows& r, const ScaleTable& table, bool negative) {
  const uint32_t D = r.D, perRow = D / kBlock;
  if (!r.interleave && D % kBlock == 0) {
    codeSegment<W>({r.bytes, r.bytes + 16, kBlock, r.codes, r.scales, r.rows * perRow}, false, table, negative);
    return;
  }
  for (uint64_t row = 0; row < r.rows; ++row) {
    const uint8_t* from = r.bytes + row * D;
    const Segment s = r.interleave ? Segment{from, from + D / 2, 16, r.codes + row * D, r.scales + row * perRow, perRow}
                                   : Segment{from, from + 16, kBlock, r.codes + row * D, r.scales + row * perRow, perRow};
    codeSegment<W>(s, r.interleave, table, negative);
  }
}

// SSE2: a block as its 32 bytes q in two vectors; the rounding multiply as a 16-bit multiply
// by 4 s, the high half of the product with y (a s y >> 14) and the average with 0.
struct Narrow {
  struct Block {
    __m128i low, high;
  };

  static void load(const uint8_t* first, const uint8_t* second, bool interleave, Block& out) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second));
    out = interleave ? Block{_mm_unpacklo_epi8(a, c), _mm_unpackhi_epi8(a, c)} : Block{a, c};
  }
  static __m128i magnitudes(__m128i q) {
    const __m128i offset = _mm_set1_epi8(static_cast<char>(0x80));
    return _mm_or_si128(_mm_subs_epu8(q, offset), _mm_subs_epu8(offset, q));
  }
  static __m128i peak(const Block& b) { return _mm_max_epu8(magnitudes(b.low), magnitudes(b.high)); }

  static __m128i codes16(__m128i q, __m128i times, __m128i y, __m128i tie, __m128i flip) {
    const __m128i zero = _mm_setzero_si128(), magnitude = magnitudes(q);
    const __m128i low = _mm_avg_epu16(_mm_mulhi_epu16(_mm_mullo_epi16(_mm_unpacklo_epi8(magnitude, zero), times), y), zero);
    const __m128i high = _mm_avg_epu16(_mm_mulhi_epu16(_mm_mullo_epi16(_mm_unpackhi_epi8(magnitude, zero), times), y), zero);
    const __m128i codes = _mm_add_epi8(_mm_packus_epi16(low, high), _mm_cmpeq_epi8(magnitude, tie));
    // Negative where q < 128 or (xor) the scale is negative.
    const __m128i negative = _mm_xor_si128(_mm_cmplt_epi8(_mm_xor_si128(q, _mm_set1_epi8(static_cast<char>(0x80))), zero), flip);
    return _mm_sub_epi8(_mm_xor_si128(codes, negative), negative);
  }
  static void code(const Block& b, const Pair& p, uint8_t tie, bool negative, int8_t* to) {
    const __m128i times = _mm_set1_epi16(static_cast<int16_t>(4 * p.s)), y = _mm_set1_epi16(p.y);
    const __m128i ties = _mm_set1_epi8(static_cast<char>(tie)), flip = _mm_set1_epi8(negative ? -1 : 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), codes16(b.low, times, y, ties, flip));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), codes16(b.high, times, y, ties, flip));
  }
};

#define TEVRA_WIDE __attribute__((target("avx2")))

// AVX2: a block as a = q - 128 in one vector; |a| times s for the even and the odd bytes by
// two byte multiply-adds (s, 0 and 0, s), the rounding multiply, the odd codes shifted back
// beside the even ones.
struct Wide {
  using Block = __m256i;

  TEVRA_WIDE static void load(const uint8_t* first, const uint8_t* second, bool interleave, Block& out) {
    if (!interleave) {  // second is first + 16
      out = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(first)),
                             _mm256_set1_epi8(static_cast<char>(0x80)));
      return;
    }
    const __m128i offset = _mm_set1_epi8(static_cast<char>(0x80));
    const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first)), offset);
    const __m128i c = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second)), offset);
    out = _mm256_set_m128i(_mm_unpackhi_epi8(a, c), _mm_unpacklo_epi8(a, c));
  }
  TEVRA_WIDE static __m128i peak(const Block& a) {
    const __m256i magnitude = _mm256_abs_epi8(a);  // |-128| as the unsigned byte 128
    return _mm_max_epu8(_mm256_castsi256_si128(magnitude), _mm256_extracti128_si256(magnitude, 1));
  }
  TEVRA_WIDE static void code(const Block& a, const Pair& p, uint8_t tie, bool negative, int8_t* to) {
    const __m256i magnitude = _mm256_abs_epi8(a);
    const __m256i even = _mm256_set1_epi16(p.s), odd = _mm256_slli_epi16(even, 8), y = _mm256_set1_epi16(p.y);
    const __m256i evenCodes = _mm256_mulhrs_epi16(_mm256_maddubs_epi16(magnitude, even), y);
    const __m256i oddCodes = _mm256_mulhrs_epi16(_mm256_maddubs_epi16(magnitude, odd), y);
    __m256i codes = _mm256_or_si256(evenCodes, _mm256_slli_epi16(oddCodes, 8));
    codes = _mm256_add_epi8(codes, _mm256_cmpeq_epi8(magnitude, _mm256_set1_epi8(static_cast<char>(tie))));
    codes = _mm256_sign_epi8(codes, a);
    if (negative) codes = _mm256_sub_epi8(_mm256_setzero_si256(), codes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), codes);
  }
};

__attribute__((flatten)) void codeRowsNarrow(const Rows& rows, const ScaleTable& table, bool negative) {
  codeRuns<Narrow>(rows, table, negative);
}

TEVRA_WIDE __attribute__((flatten)) void codeRowsWide(const Rows& rows, const ScaleTable& table, bool negative) {
  codeRuns<Wide>(rows, table, negative);
}

}  // namespace

bool takes(float scale) {
  const float magnitude = std::fabs(scale);
  return magnitude >= 0x1p-100f && magnitude <= 0x1p99f;
}

void codeRows(unsigned bits, const uint8_t* bytes, uint32_t D, uint64_t rows, float scale, bool interleave,
              int8_t* codes, float* scales) {
  ScaleTable table;
  fill(scale, table);
  const Rows r{bytes, D, rows, interleave, codes, scales};
  if (bits >= 256)
    codeRowsWide(r, table, scale < 0);
  else
    codeRowsNarrow(r, table, scale < 0);
}

#else

bool takes(float) { return false; }

void codeRows(unsigned, const uint8_t*, uint32_t, uint64_t, float, bool, int8_t*, float*) {}

#endif

}  // namespace dunmar::cpukv::bytecodes
