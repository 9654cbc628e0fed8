#include "dunmar/EmbeddingRequant.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <limits>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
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

// What one (source, output, scale, offset) converts to: for an 8-bit source the element rule's
// result for each of its 256 values, built once and reused until the settings change (one
// plan per thread and pair), and whether the vector form gives exactly those results.
template <class In, class Out>
struct Plan {
  bool built = false;
  double scale = 0.0;
  int32_t offset = 0;
  bool vector = false;
  Out table[256];
};

#if defined(__SSE2__)
// The vector form of 8-bit sources into 16-bit outputs: y = x * scale + offset in single
// precision, cut toward zero, saturated to the output range by the 32-to-16-bit pack. Results
// past the 32-bit range (and NaN) come out wrong, so the form is used only where a plan found
// it equal to the element rule for every source value. Converts whole blocks of 16 elements
// and returns how many it converted.
template <class In, class Out>
size_t vectorBlocks(const uint8_t* in, unsigned char* out, size_t count, float scale, float offset) noexcept {
  static_assert(sizeof(In) == 1 && sizeof(Out) == 2);
  constexpr bool signedIn = std::is_signed_v<In>;
  constexpr bool signedOut = std::is_signed_v<Out>;
  const __m128 vs = _mm_set1_ps(scale), vo = _mm_set1_ps(offset);
  // Unsigned 16-bit results pack with signed saturation after moving them down by 32768.
  const __m128i bias = _mm_set1_epi32(signedOut ? 0 : 32768);
  const __m128i flip = _mm_set1_epi16(signedOut ? 0 : static_cast<int16_t>(-32768));
  const size_t blocks = count / 16;
  auto toWords = [&](__m128i words) {
    // Eight 16-bit source values (sign- or zero-extended) to eight outputs.
    const __m128i ext = signedIn ? _mm_srai_epi32(_mm_unpacklo_epi16(words, words), 16)
                                 : _mm_unpacklo_epi16(words, _mm_setzero_si128());
    const __m128i ext2 = signedIn ? _mm_srai_epi32(_mm_unpackhi_epi16(words, words), 16)
                                  : _mm_unpackhi_epi16(words, _mm_setzero_si128());
    auto one = [&](__m128i v) {
      const __m128 f = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(v), vs), vo);
      return _mm_sub_epi32(_mm_cvttps_epi32(f), bias);
    };
    return _mm_xor_si128(_mm_packs_epi32(one(ext), one(ext2)), flip);
  };
  for (size_t b = 0; b < blocks; ++b) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * b));
    const __m128i low = signedIn ? _mm_srai_epi16(_mm_unpacklo_epi8(bytes, bytes), 8)
                                 : _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
    const __m128i high = signedIn ? _mm_srai_epi16(_mm_unpackhi_epi8(bytes, bytes), 8)
                                  : _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * b), toWords(low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * b + 16), toWords(high));
  }
  return blocks * 16;
}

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

constexpr bool kHasWideVectorForm = true;
#else
template <class In, class Out>
size_t vectorBlocks(const uint8_t*, unsigned char*, size_t, float, float) noexcept {
  return 0;
}
template <class In, class Out>
constexpr bool kHasVectorForm = false;
template <class In, class Out>
size_t wideVectorBlocks(const unsigned char*, unsigned char*, size_t, float, float) noexcept {
  return 0;
}
constexpr bool kHasWideVectorForm = false;
#endif

template <class In, class Out>
const Plan<In, Out>& planFor(double scale, int32_t offset) noexcept {
  thread_local Plan<In, Out> plan;
  if (plan.built && sameSettings(plan.scale, scale) && plan.offset == offset) return plan;
  for (int v = 0; v < 256; ++v) {
    const auto x = static_cast<In>(static_cast<uint8_t>(v));
    plan.table[v] = requantizeValue<Out>(static_cast<double>(x), scale, offset);
  }
  plan.vector = false;
  if constexpr (kHasVectorForm<In, Out>) {
    // The vector form over every source value, against the element rule's results.
    uint8_t values[256];
    for (int v = 0; v < 256; ++v) values[v] = static_cast<uint8_t>(v);
    Out results[256];
    vectorBlocks<In, Out>(values, reinterpret_cast<unsigned char*>(results), 256, static_cast<float>(scale),
                          static_cast<float>(offset));
    plan.vector = std::memcmp(results, plan.table, sizeof(results)) == 0;
  }
  plan.scale = scale;
  plan.offset = offset;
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
  if (plan->built && sameSettings(plan->scale, scale) && plan->offset == offset) return plan.get();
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
    wideVectorBlocks<In, Out>(reinterpret_cast<const unsigned char*>(values.data()),
                              reinterpret_cast<unsigned char*>(results.data()), 65536, static_cast<float>(scale),
                              static_cast<float>(offset));
    plan->vector = std::memcmp(results.data(), plan->table, sizeof(plan->table)) == 0;
  }
  plan->scale = scale;
  plan->offset = offset;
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
        done = vectorBlocks<In, Out>(in, out, count, static_cast<float>(scale), static_cast<float>(offset));
    }
    for (size_t i = done; i < count; ++i) std::memcpy(out + i * sizeof(Out), &plan.table[in[i]], sizeof(Out));
    return;
  }
  if constexpr (sizeof(In) == 2) {
    if (count >= kWidePlanMinCount) {
      if (const WidePlan<In, Out>* plan = widePlanFor<In, Out>(scale, offset)) {
        const size_t done = plan->vector ? wideVectorBlocks<In, Out>(in, out, count, static_cast<float>(scale),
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

// Packed 4-bit sources: both results of every source byte (low element first), by the
// element rule, built once per thread and output type until the settings change.
template <class Out>
struct NibblePlan {
  bool built = false;
  double scale = 0.0;
  int32_t offset = 0;
  Out pairs[256][2];
};

template <class Out>
void requantizeNibbleRow(const uint8_t* source, void* destination, size_t count, double scale,
                         int32_t offset) noexcept {
  thread_local NibblePlan<Out> plan;
  if (!plan.built || !sameSettings(plan.scale, scale) || plan.offset != offset) {
    Out table[16];
    for (int v = 0; v < 16; ++v) table[v] = requantizeValue<Out>(static_cast<double>(v), scale, offset);
    for (int b = 0; b < 256; ++b) {
      plan.pairs[b][0] = table[b & 0x0F];
      plan.pairs[b][1] = table[b >> 4];
    }
    plan.scale = scale;
    plan.offset = offset;
    plan.built = true;
  }
  auto* out = static_cast<unsigned char*>(destination);
  for (size_t k = 0; k < count / 2; ++k) std::memcpy(out + 2 * k * sizeof(Out), plan.pairs[source[k]], 2 * sizeof(Out));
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
