#include "dunmar/common/Requantize.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "support/Numeric.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dunmar {

int32_t requantTypeCode(const std::string& dataType) noexcept {
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_4") return REQUANT_UFIXED_4;
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_8") return REQUANT_SFIXED_8;
  if (dataType == "QNN_DATATYPE_SFIXED_POINT_16") return REQUANT_SFIXED_16;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_8") return REQUANT_UFIXED_8;
  if (dataType == "QNN_DATATYPE_UFIXED_POINT_16") return REQUANT_UFIXED_16;
  if (dataType == "QNN_DATATYPE_FLOAT_16") return REQUANT_FLOAT_16;
  if (dataType == "QNN_DATATYPE_FLOAT_32") return REQUANT_FLOAT_32;
  return REQUANT_OTHER;
}

namespace {

// What every kernel needs of the two quantisations.
struct Coefs {
  double ratio;
  double offsetTerm;
  double sourceScale;
  double sourceOffset;
  bool finite;  // ratio and offset term are finite
};

// The largest double below one half. Adding it with the sign of y and cutting toward zero
// rounds y to the nearest integer with ties away from zero, for every |y| below 2^52: a
// fraction just under one half stays below the next integer, one half itself reaches it.
constexpr double kHalfBelow = 0.49999999999999994;

// A double as a fixed-point element: NaN gives 0, values beyond the range saturate, the rest
// round to the nearest integer with ties away from zero. The vector forms below repeat these
// steps operation for operation.
template <class Out>
inline Out toFixed(double y) noexcept {
  constexpr double lo = std::numeric_limits<Out>::min();
  constexpr double hi = std::numeric_limits<Out>::max();
  y = y == y ? y : 0.0;
  y = y < lo ? lo : y;
  y = y > hi ? hi : y;
  return static_cast<Out>(static_cast<int32_t>(y + std::copysign(kHalfBelow, y)));
}

template <class In, class Out>
inline Out convert(In x, const Coefs& c) noexcept {
  if constexpr (std::is_same_v<Out, float>) {
    return static_cast<float>((static_cast<double>(x) + c.sourceOffset) * c.sourceScale);
  } else {
    return toFixed<Out>(std::fma(c.ratio, static_cast<double>(x), c.offsetTerm));
  }
}

template <class T>
inline T load(const unsigned char* base, size_t i) noexcept {
  T value;
  std::memcpy(&value, base + i * sizeof(T), sizeof(T));
  return value;
}

template <class T>
inline void store(unsigned char* base, size_t i, T value) noexcept {
  std::memcpy(base + i * sizeof(T), &value, sizeof(T));
}

// Whether the byte ranges [a, a + aBytes) and [b, b + bBytes) share a byte.
bool overlap(const unsigned char* a, size_t aBytes, const unsigned char* b, size_t bBytes) noexcept {
  const auto x = reinterpret_cast<uintptr_t>(a);
  const auto y = reinterpret_cast<uintptr_t>(b);
  return aBytes != 0 && bBytes != 0 && x < y + bBytes && y < x + aBytes;
}

template <class In, class Out>
void scalarRange(const unsigned char* in, unsigned char* out, size_t begin, size_t end, const Coefs& c) noexcept {
  for (size_t i = begin; i < end; ++i) store<Out>(out, i, convert<In, Out>(load<In>(in, i), c));
}

#if defined(__x86_64__)
// GCC's 512-bit intrinsics start from an undefined register it then reports as maybe
// uninitialised; the warning is about the header, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
bool hasAvx512() noexcept {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
                          __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("fma");
  return has;
}

template <class In>
__attribute__((target("avx512f,avx512vl,avx512dq,fma"))) inline __m512d loadEight(const unsigned char* p) noexcept {
  if constexpr (std::is_same_v<In, float>) {
    return _mm512_cvtps_pd(_mm256_loadu_ps(reinterpret_cast<const float*>(p)));
  } else {
    const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m256i ints = std::is_signed_v<In> ? _mm256_cvtepi16_epi32(words) : _mm256_cvtepu16_epi32(words);
    return _mm512_cvtepi32_pd(ints);
  }
}

// Eight elements by the rule of convert, in the same double operations.
template <class In, class Out>
__attribute__((target("avx512f,avx512vl,avx512dq,fma"))) inline void convertEight(const unsigned char* in,
                                                                                  unsigned char* out,
                                                                                  const Coefs& c) noexcept {
  const __m512d x = loadEight<In>(in);
  if constexpr (std::is_same_v<Out, float>) {
    const __m512d y = _mm512_mul_pd(_mm512_add_pd(x, _mm512_set1_pd(c.sourceOffset)), _mm512_set1_pd(c.sourceScale));
    _mm256_storeu_ps(reinterpret_cast<float*>(out), _mm512_cvtpd_ps(y));
  } else {
    __m512d y = _mm512_fmadd_pd(_mm512_set1_pd(c.ratio), x, _mm512_set1_pd(c.offsetTerm));
    // Integer sources under finite coefficients never give NaN.
    if (std::is_same_v<In, float> || !c.finite) y = _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(y, y, _CMP_ORD_Q), y);
    y = _mm512_max_pd(y, _mm512_set1_pd(static_cast<double>(std::numeric_limits<Out>::min())));
    y = _mm512_min_pd(y, _mm512_set1_pd(static_cast<double>(std::numeric_limits<Out>::max())));
    const __m512d half = _mm512_or_pd(_mm512_and_pd(y, _mm512_set1_pd(-0.0)), _mm512_set1_pd(kHalfBelow));
    const __m256i ints = _mm512_cvttpd_epi32(_mm512_add_pd(y, half));
    if constexpr (sizeof(Out) == 1) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm256_cvtepi32_epi8(ints));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_cvtepi32_epi16(ints));
    }
  }
}

template <class In, class Out>
__attribute__((target("avx512f,avx512vl,avx512dq,fma"))) void blocks512(const unsigned char* in, unsigned char* out,
                                                                        size_t blocks, const Coefs& c) noexcept {
  for (size_t b = 0; b < blocks; ++b) {
    convertEight<In, Out>(in + 16 * b * sizeof(In), out + 16 * b * sizeof(Out), c);
    convertEight<In, Out>(in + (16 * b + 8) * sizeof(In), out + (16 * b + 8) * sizeof(Out), c);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Unsigned 16-bit into unsigned 8-bit in 16-bit integer arithmetic: the high half of A x,
// plus B, shifted right by S and clamped to [0, 255], with A, B and S fitted to the element rule
// and then proven equal to it over every 16-bit value. Both are non-decreasing step functions
// of x, so they agree everywhere when they agree at 0, at 65535 and on both sides of every step
// of the fitted one.
#if defined(__x86_64__)
struct FixedFit {
  bool exact = false;
  int32_t a = 0;
  int32_t b = 0;
  int32_t shift = 0;
};

inline int32_t fittedValue(const FixedFit& f, uint32_t x) noexcept {
  const int32_t y = (static_cast<int32_t>((x * static_cast<uint32_t>(f.a)) >> 16) + f.b) >> f.shift;
  return y < 0 ? 0 : y > 255 ? 255 : y;
}

FixedFit fitU16ToU8(const Coefs& c) noexcept {
  FixedFit f;
  // A non-increasing or undefined rule keeps the double form.
  if (!c.finite || !(c.ratio > 0.0)) return f;
  const double lift = c.offsetTerm + 0.5;  // floor(y + 1/2) is the rule's rounding for y >= 0
  if (!(std::fabs(lift) < 65536.0)) return f;
  // The largest S whose A stays below 2^16 and whose sums stay within a signed 16-bit lane.
  for (int shift = 15; shift >= 0; --shift) {
    const double scale = std::ldexp(1.0, shift);
    const double a = std::round(c.ratio * scale * 65536.0);
    const double b = std::round(lift * scale);
    if (a < 1.0 || a > 65535.0 || b < -32768.0 || std::floor(a * 65535.0 / 65536.0) + b > 32767.0) continue;
    f.a = static_cast<int32_t>(a);
    f.b = static_cast<int32_t>(b);
    f.shift = shift;
    break;
  }
  if (f.a == 0) return f;
  const auto rule = [&c](uint32_t x) {
    return static_cast<int32_t>(convert<uint16_t, uint8_t>(static_cast<uint16_t>(x), c));
  };
  if (fittedValue(f, 0) != rule(0) || fittedValue(f, 65535) != rule(65535)) return f;
  // Where the fitted value first reaches v: a binary search over the non-decreasing function.
  uint32_t from = 0;
  for (int32_t v = fittedValue(f, 0) + 1; v <= fittedValue(f, 65535); ++v) {
    uint32_t lo = from, hi = 65535;  // fittedValue(lo) < v <= fittedValue(hi)
    while (hi - lo > 1) {
      const uint32_t mid = lo + (hi - lo) / 2;
      (fittedValue(f, mid) >= v ? hi : lo) = mid;
    }
    if (rule(hi) < v || rule(hi - 1) >= v) return f;
    from = hi - 1;
  }
  f.exact = true;
  return f;
}

// The fit of the last quantisation pair seen on this thread (consecutive calls share one).
const FixedFit& cachedFitU16ToU8(const Coefs& c) noexcept {
  thread_local double ratio = std::numeric_limits<double>::quiet_NaN();
  thread_local double offsetTerm = 0.0;
  thread_local FixedFit fit;
  if (!(ratio == c.ratio && offsetTerm == c.offsetTerm)) {
    fit = fitU16ToU8(c);
    ratio = c.ratio;
    offsetTerm = c.offsetTerm;
  }
  return fit;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
bool hasAvx512Bw() noexcept {
  static const bool has = hasAvx512() && __builtin_cpu_supports("avx512bw");
  return has;
}

// 32 elements at a time; an odd last block of 16 through the fitted value.
__attribute__((target("avx512f,avx512bw"))) void fixedBlocks512(const unsigned char* in, unsigned char* out,
                                                                size_t blocks, const FixedFit& f) noexcept {
  const __m512i a = _mm512_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(f.a)));
  const __m512i b = _mm512_set1_epi16(static_cast<int16_t>(f.b));
  const __m128i shift = _mm_cvtsi32_si128(f.shift);
  const __m512i zero = _mm512_setzero_si512();
  const size_t pairs = blocks / 2;
  for (size_t i = 0; i < pairs; ++i) {
    const __m512i x = _mm512_loadu_si512(in + 64 * i);
    const __m512i y = _mm512_sra_epi16(_mm512_add_epi16(_mm512_mulhi_epu16(x, a), b), shift);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), _mm512_cvtusepi16_epi8(_mm512_max_epi16(y, zero)));
  }
  for (size_t i = pairs * 32; i < blocks * 16; ++i)
    out[i] = static_cast<uint8_t>(fittedValue(f, load<uint16_t>(in, i)));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

// Whole blocks of 16 elements of a 16-bit or float source: the vector form when the processor
// has it, else the element rule.
template <class In, class Out>
void arithmeticBlocks(const unsigned char* in, unsigned char* out, size_t blocks, const Coefs& c) noexcept {
#if defined(__x86_64__)
  if (hasAvx512()) {
    if constexpr (std::is_same_v<In, uint16_t> && std::is_same_v<Out, uint8_t>) {
      const FixedFit& fit = cachedFitU16ToU8(c);
      if (fit.exact && hasAvx512Bw()) {
        fixedBlocks512(in, out, blocks, fit);
        return;
      }
    }
    blocks512<In, Out>(in, out, blocks, c);
    return;
  }
#endif
  scalarRange<In, Out>(in, out, 0, blocks * 16, c);
}

// Whole blocks of an 8-bit source through the rule's result for each of its 256 values.
template <class In, class Out>
void tableBlocks(const unsigned char* in, unsigned char* out, size_t blocks, const Coefs& c) noexcept {
  Out table[256];
  for (unsigned v = 0; v < 256; ++v) {
    const auto byte = static_cast<uint8_t>(v);
    In x;
    std::memcpy(&x, &byte, 1);
    table[v] = convert<In, Out>(x, c);
  }
  const size_t n = blocks * 16;
  for (size_t i = 0; i < n; ++i) store<Out>(out, i, table[in[i]]);
}

template <class In, class Out>
void requantKernel(const void* source, uint64_t sourceStart, void* destination, uint64_t destinationStart,
                   uint64_t count, const Coefs& c, bool vector) noexcept {
  const auto* in = static_cast<const unsigned char*>(source) + sourceStart * sizeof(In);
  auto* out = static_cast<unsigned char*>(destination) + destinationStart * sizeof(Out);
  size_t done = 0;
  if (vector && count >= 16 && !overlap(in, count * sizeof(In), out, count * sizeof(Out))) {
    const size_t blocks = count / 16;
    if constexpr (sizeof(In) == 1) {
      tableBlocks<In, Out>(in, out, blocks, c);
    } else {
      arithmeticBlocks<In, Out>(in, out, blocks, c);
    }
    done = blocks * 16;
  }
  scalarRange<In, Out>(in, out, done, count, c);
}

// Packed 4-bit source: byte i gives elements 2i (low four bits) and 2i + 1.
template <class Out>
void unpackKernel(const void* source, uint64_t sourceStart, void* destination, uint64_t destinationStart,
                  uint64_t count, const Coefs& c, bool vector) noexcept {
  const auto* in = static_cast<const unsigned char*>(source) + sourceStart;
  auto* out = static_cast<unsigned char*>(destination) + destinationStart * sizeof(Out);
  const size_t bytes = count / 2;
  Out nibble[16];
  for (unsigned v = 0; v < 16; ++v) nibble[v] = toFixed<Out>(std::fma(c.ratio, static_cast<double>(v), c.offsetTerm));
  size_t done = 0;
  if (vector && bytes >= 16 && !overlap(in, bytes, out, 2 * bytes * sizeof(Out))) {
    // Both elements of every byte value, stored together.
    Out pairs[256][2];
    for (unsigned v = 0; v < 256; ++v) {
      pairs[v][0] = nibble[v & 15u];
      pairs[v][1] = nibble[v >> 4];
    }
    done = bytes / 16 * 16;
    for (size_t i = 0; i < done; ++i) std::memcpy(out + 2 * i * sizeof(Out), pairs[in[i]], sizeof(pairs[0]));
  }
  for (size_t i = done; i < bytes; ++i) {
    const uint8_t byte = in[i];
    store<Out>(out, 2 * i, nibble[byte & 15u]);
    store<Out>(out, 2 * i + 1, nibble[byte >> 4]);
  }
}

void copyKernel(const void* source, uint64_t sourceStart, void* destination, uint64_t destinationStart,
                uint64_t count, const Coefs&, bool) noexcept {
  if (count == 0) return;
  std::memmove(static_cast<unsigned char*>(destination) + destinationStart * sizeof(float),
               static_cast<const unsigned char*>(source) + sourceStart * sizeof(float), count * sizeof(float));
}

using Kernel = void (*)(const void*, uint64_t, void*, uint64_t, uint64_t, const Coefs&, bool) noexcept;

constexpr size_t kCodes = 8;

// The kernel of each (source code, destination code) pair; null for the pairs without one.
const std::array<Kernel, kCodes * kCodes>& kernelTable() {
  static const std::array<Kernel, kCodes * kCodes> table = [] {
    std::array<Kernel, kCodes * kCodes> t{};
    const auto put = [&t](int32_t from, int32_t to, Kernel k) { t[static_cast<size_t>(from) * kCodes + to] = k; };
    put(REQUANT_SFIXED_8, REQUANT_SFIXED_8, &requantKernel<int8_t, int8_t>);
    put(REQUANT_SFIXED_8, REQUANT_SFIXED_16, &requantKernel<int8_t, int16_t>);
    put(REQUANT_SFIXED_8, REQUANT_FLOAT_32, &requantKernel<int8_t, float>);
    put(REQUANT_SFIXED_16, REQUANT_SFIXED_8, &requantKernel<int16_t, int8_t>);
    put(REQUANT_SFIXED_16, REQUANT_SFIXED_16, &requantKernel<int16_t, int16_t>);
    put(REQUANT_SFIXED_16, REQUANT_FLOAT_32, &requantKernel<int16_t, float>);
    put(REQUANT_UFIXED_8, REQUANT_UFIXED_8, &requantKernel<uint8_t, uint8_t>);
    put(REQUANT_UFIXED_8, REQUANT_UFIXED_16, &requantKernel<uint8_t, uint16_t>);
    put(REQUANT_UFIXED_8, REQUANT_FLOAT_32, &requantKernel<uint8_t, float>);
    put(REQUANT_UFIXED_16, REQUANT_UFIXED_8, &requantKernel<uint16_t, uint8_t>);
    put(REQUANT_UFIXED_16, REQUANT_UFIXED_16, &requantKernel<uint16_t, uint16_t>);
    put(REQUANT_UFIXED_16, REQUANT_FLOAT_32, &requantKernel<uint16_t, float>);
    put(REQUANT_FLOAT_32, REQUANT_SFIXED_8, &requantKernel<float, int8_t>);
    put(REQUANT_FLOAT_32, REQUANT_SFIXED_16, &requantKernel<float, int16_t>);
    put(REQUANT_FLOAT_32, REQUANT_UFIXED_8, &requantKernel<float, uint8_t>);
    put(REQUANT_FLOAT_32, REQUANT_UFIXED_16, &requantKernel<float, uint16_t>);
    put(REQUANT_FLOAT_32, REQUANT_FLOAT_32, &copyKernel);
    put(REQUANT_UFIXED_4, REQUANT_UFIXED_8, &unpackKernel<uint8_t>);
    put(REQUANT_UFIXED_4, REQUANT_UFIXED_16, &unpackKernel<uint16_t>);
    return t;
  }();
  return table;
}

void run(const void* source, uint64_t sourceStart, const RequantParams& from, void* destination,
         uint64_t destinationStart, const RequantParams& to, uint64_t count, bool vector) {
  const double ratio = from.scale / to.scale;
  const Coefs c{ratio,
                static_cast<double>(tevra::config::saturatingCast<int32_t>(
                    std::fma(static_cast<double>(from.offset), ratio, -static_cast<double>(to.offset)))),
                from.scale, static_cast<double>(from.offset), std::isfinite(ratio)};
  const auto known = [](int32_t code) { return code >= 0 && static_cast<size_t>(code) < kCodes; };
  const Kernel kernel = known(from.code) && known(to.code)
                            ? kernelTable()[static_cast<size_t>(from.code) * kCodes + static_cast<size_t>(to.code)]
                            : nullptr;
  if (kernel == nullptr) throw std::runtime_error("Unsupported requantization operation");
  kernel(source, sourceStart, destination, destinationStart, count, c, vector);
}

}  // namespace

void requantize(const void* source, uint64_t sourceStart, const RequantParams& from, void* destination,
                uint64_t destinationStart, const RequantParams& to, uint64_t count) {
  run(source, sourceStart, from, destination, destinationStart, to, count, true);
}

namespace detail {

void requantizeScalar(const void* source, uint64_t sourceStart, const RequantParams& from, void* destination,
                      uint64_t destinationStart, const RequantParams& to, uint64_t count) {
  run(source, sourceStart, from, destination, destinationStart, to, count, false);
}

}  // namespace detail

}  // namespace dunmar
