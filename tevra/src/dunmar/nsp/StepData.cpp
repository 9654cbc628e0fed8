/*
 * Converts tensor data between floats and the 16-bit float or unsigned fixed-point forms, and
 * writes small per-step inputs such as distance rows and cache indices. The public conversion
 * functions switch on the data type and pass fixed-point data to templates; on x86-64 the
 * double-precision dequantisers first choose a variant for the registers the CPU offers.
 * Fixed-point values follow real = (code + offset) * scale throughout. The functions share no
 * state except the cached CPU choice, and the conversions return false for a type they do not
 * handle, leaving the output untouched.
 */
#include "dunmar/nsp/StepData.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dunmar/common/Fp16.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace dunmar {

namespace {

// Eight lanes in the compiler's portable vector types (SSE/AVX on x86, NEON on AArch64).
typedef int32_t I32x8 __attribute__((vector_size(32)));
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef double F64x8 __attribute__((vector_size(64)));
typedef float F32x8 __attribute__((vector_size(32)));
typedef uint16_t U16x8 __attribute__((vector_size(16)));
typedef uint8_t U8x8 __attribute__((vector_size(8)));

// Computes (code + offset) * scale in double and narrows once at the end: code 200 with offset
// -128 and scale 0.5 gives 36. Codes are widened to 32 bits before the addition, since a sum such
// as 3 - 128 does not fit the unsigned code type.
template <class Q, class QV>
inline void dequantFixedBody(const Q* src, size_t count, double scale, int32_t offset, float* out) noexcept {
  size_t i = 0;
  const F64x8 s = {scale, scale, scale, scale, scale, scale, scale, scale};
  const I32x8 o = {offset, offset, offset, offset, offset, offset, offset, offset};
  for (; i + 8 <= count; i += 8) {
    QV q;
    // memcpy makes the load valid for any alignment of src, which a cast to the vector type would
    // not.
    std::memcpy(&q, src + i, sizeof q);
    const I32x8 wide = __builtin_convertvector(q, I32x8) + o;
    const F32x8 r = __builtin_convertvector(__builtin_convertvector(wide, F64x8) * s, F32x8);
    std::memcpy(out + i, &r, sizeof r);
  }
  // The last count % 8 codes go through the same double arithmetic, so a value does not depend on
  // where it falls in the array.
  for (; i < count; ++i) out[i] = static_cast<float>((static_cast<double>(src[i]) + offset) * scale);
}

#if defined(__x86_64__)
// The same operations in the same order compiled for wider registers: every lane performs
// the identical IEEE conversions and product, so the floats are the same bits.
// GCC 12 reports its own intrinsics' undefined-register idiom as uninitialised (clang knows
// no such warning).
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) void dequantU16Avx512(const uint16_t* src, size_t count, double scale,
                                                          int32_t offset, float* out) noexcept {
  // Sixteen codes per round: widened once, then two halves of eight doubles.
  const __m512i o = _mm512_set1_epi32(offset);
  const __m512d s = _mm512_set1_pd(scale);
  size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    // Uses nothing beyond AVX-512F and what it implies, because wideRegisters tests for that
    // feature alone.
    const __m512i wide =
        _mm512_add_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))), o);
    const __m256 lo = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_castsi512_si256(wide)), s));
    const __m256 hi = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(wide, 1)), s));
    _mm256_storeu_ps(out + i, lo);
    _mm256_storeu_ps(out + i + 8, hi);
  }
  // Up to 15 codes remain, which the shared body takes as at most one group of eight plus single
  // values.
  dequantFixedBody<uint16_t, U16x8>(src + i, count - i, scale, offset, out + i);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
// The shared body is compiled here with AVX2 enabled when it is inlined, so the arithmetic is
// written only once. The function may run only on a CPU that has AVX2.
__attribute__((target("avx2"))) void dequantU16Avx2(const uint16_t* src, size_t count, double scale, int32_t offset,
                                                    float* out) noexcept {
  dequantFixedBody<uint16_t, U16x8>(src, count, scale, offset, out);
}
__attribute__((target("avx512f"))) void dequantU8Avx512(const uint8_t* src, size_t count, double scale,
                                                         int32_t offset, float* out) noexcept {
  dequantFixedBody<uint8_t, U8x8>(src, count, scale, offset, out);
}
__attribute__((target("avx2"))) void dequantU8Avx2(const uint8_t* src, size_t count, double scale, int32_t offset,
                                                   float* out) noexcept {
  dequantFixedBody<uint8_t, U8x8>(src, count, scale, offset, out);
}
enum class Wide { None, Avx2, Avx512 };
// Tests the widest set first, as CPUs with AVX-512F also report AVX2. The static local runs the
// test once, and its initialisation is thread-safe.
Wide wideRegisters() noexcept {
  static const Wide wide = __builtin_cpu_supports("avx512f") ? Wide::Avx512
                           : __builtin_cpu_supports("avx2")  ? Wide::Avx2
                                                             : Wide::None;
  return wide;
}
#endif

void dequantU8(const uint8_t* src, size_t count, double scale, int32_t offset, float* out) noexcept {
#if defined(__x86_64__)
  switch (wideRegisters()) {
    case Wide::Avx512: return dequantU8Avx512(src, count, scale, offset, out);
    case Wide::Avx2: return dequantU8Avx2(src, count, scale, offset, out);
    case Wide::None: break;
  }
#endif
  dequantFixedBody<uint8_t, U8x8>(src, count, scale, offset, out);
}
void dequantU16(const uint16_t* src, size_t count, double scale, int32_t offset,
                                  float* out) noexcept {
#if defined(__x86_64__)
  switch (wideRegisters()) {
    case Wide::Avx512: return dequantU16Avx512(src, count, scale, offset, out);
    case Wide::Avx2: return dequantU16Avx2(src, count, scale, offset, out);
    case Wide::None: break;
  }
#endif
  dequantFixedBody<uint16_t, U16x8>(src, count, scale, offset, out);
}

// Rounds scale to float first and multiplies in float, so results can differ in the last bits from
// dequantFixedBody. The two are not interchangeable where exact values matter.
template <class Q>
void dequantFixedSingle(const Q* src, size_t count, double scale, int32_t offset, float* out) noexcept {
  const float s = static_cast<float>(scale);
  const float o = static_cast<float>(offset);
  for (size_t i = 0; i < count; ++i) out[i] = (static_cast<float>(src[i]) + o) * s;
}

// Maps the real range starting at lo onto codes 0 to M, clamping at both ends and truncating
// between them. For uint8_t with scale 0.5 and offset -128, lo is -64, span 127.5 and factor 2, so
// 10 becomes (10 + 64) * 2 = 148.
template <class Q>
void quantFixed(const float* values, size_t count, double scale, int32_t offset, Q* dst) noexcept {
  constexpr double M = static_cast<double>(static_cast<Q>(~Q{0}));
  constexpr int64_t modulus = int64_t{static_cast<Q>(~Q{0})} + 1;
  const int64_t n = -int64_t{offset};
  // C++ keeps the sign of the dividend in %, so the modulus is added and taken again to land in 0
  // to M: -10 becomes 246 for uint8_t.
  const double lo = -static_cast<double>(((n % modulus) + modulus) % modulus) * scale;
  const double span = scale * (M - static_cast<double>(n)) - lo;
  const double factor = M / span;
  for (size_t i = 0; i < count; ++i) {
    const double q = (static_cast<double>(values[i]) - lo) * factor;
    dst[i] = q < 0.0 ? Q{0} : (q > M ? static_cast<Q>(M) : static_cast<Q>(q));
  }
}

}  // namespace

bool dequantizeToFloat(Qnn_DataType_t type, const void* source, size_t count, double scale, int32_t offset,
                       float* out) noexcept {
  switch (type) {
    case QNN_DATATYPE_FLOAT_32:
      // The count test keeps memcpy from being called with null pointers, which is undefined even
      // for zero bytes.
      if (count) std::memcpy(out, source, count * sizeof(float));
      return true;
    case QNN_DATATYPE_FLOAT_16:
      fp16ToFp32(out, static_cast<const uint16_t*>(source), count);
      return true;
    case QNN_DATATYPE_UFIXED_POINT_8:
      dequantU8(static_cast<const uint8_t*>(source), count, scale, offset, out);
      return true;
    case QNN_DATATYPE_UFIXED_POINT_16:
      dequantU16(static_cast<const uint16_t*>(source), count, scale, offset, out);
      return true;
    default:
      return false;
  }
}

// Only the two fixed-point types take the single-precision route; everything else, including
// rejection of unknown types, is left to dequantizeToFloat.
bool dequantizeToFloatSingle(Qnn_DataType_t type, const void* source, size_t count, double scale, int32_t offset,
                             float* out) noexcept {
  switch (type) {
    case QNN_DATATYPE_UFIXED_POINT_8:
      dequantFixedSingle(static_cast<const uint8_t*>(source), count, scale, offset, out);
      return true;
    case QNN_DATATYPE_UFIXED_POINT_16:
      dequantFixedSingle(static_cast<const uint16_t*>(source), count, scale, offset, out);
      return true;
    default:
      return dequantizeToFloat(type, source, count, scale, offset, out);
  }
}

// start counts elements, not bytes: for a 16-bit type, start 10 writes from byte 20 on.
bool quantizeFloats(Qnn_DataType_t type, double scale, int32_t offset, const float* values, size_t count,
                    void* buffer, size_t start) noexcept {
  switch (type) {
    case QNN_DATATYPE_FLOAT_32:
      if (count) std::memcpy(static_cast<float*>(buffer) + start, values, count * sizeof(float));
      return true;
    case QNN_DATATYPE_FLOAT_16:
      if (count) fp32ToFp16(static_cast<uint16_t*>(buffer) + start, values, count);
      return true;
    case QNN_DATATYPE_UFIXED_POINT_8:
      quantFixed(values, count, scale, offset, static_cast<uint8_t*>(buffer) + start);
      return true;
    case QNN_DATATYPE_UFIXED_POINT_16:
      quantFixed(values, count, scale, offset, static_cast<uint16_t*>(buffer) + start);
      return true;
    default:
      return false;
  }
}

uint16_t validMaskWord(double numerator, int32_t n, double scale, int32_t offset) noexcept {
  // n is converted to double for the division, so n = 0 yields infinity or NaN instead of an
  // integer trap.
  const double w = (numerator / n) / scale - offset;
  if (!(w > 0.0)) return 0;
  // The literal rounds to 2^64 as a double, so anything below it fits the uint64_t cast. The cast
  // result keeps its low 16 bits, which turns 65537 into 1.
  if (w >= 18446744073709551615.0) return 0xFFFF;
  return static_cast<uint16_t>(static_cast<uint64_t>(w) & 0xFFFFu);
}

// Each row covers ctx_size columns and starts out filled with ctx_size; columns the token may
// attend to then get their distance back from it. With n_past 3, row 1 gets 4, 3, 2 from past_idx
// on and 1, 0 from new_idx on.
void writeAlibiDistances(int32_t* tensor, size_t elements, const InferenceStep& step) noexcept {
  const int64_t ctx = std::max(step.ctx_size, 0);
  const size_t total = std::min(static_cast<size_t>(ctx) * static_cast<size_t>(std::max(step.variant, 0)), elements);
  std::fill(tensor, tensor + total, step.ctx_size);
  for (int64_t i = 0; i < step.n_process; ++i) {
    // A row that would not fit completely is left at the fill value.
    if (static_cast<size_t>((i + 1) * ctx) > total) break;
    int32_t* row = tensor + i * ctx;
    for (int64_t j = 0; j < step.n_past; ++j) {
      const int64_t c = int64_t{step.past_idx} + j;
      if (c >= 0 && c < ctx) row[c] = static_cast<int32_t>(i + step.n_past - j);
    }
    // Stopping at m = i keeps later tokens of the same step at the fill value.
    for (int64_t m = 0; m <= i; ++m) {
      const int64_t c = int64_t{step.new_idx} + m;
      if (c >= 0 && c < ctx) row[c] = static_cast<int32_t>(i - m);
    }
  }
}

void writeCacheIndex(int32_t* tensor, size_t count, int32_t newIdx) noexcept {
  for (size_t i = 0; i < count; ++i) tensor[i] = newIdx + static_cast<int32_t>(i);
}

// Turns a name into a single path component: "../x" becomes ".._x". An empty result means the name
// was rejected, so callers must test for it before joining paths.
std::string safePathComponent(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return {};
  std::string out = name;
  for (char& c : out) {
    // Without the unsigned cast, UTF-8 bytes from 0x80 up could be negative and be replaced as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) c = '_';
  }
  if (out == "." || out == "..") return {};
  return out;
}

}  // namespace dunmar
