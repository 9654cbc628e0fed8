#include "dunmar/encoders/EmbeddingRequant.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dunmar {

EmbeddingType embeddingTypeOf(std::string_view dataType) noexcept {
  if (dataType == "QNN_DATATYPE_FLOAT_32") return EmbeddingType::Float32;
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_8") return EmbeddingType::SFixed8;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_8") return EmbeddingType::UFixed8;
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_16") return EmbeddingType::SFixed16;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_16") return EmbeddingType::UFixed16;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_4") return EmbeddingType::UFixed4;
  return EmbeddingType::Other;
}

template <class Out>
Out requantizeValue(double x, double scale, int32_t offset) noexcept {
  const double y = std::fma(scale, x, static_cast<double>(offset));
  if (std::isnan(y)) return 0;
  constexpr double lo = std::numeric_limits<Out>::min();
  constexpr double hi = std::numeric_limits<Out>::max();
  if (y <= lo) return std::numeric_limits<Out>::min();
  if (y >= hi) return std::numeric_limits<Out>::max();
  return static_cast<Out>(y);  // toward zero
}

template uint8_t requantizeValue<uint8_t>(double, double, int32_t) noexcept;
template int8_t requantizeValue<int8_t>(double, double, int32_t) noexcept;
template uint16_t requantizeValue<uint16_t>(double, double, int32_t) noexcept;
template int16_t requantizeValue<int16_t>(double, double, int32_t) noexcept;

namespace {

bool sameSettings(double a, double b) noexcept { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// The vector forms, narrowest first.
enum class VectorForm : int { None = 0, Avx2 = 1, Avx512 = 2 };

std::atomic<int> g_formCap{2};

// What one (source, output, scale, offset) converts to: for an 8-bit source the element rule's
// result for each of its 256 values, built once and reused until the settings change (one
// plan per thread and pair), and whether the vector form gives exactly those results.
template <class In, class Out>
struct Plan {
  bool built = false;
  double scale = 0.0;
  int32_t offset = 0;
  VectorForm form = VectorForm::None;  // the form the check below was made with
  bool vector = false;                 // `form` gives the results of `table` for every value
  Out table[256];
};

#if defined(__x86_64__)
// The vector forms of 8-bit sources into 16-bit outputs (AVX-512 or AVX2, whichever the
// processor has): y = x * scale + offset in single precision, cut toward zero, saturated to the
// output range by a narrowing pack. Results past the 32-bit range (and NaN) come out wrong, so
// a form is used only where a plan found it equal to the element rule for every source value.
// Each converts whole blocks of 16 elements and returns how many it converted.
template <bool signedIn, bool signedOut>
__attribute__((target("avx2"))) inline __m256i eightResults(__m128i bytes, __m256 scale, __m256 offset) noexcept {
  const __m256i x = signedIn ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
  const __m256 f = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(x), scale), offset);
  // Unsigned 16-bit results pack with signed saturation after moving them down by 32768.
  return _mm256_sub_epi32(_mm256_cvttps_epi32(f), _mm256_set1_epi32(signedOut ? 0 : 32768));
}

template <class In, class Out>
__attribute__((target("avx2"))) size_t vectorBlocks256(const uint8_t* in, unsigned char* out, size_t count,
                                                        float scale, float offset) noexcept {
  static_assert(sizeof(In) == 1 && sizeof(Out) == 2);
  constexpr bool signedIn = std::is_signed_v<In>;
  constexpr bool signedOut = std::is_signed_v<Out>;
  const __m256 vs = _mm256_set1_ps(scale), vo = _mm256_set1_ps(offset);
  const __m256i flip = _mm256_set1_epi16(signedOut ? 0 : static_cast<int16_t>(-32768));
  const size_t blocks = count / 16;
  for (size_t b = 0; b < blocks; ++b) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
    // The pack works per 128-bit lane: elements 0-3, 8-11, 4-7, 12-15, put back in order.
    const __m256i packed = _mm256_packs_epi32(eightResults<signedIn, signedOut>(bytes, vs, vo),
                                              eightResults<signedIn, signedOut>(_mm_srli_si128(bytes, 8), vs, vo));
    const __m256i words = _mm256_xor_si256(_mm256_permute4x64_epi64(packed, 0xD8), flip);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * b), words);
  }
  return blocks * 16;
}

// GCC's 512-bit intrinsics start from an undefined register it then reports as maybe
// uninitialised; the warning is about the header, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class In, class Out>
__attribute__((target("avx512f"))) size_t vectorBlocks512(const uint8_t* in, unsigned char* out, size_t count,
                                                           float scale, float offset) noexcept {
  static_assert(sizeof(In) == 1 && sizeof(Out) == 2);
  const __m512 vs = _mm512_set1_ps(scale), vo = _mm512_set1_ps(offset);
  const size_t blocks = count / 16;
  for (size_t b = 0; b < blocks; ++b) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
    const __m512i x = std::is_signed_v<In> ? _mm512_cvtepi8_epi32(bytes) : _mm512_cvtepu8_epi32(bytes);
    const __m512i y = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(x), vs), vo));
    // Signed outputs narrow with signed saturation; unsigned ones are cut at 0 first.
    const __m256i words = std::is_signed_v<Out> ? _mm512_cvtsepi32_epi16(y)
                                                : _mm512_cvtusepi32_epi16(_mm512_max_epi32(y, _mm512_setzero_si512()));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * b), words);
  }
  return blocks * 16;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <class In, class Out>
constexpr bool kHasVectorForm = sizeof(In) == 1 && sizeof(Out) == 2;

// The same single-precision form for 16-bit sources into 8- or 16-bit outputs; the 8-bit
// results saturate through a second pack. Used only where a plan found it equal to the element
// rule for every source value. Converts whole blocks of 16 elements.
template <class In, class Out>
size_t wideVectorBlocks(const unsigned char* in, unsigned char* out, size_t count, float scale, float offset) noexcept {
  static_assert(sizeof(In) == 2);
  constexpr bool signedIn = std::is_signed_v<In>;
  constexpr bool unsignedWords = sizeof(Out) == 2 && !std::is_signed_v<Out>;
  const __m128 vs = _mm_set1_ps(scale), vo = _mm_set1_ps(offset);
  const __m128i bias = _mm_set1_epi32(unsignedWords ? 32768 : 0);
  const __m128i flip = _mm_set1_epi16(unsignedWords ? static_cast<int16_t>(-32768) : 0);
  auto eight = [&](__m128i words) {
    const __m128i low = signedIn ? _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16)
                                 : _mm_unpacklo_epi16(words, _mm_setzero_si128());
    const __m128i high = signedIn ? _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16)
                                  : _mm_unpackhi_epi16(words, _mm_setzero_si128());
    auto one = [&](__m128i v) {
      const __m128 f = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(v), vs), vo);
      return _mm_sub_epi32(_mm_cvttps_epi32(f), bias);
    };
    return _mm_xor_si128(_mm_packs_epi32(one(low), one(high)), flip);
  };
  const size_t blocks = count / 16;
  for (size_t b = 0; b < blocks; ++b) {
    const __m128i first = eight(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32 * b)));
    const __m128i second = eight(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32 * b + 16)));
    if constexpr (sizeof(Out) == 2) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * b), first);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * b + 16), second);
    } else if constexpr (std::is_signed_v<Out>) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm_packs_epi16(first, second));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), _mm_packus_epi16(first, second));
    }
  }
  return blocks * 16;
}

// The AVX2 and AVX-512 forms of the same: 16 source elements a step, the same single-precision
// arithmetic, saturating narrowings. Used only where a plan found the form equal to the element
// rule for every source value.
template <bool signedIn>
__attribute__((target("avx2"))) inline __m256i eightWideResults(__m128i words, __m256 scale, __m256 offset,
                                                                 __m256i bias) noexcept {
  const __m256i x = signedIn ? _mm256_cvtepi16_epi32(words) : _mm256_cvtepu16_epi32(words);
  const __m256 f = _mm256_add_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(x), scale), offset);
  return _mm256_sub_epi32(_mm256_cvttps_epi32(f), bias);
}

template <class In, class Out>
__attribute__((target("avx2"))) size_t wideVectorBlocks256(const unsigned char* in, unsigned char* out, size_t count,
                                                            float scale, float offset) noexcept {
  static_assert(sizeof(In) == 2);
  constexpr bool signedIn = std::is_signed_v<In>;
  constexpr bool unsignedWords = sizeof(Out) == 2 && !std::is_signed_v<Out>;
  const __m256 vs = _mm256_set1_ps(scale), vo = _mm256_set1_ps(offset);
  const __m256i bias = _mm256_set1_epi32(unsignedWords ? 32768 : 0);
  const __m256i flip = _mm256_set1_epi16(unsignedWords ? static_cast<int16_t>(-32768) : 0);
  const size_t blocks = count / 16;
  for (size_t b = 0; b < blocks; ++b) {
    const __m128i* at = reinterpret_cast<const __m128i*>(in + 32 * b);
    // The pack works per 128-bit lane: elements 0-3, 8-11, 4-7, 12-15, put back in order.
    const __m256i packed = _mm256_packs_epi32(eightWideResults<signedIn>(_mm_loadu_si128(at), vs, vo, bias),
                                              eightWideResults<signedIn>(_mm_loadu_si128(at + 1), vs, vo, bias));
    const __m256i words = _mm256_xor_si256(_mm256_permute4x64_epi64(packed, 0xD8), flip);
    if constexpr (sizeof(Out) == 2) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * b), words);
    } else {
      const __m128i low = _mm256_castsi256_si128(words), high = _mm256_extracti128_si256(words, 1);
      const __m128i bytes = std::is_signed_v<Out> ? _mm_packs_epi16(low, high) : _mm_packus_epi16(low, high);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), bytes);
    }
  }
  return blocks * 16;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
template <class In, class Out>
__attribute__((target("avx512f"))) size_t wideVectorBlocks512(const unsigned char* in, unsigned char* out, size_t count,
                                                               float scale, float offset) noexcept {
  static_assert(sizeof(In) == 2);
  const __m512 vs = _mm512_set1_ps(scale), vo = _mm512_set1_ps(offset);
  const size_t blocks = count / 16;
  for (size_t b = 0; b < blocks; ++b) {
    const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * b));
    const __m512i x = std::is_signed_v<In> ? _mm512_cvtepi16_epi32(words) : _mm512_cvtepu16_epi32(words);
    __m512i y = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(_mm512_cvtepi32_ps(x), vs), vo));
    // Signed outputs narrow with signed saturation; unsigned ones are cut at 0 first.
    if constexpr (!std::is_signed_v<Out>) y = _mm512_max_epi32(y, _mm512_setzero_si512());
    if constexpr (sizeof(Out) == 2) {
      const __m256i narrow = std::is_signed_v<Out> ? _mm512_cvtsepi32_epi16(y) : _mm512_cvtusepi32_epi16(y);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * b), narrow);
    } else {
      const __m128i narrow = std::is_signed_v<Out> ? _mm512_cvtsepi32_epi8(y) : _mm512_cvtusepi32_epi8(y);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * b), narrow);
    }
  }
  return blocks * 16;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Converts 16-bit sources with `form` (SSE2 below AVX2).
template <class In, class Out>
size_t wideBlocks(VectorForm form, const unsigned char* in, unsigned char* out, size_t count, float scale,
                  float offset) noexcept {
  switch (form) {
    case VectorForm::Avx512:
      return wideVectorBlocks512<In, Out>(in, out, count, scale, offset);
    case VectorForm::Avx2:
      return wideVectorBlocks256<In, Out>(in, out, count, scale, offset);
    case VectorForm::None:
      break;
  }
  return wideVectorBlocks<In, Out>(in, out, count, scale, offset);
}

constexpr bool kHasWideVectorForm = true;

// The widest vector form the processor has, within the test hook's cap.
VectorForm vectorForm() noexcept {
  static const VectorForm detected = __builtin_cpu_supports("avx512f") ? VectorForm::Avx512
                                     : __builtin_cpu_supports("avx2")  ? VectorForm::Avx2
                                                                       : VectorForm::None;
  return std::min(detected, static_cast<VectorForm>(g_formCap.load(std::memory_order_relaxed)));
}

// Converts with `form`; 0 converted without one.
template <class In, class Out>
size_t vectorBlocks(VectorForm form, const uint8_t* in, unsigned char* out, size_t count, float scale,
                    float offset) noexcept {
  switch (form) {
    case VectorForm::Avx512:
      return vectorBlocks512<In, Out>(in, out, count, scale, offset);
    case VectorForm::Avx2:
      return vectorBlocks256<In, Out>(in, out, count, scale, offset);
    case VectorForm::None:
      break;
  }
  return 0;
}

// Packed 4-bit sources into 16-bit outputs (SSSE3): each nibble picks its result's low and high
// byte from the 16 results of the plan, so the results are the plan's exactly. Converts whole
// blocks of 16 source bytes (32 elements) and returns how many bytes it converted.
template <class Out>
__attribute__((target("ssse3"))) size_t nibbleBlocks(const uint8_t* in, unsigned char* out, size_t bytes,
                                                      const Out (&results)[16]) noexcept {
  static_assert(sizeof(Out) == 2);
  alignas(16) uint8_t low[16];
  alignas(16) uint8_t high[16];
  for (int v = 0; v < 16; ++v) {
    const auto word = static_cast<uint16_t>(results[v]);
    low[v] = static_cast<uint8_t>(word & 0xFFu);
    high[v] = static_cast<uint8_t>(word >> 8);
  }
  const __m128i tl = _mm_load_si128(reinterpret_cast<const __m128i*>(low));
  const __m128i th = _mm_load_si128(reinterpret_cast<const __m128i*>(high));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const size_t blocks = bytes / 16;
  for (size_t b = 0; b < blocks; ++b) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
    const __m128i lo = _mm_and_si128(v, nibble);
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
    // Element order: each byte's low nibble, then its high nibble.
    const __m128i order[2] = {_mm_unpacklo_epi8(lo, hi), _mm_unpackhi_epi8(lo, hi)};
    for (int h = 0; h < 2; ++h) {
      const __m128i l = _mm_shuffle_epi8(tl, order[h]);
      const __m128i u = _mm_shuffle_epi8(th, order[h]);
      auto* at = reinterpret_cast<__m128i*>(out + 64 * b + 32 * h);
      _mm_storeu_si128(at, _mm_unpacklo_epi8(l, u));
      _mm_storeu_si128(at + 1, _mm_unpackhi_epi8(l, u));
    }
  }
  return blocks * 16;
}

bool hasNibbleForm() noexcept {
  static const bool has = __builtin_cpu_supports("ssse3");
  return has && g_formCap.load(std::memory_order_relaxed) != 0;
}
#else
template <class In, class Out>
constexpr bool kHasVectorForm = false;
VectorForm vectorForm() noexcept { return VectorForm::None; }
template <class In, class Out>
size_t vectorBlocks(VectorForm, const uint8_t*, unsigned char*, size_t, float, float) noexcept {
  return 0;
}
template <class Out>
size_t nibbleBlocks(const uint8_t*, unsigned char*, size_t, const Out (&)[16]) noexcept {
  return 0;
}
bool hasNibbleForm() noexcept { return false; }
template <class In, class Out>
size_t wideBlocks(VectorForm, const unsigned char*, unsigned char*, size_t, float, float) noexcept {
  return 0;
}
constexpr bool kHasWideVectorForm = false;
#endif

template <class In, class Out>
const Plan<In, Out>& planFor(double scale, int32_t offset) noexcept {
  thread_local Plan<In, Out> plan;
  const VectorForm form = kHasVectorForm<In, Out> ? vectorForm() : VectorForm::None;
  if (plan.built && sameSettings(plan.scale, scale) && plan.offset == offset && plan.form == form) return plan;
  for (int v = 0; v < 256; ++v) {
    const auto x = static_cast<In>(static_cast<uint8_t>(v));
    plan.table[v] = requantizeValue<Out>(static_cast<double>(x), scale, offset);
  }
  plan.vector = false;
  if constexpr (kHasVectorForm<In, Out>) {
    if (form != VectorForm::None) {
      // The vector form over every source value, against the element rule's results.
      uint8_t values[256];
      for (int v = 0; v < 256; ++v) values[v] = static_cast<uint8_t>(v);
      Out results[256];
      vectorBlocks<In, Out>(form, values, reinterpret_cast<unsigned char*>(results), 256, static_cast<float>(scale),
                            static_cast<float>(offset));
      plan.vector = std::memcmp(results, plan.table, sizeof(results)) == 0;
    }
  }
  plan.scale = scale;
  plan.offset = offset;
  plan.form = form;
  plan.built = true;
  return plan;
}

// For a 16-bit source the element rule's result for each of its 65536 values, built on the
// heap once per thread and pair and reused until the settings change; taken only for rows
// long enough to repay building it.
template <class In, class Out>
struct WidePlan {
  bool built = false;
  double scale = 0.0;
  int32_t offset = 0;
  VectorForm form = VectorForm::None;  // the form the check below was made with
  bool vector = false;
  Out table[65536];
};

constexpr size_t kWidePlanMinCount = 1u << 15;

template <class In, class Out>
const WidePlan<In, Out>* widePlanFor(double scale, int32_t offset) noexcept {
  thread_local std::unique_ptr<WidePlan<In, Out>> plan;
  if (!plan) {
    plan.reset(new (std::nothrow) WidePlan<In, Out>());
    if (!plan) return nullptr;
  }
  const VectorForm form = vectorForm();
  if (plan->built && sameSettings(plan->scale, scale) && plan->offset == offset && plan->form == form)
    return plan.get();
  for (uint32_t v = 0; v < 65536; ++v) {
    const auto x = static_cast<In>(static_cast<uint16_t>(v));
    plan->table[v] = requantizeValue<Out>(static_cast<double>(x), scale, offset);
  }
  plan->vector = false;
  if constexpr (kHasWideVectorForm) {
    // The vector form over every source value, against the element rule's results.
    std::vector<uint16_t> values(65536);
    for (uint32_t v = 0; v < 65536; ++v) values[v] = static_cast<uint16_t>(v);
    std::vector<Out> results(65536);
    wideBlocks<In, Out>(form, reinterpret_cast<const unsigned char*>(values.data()),
                        reinterpret_cast<unsigned char*>(results.data()), 65536, static_cast<float>(scale),
                        static_cast<float>(offset));
    plan->vector = std::memcmp(results.data(), plan->table, sizeof(plan->table)) == 0;
  }
  plan->scale = scale;
  plan->offset = offset;
  plan->form = form;
  plan->built = true;
  return plan.get();
}

template <class In, class Out>
void requantizeRow(const void* source, void* destination, size_t count, double scale, int32_t offset) noexcept {
  const auto* in = static_cast<const unsigned char*>(source);
  auto* out = static_cast<unsigned char*>(destination);
  if constexpr (sizeof(In) == 1) {
    const Plan<In, Out>& plan = planFor<In, Out>(scale, offset);
    size_t done = 0;
    if constexpr (kHasVectorForm<In, Out>) {
      if (plan.vector)
        done = vectorBlocks<In, Out>(plan.form, in, out, count, static_cast<float>(scale), static_cast<float>(offset));
    }
    for (size_t i = done; i < count; ++i) std::memcpy(out + i * sizeof(Out), &plan.table[in[i]], sizeof(Out));
    return;
  }
  if constexpr (sizeof(In) == 2) {
    if (count >= kWidePlanMinCount) {
      if (const WidePlan<In, Out>* plan = widePlanFor<In, Out>(scale, offset)) {
        const size_t done = plan->vector ? wideBlocks<In, Out>(plan->form, in, out, count, static_cast<float>(scale),
                                                               static_cast<float>(offset))
                                         : 0;
        for (size_t i = done; i < count; ++i) {
          uint16_t x;
          std::memcpy(&x, in + i * sizeof(In), sizeof x);
          std::memcpy(out + i * sizeof(Out), &plan->table[x], sizeof(Out));
        }
        return;
      }
    }
  }

  for (size_t i = 0; i < count; ++i) {
    In x;
    std::memcpy(&x, in + i * sizeof(In), sizeof(In));
    const Out y = requantizeValue<Out>(static_cast<double>(x), scale, offset);
    std::memcpy(out + i * sizeof(Out), &y, sizeof(Out));
  }
}

using RowKernel = void (*)(const void*, void*, size_t, double, int32_t) noexcept;

struct RequantRule {
  EmbeddingType from;
  EmbeddingType to;
  RowKernel kernel;
};

constexpr RequantRule kRequantRules[] = {
    {EmbeddingType::SFixed8, EmbeddingType::SFixed8, &requantizeRow<int8_t, int8_t>},
    {EmbeddingType::SFixed8, EmbeddingType::SFixed16, &requantizeRow<int8_t, int16_t>},
    {EmbeddingType::SFixed8, EmbeddingType::UFixed16, &requantizeRow<int8_t, uint16_t>},
    {EmbeddingType::UFixed8, EmbeddingType::UFixed8, &requantizeRow<uint8_t, uint8_t>},
    {EmbeddingType::UFixed8, EmbeddingType::UFixed16, &requantizeRow<uint8_t, uint16_t>},
    {EmbeddingType::SFixed16, EmbeddingType::SFixed8, &requantizeRow<int16_t, int8_t>},
    {EmbeddingType::SFixed16, EmbeddingType::SFixed16, &requantizeRow<int16_t, int16_t>},
    {EmbeddingType::UFixed16, EmbeddingType::UFixed8, &requantizeRow<uint16_t, uint8_t>},
    {EmbeddingType::UFixed16, EmbeddingType::UFixed16, &requantizeRow<uint16_t, uint16_t>},
};

// Packed 4-bit sources: the results of the 16 source values and both results of every source
// byte (low element first), by the element rule, built once per thread and output type until the settings change.
template <class Out>
struct NibblePlan {
  bool built = false;
  double scale = 0.0;
  int32_t offset = 0;
  Out results[16];
  Out pairs[256][2];
};

template <class Out>
void requantizeNibbleRow(const uint8_t* source, void* destination, size_t count, double scale,
                         int32_t offset) noexcept {
  thread_local NibblePlan<Out> plan;
  if (!plan.built || !sameSettings(plan.scale, scale) || plan.offset != offset) {
    for (int v = 0; v < 16; ++v) plan.results[v] = requantizeValue<Out>(static_cast<double>(v), scale, offset);
    for (int b = 0; b < 256; ++b) {
      plan.pairs[b][0] = plan.results[b & 0x0F];
      plan.pairs[b][1] = plan.results[b >> 4];
    }
    plan.scale = scale;
    plan.offset = offset;
    plan.built = true;
  }
  auto* out = static_cast<unsigned char*>(destination);
  size_t done = 0;
  if constexpr (sizeof(Out) == 2) {
    if (hasNibbleForm()) done = nibbleBlocks<Out>(source, out, count / 2, plan.results);
  }
  for (size_t k = done; k < count / 2; ++k)
    std::memcpy(out + 2 * k * sizeof(Out), plan.pairs[source[k]], 2 * sizeof(Out));
}

}  // namespace

bool requantizeElements(EmbeddingType from, EmbeddingType to, const void* source, void* destination,
                        size_t count, double scale, int32_t offset) noexcept {
  for (const RequantRule& rule : kRequantRules) {
    if (rule.from == from && rule.to == to) {
      rule.kernel(source, destination, count, scale, offset);
      return true;
    }
  }
  return false;
}

namespace detail {

int capVectorForms(int cap) noexcept { return g_formCap.exchange(std::clamp(cap, 0, 2), std::memory_order_relaxed); }

}  // namespace detail

bool requantizeNibbles(const uint8_t* source, EmbeddingType to, void* destination, size_t count,
                       double scale, int32_t offset) noexcept {
  if (to == EmbeddingType::UFixed16) {
    requantizeNibbleRow<uint16_t>(source, destination, count, scale, offset);
    return true;
  }
  if (to == EmbeddingType::UFixed8) {
    requantizeNibbleRow<uint8_t>(source, destination, count, scale, offset);
    return true;
  }
  return false;
}

}  // namespace dunmar
