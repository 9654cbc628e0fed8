// Per-channel quantisation of LM-head weights into 8-bit codes: truncation in double,
// saturation to the type's codes (never the low 8 bits of a wider value), channel parameters
// along the width, and nothing written for an empty extent.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dunmar/nsp/LmHeadQuant.hpp"

namespace tevra::test {
namespace {
namespace nsp_lm_head_quant_test {

using dunmar::nsp::int8RangeOf;
using dunmar::nsp::LmHeadShape;
using dunmar::nsp::quantizeLmHead;
using dunmar::QnnUtils::QuantParam;

TEST(LmHeadQuant, OneWeightIntoOneCode) {
  struct Case {
    const char* name;
    float weight;
    QuantParam quant;
    Qnn_DataType_t type;
    uint8_t code;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"128.5 truncates", 0.25f, {0.5, -128}, QNN_DATATYPE_UFIXED_POINT_8, 128},
      {"-130 saturates, not 0x7E", -13.0f, {0.1, 0}, QNN_DATATYPE_UFIXED_POINT_8, 0},
      {"300 saturates at 255", 30.0f, {0.1, 0}, QNN_DATATYPE_UFIXED_POINT_8, 255},
      {"6.99999 in double is 6", 0.7f, {0.1, 0}, QNN_DATATYPE_UFIXED_POINT_8, 6},
      {"-1.5 truncates toward zero", -0.15f, {0.1, 0}, QNN_DATATYPE_SFIXED_POINT_8, 0xFF},
      {"signed low bound", -13.0f, {0.1, 0}, QNN_DATATYPE_SFIXED_POINT_8, 0x80},
      {"signed high bound", 13.0f, {0.1, 0}, QNN_DATATYPE_SFIXED_POINT_8, 0x7F},
      {"NaN takes the low bound", nan, {0.1, -128}, QNN_DATATYPE_UFIXED_POINT_8, 0},
      {"scale 0 saturates", 1.0f, {0.0, 0}, QNN_DATATYPE_UFIXED_POINT_8, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t code = 0x55;
    quantizeLmHead(&c.weight, LmHeadShape{1, 1, 1}, &c.quant, int8RangeOf(c.type), &code);
    EXPECT_EQ(code, c.code);
  }
}

// Height 2, width 3 channels, 2 values per channel: element (i, j, k) uses channel j.
TEST(LmHeadQuant, ChannelsRunAlongTheWidth) {
  const LmHeadShape shape{2, 3, 2};
  const std::vector<QuantParam> params = {{1.0, 0}, {0.5, -10}, {0.25, -100}};
  std::vector<float> w(shape.elements());
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(i);
  std::vector<uint8_t> codes(shape.elements() + 2, 0xEE);
  quantizeLmHead(w.data(), shape, params.data(), int8RangeOf(QNN_DATATYPE_UFIXED_POINT_8), codes.data());
  // Row (i, j) holds w = 6i + 2j + k; code = w / scale_j - offset_j.
  const std::vector<uint8_t> want = {0, 1, 14, 16, 116, 120, 6, 7, 26, 28, 140, 144, 0xEE, 0xEE};
  EXPECT_EQ(codes, want);
}

TEST(LmHeadQuant, EmptyExtentWritesNothing) {
  for (const LmHeadShape shape : {LmHeadShape{0, 3, 2}, LmHeadShape{2, 0, 2}, LmHeadShape{2, 3, 0}}) {
    const float w[1] = {1.0f};
    const QuantParam q[3] = {};
    uint8_t codes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    quantizeLmHead(w, shape, q, int8RangeOf(QNN_DATATYPE_UFIXED_POINT_8), codes);
    EXPECT_EQ(codes[0], 0xEE);
  }
}

TEST(LmHeadQuant, OnlyEightBitFixedPointIsAccepted) {
  EXPECT_TRUE(int8RangeOf(QNN_DATATYPE_UFIXED_POINT_8).valid);
  EXPECT_TRUE(int8RangeOf(QNN_DATATYPE_SFIXED_POINT_8).valid);
  for (Qnn_DataType_t t : {QNN_DATATYPE_UFIXED_POINT_16, QNN_DATATYPE_UINT_8, QNN_DATATYPE_FLOAT_32})
    EXPECT_FALSE(int8RangeOf(t).valid) << t;
}

}  // namespace nsp_lm_head_quant_test
}  // namespace
}  // namespace tevra::test
