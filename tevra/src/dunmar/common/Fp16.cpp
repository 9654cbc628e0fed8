#include "dunmar/common/Fp16.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace dunmar {

namespace {

// Four lanes of the same computation as the scalar form, in the compiler's portable vector
// types (SSE on x86, NEON on AArch64).
typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef float F32x4 __attribute__((vector_size(16)));
typedef uint16_t U16x4 __attribute__((vector_size(8)));
typedef int32_t I32x8 __attribute__((vector_size(32)));
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef float F32x8 __attribute__((vector_size(32)));
typedef uint16_t U16x8 __attribute__((vector_size(16)));

inline void convert4(uint16_t* destination, const float* source) noexcept {
  U32x4 w;
  std::memcpy(&w, source, sizeof w);
  const U32x4 sign = (w >> 16) & 0x8000u;
  const U32x4 w2 = w << 1;
  F32x4 base = (reinterpret_cast<F32x4>(w & 0x7FFFFFFFu) * 0x1.0p+112f) * 0x1.0p-110f;
  U32x4 bias = w2 & 0xFF000000u;
  const U32x4 small = reinterpret_cast<U32x4>(bias < 0x71000000u);
  bias = (small & 0x71000000u) | (~small & bias);
  base = reinterpret_cast<F32x4>((bias >> 1) + 0x07800000u) + base;
  const U32x4 b = reinterpret_cast<U32x4>(base);
  const U32x4 finite = ((b >> 13) & 0x7C00u) + (b & 0x0FFFu);
  const U32x4 nan = reinterpret_cast<U32x4>(w2 > 0xFF000000u);
  const U32x4 result = sign | (nan & 0x7E00u) | (~nan & finite);
  const U16x4 narrow = __builtin_convertvector(result, U16x4);
  std::memcpy(destination, &narrow, sizeof narrow);
}

#if defined(__x86_64__)
// Eight lanes by the processor's conversion (IEEE, round to nearest even); NaN lanes are then
// replaced by the quiet NaN with their sign, as the portable form writes them.
__attribute__((target("avx,f16c"))) uint64_t convertF16c(uint16_t* destination, const float* source,
                                                        uint64_t count) noexcept {
  const __m128i quiet = _mm_set1_epi16(0x7E00);
  const __m128i signBit = _mm_set1_epi16(static_cast<short>(0x8000));
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 x = _mm256_loadu_ps(source + i);
    __m128i words = _mm256_cvtps_ph(x, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256 unordered = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
    if (_mm256_movemask_ps(unordered) != 0) {
      const __m128i nan = _mm_packs_epi32(_mm256_castsi256_si128(_mm256_castps_si256(unordered)),
                                          _mm256_extractf128_si256(_mm256_castps_si256(unordered), 1));
      // The high 16 bits of each value, whose top bit is the sign.
      const __m128i high = _mm_packs_epi32(_mm_srai_epi32(_mm256_castsi256_si128(_mm256_castps_si256(x)), 16),
                                           _mm_srai_epi32(_mm256_extractf128_si256(_mm256_castps_si256(x), 1), 16));
      const __m128i nanWords = _mm_or_si128(_mm_and_si128(high, signBit), quiet);
      words = _mm_or_si128(_mm_andnot_si128(nan, words), _mm_and_si128(nan, nanWords));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), words);
  }
  return i;
}

// The processor's F16C bit (CPUID leaf 1, ECX), read directly: not every compiler's
// __builtin_cpu_supports knows the feature.
bool hasF16c() noexcept {
  static const bool f16c = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __builtin_cpu_supports("avx") && __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
  }();
  return f16c;
}
#endif

// Exact binary16 widening without arithmetic on subnormal floats: normals by rebiasing the
// exponent, subnormals as an integer times 2^-24, infinities and NaNs with their payload.
inline float halfToFloat(uint16_t h) noexcept {
  const uint32_t em = h & 0x7FFFu;
  uint32_t bits;
  if (em < 0x0400u) {
    const float sub = static_cast<float>(em) * 0x1.0p-24f;
    std::memcpy(&bits, &sub, sizeof bits);
  } else if (em >= 0x7C00u) {
    bits = (em << 13) | 0x7F800000u;
  } else {
    bits = (em << 13) + 0x38000000u;
  }
  bits |= static_cast<uint32_t>(h & 0x8000u) << 16;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

#if defined(__x86_64__)
// The processor's own conversion (exact, subnormals and NaN payloads kept).
__attribute__((target("avx,f16c"))) void widenHalvesF16c(const uint16_t* src, uint64_t count, float* out) noexcept {
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128i h;
    std::memcpy(&h, src + i, sizeof h);
    const __m256 f = _mm256_cvtph_ps(h);
    std::memcpy(out + i, &f, sizeof f);
  }
  for (; i < count; ++i) out[i] = halfToFloat(src[i]);
}

#endif

}  // namespace

bool fp32ToFp16(uint16_t* destination, const float* source, uint64_t count) noexcept {
  if (count == 0) return false;
  uint64_t i = 0;
#if defined(__x86_64__)
  if (hasF16c()) i = convertF16c(destination, source, count);
#endif
  for (; i + 4 <= count; i += 4) convert4(destination + i, source + i);
  for (; i < count; ++i) destination[i] = fp32ToFp16(source[i]);
  return true;
}

void fp16ToFp32(float* out, const uint16_t* src, uint64_t count) noexcept {
#if defined(__x86_64__)
  if (hasF16c()) {
    widenHalvesF16c(src, count, out);
    return;
  }
#elif defined(__aarch64__)
  for (uint64_t i = 0; i < count; ++i) {
    __fp16 h;
    std::memcpy(&h, src + i, sizeof h);
    out[i] = static_cast<float>(h);
  }
  return;
#endif
  uint64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    U16x8 h;
    std::memcpy(&h, src + i, sizeof h);
    const U32x8 w = __builtin_convertvector(h, U32x8);
    const U32x8 em = w & 0x7FFFu;
    const F32x8 sub = __builtin_convertvector(reinterpret_cast<I32x8>(em), F32x8) * 0x1.0p-24f;
    const U32x8 isSub = reinterpret_cast<U32x8>(em < 0x0400u);
    const U32x8 isSpecial = reinterpret_cast<U32x8>(em >= 0x7C00u);
    const U32x8 normal = (em << 13) + 0x38000000u;
    const U32x8 special = (em << 13) | 0x7F800000u;
    const U32x8 bits =
        (isSub & reinterpret_cast<U32x8>(sub)) | (~isSub & ((isSpecial & special) | (~isSpecial & normal)));
    const U32x8 r = bits | ((w & 0x8000u) << 16);
    std::memcpy(out + i, &r, sizeof r);
  }
  for (; i < count; ++i) out[i] = halfToFloat(src[i]);
}

}  // namespace dunmar
