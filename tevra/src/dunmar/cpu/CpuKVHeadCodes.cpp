// 8-bit head rows straight from bytes to block codes. For a block of bytes q with a = q - 128
// and m = the largest |a|, the block rule in floats computes x = fl(a s), scale = fl(fl(m |s|)
// / 127), inverse = fl(1 / scale) and the code round-half-away(fl(x inverse)), with a relative
// error of a few float steps against 127 a / m when every step is a normal float. 127 a / m is
// a fraction of denominator m <= 128, so unless it is a tie it lies at least 1 / 256 from the
// nearest half and the code is its exact rounding, sign(a s) round(127 |a| / m); as 127 is
// prime the only ties are |a| = m / 2 (m even), whose code 63 or 64 the floats decide, once per
// m and scale. So per block: m from the bytes, the scale and the tie from a table of the 129
// maxima of the scale, and the codes by an integer multiply per value.
#include "dunmar/cpu/CpuKVHeadCodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "dunmar/cpu/CpuKVCache.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dunmar::cpukv::bytecodes {

#if defined(__x86_64__)
namespace {

// round(127 a / m) for 0 <= a <= m as (a s y + 2^14) >> 15 (one 16-bit rounding multiply of
// a s by y), the tie |a| = m / 2 (m even) giving 64, or 63 for the pairs of `down`: a pair per
// m and tie, found and checked against the exact rounding for every a at compile time. No
// a s y + 2^14 of an a > 0 is a multiple of 2^15, so the same multiply of -a s (or of a s by
// -y) gives the code negated exactly.
struct Pair {
  uint8_t s = 0;
  int16_t y = 0;
};

constexpr uint32_t roundedCode(uint32_t a, uint32_t m, bool down) {
  const uint32_t twice = 254 * a + m, code = twice / (2 * m);
  return down && a > 0 && twice % (2 * m) == 0 ? code - 1 : code;
}

constexpr bool pairRounds(uint32_t m, uint32_t s, uint32_t y, bool down) {
  for (uint32_t a = 0; a <= m; ++a) {
    const uint32_t sum = a * s * y + 16384;
    if ((sum >> 15) != roundedCode(a, m, down) || (a > 0 && sum % 32768 == 0)) return false;
  }
  return true;
}

constexpr Pair findPair(uint32_t m, bool down) {
  for (uint32_t s = 1; s <= 127; ++s) {
    const uint32_t near = 127u * 32768 / (m * s);
    for (uint32_t y = near > 3 ? near - 3 : 1; y <= std::min<uint32_t>(near + 4, 32767); ++y)
      if (pairRounds(m, s, y, down)) return {static_cast<uint8_t>(s), static_cast<int16_t>(y)};
  }
  return {};
}

constexpr std::array<Pair, 129> makePairs(bool down) {
  std::array<Pair, 129> pairs{};
  pairs[0] = {1, 0};  // m 0: a is 0
  for (uint32_t m = 1; m <= 128; ++m) pairs[m] = findPair(m, down);
  return pairs;
}

constexpr std::array<Pair, 129> kPairs = makePairs(false), kDownPairs = makePairs(true);

constexpr bool everyMaximumHasAPair() {
  for (uint32_t m = 1; m <= 128; ++m)
    if (kPairs[m].s == 0 || kDownPairs[m].s == 0) return false;
  return true;
}
static_assert(everyMaximumHasAPair(), "a rounding multiply for every block maximum and tie");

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

// Blocks of rows: block k reads 16 bytes at first + at(k) and 16 at second + at(k), writes its
// codes at to + 32 k and its scale at scales[k]. at(k) is k step within a row (step 16 with
// `interleave`, the bytes then taken in turns, 32 without), rows of 2^shift blocks apart by
// rowBytes (shift 63: all in one row).
struct Segment {
  const uint8_t* first;
  const uint8_t* second;
  int8_t* to;
  float* scales;
  uint64_t blocks;
  uint32_t shift = 63;
  uint64_t rowBytes = 0;

  uint64_t at(uint64_t k, bool interleave) const {
    const uint64_t inRow = shift == 63 ? k : k & ((uint64_t{1} << shift) - 1);
    return (k >> shift) * rowBytes + inRow * (interleave ? 16 : kBlock);
  }
};

// A run of eight from block j (a multiple of 8, so a multiple of a row's 2^shift blocks or
// within one row): block j + i at at(j) + at(i).
struct RunPlaces {
  uint64_t offsets[8];
  RunPlaces(const Segment& s, bool interleave) {
    for (uint32_t i = 0; i < 8; ++i) offsets[i] = s.at(i, interleave);
  }
};

// n (at most 8) blocks from block j of a segment, one vector width W of W::kBlocks blocks a
// vector: W::load gives the vector of the blocks at byte offsets at[] from the segment's
// halves (places past the n blocks repeat block j, whose codes are not written again), W::peaks their 16 largest |a| of
// pairs of values each, W::code writes the codes of the first `count` of them for their maxima.
template <class W>
inline __attribute__((always_inline)) void codeRun(const Segment& s, const RunPlaces& places, uint64_t j, uint32_t n,
                                                   bool interleave, const ScaleTable& table, bool negative) {
  constexpr uint32_t kPer = W::kBlocks, kVectors = 8 / kPer;
  typename W::Block blocks[kVectors];
  __m128i peaks[8];
  const uint64_t base = s.at(j, interleave);
#pragma GCC unroll 8
  for (uint32_t v = 0; v < kVectors; ++v) {
    uint64_t at[kPer];
    for (uint32_t b = 0; b < kPer; ++b) at[b] = base + places.offsets[v * kPer + b < n ? v * kPer + b : 0];
    W::load(s, at, interleave, blocks[v]);
    W::peaks(blocks[v], peaks + v * kPer);
  }
  uint64_t maxima = static_cast<uint64_t>(_mm_cvtsi128_si64(largestBytes(peaks)));
#pragma GCC unroll 8
  for (uint32_t v = 0; v < kVectors; ++v) {
    if (v * kPer >= n) break;
    const uint32_t count = std::min(kPer, n - v * kPer);
    uint32_t m[kPer];
    for (uint32_t b = 0; b < kPer; ++b, maxima >>= 8) m[b] = maxima & 0xFF;
    for (uint32_t b = 0; b < count; ++b) s.scales[j + v * kPer + b] = table.scale[m[b]];
    W::code(blocks[v], m, table, negative, s.to + kBlock * (j + v * kPer), count);
  }
}

template <class W>
inline __attribute__((always_inline)) void codeSegment(const Segment& s, bool interleave, const ScaleTable& table,
                                                       bool negative) {
  const RunPlaces places(s, interleave);
  uint64_t j = 0;
  for (; j + 8 <= s.blocks; j += 8) codeRun<W>(s, places, j, 8, interleave, table, negative);
  if (j < s.blocks) codeRun<W>(s, places, j, static_cast<uint32_t>(s.blocks - j), interleave, table, negative);
}

// Rows of whole blocks: one segment (with interleaved halves, rows of 2^n blocks). Otherwise
// one per row.
template <class W>
inline __attribute__((always_inline)) void codeRuns(const Rows& r, const ScaleTable& table, bool negative) {
  const uint32_t D = r.D, perRow = D / kBlock;
  // The interleave flag is passed as a constant, so that each form is compiled on its own.
  if (!r.interleave && D % kBlock == 0) {
    codeSegment<W>({r.bytes, r.bytes + 16, r.codes, r.scales, r.rows * perRow}, false, table, negative);
    return;
  }
  if (r.interleave && D % kBlock == 0 && (perRow & (perRow - 1)) == 0) {
    const Segment s{r.bytes, r.bytes + D / 2, r.codes, r.scales, r.rows * perRow,
                    static_cast<uint32_t>(__builtin_ctz(perRow)), D};
    codeSegment<W>(s, true, table, negative);
    return;
  }
  for (uint64_t row = 0; row < r.rows; ++row) {
    const uint8_t* from = r.bytes + row * D;
    if (r.interleave)
      codeSegment<W>({from, from + D / 2, r.codes + row * D, r.scales + row * perRow, perRow}, true, table, negative);
    else
      codeSegment<W>({from, from + 16, r.codes + row * D, r.scales + row * perRow, perRow}, false, table, negative);
  }
}

// SSE2: a block as its 32 bytes q in two vectors; the rounding multiply as a 16-bit multiply
// by 4 s, the high half of the product with y (a s y >> 14) and the average with 0.
struct Narrow {
  static constexpr uint32_t kBlocks = 1;
  struct Block {
    __m128i low, high;
  };

  static void load(const Segment& s, const uint64_t at[1], bool interleave, Block& out) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.first + at[0]));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.second + at[0]));
    out = interleave ? Block{_mm_unpacklo_epi8(a, c), _mm_unpackhi_epi8(a, c)} : Block{a, c};
  }
  static __m128i magnitudes(__m128i q) {
    const __m128i offset = _mm_set1_epi8(static_cast<char>(0x80));
    return _mm_or_si128(_mm_subs_epu8(q, offset), _mm_subs_epu8(offset, q));
  }
  static void peaks(const Block& b, __m128i* out) { out[0] = _mm_max_epu8(magnitudes(b.low), magnitudes(b.high)); }

  static __m128i codes16(__m128i q, __m128i times, __m128i y, __m128i tie, __m128i flip) {
    const __m128i zero = _mm_setzero_si128(), magnitude = magnitudes(q);
    const __m128i low =
        _mm_avg_epu16(_mm_mulhi_epu16(_mm_mullo_epi16(_mm_unpacklo_epi8(magnitude, zero), times), y), zero);
    const __m128i high =
        _mm_avg_epu16(_mm_mulhi_epu16(_mm_mullo_epi16(_mm_unpackhi_epi8(magnitude, zero), times), y), zero);
    const __m128i codes = _mm_add_epi8(_mm_packus_epi16(low, high), _mm_cmpeq_epi8(magnitude, tie));
    // Negative where q < 128 or (xor) the scale is negative.
    const __m128i negative =
        _mm_xor_si128(_mm_cmplt_epi8(_mm_xor_si128(q, _mm_set1_epi8(static_cast<char>(0x80))), zero), flip);
    return _mm_sub_epi8(_mm_xor_si128(codes, negative), negative);
  }
  static void code(const Block& b, const uint32_t m[1], const ScaleTable& t, bool negative, int8_t* to, uint32_t) {
    const Pair& p = kPairs[m[0]];
    const __m128i times = _mm_set1_epi16(static_cast<int16_t>(4 * p.s)), y = _mm_set1_epi16(p.y);
    const __m128i ties = _mm_set1_epi8(static_cast<char>(t.tie[m[0]])), flip = _mm_set1_epi8(negative ? -1 : 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), codes16(b.low, times, y, ties, flip));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), codes16(b.high, times, y, ties, flip));
  }
};

#define TEVRA_WIDE __attribute__((target("avx2")))

// AVX2: a block as a = q - 128 in one vector; |a| times s for the even and the odd bytes by
// two byte multiply-adds (s, 0 and 0, s), the rounding multiply, the odd codes shifted back
// beside the even ones.
struct Wide {
  static constexpr uint32_t kBlocks = 1;
  using Block = __m256i;

  TEVRA_WIDE static void load(const Segment& s, const uint64_t at[1], bool interleave, Block& out) {
    load(s.first + at[0], s.second + at[0], interleave, out);
  }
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
  TEVRA_WIDE static void peaks(const Block& a, __m128i* out) {
    const __m256i magnitude = _mm256_abs_epi8(a);  // |-128| as the unsigned byte 128
    out[0] = _mm_max_epu8(_mm256_castsi256_si128(magnitude), _mm256_extracti128_si256(magnitude, 1));
  }
  TEVRA_WIDE static void code(const Block& a, const uint32_t m[1], const ScaleTable& t, bool negative, int8_t* to,
                              uint32_t) {
    const Pair& p = kPairs[m[0]];
    const uint8_t tie = t.tie[m[0]];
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

#define TEVRA_WIDEST __attribute__((target("avx2,avx512f,avx512bw")))

// GCC 12's AVX-512 intrinsics start from self-initialised "undefined" vectors, which its
// uninitialised-use warnings take for real reads.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// AVX-512BW, sixteen blocks at a time: the scales of all sixteen by the float operations of
// `fill`, their multiplier pairs by word lookups in the table of the scale (`PairTable`), the
// tie folded into the pair. A block's 32 values sit in the same lane of two vectors (values
// 0-15 and 16-31); four blocks make a quad. Codes by signed byte multiply-adds of a = q - 128
// with (s, 0) and (0, s) and the rounding multiply by y, which gives negative values (and, by
// -y, negative scales) their code negated.

// Per block maximum m of one scale: the pair for m's tie as s | y << 16 (y negated for a
// negative scale), so words 2m and 2m + 1 of `pair` are s and y; 32 maxima a window of 64 words.
// Entry 0 holds the pair of m 128: with m 0 every a is 0, which any pair codes as 0.
struct PairTable {
  alignas(64) uint32_t pair[128];
};

constexpr std::array<uint32_t, 128> pairWords(const std::array<Pair, 129>& pairs) {
  std::array<uint32_t, 128> words{};
  for (uint32_t m = 0; m < 128; ++m) {
    const Pair& p = pairs[m == 0 ? 128 : m];
    words[m] = p.s | static_cast<uint32_t>(static_cast<uint16_t>(p.y)) << 16;
  }
  return words;
}

alignas(64) constexpr std::array<uint32_t, 128> kUpWords = pairWords(kPairs), kDownWords = pairWords(kDownPairs);

TEVRA_WIDEST void fillPairs(float s, PairTable& t) {
  const __m512 magnitude = _mm512_set1_ps(std::fabs(s)), zero = _mm512_setzero_ps();
  for (int m = 0; m < 128; m += 16) {
    const __m512i ms = _mm512_add_epi32(
        _mm512_set1_epi32(m), _mm512_setr_epi32(m == 0 ? 128 : 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m512 scaled = _mm512_div_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(ms), magnitude), _mm512_set1_ps(127.0f));
    const __m512 inverse =
        _mm512_maskz_div_ps(_mm512_cmp_ps_mask(scaled, zero, _CMP_NEQ_OQ), _mm512_set1_ps(1.0f), scaled);
    const __m512 half = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_srli_epi32(ms, 1)), magnitude);
    // Where the tie rounds to 63 (odd m: no tie, either pair serves).
    const __mmask16 down = _mm512_cmp_ps_mask(_mm512_mul_ps(half, inverse), _mm512_set1_ps(63.5f), _CMP_LT_OQ);
    __m512i pair =
        _mm512_mask_blend_epi32(down, _mm512_load_si512(kUpWords.data() + m), _mm512_load_si512(kDownWords.data() + m));
    if (s < 0) pair = _mm512_mask_sub_epi16(pair, 0xAAAAAAAAu, _mm512_setzero_si512(), pair);
    _mm512_store_si512(t.pair + m, pair);
  }
}

// Lane L: the 16 bytes at from + at(k + L) for L < count, 0 after.
TEVRA_WIDEST inline __m512i pieces(const uint8_t* from, const Segment& s, uint64_t k, uint32_t count, bool interleave) {
  __m128i lane[4];
#pragma GCC unroll 4
  for (uint32_t L = 0; L < 4; ++L)
    lane[L] = L < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + s.at(k + L, interleave)))
                        : _mm_setzero_si128();
  const __m512i low = _mm512_inserti32x4(_mm512_castsi128_si512(lane[0]), lane[1], 1);
  return _mm512_inserti32x4(_mm512_inserti32x4(low, lane[2], 2), lane[3], 3);
}

// The quad of blocks k .. k + count - 1 (count 1 to 4) as a: `low` lane L holds values 0-15 of
// block k + L, `high` values 16-31. kForm 0: plain blocks, consecutive (128 bytes); 1:
// interleaved, the four blocks' halves consecutive (in one row); 2: any, block by block.
template <int kForm>
TEVRA_WIDEST inline void loadQuad(const Segment& s, uint64_t k, uint32_t count, bool interleave, __m512i& low,
                                  __m512i& high) {
  const __m512i offset = _mm512_set1_epi8(static_cast<char>(0x80));
  __m512i first, second;
  if constexpr (kForm == 0) {
    const uint8_t* from = s.first + kBlock * k;
    const __m512i x = _mm512_loadu_si512(from), y = _mm512_loadu_si512(from + 64);
    first = _mm512_shuffle_i64x2(x, y, 0x88);  // lanes 0, 2 of x, of y
    second = _mm512_shuffle_i64x2(x, y, 0xDD);
  } else if constexpr (kForm == 1) {
    const uint64_t at = s.at(k, true);
    first = _mm512_loadu_si512(s.first + at);
    second = _mm512_loadu_si512(s.second + at);
  } else {
    first = pieces(s.first, s, k, count, interleave);
    second = pieces(s.second, s, k, count, interleave);
  }
  if (interleave) {
    low = _mm512_xor_si512(_mm512_unpacklo_epi8(first, second), offset);
    high = _mm512_xor_si512(_mm512_unpackhi_epi8(first, second), offset);
  } else {
    low = _mm512_xor_si512(first, offset);
    high = _mm512_xor_si512(second, offset);
  }
}

// The codes of a, pairs broadcast per lane: s in `even` words (s, 0), `odd` (0, s), y.
TEVRA_WIDEST inline __m512i codes64(__m512i a, __m512i even, __m512i odd, __m512i y) {
  const __m512i evenCodes = _mm512_mulhrs_epi16(_mm512_maddubs_epi16(even, a), y);
  const __m512i oddCodes = _mm512_mulhrs_epi16(_mm512_maddubs_epi16(odd, a), y);
  return _mm512_mask_blend_epi8(0xAAAAAAAAAAAAAAAAull, evenCodes, _mm512_mullo_epi16(oddCodes, _mm512_set1_epi16(256)));
}

// A group of n (1 to 16) blocks from block g of a segment: its quads and the pairs of its
// blocks (lane L, dword j: block 4j + L).
struct Group {
  __m512i low[4], high[4], pair;
};

// Loads group g and writes its scales (full groups of kForm 0 or 1 load by quads).
template <int kForm>
TEVRA_WIDEST inline __attribute__((always_inline)) void prepareGroup(const Segment& s, uint64_t g, uint32_t n,
                                                                     bool interleave, const PairTable& t,
                                                                     __m512 magnitude, Group& out) {
  __m512i* low = out.low;
  __m512i* high = out.high;
  __m512i peaks[4];
#pragma GCC unroll 4
  for (uint32_t j = 0; j < 4; ++j) {
    const uint32_t count = n > 4 * j ? std::min(4u, n - 4 * j) : 0;
    if (count == 0) {
      low[j] = high[j] = peaks[j] = _mm512_setzero_si512();
      continue;
    }
    loadQuad<kForm>(s, g + 4 * j, count, interleave, low[j], high[j]);
    peaks[j] = _mm512_max_epu8(_mm512_abs_epi8(low[j]), _mm512_abs_epi8(high[j]));  // |-128| as 128
  }
  // The largest byte of each lane of the four, by halving them together: lane L, byte j of
  // every dword the maximum of block 4j + L.
  const __m512i pairs01 =
      _mm512_max_epu8(_mm512_unpacklo_epi8(peaks[0], peaks[1]), _mm512_unpackhi_epi8(peaks[0], peaks[1]));
  const __m512i pairs23 =
      _mm512_max_epu8(_mm512_unpacklo_epi8(peaks[2], peaks[3]), _mm512_unpackhi_epi8(peaks[2], peaks[3]));
  __m512i quads = _mm512_max_epu8(_mm512_unpacklo_epi16(pairs01, pairs23), _mm512_unpackhi_epi16(pairs01, pairs23));
  quads = _mm512_max_epu8(quads, _mm512_shuffle_epi32(quads, _MM_PERM_BADC));
  quads = _mm512_max_epu8(quads, _mm512_shuffle_epi32(quads, _MM_PERM_CDAB));
  // Lane L, dword j: m of block 4j + L in both words, there made the indices 2m and 2m + 1 of
  // s and y in the pair table (m 128 wraps to entry 0, which serves it); the window of each
  // (m / 32) picks the lookup.
  const __m512i maxima = _mm512_shuffle_epi8(
      quads, _mm512_broadcast_i32x4(_mm_setr_epi8(0, -1, 0, -1, 1, -1, 1, -1, 2, -1, 2, -1, 3, -1, 3, -1)));
  const __m512i at = _mm512_add_epi16(_mm512_add_epi16(maxima, maxima), _mm512_set1_epi32(0x10000));
  const __m512i window = _mm512_and_si512(_mm512_srli_epi16(at, 6), _mm512_set1_epi16(3));
  const __m512i* table = reinterpret_cast<const __m512i*>(t.pair);
  __m512i pair = _mm512_permutex2var_epi16(table[0], at, table[1]);
#pragma GCC unroll 4
  for (int w = 1; w < 4; ++w)
    pair = _mm512_mask_mov_epi16(pair, _mm512_cmpeq_epi16_mask(window, _mm512_set1_epi16(static_cast<int16_t>(w))),
                                 _mm512_permutex2var_epi16(table[2 * w], at, table[2 * w + 1]));
  const __m512 scaled = _mm512_div_ps(
      _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_and_si512(maxima, _mm512_set1_epi32(0xFF))), magnitude),
      _mm512_set1_ps(127.0f));
  const __mmask16 valid = static_cast<__mmask16>((1u << n) - 1);
  _mm512_mask_storeu_ps(
      s.scales + g, valid,
      _mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), scaled));
  out.pair = pair;
}

// Codes as a stream of 64-byte vectors to consecutive places, written past the processor's
// caches (non-temporal stores of whole lines, so no line is read before it is written: the
// head's codes are far more than the caches keep). A start off a line (at a multiple of 4)
// shifts each line's bytes out of two vectors; its first and last partial lines take plain
// stores, as does every vector of a start that is not a multiple of 4.
class Stream {
 public:
  TEVRA_WIDEST explicit Stream(int8_t* to)
      : m_to(to), m_offset(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(to) & 63)), m_lines(m_offset % 4 == 0) {
    const __m512i dwords = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    m_shift = _mm512_add_epi32(dwords, _mm512_set1_epi32(static_cast<int>((64 - m_offset) / 4)));
  }
  TEVRA_WIDEST void put(__m512i v) {
    if (!m_lines) {
      _mm512_storeu_si512(m_to, v);
    } else if (m_offset == 0) {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(m_to), v);
    } else if (m_first) {
      _mm512_mask_storeu_epi8(m_to, ~0ull >> m_offset, v);
      m_first = false;
    } else {
      _mm512_stream_si512(reinterpret_cast<__m512i*>(m_to - m_offset), _mm512_permutex2var_epi32(m_carry, m_shift, v));
    }
    m_carry = v;
    m_to += 64;
  }
  // The last vector's bytes past the last whole line.
  TEVRA_WIDEST void finish() {
    if (m_lines && m_offset != 0 && !m_first)
      _mm512_mask_storeu_epi8(m_to - m_offset, (1ull << m_offset) - 1,
                              _mm512_permutex2var_epi32(m_carry, m_shift, _mm512_setzero_si512()));
  }

 private:
  int8_t* m_to;
  uint32_t m_offset;
  bool m_lines, m_first = true;
  __m512i m_carry = _mm512_setzero_si512(), m_shift;
};

// The codes of a prepared group: a full one into `stream`, others by plain stores.
TEVRA_WIDEST inline __attribute__((always_inline)) void emitGroup(const Segment& s, uint64_t g, uint32_t n,
                                                                  const Group& in, Stream* stream) {
  const __m512i pair = in.pair;
  const __m512i* low = in.low;
  const __m512i* high = in.high;
#pragma GCC unroll 4
  for (uint32_t j = 0; j < 4; ++j) {
    if (4 * j >= n) break;
    // Every word of lane L: the s (and y) of block 4j + L, dword j of the lane.
    const auto b = static_cast<char>(4 * j);
    const __m512i even = _mm512_shuffle_epi8(pair, _mm512_broadcast_i32x4(_mm_setr_epi8(
        b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1, b, b + 1)));
    const __m512i y = _mm512_shuffle_epi8(
        pair, _mm512_broadcast_i32x4(_mm_setr_epi8(b + 2, b + 3, b + 2, b + 3, b + 2, b + 3, b + 2, b + 3, b + 2, b + 3,
                                                   b + 2, b + 3, b + 2, b + 3, b + 2, b + 3)));
    const __m512i odd = _mm512_mullo_epi16(even, _mm512_set1_epi16(256));
    const __m512i lowCodes = codes64(low[j], even, odd, y), highCodes = codes64(high[j], even, odd, y);
    // Back to block order: blocks 4j, 4j + 1, then 4j + 2, 4j + 3.
    const __m512i front = _mm512_permutex2var_epi64(lowCodes, _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11), highCodes);
    const __m512i back = _mm512_permutex2var_epi64(lowCodes, _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15), highCodes);
    if (stream) {
      stream->put(front);
      stream->put(back);
      continue;
    }
    int8_t* to = s.to + kBlock * (g + 4 * j);
    const uint32_t count = std::min(4u, n - 4 * j);
    if (count == 4) {
      _mm512_storeu_si512(to, front);
      _mm512_storeu_si512(to + 64, back);
      continue;
    }
    _mm512_mask_storeu_epi8(to, count >= 2 ? ~0ull : 0xFFFFFFFFull, front);
    if (count == 3) _mm512_mask_storeu_epi8(to + 64, 0xFFFFFFFFull, back);
  }
}

template <int kForm>
TEVRA_WIDEST inline __attribute__((always_inline)) void codeSegmentWidest(const Segment& s, bool interleave,
                                                                          const PairTable& t, float scale) {
  const __m512 magnitude = _mm512_set1_ps(std::fabs(scale));
  // Each group's loads and maxima beside the codes of the one before, which do not wait for them.
  const uint64_t full = s.blocks / 16;
  Group current, next;
  Stream stream(s.to);
  if (full > 0) {
    prepareGroup<kForm>(s, 0, 16, interleave, t, magnitude, current);
    for (uint64_t i = 1; i < full; ++i) {
      prepareGroup<kForm>(s, 16 * i, 16, interleave, t, magnitude, next);
      emitGroup(s, 16 * (i - 1), 16, current, &stream);
      current = next;
    }
    emitGroup(s, 16 * (full - 1), 16, current, &stream);
    stream.finish();
  }
  if (const auto n = static_cast<uint32_t>(s.blocks - 16 * full); n > 0) {
    prepareGroup<2>(s, 16 * full, n, interleave, t, magnitude, current);
    emitGroup(s, 16 * full, n, current, nullptr);
  }
}

// As codeRuns: plain rows of whole blocks as one segment, interleaved ones too when a row has
// 2^n blocks (by quads when 4 or more), others row by row.
TEVRA_WIDEST __attribute__((flatten)) void codeRowsWidest(const Rows& r, const PairTable& t, float scale) {
  const uint32_t D = r.D, perRow = D / kBlock;
  if (!r.interleave && D % kBlock == 0) {
    codeSegmentWidest<0>({r.bytes, r.bytes + 16, r.codes, r.scales, r.rows * perRow}, false, t, scale);
    return;
  }
  if (r.interleave && D % kBlock == 0 && (perRow & (perRow - 1)) == 0) {
    const Segment s{r.bytes, r.bytes + D / 2, r.codes, r.scales, r.rows * perRow,
                    static_cast<uint32_t>(__builtin_ctz(perRow)), D};
    if (perRow >= 4)
      codeSegmentWidest<1>(s, true, t, scale);
    else
      codeSegmentWidest<2>(s, true, t, scale);
    return;
  }
  for (uint64_t row = 0; row < r.rows; ++row) {
    const uint8_t* from = r.bytes + row * D;
    if (r.interleave)
      codeSegmentWidest<2>({from, from + D / 2, r.codes + row * D, r.scales + row * perRow, perRow}, true, t, scale);
    else
      codeSegmentWidest<2>({from, from + 16, r.codes + row * D, r.scales + row * perRow, perRow}, false, t, scale);
  }
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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
  static const bool avx2 = __builtin_cpu_supports("avx2");
  static const bool avx512 = avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  const Rows r{bytes, D, rows, interleave, codes, scales};
  if (bits >= 512 && avx512) {
    PairTable table;
    fillPairs(scale, table);
    codeRowsWidest(r, table, scale);
    _mm_sfence();  // the streamed lines before any later store
    return;
  }
  ScaleTable table;
  fill(scale, table);
  if (bits >= 256 && avx2)
    codeRowsWide(r, table, scale < 0);
  else
    codeRowsNarrow(r, table, scale < 0);
}

#else

bool takes(float) { return false; }

void codeRows(unsigned, const uint8_t*, uint32_t, uint64_t, float, bool, int8_t*, float*) {}

#endif

}  // namespace dunmar::cpukv::bytecodes
