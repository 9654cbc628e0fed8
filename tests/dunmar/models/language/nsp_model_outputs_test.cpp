// Logits and embedding conversion of the NPU language model: every element type, the
// vectorised bodies against one element at a time, and the readers' row choice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "dunmar/nsp/StepData.hpp"
#include "support/CompilerHalf.hpp"

namespace {
namespace nsp_model_outputs_test {

// Compares the conversions of dequantizeToFloat with references the tests compute themselves:
// hand-worked values, half floats widened through CompilerHalf, and the double formula (code +
// offset) * scale rounded once to float. The half-float sweep copies each bit pattern into
// CompilerHalf and lets the compiler widen it. dequantizeToFloatSingle is held to its own
// reference, worked in float throughout.
float widen(uint16_t bits) {
  tevra::test::CompilerHalf h;
  std::memcpy(&h, &bits, 2);
  return static_cast<float>(h);
}

TEST(LogitsConversion, WorkedValues) {
  const uint8_t q8[] = {130, 0, 255};
  float out[4];
  // The offset is added before scaling: (130 - 128) * 0.5 = 1, (0 - 128) * 0.5 = -64 and (255 -
  // 128) * 0.5 = 63.5.
  ASSERT_TRUE(dunmar::dequantizeToFloat(QNN_DATATYPE_UFIXED_POINT_8, q8, 3, 0.5, -128, out));
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -64.0f);
  EXPECT_EQ(out[2], 63.5f);
  // One, minus infinity, the smallest subnormal (2^-24) and a NaN; the NaN has no EXPECT_EQ
  // because it never equals itself.
  const uint16_t h[] = {0x3C00, 0xFC00, 0x0001, 0x7E00};
  ASSERT_TRUE(dunmar::dequantizeToFloat(QNN_DATATYPE_FLOAT_16, h, 4, 1.0, 0, out));
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -std::numeric_limits<float>::infinity());
  EXPECT_EQ(out[2], std::ldexp(1.0f, -24));
  EXPECT_FALSE(dunmar::dequantizeToFloat(QNN_DATATYPE_INT_32, h, 1, 1.0, 0, out));
}

TEST(LogitsConversion, EveryHalfWidensExactlyInBothBodies) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  std::vector<float> out(all.size());
  ASSERT_TRUE(dunmar::dequantizeToFloat(QNN_DATATYPE_FLOAT_16, all.data(), all.size(), 1.0, 0, out.data()));
  // The last 7 go through the one-at-a-time tail of a 65543-element call.
  std::vector<uint16_t> tail(all.begin(), all.begin() + 7);
  std::vector<float> tailOut(7);
  // 65536 is a multiple of 8 and of 16, while this call is shorter than either, so codes 0 to 6
  // are also converted as a short row.
  dunmar::dequantizeToFloat(QNN_DATATYPE_FLOAT_16, tail.data(), 7, 1.0, 0, tailOut.data());
  for (uint32_t i = 0; i < all.size(); ++i) {
    const float ref = widen(all[i]);
    uint32_t a, b;
    std::memcpy(&a, &out[i], 4);
    std::memcpy(&b, &ref, 4);
    // NaN payloads may differ between the two conversions, so only NaN-ness and the sign bit must
    // agree.
    if (std::isnan(ref)) {
      ASSERT_TRUE(std::isnan(out[i])) << i;
      ASSERT_EQ(a >> 31, b >> 31) << i;
    } else {
      ASSERT_EQ(a, b) << std::hex << i;
    }
    if (i < 7) {
      ASSERT_EQ(std::memcmp(&tailOut[i], &out[i], 4), 0) << i;
    }
  }
}

TEST(LogitsConversion, FixedPointRowsOfAnyLengthMatchTheDoubleFormula) {
  std::mt19937 rng(5);
  for (const size_t n : {0ul, 1ul, 7ul, 8ul, 9ul, 1000ul, 1003ul}) {
    std::vector<uint16_t> q16(n);
    std::vector<uint8_t> q8(n);
    for (size_t i = 0; i < n; ++i) q16[i] = static_cast<uint16_t>(rng()), q8[i] = static_cast<uint8_t>(rng());
    // The extra element holds 42 so that a write past n shows up; with n = 0 it is the only one.
    std::vector<float> o16(n + 1, 42.0f), o8(n + 1, 42.0f), single(n + 1, 42.0f);
    const double scale = 0.000731;
    ASSERT_TRUE(dunmar::dequantizeToFloat(QNN_DATATYPE_UFIXED_POINT_16, q16.data(), n, scale, -31000, o16.data()));
    ASSERT_TRUE(dunmar::dequantizeToFloat(QNN_DATATYPE_UFIXED_POINT_8, q8.data(), n, 0.37, -100, o8.data()));
    ASSERT_TRUE(dunmar::dequantizeToFloatSingle(QNN_DATATYPE_UFIXED_POINT_16, q16.data(), n, scale, -31000,
                                                single.data()));
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(o16[i], static_cast<float>((double(q16[i]) - 31000) * scale)) << n << " " << i;
      ASSERT_EQ(o8[i], static_cast<float>((double(q8[i]) - 100) * 0.37)) << n << " " << i;
      // Offset and scale are rounded to float before use, so this result can differ from the
      // double formula in its last bits.
      ASSERT_EQ(single[i], (float(q16[i]) + float(-31000)) * float(scale)) << n << " " << i;
    }
    EXPECT_EQ(o16[n], 42.0f);
    EXPECT_EQ(o8[n], 42.0f);
  }
}

// Every 16-bit code under scales and offsets of very different sizes, in rows whose lengths
// fall on and beside the vector widths: the same bits as the double formula.
TEST(LogitsConversion, EveryU16CodeMatchesTheDoubleFormulaBitForBit) {
  std::vector<uint16_t> all(65536 + 17);
  // 40503 is odd, so the first 65536 products modulo 65536 visit each code once, in scattered
  // order: 0, 40503, 15470. The last 17 repeat the first 17.
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i * 40503u);
  const struct {
    double scale;
    int32_t offset;
  } quants[] = {{0.000731, -31000}, {16.0 / 65536, -32768}, {1.0 / 3.0, 0}, {1e-30, -1}, {3.7e5, -65535}, {1e-40, 12}};
  std::vector<float> out(all.size() + 1);
  for (const auto& q : quants) {
    for (const size_t n : {all.size(), size_t{15}, size_t{16}, size_t{17}, size_t{33}}) {
      // Without the refill, out[n] of a short row would still hold a result of the longer call
      // before it.
      std::fill(out.begin(), out.end(), 42.0f);
      ASSERT_TRUE(dunmar::dequantizeToFloat(QNN_DATATYPE_UFIXED_POINT_16, all.data(), n, q.scale, q.offset, out.data()));
      for (size_t i = 0; i < n; ++i) {
        // With scale 1e-40 and offset 12, code 0 gives 1.2e-39, a subnormal float that must
        // survive unflushed.
        const float want = static_cast<float>((static_cast<double>(all[i]) + q.offset) * q.scale);
        ASSERT_EQ(std::memcmp(&out[i], &want, sizeof want), 0) << q.scale << " " << q.offset << " code " << all[i];
      }
      ASSERT_EQ(out[n], 42.0f);
    }
  }
}

}  // namespace nsp_model_outputs_test
}  // namespace
