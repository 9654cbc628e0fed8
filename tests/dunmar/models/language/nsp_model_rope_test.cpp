// Rotary tables of the NPU language model against the double-precision reference, in every
// element type, and the multimodal position ids.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "RopeReference.hpp"
#include "dunmar/nsp/RopeTables.hpp"
#include "support/CompilerHalf.hpp"

namespace {
namespace nsp_model_rope_test {

using dunmar::PositionalEncodingConfig;
using dunmar::RopeScalingType;

// Checks the sine and cosine tables that fillRopeTables writes, and the position ids that feed the
// multimodal ones. A list of named configurations goes through a typed fill helper, and the output
// is compared with a double-precision reference after the same narrowing to float, half or fixed
// point. Small hand-worked tables then pin the layout and the clamping without the reference. The
// last tests cover refused input, which comes back either as a result with an error text or as an
// exception, and the ids of image grids placed between text rows.
struct Named {
  const char* name;
  PositionalEncodingConfig config;
  std::vector<int32_t> vision;
};

PositionalEncodingConfig base(RopeScalingType type, int32_t dim = 16, double theta = 10000.0) {
  PositionalEncodingConfig c;
  c.ropeDim = dim;
  c.ropeTheta = theta;
  c.ropeScaling.ropeType = type;
  return c;
}

// Some cases are copies of an earlier one with a field or two changed: longLong comes from
// longShort, flat from yarn and m3c from m3. Editing the earlier configuration therefore changes
// its copy too.
std::vector<Named> everyScalingType() {
  std::vector<Named> out;
  out.push_back({"default", base(RopeScalingType::DEFAULT), {}});
  auto concat = base(RopeScalingType::DEFAULT);
  concat.ropeFreqsType = PositionalEncodingConfig::FREQS_CONCAT;
  out.push_back({"concat", concat, {}});
  auto llama = base(RopeScalingType::LLAMA3, 16, 500000.0);
  llama.ropeScaling.llama3 = {8.0, 1.0, 4.0, 32};
  out.push_back({"llama3", llama, {}});
  auto longShort = base(RopeScalingType::LONGROPE);
  longShort.ropeScaling.longrope.factor = 4.0;
  // The reference test asks for 64 rows, so 64 here is exactly the row count and the 63 of the
  // long case lies just below it. Changing the row count there moves both cases off this boundary.
  longShort.ropeScaling.longrope.originalMaxPositionEmbeddings = 64;
  // One factor per element of ropeDim 16; a list of another length is rejected with an exception.
  // Short factors run from 1.0 to 1.9375 and each long factor is twice its short one, so using the
  // wrong list shows in the values.
  for (int k = 0; k < 16; ++k) {
    longShort.ropeScaling.longrope.shortFactor.push_back(1.0 + k / 16.0);
    longShort.ropeScaling.longrope.longFactor.push_back(2.0 + k / 8.0);
  }
  out.push_back({"longrope short", longShort, {}});
  auto longLong = longShort;
  longLong.ropeScaling.longrope.originalMaxPositionEmbeddings = 63;
  out.push_back({"longrope long", longLong, {}});
  auto yarn = base(RopeScalingType::YARNROPE);
  yarn.ropeScaling.yarn = {4.0, 16, 1.0, 1.0, 32.0, 1.0, 64};
  out.push_back({"yarn", yarn, {}});
  auto flat = yarn;
  flat.ropeScaling.yarn.betaFast = 1.0, flat.ropeScaling.yarn.betaSlow = 32.0;  // low >= high: no ramp
  out.push_back({"yarn without ramp", flat, {}});
  auto linear = base(RopeScalingType::LINEAR);
  linear.ropeScaling.linear.factor = 2.5;
  out.push_back({"linear", linear, {}});
  out.push_back({"hunyuan", base(RopeScalingType::HUNYUAN), {}});
  auto proportional = base(RopeScalingType::PROPORTIONAL);
  proportional.ropeScaling.proportional = {2.0, 0.5};
  out.push_back({"proportional", proportional, {}});
  out.push_back({"qwen2vl", base(RopeScalingType::QWEN2VL), {}});
  auto m2 = base(RopeScalingType::QWEN2VL_MROPE);
  // The sections add up to ropeDim: 4 + 6 + 6 = 16.
  m2.ropeScaling.mrope = {50, 2, {4, 6, 6}};
  // Two records of four numbers, the first of each being its start row. Starts must not go back,
  // so 3 comes before 20.
  out.push_back({"qwen2vl-mrope", m2, {3, 1, 4, 4, 20, 2, 4, 6}});
  out.push_back({"qwen2vl-mrope without vision", m2, {}});
  auto m3 = base(RopeScalingType::QWEN3VL_MROPE);
  m3.ropeScaling.mrope = {50, 2, {4, 6, 6}};
  out.push_back({"qwen3vl-mrope", m3, {3, 1, 4, 4}});
  auto m3c = m3;
  m3c.ropeFreqsType = PositionalEncodingConfig::FREQS_CONCAT;
  // These sections add up to 8, half of ropeDim, unlike the 16 of the case it was copied from.
  m3c.ropeScaling.mrope.mropeSection = {2, 3, 3};
  out.push_back({"qwen3vl-mrope concat", m3c, {3, 1, 4, 4}});
  return out;
}

// Returns the sine table and resizes cos for the other one, both rows * ropeDim elements. T must
// have the width of the given element type, since nothing here ties the two together. A refusal is
// only recorded, because a fatal gtest assertion cannot be used in a function that returns a
// value, so the caller goes on to compare zeros.
template <class T>
std::vector<T> fill(const Named& c, uint32_t rows, Qnn_DataType_t type, double scale, int32_t offset,
                    std::vector<T>& cos) {
  const uint32_t n = static_cast<uint32_t>(c.config.ropeDim);
  std::vector<T> sin(size_t{rows} * n);
  cos.assign(sin.size(), T{});
  const auto r = dunmar::fillRopeTables(c.config, rows, n, type, scale, offset, c.vision, sin.data(), cos.data());
  EXPECT_TRUE(r.ok) << c.name << ": " << r.error;
  return sin;
}

// Counts the representable floats between two values: with equal signs the bit patterns are
// ordered, so 0x3F800000 and 0x3F800001 differ by 1. With opposite signs only +0 and -0 count as
// equal; other pairs get 2^40, far above any accepted distance.
int64_t ulps(float a, float b) {
  int32_t ia, ib;
  std::memcpy(&ia, &a, 4);
  std::memcpy(&ib, &b, 4);
  if ((ia < 0) != (ib < 0)) return (a == b) ? 0 : int64_t{1} << 40;
  return std::llabs(int64_t{ia} - ib);
}

// Rounds twice, to float and then to half. Going straight from double could differ in the last bit
// near a tie, and the comparison is exact.
uint16_t half(double v) {
  const tevra::test::CompilerHalf h = static_cast<tevra::test::CompilerHalf>(static_cast<float>(v));
  uint16_t bits;
  std::memcpy(&bits, &h, 2);
  return bits;
}

// Truncates instead of rounding to nearest. With scale 2/255 and offset -128, 0.5 gives 63.75 +
// 128 = 191.75, stored as 191, and -1 gives 0.5, stored as 0.
template <class Q>
Q fixed(double v, double scale, int32_t offset) {
  const double q = v / scale - offset;
  // ~Q{0} is promoted to int and equals -1; the cast back to Q makes it 255 or 65535.
  const double top = static_cast<double>(static_cast<Q>(~Q{0}));
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined.
  return q <= 0.0 ? Q{0} : q >= top ? static_cast<Q>(top) : static_cast<Q>(std::trunc(q));
}

TEST(RopeTables, EveryScalingTypeMatchesTheReferenceInEveryElementType) {
  const uint32_t rows = 64;
  for (const Named& c : everyScalingType()) {
    const uint32_t n = static_cast<uint32_t>(c.config.ropeDim);
    const auto ref = tevra::test::rope::table(c.config, rows, n, c.vision);
    std::vector<float> c32;
    const auto s32 = fill<float>(c, rows, QNN_DATATYPE_FLOAT_32, 1.0, 0, c32);
    std::vector<uint16_t> c16;
    const auto s16 = fill<uint16_t>(c, rows, QNN_DATATYPE_FLOAT_16, 1.0, 0, c16);
    std::vector<uint8_t> cu8;
    const auto su8 = fill<uint8_t>(c, rows, QNN_DATATYPE_UFIXED_POINT_8, 2.0 / 255, -128, cu8);
    std::vector<uint16_t> cu16;
    const auto su16 = fill<uint16_t>(c, rows, QNN_DATATYPE_UFIXED_POINT_16, 2.0 / 65535, -32768, cu16);
    int64_t worst = 0;
    for (size_t i = 0; i < ref.sin.size(); ++i) {
      // Only the float tables get a tolerance, one step at most. The largest distance is kept and
      // reported once per configuration, whereas a mismatch in another type ends the whole test at
      // once.
      worst = std::max({worst, ulps(s32[i], static_cast<float>(ref.sin[i])), ulps(c32[i], static_cast<float>(ref.cos[i]))});
      ASSERT_EQ(s16[i], half(ref.sin[i])) << c.name << " f16 sin " << i;
      ASSERT_EQ(c16[i], half(ref.cos[i])) << c.name << " f16 cos " << i;
      ASSERT_EQ(su8[i], fixed<uint8_t>(ref.sin[i], 2.0 / 255, -128)) << c.name << " u8 sin " << i;
      ASSERT_EQ(cu8[i], fixed<uint8_t>(ref.cos[i], 2.0 / 255, -128)) << c.name << " u8 cos " << i;
      ASSERT_EQ(su16[i], fixed<uint16_t>(ref.sin[i], 2.0 / 65535, -32768)) << c.name << " u16 sin " << i;
      ASSERT_EQ(cu16[i], fixed<uint16_t>(ref.cos[i], 2.0 / 65535, -32768)) << c.name << " u16 cos " << i;
    }
    EXPECT_LE(worst, 1) << c.name;
  }
}

TEST(RopeTables, WorkedValuesAndQuantisedClamp) {
  // Four elements per row with frequencies 10000^(-k/4), that is 1, 0.1, 0.01 and 0.001. Row 0 has
  // angle 0 throughout, and row 1 starts at index 4, so sin[7] is the sine of 0.001.
  Named plain{"default", base(RopeScalingType::DEFAULT, 4), {}};
  std::vector<float> cos;
  const auto sin = fill<float>(plain, 2, QNN_DATATYPE_FLOAT_32, 1.0, 0, cos);
  EXPECT_EQ(std::vector<float>(sin.begin(), sin.begin() + 4), std::vector<float>(4, 0.0f));
  EXPECT_EQ(std::vector<float>(cos.begin(), cos.begin() + 4), std::vector<float>(4, 1.0f));
  EXPECT_FLOAT_EQ(sin[4], std::sin(1.0f));
  EXPECT_FLOAT_EQ(sin[5], std::sin(0.1f));
  EXPECT_FLOAT_EQ(sin[7], std::sin(0.001f));
  // Cosine 1.0 at scale 2/255, offset -128: 255.5 is stored as 255, the sine as 128; at
  // scale 1/255 the cosine's 383 is clamped, not wrapped.
  std::vector<uint8_t> cu8;
  auto su8 = fill<uint8_t>(plain, 1, QNN_DATATYPE_UFIXED_POINT_8, 2.0 / 255, -128, cu8);
  EXPECT_EQ(cu8[0], 255);
  EXPECT_EQ(su8[0], 128);
  su8 = fill<uint8_t>(plain, 1, QNN_DATATYPE_UFIXED_POINT_8, 1.0 / 255, -128, cu8);
  EXPECT_EQ(cu8[0], 255);
  std::vector<uint16_t> cu16;
  // The 16-bit counterpart: 65535 + 32768 = 98303 is clamped to 65535, where wrapping would leave
  // 32767.
  fill<uint16_t>(plain, 1, QNN_DATATYPE_UFIXED_POINT_16, 1.0 / 65535, -32768, cu16);
  EXPECT_EQ(cu16[0], 65535);
}

TEST(RopeTables, RefusalsAndThrows) {
  auto m2 = base(RopeScalingType::QWEN2VL_MROPE, 32);
  // 16 + 24 + 24 = 64, twice the 32 that the check asks for.
  m2.ropeScaling.mrope = {50, 2, {16, 24, 24}};
  std::vector<float> s(32 * 8), c(32 * 8);
  const std::vector<int32_t> vision{3, 1, 4, 4};
  auto r = dunmar::fillRopeTables(m2, 8, 32, QNN_DATATYPE_FLOAT_32, 1, 0, vision, s.data(), c.data());
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.release);
  EXPECT_EQ(r.error, "The sum mrope-section [16, 24, 24] is not equal to pos-dim 32");

  // An unsupported element type is also returned as an error, but with release false, unlike the
  // section mismatch above.
  r = dunmar::fillRopeTables(base(RopeScalingType::DEFAULT, 32), 8, 32, QNN_DATATYPE_INT_32, 1, 0, {}, s.data(),
                             c.data());
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.release);
  EXPECT_EQ(r.error, "Unsupported position ids datatype QNN_DATATYPE_INT_32");

  auto longrope = base(RopeScalingType::LONGROPE, 4);
  // longFactor stays empty, hence len=0 in the message; neither list has the four entries needed.
  longrope.ropeScaling.longrope.shortFactor = {1, 1, 1};
  longrope.ropeScaling.longrope.originalMaxPositionEmbeddings = 64;
  try {
    dunmar::fillRopeTables(longrope, 8, 4, QNN_DATATYPE_FLOAT_32, 1, 0, {}, s.data(), c.data());
    ADD_FAILURE() << "no throw";
  } catch (const dunmar::RopeConfigError& e) {
    EXPECT_STREQ(e.what(), "long-factor (len=0) and short-factor (len=3) must have length rope-dim=4");
  }
  auto yarn = base(RopeScalingType::YARNROPE, 4);
  yarn.ropeScaling.yarn.dim = 3;
  EXPECT_THROW(dunmar::fillRopeTables(yarn, 8, 4, QNN_DATATYPE_FLOAT_32, 1, 0, {}, s.data(), c.data()),
               dunmar::RopeConfigError);
  EXPECT_THROW(dunmar::yarnCorrectionRange(16, 64, 0.0, 1, 10000), std::runtime_error);
}

TEST(RopeTables, MultimodalPositionIds) {
  std::vector<uint32_t> t, h, w;
  // The 4 x 4 grid yields 2 x 2 ids, filling rows 3 to 6. All four keep t = 3 while h and w count
  // 3 and 4; the text then resumes at 5, one past the largest id used, not at its row number 7.
  ASSERT_TRUE(dunmar::mropePositionIds({3, 1, 4, 4}, 10, 50, 2, t, h, w));
  EXPECT_EQ(t, (std::vector<uint32_t>{0, 1, 2, 3, 3, 3, 3, 5, 6, 7}));
  EXPECT_EQ(h, (std::vector<uint32_t>{0, 1, 2, 3, 3, 4, 4, 5, 6, 7}));
  EXPECT_EQ(w, (std::vector<uint32_t>{0, 1, 2, 3, 4, 3, 4, 5, 6, 7}));
  // A grid larger than the table stops at its last row.
  ASSERT_TRUE(dunmar::mropePositionIds({1, 2, 8, 8}, 6, 50, 2, t, h, w));
  EXPECT_EQ(t, (std::vector<uint32_t>{0, 1, 1, 1, 1, 1}));
  struct Bad {
    const char* what;
    std::vector<int32_t> vision;
  } bad[] = {{"incomplete record", {3, 1, 4}},
             {"start past the rows", {11, 1, 2, 2}},
             {"negative field", {2, -1, 2, 2}},
             {"starts going back", {5, 1, 2, 2, 4, 1, 2, 2}}};
  for (const auto& b : bad) {
    // The value 99 and the length 3 are markers: a refused call must leave t neither resized nor
    // overwritten.
    t.assign(3, 99);
    EXPECT_FALSE(dunmar::mropePositionIds(b.vision, 10, 50, 2, t, h, w)) << b.what;
    EXPECT_EQ(t, std::vector<uint32_t>(3, 99)) << b.what;
  }
}

}  // namespace nsp_model_rope_test
}  // namespace
