/*
 * Computes sa * samples + so * noise per element, choosing the widest fused multiply-add path the
 * processor offers and a scalar loop otherwise. Every path rounds the noise product first and then
 * fuses the rest, so vector lanes and tails round alike.
 */
#include "dunmar/diffusion/NoiseMix.hpp"

#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace dunmar::detail {

namespace {

void mixScalar(float* out, const float* samples, const float* noise, size_t count, float sa,
               float so) noexcept {
  for (size_t i = 0; i < count; ++i) out[i] = std::fma(sa, samples[i], so * noise[i]);
}

#if defined(__x86_64__)
// Eight lanes per round; the tail compiles to the scalar fused instruction.
__attribute__((target("avx,fma"))) void mixFma(float* out, const float* samples, const float* noise,
                                               size_t count, float sa, float so) noexcept {
  const __m256 a = _mm256_set1_ps(sa);
  const __m256 o = _mm256_set1_ps(so);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256 product = _mm256_mul_ps(o, _mm256_loadu_ps(noise + i));
    _mm256_storeu_ps(out + i, _mm256_fmadd_ps(a, _mm256_loadu_ps(samples + i), product));
  }
  for (; i < count; ++i) out[i] = std::fma(sa, samples[i], so * noise[i]);
}

bool hasFma() noexcept {
  // Asked once per process. Both features are required, since mixFma is compiled for them and
  // would hit an illegal instruction elsewhere.
  static const bool fma = __builtin_cpu_supports("avx") && __builtin_cpu_supports("fma");
  return fma;
}
#endif

}  // namespace

// out may be the same array as samples, because each element or vector is loaded before its place
// is written.
void mixNoise(float* out, const float* samples, const float* noise, size_t count, float sa,
              float so) noexcept {
#if defined(__x86_64__)
  if (hasFma()) {
    mixFma(out, samples, noise, count, sa, so);
    return;
  }
#elif defined(__aarch64__)
  const float32x4_t a = vdupq_n_f32(sa);
  const float32x4_t o = vdupq_n_f32(so);
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const float32x4_t product = vmulq_f32(o, vld1q_f32(noise + i));
    // The addend comes first in this intrinsic: product + a * samples.
    vst1q_f32(out + i, vfmaq_f32(product, a, vld1q_f32(samples + i)));
  }
  // The 0 to 3 elements left over.
  mixScalar(out + i, samples + i, noise + i, count - i, sa, so);
  return;
#endif
  mixScalar(out, samples, noise, count, sa, so);
}

}  // namespace dunmar::detail
