/*
 * Scans rows of 8-bit codes, 16-bit codes or floats for the first largest value, for values above
 * a bound and for the range, and divides float rows in place. Each search runs from the widest
 * vector form to narrower ones and ends in a scalar loop, with every stage handing on the position
 * where it stopped. AVX2 code is chosen at run time, SSE2 code at compile time, and all forms must
 * give the scalar result. Unsigned codes need small detours because SSE2 lacks some unsigned
 * comparisons. NaN never counts as greater, so the bound searches pass over it.
 */
#include "dunmar/sampler/RowScan.hpp"

#include <bit>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Needs GCC or Clang, as the AVX2 functions rely on their target attribute and CPU check instead
// of a build-wide compiler flag.
#define DUNMAR_ROWSCAN_AVX2 1
#endif

namespace dunmar::detail {

namespace {

// The element-by-element forms: the reference of the vector forms and their tails.
template <class T>
uint64_t findGreaterScalar(const T* values, uint64_t from, uint64_t count, T bound) noexcept {
  // When from is already at or past count, the loop does not run and the answer is count, which
  // stands for "none" throughout.
  for (uint64_t i = from; i < count; ++i) {
    if (values[i] > bound) return i;
  }
  return count;
}

// Declared ahead of its definitions: with SSE2 only the three specializations below exist,
// otherwise the generic loop does.
template <class T>
uint64_t findEqual(const T* values, uint64_t from, uint64_t count, T value) noexcept;

#if defined(__SSE2__)

inline __m128i load(const void* p) noexcept { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// 16-bit codes compared as signed after flipping the top bit.
const __m128i kFlip16 = _mm_set1_epi16(static_cast<short>(0x8000));

// SSE2 has no unsigned byte comparison, so the caller passes bound + 1. With bound 200, above is
// 201: an entry of 201 equals the maximum and hits, while 200 does not. A bound of 255 would wrap
// to 0 and match everything, so it must be excluded beforehand.
inline int maskGreater(const uint8_t* p, __m128i above) noexcept {
  // x > bound <=> max(x, bound + 1) == x
  const __m128i x = load(p);
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(x, above), x));
}
// The bound must arrive already flipped; only the loaded values are flipped here.
inline int maskGreater(const uint16_t* p, __m128i bound) noexcept {
  return _mm_movemask_epi8(_mm_cmpgt_epi16(_mm_xor_si128(load(p), kFlip16), bound));
}
// An ordered comparison, so a NaN on either side gives a zero bit.
inline int maskGreater(const float* p, __m128 bound) noexcept {
  return _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(p), bound));
}

// Four vectors per step; movemask_epi8 gives two mask bits per 16-bit lane.
template <class T, class V>
uint64_t findGreaterVector(const T* values, uint64_t from, uint64_t count, V bound) noexcept {
  constexpr uint64_t kLanes = 16 / sizeof(T);
  constexpr unsigned kBitsPerLane = std::is_same_v<T, uint16_t> ? 2u : 1u;
  uint64_t i = from;
  for (; i + 4 * kLanes <= count; i += 4 * kLanes) {
    const int m0 = maskGreater(values + i, bound);
    const int m1 = maskGreater(values + i + kLanes, bound);
    const int m2 = maskGreater(values + i + 2 * kLanes, bound);
    const int m3 = maskGreater(values + i + 3 * kLanes, bound);
    // The four masks are joined so that a stretch without hits costs one branch; they are taken
    // apart only after a hit, in order, to find the lowest position.
    if ((m0 | m1 | m2 | m3) != 0) {
      const int masks[4] = {m0, m1, m2, m3};
      for (uint64_t k = 0; k < 4; ++k) {
        if (masks[k] != 0) {
          // For 16-bit codes a hit in lane 3 sets bits 6 and 7; the lowest is 6, and dividing by 2
          // gives lane 3 again.
          return i + k * kLanes +
                 static_cast<uint64_t>(std::countr_zero(static_cast<unsigned>(masks[k]))) / kBitsPerLane;
        }
      }
    }
  }
  for (; i + kLanes <= count; i += kLanes) {
    const int m = maskGreater(values + i, bound);
    if (m != 0) return i + static_cast<uint64_t>(std::countr_zero(static_cast<unsigned>(m))) / kBitsPerLane;
  }
  return i;
}

// Folds the vector in halves, 16 bytes to 8, 4, 2 and 1, until byte 0 holds the maximum of all.
inline uint8_t horizontalMax(__m128i v) noexcept {
  v = _mm_max_epu8(v, _mm_srli_si128(v, 8));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 4));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 2));
  v = _mm_max_epu8(v, _mm_srli_si128(v, 1));
  return static_cast<uint8_t>(_mm_cvtsi128_si32(v) & 0xff);
}
// The shifts bring in zeros that would win any minimum, but they reach only upper bytes that no
// later step folds into byte 0.
inline uint8_t horizontalMin(__m128i v) noexcept {
  v = _mm_min_epu8(v, _mm_srli_si128(v, 8));
  v = _mm_min_epu8(v, _mm_srli_si128(v, 4));
  v = _mm_min_epu8(v, _mm_srli_si128(v, 2));
  v = _mm_min_epu8(v, _mm_srli_si128(v, 1));
  return static_cast<uint8_t>(_mm_cvtsi128_si32(v) & 0xff);
}
// Over flipped 16-bit codes; the result is flipped back.
inline uint16_t horizontalMax16(__m128i v) noexcept {
  v = _mm_max_epi16(v, _mm_srli_si128(v, 8));
  v = _mm_max_epi16(v, _mm_srli_si128(v, 4));
  v = _mm_max_epi16(v, _mm_srli_si128(v, 2));
  return static_cast<uint16_t>((_mm_cvtsi128_si32(v) & 0xffff) ^ 0x8000);
}
// Needs the signed minimum, so the input must be flipped; the final xor restores the original
// code.
inline uint16_t horizontalMin16(__m128i v) noexcept {
  v = _mm_min_epi16(v, _mm_srli_si128(v, 8));
  v = _mm_min_epi16(v, _mm_srli_si128(v, 4));
  v = _mm_min_epi16(v, _mm_srli_si128(v, 2));
  return static_cast<uint16_t>((_mm_cvtsi128_si32(v) & 0xffff) ^ 0x8000);
}

// Compares for equality, which is the same for signed and unsigned bytes, so no flipping is
// needed.
template <>
uint64_t findEqual(const uint8_t* values, uint64_t from, uint64_t count, uint8_t value) noexcept {
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  uint64_t i = from;
  for (; i + 16 <= count; i += 16) {
    const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(load(values + i), v));
    if (m != 0) return i + static_cast<uint64_t>(std::countr_zero(static_cast<unsigned>(m)));
  }
  for (; i < count; ++i) {
    if (values[i] == value) return i;
  }
  return count;
}
template <>
uint64_t findEqual(const uint16_t* values, uint64_t from, uint64_t count, uint16_t value) noexcept {
  const __m128i v = _mm_set1_epi16(static_cast<short>(value));
  uint64_t i = from;
  for (; i + 8 <= count; i += 8) {
    const int m = _mm_movemask_epi8(_mm_cmpeq_epi16(load(values + i), v));
    // Two mask bits belong to each 16-bit lane, hence the halving.
    if (m != 0) return i + static_cast<uint64_t>(std::countr_zero(static_cast<unsigned>(m))) / 2;
  }
  for (; i < count; ++i) {
    if (values[i] == value) return i;
  }
  return count;
}
// A NaN value equals nothing and would yield count; argmaxBlocks never passes one. Zeros of either
// sign compare equal, in agreement with the `>` rule, under which neither exceeds the other.
template <>
uint64_t findEqual(const float* values, uint64_t from, uint64_t count, float value) noexcept {
  const __m128 v = _mm_set1_ps(value);
  uint64_t i = from;
  for (; i + 4 <= count; i += 4) {
    const int m = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(values + i), v));
    if (m != 0) return i + static_cast<uint64_t>(std::countr_zero(static_cast<unsigned>(m)));
  }
  for (; i < count; ++i) {
    if (values[i] == value) return i;
  }
  return count;
}

#else

template <class T>
uint64_t findEqual(const T* values, uint64_t from, uint64_t count, T value) noexcept {
  for (uint64_t i = from; i < count; ++i) {
    if (values[i] == value) return i;
  }
  return count;
}

#endif

// Entries per block of the argmax: the row is reduced block by block, and only the first
// block whose largest value exceeds every earlier block's is searched for the position.
constexpr uint64_t kArgmaxBlock = 1024;

// Largest value of a block (kArgmaxBlock entries, or the tail of a row) by the `>` rule: for
// floats NaN is passed over and `start` is the initial value.
template <class T>
T blockMaxScalar(const T* values, uint64_t count, T start) noexcept {
  T m = start;
  for (uint64_t i = 0; i < count; ++i) {
    if (values[i] > m) m = values[i];
  }
  return m;
}

#if defined(DUNMAR_ROWSCAN_AVX2)

// Advances in entries of T, not bytes, so one vector is 32 steps for bytes and 16 for 16-bit
// codes.
template <class T>
__attribute__((target("avx2"))) inline __m256i load256(const T* p, uint64_t i) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
}

// Four accumulators: the loads, not the dependency chains, bound the block.
__attribute__((target("avx2"))) uint8_t blockMaxAvx2(const uint8_t* p) noexcept {
  __m256i a0 = load256(p, 0), a1 = load256(p, 32), a2 = load256(p, 64), a3 = load256(p, 96);
  for (uint64_t i = 128; i < kArgmaxBlock; i += 128) {
    a0 = _mm256_max_epu8(a0, load256(p, i));
    a1 = _mm256_max_epu8(a1, load256(p, i + 32));
    a2 = _mm256_max_epu8(a2, load256(p, i + 64));
    a3 = _mm256_max_epu8(a3, load256(p, i + 96));
  }
  const __m256i a = _mm256_max_epu8(_mm256_max_epu8(a0, a1), _mm256_max_epu8(a2, a3));
  // The upper half is folded onto the lower so that the 128-bit reduction can finish the work.
  return horizontalMax(_mm_max_epu8(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
}

__attribute__((target("avx2"))) uint16_t blockMaxAvx2(const uint16_t* p) noexcept {
  __m256i a0 = load256(p, 0), a1 = load256(p, 16), a2 = load256(p, 32), a3 = load256(p, 48);
  for (uint64_t i = 64; i < kArgmaxBlock; i += 64) {
    a0 = _mm256_max_epu16(a0, load256(p, i));
    a1 = _mm256_max_epu16(a1, load256(p, i + 16));
    a2 = _mm256_max_epu16(a2, load256(p, i + 32));
    a3 = _mm256_max_epu16(a3, load256(p, i + 48));
  }
  const __m256i a = _mm256_max_epu16(_mm256_max_epu16(a0, a1), _mm256_max_epu16(a2, a3));
  const __m128i h = _mm_max_epu16(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  // AVX2 compares 16-bit codes unsigned directly; the flip is needed only because horizontalMax16
  // expects flipped input.
  return horizontalMax16(_mm_xor_si128(h, kFlip16));
}

// maxps returns its second operand when either is NaN: NaN values are passed over. Four
// accumulators cover the latency of maxps; the maximum does not depend on their order.
__attribute__((target("avx2"))) float blockMaxAvx2(const float* p, float start) noexcept {
  __m256 a0 = _mm256_set1_ps(start);
  __m256 a1 = a0;
  __m256 a2 = a0;
  __m256 a3 = a0;
  for (uint64_t i = 0; i < kArgmaxBlock; i += 32) {
    // The loaded values have to be the first operand: on NaN the second, the accumulator, is kept.
    // Swapped, a NaN would enter the accumulator.
    a0 = _mm256_max_ps(_mm256_loadu_ps(p + i), a0);
    a1 = _mm256_max_ps(_mm256_loadu_ps(p + i + 8), a1);
    a2 = _mm256_max_ps(_mm256_loadu_ps(p + i + 16), a2);
    a3 = _mm256_max_ps(_mm256_loadu_ps(p + i + 24), a3);
  }
  const __m256 all = _mm256_max_ps(_mm256_max_ps(a0, a1), _mm256_max_ps(a2, a3));
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(all), _mm256_extractf128_ps(all, 1));
  // Folds lanes 2 and 3 onto 0 and 1, then lane 1 onto lane 0.
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}

// Must be asked before any function with the avx2 target is called, since its instructions fault
// on a CPU without them. The answer is found once and kept.
bool hasAvx2() noexcept {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

// First position in [from, count) of a value greater than the bound, 64 bytes per step; the
// position where the step loop stopped when none (the caller scans the rest).
__attribute__((target("avx2"))) uint64_t findGreaterAvx2(const uint8_t* v, uint64_t from, uint64_t count,
                                                           uint8_t bound) noexcept {
  // x > bound <=> max(x, bound + 1) == x; bound < 255 here.
  const __m256i above = _mm256_set1_epi8(static_cast<char>(bound + 1));
  uint64_t i = from;
  for (; i + 64 <= count; i += 64) {
    const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
    const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 32));
    const auto m0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(x0, above), x0)));
    const auto m1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(x1, above), x1)));
    if ((m0 | m1) != 0) {
      // The lower half is tested first, so the returned position is the lowest even when both
      // halves hit.
      return m0 != 0 ? i + static_cast<uint64_t>(std::countr_zero(m0))
                     : i + 32 + static_cast<uint64_t>(std::countr_zero(m1));
    }
  }
  return i;
}

__attribute__((target("avx2"))) uint64_t findGreaterAvx2(const uint16_t* v, uint64_t from, uint64_t count,
                                                           uint16_t bound) noexcept {
  // Flipped to signed order, as the 16-bit comparison is signed.
  const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i b = _mm256_set1_epi16(static_cast<short>(bound ^ 0x8000));
  uint64_t i = from;
  for (; i + 32 <= count; i += 32) {
    const __m256i x0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), flip);
    const __m256i x1 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 16)), flip);
    const auto m0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(x0, b)));
    const auto m1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(x1, b)));
    if ((m0 | m1) != 0) {
      // For example, a hit in lane 5 of the second vector sets bits 10 and 11, which gives i + 16
      // + 5.
      return m0 != 0 ? i + static_cast<uint64_t>(std::countr_zero(m0)) / 2
                     : i + 16 + static_cast<uint64_t>(std::countr_zero(m1)) / 2;
    }
  }
  return i;
}

__attribute__((target("avx2"))) uint64_t findGreaterAvx2(const float* v, uint64_t from, uint64_t count,
                                                           float bound) noexcept {
  const __m256 b = _mm256_set1_ps(bound);
  uint64_t i = from;
  for (; i + 16 <= count; i += 16) {
    // The predicate is ordered and quiet: NaN compares as false and raises no exception for quiet
    // NaNs.
    const auto m0 = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i), b, _CMP_GT_OQ)));
    const auto m1 =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + i + 8), b, _CMP_GT_OQ)));
    if ((m0 | m1) != 0) {
      return m0 != 0 ? i + static_cast<uint64_t>(std::countr_zero(m0))
                     : i + 8 + static_cast<uint64_t>(std::countr_zero(m1));
    }
  }
  return i;
}

// Bit b of the result: values[b] > bound, over 64 entries.
__attribute__((target("avx2"))) inline uint64_t greaterMask64Avx2(const uint8_t* v, uint8_t bound) noexcept {
  // bound + 1 would wrap to 0 here and mark all 64 entries, so the largest bound is answered
  // separately. findGreaterMask does not filter it out beforehand.
  if (bound == 0xff) return 0;
  const __m256i above = _mm256_set1_epi8(static_cast<char>(bound + 1));
  const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v));
  const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 32));
  const auto m0 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(x0, above), x0)));
  const auto m1 = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(x1, above), x1)));
  // The upper mask is widened before the shift; shifting a 32-bit value by 32 is undefined.
  return uint64_t{m0} | uint64_t{m1} << 32;
}

__attribute__((target("avx2"))) inline uint64_t greaterMask64Avx2(const uint16_t* v, uint16_t bound) noexcept {
  const __m256i flip = _mm256_set1_epi16(static_cast<short>(0x8000));
  const __m256i b = _mm256_set1_epi16(static_cast<short>(bound ^ 0x8000));
  uint64_t mask = 0;
  // Two rounds of 32 entries: k = 0 reads entries 0 to 31 into bits 0 to 31, k = 2 reads entries
  // 32 to 63 into bits 32 to 63.
  for (unsigned k = 0; k < 4; k += 2) {
    const __m256i x0 = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16 * k)), flip);
    const __m256i x1 =
        _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 16 * k + 16)), flip);
    // Two 16-bit lanes' bytes per mask bit pair: packing the comparisons keeps one bit each,
    // packs interleave the 128-bit halves, which the permute puts back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi16(_mm256_cmpgt_epi16(x0, b),
                                                                       _mm256_cmpgt_epi16(x1, b)),
                                                    0xd8);
    // The cast to 32 bits unsigned comes before widening, since a set top bit would otherwise be
    // extended through the upper half.
    mask |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(packed))} << (16 * k);
  }
  return mask;
}

__attribute__((target("avx2"))) inline uint64_t greaterMask64Avx2(const float* v, float bound) noexcept {
  const __m256 b = _mm256_set1_ps(bound);
  uint64_t mask = 0;
  for (unsigned k = 0; k < 8; ++k) {
    mask |=
        uint64_t{static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(v + 8 * k), b, _CMP_GT_OQ)))}
        << (8 * k);
  }
  return mask;
}

// Whether any of 256 bytes of codes (kGroup entries) is greater than the bound: the largest
// of them, less the bound with saturation, is non-zero. One test per group instead of four
// block masks, for the long stretches of a row below the top.
__attribute__((target("avx2"))) inline __m256i loadAvx2(const void* p) noexcept {
  return _mm256_loadu_si256(static_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline bool anyGreaterGroupAvx2(const uint8_t* v, uint8_t bound) noexcept {
  const __m256i m0 = _mm256_max_epu8(_mm256_max_epu8(loadAvx2(v), loadAvx2(v + 32)),
                                     _mm256_max_epu8(loadAvx2(v + 64), loadAvx2(v + 96)));
  const __m256i m1 = _mm256_max_epu8(_mm256_max_epu8(loadAvx2(v + 128), loadAvx2(v + 160)),
                                     _mm256_max_epu8(loadAvx2(v + 192), loadAvx2(v + 224)));
  // With bound 200 and a largest code of 203 the difference is 3 and the group has a hit; codes of
  // 200 or less saturate to 0. A bound of 255 never hits, so it needs no special case.
  const __m256i over = _mm256_subs_epu8(_mm256_max_epu8(m0, m1), _mm256_set1_epi8(static_cast<char>(bound)));
  return _mm256_testz_si256(over, over) == 0;
}
__attribute__((target("avx2"))) inline bool anyGreaterGroupAvx2(const uint16_t* v, uint16_t bound) noexcept {
  const __m256i m0 = _mm256_max_epu16(_mm256_max_epu16(loadAvx2(v), loadAvx2(v + 16)),
                                      _mm256_max_epu16(loadAvx2(v + 32), loadAvx2(v + 48)));
  const __m256i m1 = _mm256_max_epu16(_mm256_max_epu16(loadAvx2(v + 64), loadAvx2(v + 80)),
                                      _mm256_max_epu16(loadAvx2(v + 96), loadAvx2(v + 112)));
  const __m256i over = _mm256_subs_epu16(_mm256_max_epu16(m0, m1), _mm256_set1_epi16(static_cast<short>(bound)));
  return _mm256_testz_si256(over, over) == 0;
}
template <class T>
constexpr uint64_t kGroup = 256 / sizeof(T);

// The mask scan of whole 64-entry blocks from `from`: the first block with a hit gives its
// position and, shifted to it, the mask joined with the next block's. Returns false, with `from`
// at the first entry of no whole block, when no whole block has a hit. Codes skip whole groups
// without a hit first; the block loop then meets the hit within the group.
template <class T>
__attribute__((target("avx2"))) bool findGreaterMaskAvx2(const T* v, uint64_t& from, uint64_t count, T bound,
                                                         uint64_t& first, uint64_t& mask) noexcept {
  uint64_t i = from;
  // Floats have no saturating subtraction to build the group test on, so they go straight to the
  // blocks.
  if constexpr (!std::is_same_v<T, float>) {
    while (i + kGroup<T> <= count && !anyGreaterGroupAvx2(v + i, bound)) i += kGroup<T>;
  }
  for (; i + 64 <= count; i += 64) {
    const uint64_t m = greaterMask64Avx2(v + i, bound);
    if (m == 0) continue;
    const auto s = static_cast<unsigned>(std::countr_zero(m));
    first = i + s;
    // Suppose the first hit is entry 10: the shift moves entries 10 to 63 into bits 0 to 53, and
    // the next block's mask shifted left by 54 fills bits 54 to 63.
    mask = m >> s;
    // With a shift of 0 the mask is already full, and a left shift by 64 would be undefined.
    if (s != 0) {
      if (i + 128 <= count) {
        mask |= greaterMask64Avx2(v + i + 64, bound) << (64 - s);
      } else {
        // Fewer than 64 entries follow, so a vector load would read past the row; the rest is
        // tested one by one, up to the end of the row or of the mask.
        for (uint64_t j = i + 64; j < count && j < first + 64; ++j) {
          if (v[j] > bound) mask |= uint64_t{1} << (j - first);
        }
      }
    }
    return true;
  }
  // Only the rest of fewer than 64 entries is left for the caller.
  from = i;
  return false;
}

#endif

#if defined(__SSE2__)
// Covers exactly kArgmaxBlock entries with two accumulators, seeded from the first 32 bytes.
uint8_t blockMaxSse2(const uint8_t* p) noexcept {
  __m128i a0 = load(p);
  __m128i a1 = load(p + 16);
  for (uint64_t i = 32; i < kArgmaxBlock; i += 32) {
    a0 = _mm_max_epu8(a0, load(p + i));
    a1 = _mm_max_epu8(a1, load(p + i + 16));
  }
  return horizontalMax(_mm_max_epu8(a0, a1));
}
// SSE2 has only a signed 16-bit maximum, so values are flipped on loading and horizontalMax16
// flips the result back.
uint16_t blockMaxSse2(const uint16_t* p) noexcept {
  __m128i a0 = _mm_xor_si128(load(p), kFlip16);
  __m128i a1 = _mm_xor_si128(load(p + 8), kFlip16);
  for (uint64_t i = 16; i < kArgmaxBlock; i += 16) {
    a0 = _mm_max_epi16(a0, _mm_xor_si128(load(p + i), kFlip16));
    a1 = _mm_max_epi16(a1, _mm_xor_si128(load(p + i + 8), kFlip16));
  }
  return horizontalMax16(_mm_max_epi16(a0, a1));
}
// Keeps the operand order of the AVX2 form, loaded value first, for the same treatment of NaN.
float blockMaxSse2(const float* p, float start) noexcept {
  __m128 a0 = _mm_set1_ps(start);
  __m128 a1 = a0;
  __m128 a2 = a0;
  __m128 a3 = a0;
  for (uint64_t i = 0; i < kArgmaxBlock; i += 16) {
    a0 = _mm_max_ps(_mm_loadu_ps(p + i), a0);
    a1 = _mm_max_ps(_mm_loadu_ps(p + i + 4), a1);
    a2 = _mm_max_ps(_mm_loadu_ps(p + i + 8), a2);
    a3 = _mm_max_ps(_mm_loadu_ps(p + i + 12), a3);
  }
  __m128 m = _mm_max_ps(_mm_max_ps(a0, a1), _mm_max_ps(a2, a3));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  m = _mm_max_ps(m, _mm_shuffle_ps(m, m, 1));
  return _mm_cvtss_f32(m);
}
#endif

// Largest value of one whole block.
template <class T>
T blockMax(const T* p) noexcept {
  if constexpr (std::is_same_v<T, float>) {
    // A block of nothing but NaN yields minus infinity, which never exceeds the best value so far.
    const float start = -std::numeric_limits<float>::infinity();
#if defined(DUNMAR_ROWSCAN_AVX2)
    if (hasAvx2()) return blockMaxAvx2(p, start);
#endif
#if defined(__SSE2__)
    return blockMaxSse2(p, start);
#else
    return blockMaxScalar(p, kArgmaxBlock, start);
#endif
  } else {
#if defined(DUNMAR_ROWSCAN_AVX2)
    if (hasAvx2()) return blockMaxAvx2(p);
#endif
#if defined(__SSE2__)
    return blockMaxSse2(p);
#else
    return blockMaxScalar(p, kArgmaxBlock, T{0});
#endif
  }
}

// The first position of the largest value is the first position holding a value equal to
// it, and it lies in the first block whose largest value is greater than every earlier one's.
template <class T>
int64_t argmaxBlocks(const T* values, uint64_t count) noexcept {
  if (count == 0) return -1;
  if constexpr (std::is_same_v<T, float>) {
    if (values[0] != values[0]) return 0;  // nothing is greater than a NaN first value
  }
  // Starting from the first value and block 0 means that a row in which nothing is greater ends
  // with position 0.
  T best = values[0];
  uint64_t bestBlock = 0;
  uint64_t block = 0;
  for (; block + kArgmaxBlock <= count; block += kArgmaxBlock) {
    const T m = blockMax(values + block);
    // Strictly greater, so that a later block with the same maximum does not displace the first
    // one.
    if (m > best) {
      best = m;
      bestBlock = block;
    }
  }
  if (block < count) {
    const T m = blockMaxScalar(values + block, count - block, best);
    if (m > best) {
      best = m;
      bestBlock = block;
    }
  }
  // Starting at bestBlock is enough because every earlier block has a smaller maximum. best is
  // never NaN here, so the search finds it.
  return static_cast<int64_t>(findEqual(values, bestBlock, count, best));
}

}  // namespace

int64_t argmaxFirst(const uint8_t* values, uint64_t count) noexcept { return argmaxBlocks(values, count); }
int64_t argmaxFirst(const uint16_t* values, uint64_t count) noexcept { return argmaxBlocks(values, count); }
int64_t argmaxFirst(const float* values, uint64_t count) noexcept { return argmaxBlocks(values, count); }

uint64_t findGreater(const uint8_t* values, uint64_t from, uint64_t count, uint8_t bound) noexcept {
  // Besides saving work, this protects the vector forms below, where bound + 1 would wrap to 0.
  if (bound == 0xff) return count;  // no code is greater
#if defined(DUNMAR_ROWSCAN_AVX2)
  if (hasAvx2()) from = findGreaterAvx2(values, from, count, bound);
#endif
#if defined(__SSE2__)
  // Also runs after the AVX2 pass, on what it left over. If that pass stopped at a hit, the hit is
  // the first entry looked at here and is returned unchanged.
  from = findGreaterVector(values, from, count, _mm_set1_epi8(static_cast<char>(bound + 1)));
#endif
  return findGreaterScalar(values, from, count, bound);
}

uint64_t findGreater(const uint16_t* values, uint64_t from, uint64_t count, uint16_t bound) noexcept {
#if defined(DUNMAR_ROWSCAN_AVX2)
  if (hasAvx2()) from = findGreaterAvx2(values, from, count, bound);
#endif
#if defined(__SSE2__)
  // The bound is flipped here once, as maskGreater flips only the loaded values.
  from = findGreaterVector(values, from, count, _mm_set1_epi16(static_cast<short>(bound ^ 0x8000)));
#endif
  return findGreaterScalar(values, from, count, bound);
}

uint64_t findGreater(const float* values, uint64_t from, uint64_t count, float bound) noexcept {
#if defined(DUNMAR_ROWSCAN_AVX2)
  if (hasAvx2()) from = findGreaterAvx2(values, from, count, bound);
#endif
#if defined(__SSE2__)
  from = findGreaterVector(values, from, count, _mm_set1_ps(bound));
#endif
  return findGreaterScalar(values, from, count, bound);
}

namespace {

// The element-by-element mask scan, from the first hit on: the reference of the vector form and
// its tail.
template <class T>
uint64_t findGreaterMaskScalar(const T* values, uint64_t from, uint64_t count, T bound, uint64_t& mask) noexcept {
  const uint64_t first = findGreaterScalar(values, from, count, bound);
  mask = 0;
  for (uint64_t j = first; j < count && j < first + 64; ++j) {
    if (values[j] > bound) mask |= uint64_t{1} << (j - first);
  }
  return first;
}

template <class T>
uint64_t findGreaterMaskOf(const T* values, uint64_t from, uint64_t count, T bound, uint64_t& mask) noexcept {
#if defined(DUNMAR_ROWSCAN_AVX2)
  if (hasAvx2()) {
    uint64_t first = count;
    // On failure from has advanced to the leftover entries, and the scalar form below resets the
    // mask.
    if (findGreaterMaskAvx2(values, from, count, bound, first, mask)) return first;
  } else {
    // Finds the first hit quickly; the scalar form then starts right on it and only has to collect
    // the mask.
    from = findGreater(values, from, count, bound);
  }
#else
  from = findGreater(values, from, count, bound);
#endif
  return findGreaterMaskScalar(values, from, count, bound, mask);
}

}  // namespace

uint64_t findGreaterMask(const uint8_t* values, uint64_t from, uint64_t count, uint8_t bound,
                         uint64_t& mask) noexcept {
  return findGreaterMaskOf(values, from, count, bound, mask);
}
uint64_t findGreaterMask(const uint16_t* values, uint64_t from, uint64_t count, uint16_t bound,
                         uint64_t& mask) noexcept {
  return findGreaterMaskOf(values, from, count, bound, mask);
}
uint64_t findGreaterMask(const float* values, uint64_t from, uint64_t count, float bound,
                         uint64_t& mask) noexcept {
  return findGreaterMaskOf(values, from, count, bound, mask);
}

// The row must hold at least one entry, since the first is read unconditionally to seed both
// results.
void minMax(const uint8_t* values, uint64_t count, uint8_t& lo, uint8_t& hi) noexcept {
  uint8_t l = values[0];
  uint8_t h = values[0];
  uint64_t i = 0;
#if defined(__SSE2__)
  if (count >= 32) {
    __m128i min0 = load(values);
    __m128i max0 = min0;
    __m128i min1 = load(values + 16);
    __m128i max1 = min1;
    // Entries 0 to 31 are already in the accumulators. On exit i is the first entry outside a
    // whole step, where the scalar loop takes over: a count of 70 leaves entries 64 to 69.
    for (i = 32; i + 32 <= count; i += 32) {
      const __m128i x0 = load(values + i);
      const __m128i x1 = load(values + i + 16);
      min0 = _mm_min_epu8(min0, x0);
      max0 = _mm_max_epu8(max0, x0);
      min1 = _mm_min_epu8(min1, x1);
      max1 = _mm_max_epu8(max1, x1);
    }
    l = horizontalMin(_mm_min_epu8(min0, min1));
    h = horizontalMax(_mm_max_epu8(max0, max1));
  }
#endif
  for (; i < count; ++i) {
    l = values[i] < l ? values[i] : l;
    h = values[i] > h ? values[i] : h;
  }
  lo = l;
  hi = h;
}

// Works on flipped codes until the horizontal steps, which return plain values that the scalar
// tail can compare directly. Like the byte form, it needs at least one entry.
void minMax(const uint16_t* values, uint64_t count, uint16_t& lo, uint16_t& hi) noexcept {
  uint16_t l = values[0];
  uint16_t h = values[0];
  uint64_t i = 0;
#if defined(__SSE2__)
  if (count >= 16) {
    __m128i min0 = _mm_xor_si128(load(values), kFlip16);
    __m128i max0 = min0;
    __m128i min1 = _mm_xor_si128(load(values + 8), kFlip16);
    __m128i max1 = min1;
    for (i = 16; i + 16 <= count; i += 16) {
      const __m128i x0 = _mm_xor_si128(load(values + i), kFlip16);
      const __m128i x1 = _mm_xor_si128(load(values + i + 8), kFlip16);
      min0 = _mm_min_epi16(min0, x0);
      max0 = _mm_max_epi16(max0, x0);
      min1 = _mm_min_epi16(min1, x1);
      max1 = _mm_max_epi16(max1, x1);
    }
    l = horizontalMin16(_mm_min_epi16(min0, min1));
    h = horizontalMax16(_mm_max_epi16(max0, max1));
  }
#endif
  for (; i < count; ++i) {
    l = values[i] < l ? values[i] : l;
    h = values[i] > h ? values[i] : h;
  }
  lo = l;
  hi = h;
}

// Divides in place. It uses true division rather than multiplication by a reciprocal, so vector
// lanes and tail entries are rounded alike. A zero divisor is not caught and gives infinities or
// NaN.
void divideAll(float* values, uint64_t count, float divisor) noexcept {
  uint64_t i = 0;
#if defined(__SSE2__)
  const __m128 d = _mm_set1_ps(divisor);
  for (; i + 4 <= count; i += 4) _mm_storeu_ps(values + i, _mm_div_ps(_mm_loadu_ps(values + i), d));
#endif
  for (; i < count; ++i) values[i] /= divisor;
}

}  // namespace dunmar::detail
