// Step-input conversions of the NPU language model: quantising floats into input tensors,
// the valid-token mask word, ALiBi distances, cache indexes and debug path components.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dunmar/nsp/StepData.hpp"

namespace {
namespace nsp_model_inputs_test {

TEST(StepInputs, QuantisedInputsTruncateAndClamp) {
  const float x[] = {0.0f, 1.0f, -64.0f, 100.0f, 0.99f};
  uint8_t q8[6] = {7, 7, 7, 7, 7, 7};
  // The code is x / scale - offset, cut towards zero and held to the type's range: 0.99 / 0.5 +
  // 128 = 129.98 gives 129, 100 gives 328 and so 255. The last argument is the first element
  // written, so q8[0] keeps its 7.
  ASSERT_TRUE(dunmar::quantizeFloats(QNN_DATATYPE_UFIXED_POINT_8, 0.5, -128, x, 5, q8, 1));
  EXPECT_EQ(std::vector<uint8_t>(q8, q8 + 6), (std::vector<uint8_t>{7, 128, 130, 0, 255, 129}));
  uint16_t q16[2];
  ASSERT_TRUE(dunmar::quantizeFloats(QNN_DATATYPE_UFIXED_POINT_16, 1.0 / 1024, -32768, x, 2, q16, 0));
  EXPECT_EQ(q16[0], 32768);
  EXPECT_EQ(q16[1], 32768 + 1024);
  uint16_t h[3];
  // Float targets take no scale or offset, so zeros are passed; 1.0 becomes the half-precision
  // word 0x3C00.
  ASSERT_TRUE(dunmar::quantizeFloats(QNN_DATATYPE_FLOAT_16, 0, 0, x, 3, h, 0));
  EXPECT_EQ(h[1], 0x3C00);
  float f[2];
  ASSERT_TRUE(dunmar::quantizeFloats(QNN_DATATYPE_FLOAT_32, 0, 0, x + 1, 2, f, 0));
  EXPECT_EQ(f[1], -64.0f);
  // An integer target type is refused by the return value.
  EXPECT_FALSE(dunmar::quantizeFloats(QNN_DATATYPE_INT_32, 1, 0, x, 1, f, 0));
}

TEST(StepInputs, ValidMaskWord) {
  // The word is numerator / n / scale - offset, cut to an integer: 1.0 / 2 * 1000 + 100 = 600. The
  // last row gives 0.25 - 10, below zero, and is held at 0.
  struct Case {
    double numerator;
    int32_t n;
    double scale;
    int32_t offset;
    uint16_t expected;
  } cases[] = {
      {1.0, 1, 1.0 / 65535, 0, 65535},  // the first fill of a sequence
      {0.02, 4, 1.0 / 65535, 0, 327},   // later fills: 0.005 * 65535
      {1.0, 2, 1.0 / 1000, -100, 600},
      {1.0, 4, 1.0, 10, 0},  // negative: 0
  };
  for (const auto& c : cases)
    EXPECT_EQ(dunmar::validMaskWord(c.numerator, c.n, c.scale, c.offset), c.expected) << c.numerator << " " << c.n;
}

TEST(StepInputs, AlibiDistancesAndCacheIndexes) {
  const int32_t ctx = 16;
  dunmar::InferenceStep step{2, ctx, 3, 3, 2, 0, 10};
  // The extra last element is a guard: it must still be -7 after the call.
  std::vector<int32_t> d(2 * ctx + 1, -7);
  dunmar::writeAlibiDistances(d.data(), 2 * ctx, step);
  std::vector<int32_t> row1(d.begin() + ctx, d.begin() + 2 * ctx);
  std::vector<int32_t> expected(ctx, ctx);
  // Row 1 is the second new token, at position 4. The three past entries in slots 0 to 2 are 4, 3
  // and 2 away, the new ones in slots 10 and 11 are 1 and 0 away, and unused slots hold ctx.
  expected[0] = 4, expected[1] = 3, expected[2] = 2, expected[10] = 1, expected[11] = 0;
  EXPECT_EQ(row1, expected);
  EXPECT_EQ(d[0], 3);
  EXPECT_EQ(d[10], 0);
  // The first new token must not see the second, so slot 11 counts as unused in its row.
  EXPECT_EQ(d[11], ctx);
  EXPECT_EQ(d[2 * ctx], -7);

  int32_t idx[4];
  dunmar::writeCacheIndex(idx, 4, 60);
  EXPECT_EQ(std::vector<int32_t>(idx, idx + 4), (std::vector<int32_t>{60, 61, 62, 63}));
}

TEST(StepInputs, DebugPathComponentsAreOneSafeName) {
  struct Case {
    // The name with a NUL is built with an explicit length, since a plain literal would end at the
    // NUL. Dots survive inside a longer name, but "." and ".." alone give an empty result.
    std::string name, expected;
  } cases[] = {{"logits", "logits"},         {"../../etc", ".._.._etc"}, {"a/b\\c", "a_b_c"},
               {std::string("x\0y", 3), "x_y"}, {"line\nbreak", "line_break"}, {"%s%n", "%s%n"},
               {".", ""},                    {"..", ""},                 {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(dunmar::safePathComponent(c.name), c.expected) << c.name;
}

}  // namespace nsp_model_inputs_test
}  // namespace
