/*
 * Compares the conversion of quantised arrays with a slow double-precision reference and with
 * hand-worked values. Random data, parameters and lengths go through both the dispatching function
 * and its scalar form, and the whole destination is compared, so a write outside the range shows
 * up too. Separate tests cover each 16-bit input value, packed nibbles, type names, refused pairs
 * and overlapping buffers. The helpers share one convention: a stored x stands for (x + offset) *
 * scale, and start positions count elements, or bytes for packed 4-bit sources.
 */
#include "dunmar/common/Requantize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
namespace requantize_test {

using dunmar::RequantParams;

constexpr int32_t U4 = dunmar::REQUANT_UFIXED_4, S8 = dunmar::REQUANT_SFIXED_8, S16 = dunmar::REQUANT_SFIXED_16,
                  U8 = dunmar::REQUANT_UFIXED_8, U16 = dunmar::REQUANT_UFIXED_16, F16 = dunmar::REQUANT_FLOAT_16,
                  F32 = dunmar::REQUANT_FLOAT_32, OTHER = dunmar::REQUANT_OTHER;

size_t widthOf(int32_t code) {
  switch (code) {
    case S8:
    case U8:
    case U4:  // bytes of packed pairs
      return 1;
    case S16:
    case U16:
      return 2;
    default:
      return 4;
  }
}

// The reference: every step written out in double precision from the definition.
double referenceFixed(double y, double lo, double hi) {
  // NaN passes through min, max and round unchanged, and converting it to an integer is undefined,
  // so it is turned into 0 first.
  if (std::isnan(y)) return 0.0;
  // Clamping comes before rounding. The bounds are whole numbers, so 127.5 for a signed byte
  // becomes 127 and never 128.
  return std::round(std::min(std::max(y, lo), hi));  // std::round: ties away from zero
}

double rangeLo(int32_t code) {
  return code == S8 ? -128.0 : code == S16 ? -32768.0 : 0.0;
}
double rangeHi(int32_t code) {
  return code == S8 ? 127.0 : code == S16 ? 32767.0 : code == U8 ? 255.0 : 65535.0;
}

// Multi-byte values are copied out with memcpy because the byte vector holds no objects of those
// types. The result is exact, as a double represents each of these types without loss.
double readElement(const std::vector<uint8_t>& bytes, int32_t code, size_t i) {
  const uint8_t* p = bytes.data() + i * widthOf(code);
  switch (code) {
    case S8: return static_cast<int8_t>(*p);
    case U8: return *p;
    case S16: { int16_t v; std::memcpy(&v, p, 2); return v; }
    case U16: { uint16_t v; std::memcpy(&v, p, 2); return v; }
    default: { float v; std::memcpy(&v, p, 4); return v; }
  }
}

// For an integer code the value must already be rounded and within range, since converting an
// out-of-range double is undefined. The reference clamps first; the tests pass values that fit.
void writeElement(std::vector<uint8_t>& bytes, int32_t code, size_t i, double value) {
  uint8_t* p = bytes.data() + i * widthOf(code);
  switch (code) {
    case S8: { const auto v = static_cast<int8_t>(value); std::memcpy(p, &v, 1); break; }
    case U8: *p = static_cast<uint8_t>(value); break;
    case S16: { const auto v = static_cast<int16_t>(value); std::memcpy(p, &v, 2); break; }
    case U16: { const auto v = static_cast<uint16_t>(value); std::memcpy(p, &v, 2); break; }
    default: { const auto v = static_cast<float>(value); std::memcpy(p, &v, 4); break; }
  }
}

// The destination the definition gives: `dst` with `count` elements from `dstStart` replaced.
std::vector<uint8_t> reference(const std::vector<uint8_t>& src, size_t srcStart, const RequantParams& from,
                               std::vector<uint8_t> dst, size_t dstStart, const RequantParams& to, size_t count) {
  // Setting (x + from.offset) * from.scale equal to (q + to.offset) * to.scale and solving for q
  // gives ratio * x + (from.offset * ratio - to.offset). The bracket is the constant term below.
  const double ratio = from.scale / to.scale;
  // The term is cut towards zero before any element is added. With scale 0.4 to 1 and offset -159,
  // -63.6 becomes -63, so x = 1 gives -62.6 and is stored as -63. Keeping the fraction would
  // change results.
  const double term = std::trunc(std::fma(from.offset, ratio, -static_cast<double>(to.offset)));
  const auto quantise = [&](double x) { return referenceFixed(std::fma(ratio, x, term), rangeLo(to.code), rangeHi(to.code)); };
  if (from.code == U4) {
    // Only whole bytes are converted, so an odd count leaves its last destination element as it
    // was. The low nibble comes first.
    for (size_t i = 0; i < count / 2; ++i) {
      const uint8_t byte = src[srcStart + i];
      writeElement(dst, to.code, dstStart + 2 * i, quantise(byte & 15));
      writeElement(dst, to.code, dstStart + 2 * i + 1, quantise(byte >> 4));
    }
    return dst;
  }
  for (size_t i = 0; i < count; ++i) {
    const double x = readElement(src, from.code, srcStart + i);
    double y;
    // Float to float is a plain copy that ignores scale and offset on both sides.
    if (from.code == F32 && to.code == F32) {
      y = x;
    } else if (to.code == F32) {
      // The product is formed in double and narrowed once, so the expected float carries a single
      // final rounding.
      y = static_cast<float>((x + from.offset) * from.scale);
    } else {
      y = quantise(x);
    }
    writeElement(dst, to.code, dstStart + i, y);
  }
  return dst;
}

struct Pair {
  int32_t from, to;
};

constexpr Pair kPairs[] = {{S8, S8},   {S8, S16},  {S8, F32},  {S16, S8},  {S16, S16}, {S16, F32}, {U8, U8},
                           {U8, U16},  {U8, F32},  {U16, U8},  {U16, U16}, {U16, F32}, {F32, S8},  {F32, S16},
                           {F32, U8},  {F32, U16}, {F32, F32}, {U4, U8},   {U4, U16}};

// Random source elements: whole ranges of the fixed-point types; floats well inside, beyond
// and far beyond the destination's range, with NaN and infinities among them.
std::vector<uint8_t> randomSource(int32_t code, size_t elements, std::mt19937& rng) {
  std::vector<uint8_t> bytes(elements * widthOf(code));
  if (code != F32) {
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
  }
  std::uniform_real_distribution<double> near(-300.0, 300.0), far(-1e12, 1e12);
  for (size_t i = 0; i < elements; ++i) {
    // Out of 20 draws on average one each is NaN, plus infinity, minus infinity, a far value and
    // an exact half; the other 15 are ordinary values between -300 and 300.
    const uint32_t pick = rng() % 20;
    const double v = pick == 0 ? std::nan("") : pick == 1 ? INFINITY : pick == 2 ? -INFINITY
                     : pick == 3 ? far(rng) : pick == 4 ? std::round(near(rng)) + 0.5 : near(rng);
    writeElement(bytes, F32, i, v);
  }
  return bytes;
}

RequantParams randomParams(int32_t code, std::mt19937& rng) {
  if (code == F32) return {1.0, 0, F32};
  // The span is wider than the type's own range (300 against 255, 70000 against 65535), so some
  // offsets push whole arrays into saturation.
  const int32_t span = code == S16 || code == U16 ? 70000 : 300;
  std::uniform_real_distribution<double> scale(0.01, 2.0);
  std::uniform_int_distribution<int32_t> offset(-span, span);
  // Scales of a power of two put many results exactly halfway between two integers.
  const double dyadic[] = {0.25, 0.5, 1.0, 2.0};
  const double s = rng() % 3 == 0 ? dyadic[rng() % 4] : scale(rng);
  return {s, offset(rng), code};
}

using Convert = void (*)(const void*, uint64_t, const RequantParams&, void*, uint64_t, const RequantParams&, uint64_t);

TEST(Requantize, EveryPairMatchesTheDoubleReferenceInBothPaths) {
  std::mt19937 rng(46);
  // The lengths sit just below, at and above 16, 32 and 256, so that whole blocks, leftover tails
  // and very short inputs all occur.
  const size_t lengths[] = {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 47, 100, 255, 256, 999, 1000};
  const Convert paths[] = {&dunmar::requantize, &dunmar::detail::requantizeScalar};
  for (const Pair& pair : kPairs) {
    for (const size_t count : lengths) {
      for (const Convert path : paths) {
        // Starts other than 0 catch a mix-up of element and byte positions, and the guard elements
        // behind the range catch writes past its end.
        const size_t srcStart = 3, dstStart = 5, guard = 7;
        // A packed source needs a byte for every two elements, rounded up: 17 elements take 9
        // bytes.
        const size_t srcElements = pair.from == U4 ? srcStart + (count + 1) / 2 : srcStart + count;
        const std::vector<uint8_t> src = randomSource(pair.from, srcElements + guard, rng);
        // Scales near 1 and identity quantisations as well as random ones.
        RequantParams from = randomParams(pair.from, rng), to = randomParams(pair.to, rng);
        // Counts divisible by 3 use the source's scale and offset for the destination too, which
        // gives ratio 1 and term 0. Floats are left out because their parameters are fixed.
        if (count % 3 == 0 && pair.from != F32 && pair.to != F32) to = {from.scale, from.offset, pair.to};
        std::vector<uint8_t> dst((dstStart + count + guard) * widthOf(pair.to));
        for (auto& b : dst) b = static_cast<uint8_t>(rng());
        // The reference takes dst by value, so the random bytes stay in place for the real call,
        // and both results keep the same bytes outside the range.
        const std::vector<uint8_t> want = reference(src, srcStart, from, dst, dstStart, to, count);
        path(src.data(), srcStart, from, dst.data(), dstStart, to, count);
        ASSERT_EQ(dst, want) << "pair " << pair.from << "->" << pair.to << " count " << count
                             << (path == paths[0] ? " (vector)" : " (scalar)");
      }
    }
  }
}

// Every 16-bit value into 8 bits under quantisations the integer form can take (power-of-two
// ratios, the wire's [-32768, 0] pair, large ratios) and ones it cannot fit (ratios of no short
// binary form, a zero or negative scale): each call, also alternating between pairs, equals
// the definition.
TEST(Requantize, Every16BitValueInto8BitsMatchesTheDefinition) {
  const RequantParams to8{1.0 / 16, -128, U8};
  struct Case {
    const char* what;
    RequantParams from, to;
  };
  // In the first case the ratio is 1/256 and the term -32768 / 256 + 128 = 0, so 128 gives 0.5 and
  // rounds to 1. In the third the term is -30100: inputs up to 30100 give 0 and those from 30355
  // give 255. A zero ratio leaves only the term, 3, for each input.
  const std::vector<Case> cases{
      {"ratio 1/256, offsets cancelling", {1.0 / 4096, -32768, U16}, to8},
      {"ratio 1/256, halves everywhere", {1.0 / 4096, 128, U16}, {1.0 / 16, 0, U8}},
      {"ratio 1, saturating both ends", {0.5, -30000, U16}, {0.5, 100, U8}},
      {"ratio 3", {3.0, -50, U16}, {1.0, 0, U8}},
      {"ratio 1/3", {1.0, 0, U16}, {3.0, -20, U8}},
      {"ratio 0.0371", {0.0371, -31000, U16}, {1.0, 7, U8}},
      {"ratio 1e-6", {1e-6, 0, U16}, {1.0 / 4096, 0, U8}},
      {"negative ratio", {-1.0 / 256, 0, U16}, {1.0, -200, U8}},
      {"zero ratio", {0.0, 5, U16}, {1.0, -3, U8}},
  };
  std::vector<uint8_t> src(65536 * 2);
  for (uint32_t v = 0; v < 65536; ++v) writeElement(src, U16, v, v);
  // The second round comes back to each quantisation after the others have run, so anything
  // wrongly kept from an earlier call would show.
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases) {
      std::vector<uint8_t> dst(65536, 0xA5);
      const std::vector<uint8_t> want = reference(src, 0, c.from, dst, 0, c.to, 65536);
      dunmar::requantize(src.data(), 0, c.from, dst.data(), 0, c.to, 65536);
      ASSERT_EQ(dst, want) << c.what << ", round " << round;
    }
}

TEST(Requantize, WorkedExamples) {
  struct Case {
    const char* what;
    RequantParams from, to;
    std::vector<double> in, out;
  };
  // From float to u8 the ratio is 2 and the term 128, so 0.25 gives 128.5 and rounds up to 129.
  // The input 0.49999997 is the largest float below one half: adding 0.5 in single precision would
  // give 1, but the correct result is 0.
  const Case cases[] = {
      {"u8 to f32", {0.5, -128, U8}, {1.0, 0, F32}, {128, 130}, {0.0, 1.0}},
      {"f32 to u8, 128.5 away from zero", {1.0, 0, F32}, {0.5, -128, U8}, {1.0, 0.25}, {130, 129}},
      {"ratio 1.5 on -3", {1.5, 0, S8}, {1.0, 0, S8}, {-3, 3}, {-5, 5}},
            {"offset term -63.6 is -63", {0.4, -159, S16}, {1.0, 0, S16}, {0, 1}, {-63, -63}},
      {"identity u8", {0.25, 7, U8}, {0.25, 7, U8}, {0, 1, 200, 255}, {0, 1, 200, 255}},
      {"saturation and NaN into s8",
       {1.0, 0, F32},
       {1.0, 0, S8},
       {std::nan(""), INFINITY, -INFINITY, 1e30, -1e30, 127.5, -128.5, -0.5, 0.49999997},
       {0, 127, -128, 127, -128, 127, -128, -1, 0}},
      {"saturation into u16", {1.0, 0, F32}, {0.5, 0, U16}, {-1.0, 40000.0, std::nan("")}, {0, 65535, 0}},
      {"zero destination scale: 0 x infinity is NaN", {1.0, 0, U16}, {0.0, 0, U8}, {0, 5}, {0, 255}},
      {"zero destination scale, signed", {1.0, 0, S16}, {0.0, 0, S8}, {-3, 0, 3}, {-128, 0, 127}},
  };
  const Convert paths[] = {&dunmar::requantize, &dunmar::detail::requantizeScalar};
  for (const Case& c : cases) {
    for (const Convert path : paths) {
      // Repeat the values past one block so the vector form sees them too.
      const size_t n = c.in.size() * 17;
      std::vector<uint8_t> src(n * widthOf(c.from.code)), dst(n * widthOf(c.to.code));
      for (size_t i = 0; i < n; ++i) writeElement(src, c.from.code, i, c.in[i % c.in.size()]);
      path(src.data(), 0, c.from, dst.data(), 0, c.to, n);
      for (size_t i = 0; i < n; ++i) {
        ASSERT_EQ(readElement(dst, c.to.code, i), c.out[i % c.out.size()]) << c.what << " element " << i;
      }
    }
  }
}

TEST(Requantize, NibblesUnpackLowFirstAndAnOddCountLeavesTheLastElement) {
  const std::vector<uint8_t> src{0x4A, 0x4A};
  std::vector<uint8_t> dst(4, 0xEE);
  // Three elements hold one whole pair, so only the first 0x4A is read, giving 10 and then 4. The
  // call with count 1 converts nothing, and dst keeps its content.
  dunmar::requantize(src.data(), 0, {1.0, 0, U4}, dst.data(), 0, {1.0, 0, U8}, 3);
  EXPECT_EQ(dst, (std::vector<uint8_t>{10, 4, 0xEE, 0xEE}));
  dunmar::requantize(src.data(), 0, {1.0, 0, U4}, dst.data(), 0, {1.0, 0, U8}, 1);
  EXPECT_EQ(dst, (std::vector<uint8_t>{10, 4, 0xEE, 0xEE}));
}

TEST(Requantize, TypeCodesCompareWholeNames) {
  const std::pair<const char*, int32_t> cases[] = {
      {"QNN_DATATYPE_UFIXED_POINT_4", U4},  {"QNN_DATATYPE_SFIXED_POINT_8", S8}, {"QNN_DATATYPE_SFIXED_POINT_16", S16},
      {"QNN_DATATYPE_UFIXED_POINT_8", U8},  {"QNN_DATATYPE_UFIXED_POINT_16", U16}, {"QNN_DATATYPE_FLOAT_16", F16},
      {"QNN_DATATYPE_FLOAT_32", F32},       {"qnn_datatype_float_32", OTHER},   {"QNN_DATATYPE_FLOAT", OTHER},
      {"QNN_DATATYPE_FLOAT_32 ", OTHER},    {"", OTHER},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(dunmar::requantTypeCode(name), code) << name;
}

// The list includes pairs that change signedness, half floats, packed destinations and codes
// outside the known set. The refusal has to come before the first write, so dst must still hold
// its fill.
TEST(Requantize, PairsWithoutAKernelThrowAndWriteNothing) {
  const Pair refused[] = {{S8, U8}, {U8, S8}, {S16, U16}, {U16, S16}, {F16, F32}, {F32, F16}, {U8, U4},
                          {F32, U4}, {U4, U4}, {U4, F32}, {U4, S8}, {OTHER, F32}, {F32, OTHER}, {-1, F32}, {F32, 99}};
  const std::vector<uint8_t> src(64, 3);
  for (const Pair& pair : refused) {
    std::vector<uint8_t> dst(64, 0xEE);
    try {
      dunmar::requantize(src.data(), 0, {1.0, 0, pair.from}, dst.data(), 0, {1.0, 0, pair.to}, 16);
      ADD_FAILURE() << pair.from << "->" << pair.to << " converted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Unsupported requantization operation");
    }
    EXPECT_EQ(dst, std::vector<uint8_t>(64, 0xEE));
  }
}

TEST(Requantize, OverlappingRangesGiveTheScalarResult) {
  struct Case {
    Pair pair;
    size_t srcStart, dstStart;
  };
  // Same-width in place, widening onto its own source, narrowing behind it, float shifts.
  const Case cases[] = {{{U8, U8}, 0, 0},   {{U8, U8}, 0, 3},   {{U8, U16}, 0, 0},  {{U16, U8}, 1, 0},
                        {{S16, S16}, 5, 0}, {{F32, S16}, 0, 0}, {{S8, F32}, 0, 0},  {{F32, F32}, 0, 7},
                        {{F32, F32}, 7, 0}, {{U4, U16}, 0, 0},  {{U4, U8}, 0, 1}};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    const size_t count = 200;
    std::vector<uint8_t> buffer = randomSource(c.pair.from == U4 ? U8 : c.pair.from, 4 * count + 64, rng);
    // The buffer becomes 3200 bytes for each pair, cut for floats and padded with zeros otherwise.
    // The furthest access, 207 floats, needs 828.
    buffer.resize(16 * count);
    std::vector<uint8_t> scalar = buffer;
    const RequantParams from = randomParams(c.pair.from, rng), to = randomParams(c.pair.to, rng);
    dunmar::requantize(buffer.data(), c.srcStart, from, buffer.data(), c.dstStart, to, count);
    // The scalar form runs on an identical copy with the same overlap, so its result, not
    // reference(), is the expectation here.
    dunmar::detail::requantizeScalar(scalar.data(), c.srcStart, from, scalar.data(), c.dstStart, to, count);
    EXPECT_EQ(buffer, scalar) << c.pair.from << "->" << c.pair.to;
  }
  // A float copy onto itself shifted is a move of the original values.
  std::vector<float> values(40);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  // Elements 0 to 31 move to 4 to 35. Copying forwards one by one would overwrite 4 to 7 before
  // reading them and repeat the first four values.
  dunmar::requantize(values.data(), 0, {1.0, 0, F32}, values.data(), 4, {1.0, 0, F32}, 32);
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(values[4 + i], static_cast<float>(i));
}

}  // namespace requantize_test
}  // namespace
