// The linear-attention state of one variant found by name, the carry of a convolution state
// and the linear_attn_mask row, on hand-made descriptors and buffers.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "support/CapturingLogger.hpp"
#include "dunmar/nsp/LinearAttentionState.hpp"

namespace tevra::test {
namespace {
namespace nsp_linear_attention_state_test {

using dunmar::GraphVariant;
using dunmar::LinearAttentionFound;
using dunmar::QnnUtils::Dims;
using dunmar::QnnUtils::Tensor;

// Only the width varies, because it is the dimension the scan compares between a convolution input
// and its output.
Tensor named(const std::string& name, uint32_t width) {
  Tensor t;
  t.name = name;
  t.dims = Dims(1, width, 6, 4);
  return t;
}

// The tensor is stored in the map under its own name, and the scan returns pointers to these
// entries, so the map must outlive the result. The default width of 4 is the width of each
// convolution input below.
void add(GraphVariant::TensorMap& map, const std::string& name, uint32_t width = 4) {
  map.emplace(name, named(name, width));
}

TEST(LinearAttentionScan, FindsLayersByTheirStateTensors) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs, outputs;
    // Applied to outputs with conv_state in their name; recurrent outputs keep width 4.
    uint32_t convOutWidth;
    std::vector<uint32_t> layers;  // found
    std::string line;              // the error line, when one is logged
  };
  // The search starts from convolution outputs. With only conv_state_3_outer and a recurrent
  // output there is no layer and no error line either, whereas a real convolution output lacking a
  // partner is reported. The layer number is the first run of digits, 12 and not 7, or 0 without
  // digits. An output as wide as its input, 4 and 4, is accepted; 3 against 4 is not.
  const std::vector<Case> cases = {
      {"a complete layer", {"conv_state_3_in", "recurrent_state_3_in"}, {"conv_state_3_out", "recurrent_state_3_out"},
       36, {3}, ""},
      {"the first of two digit runs", {"l_conv_state_12_blk7_in", "l_recurrent_state_12_blk7_in"},
       {"l_conv_state_12_blk7_out", "l_recurrent_state_12_blk7_out"}, 36, {12}, ""},
      {"no digits: layer 0", {"conv_state_in", "recurrent_state_in"}, {"conv_state_out", "recurrent_state_out"}, 4,
       {0}, ""},
      {"other outputs ignored", {"conv_state_3_in"}, {"conv_state_3_outer", "past_key_3_out", "recurrent_state_3_out"},
       36, {}, ""},
      {"convolution output narrower than its input", {"conv_state_3_in", "recurrent_state_3_in"},
       {"conv_state_3_out", "recurrent_state_3_out"}, 3, {},
       "Linear attention layer 3 variant 1x64: conv_out.width (3) < conv_in.width (4)"},
      {"recurrent input missing", {"conv_state_3_in"}, {"conv_state_3_out", "recurrent_state_3_out"}, 36, {},
       "recurrent_in=0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogger capture{4};
    GraphVariant::TensorMap inputs, outputs;
    for (const auto& n : c.inputs) add(inputs, n);
    for (const auto& n : c.outputs) add(outputs, n, n.find("conv_state") != std::string::npos ? c.convOutWidth : 4);
    LinearAttentionFound found;
    dunmar::nsp::findLinearAttentionTensors(inputs, outputs, 1, 64, capture.logger(), found);
    std::vector<uint32_t> layers;
    for (const auto& [layer, t] : found) {
      layers.push_back(layer);
      // A layer is reported only with all four tensors. The assertion comes first because the
      // checks below read names through these pointers.
      ASSERT_TRUE(t.convIn && t.convOut && t.recurrentIn && t.recurrentOut);
      // Inputs come from the inputs, outputs from the outputs.
      EXPECT_EQ(t.convIn, &inputs.at(t.convIn->name));
      // Comparing addresses shows that the result refers to the caller's own map entry and not to
      // a copy.
      EXPECT_EQ(t.recurrentIn, &inputs.at(t.recurrentIn->name));
      EXPECT_EQ(t.convOut, &outputs.at(t.convOut->name));
      EXPECT_EQ(t.recurrentOut, &outputs.at(t.recurrentOut->name));
    }
    EXPECT_EQ(layers, c.layers);
    if (c.line.empty()) {
      EXPECT_TRUE(capture.texts().empty()) << ::testing::PrintToString(capture.texts());
    } else {
      ASSERT_EQ(capture.texts().size(), 1u);
      // Only a part of the line is compared, since the line for missing tensors also prints
      // addresses that change from run to run.
      EXPECT_NE(capture.texts()[0].find(c.line), std::string::npos) << capture.texts()[0];
    }
  }
}

// One convolution output is enough to make the scan expect a whole layer. Its address is
// unpredictable, so the line is checked in two pieces, before and after it.
TEST(LinearAttentionScan, MissingPartnerLineNamesEveryTensor) {
  CapturingLogger capture{4};
  GraphVariant::TensorMap inputs, outputs;
  add(outputs, "conv_state_5_out", 36);
  LinearAttentionFound found;
  dunmar::nsp::findLinearAttentionTensors(inputs, outputs, 32, 128, capture.logger(), found);
  EXPECT_TRUE(found.empty());
  ASSERT_EQ(capture.texts().size(), 1u);
  EXPECT_TRUE(capture.loggedPrefix("Linear attention layer 5 variant 32x128 missing tensors: conv_in=0x0 conv_out=0x"));
  EXPECT_NE(capture.texts()[0].find(" recurrent_in=0x0 recurrent_out=0x0 - skipping"), std::string::npos);
}

// Width 2 of state, 3 new positions: the output rows hold 5 positions of 2 channels.
TEST(LinearAttentionCarry, KeepsTheNewestPositionsOfEveryRow) {
  const Dims in(2, 2, 2, 1), out(2, 5, 2, 1);
  std::vector<uint8_t> produced(out.getSize());
  // Each byte holds its own index, so the expected state reads directly as source offsets. A row
  // takes 5 * 2 = 10 bytes and the carry skips 3 * 2 = 6 of them, which gives 6 in row 0 and 10 +
  // 6 = 16 in row 1.
  std::iota(produced.begin(), produced.end(), uint8_t{0});
  // The four extra bytes lie past the state and would reveal a copy that runs too far.
  std::vector<uint8_t> state(in.getSize() + 4, 0xEE);
  ASSERT_TRUE(dunmar::nsp::carryConvState(produced.data(), out, state.data(), in));
  // Row 0 positions 3, 4 (bytes 6..9), row 1 positions 3, 4 (bytes 16..19); the tail untouched.
  EXPECT_EQ(state, (std::vector<uint8_t>{6, 7, 8, 9, 16, 17, 18, 19, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(LinearAttentionCarry, RefusesShapesThatDoNotFit) {
  const Dims in(2, 4, 2, 2);
  // Each shape departs in one field from Dims(2, 8, 2, 2), which has the rows, channels and
  // element size of the state and enough width.
  const std::vector<std::pair<const char*, Dims>> outs = {
      {"narrower", Dims(2, 3, 2, 2)}, {"fewer rows", Dims(1, 8, 2, 2)},
      {"other channels", Dims(2, 8, 3, 2)}, {"other element size", Dims(2, 8, 2, 1)}};
  for (const auto& [name, out] : outs) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> produced(out.getSize(), 1), state(in.getSize(), 0xEE);
    EXPECT_FALSE(dunmar::nsp::carryConvState(produced.data(), out, state.data(), in));
    // A refusal must come before the first copy, so the old state is still whole.
    EXPECT_EQ(state, std::vector<uint8_t>(in.getSize(), 0xEE));
  }
}

// The mark is the number 1 in the tensor's quantisation, 1 / scale - offset, limited to 65535.
// Scale 0.5 with offset -2 gives 2 + 2 = 4, and scale 1e-9 would give a billion, so it saturates.
TEST(LinearAttentionMask, MarksTheProcessedRowsWithTheQuantisedOne) {
  struct Case {
    const char* name;
    // The row written is the smaller of capacity and variant: nProcess marks, then zeros. With
    // capacity 3, two processed and variant 6, that is 1, 1, 0.
    size_t capacity, nProcess, variant;
    dunmar::QnnUtils::QuantParam quant;
    std::vector<uint16_t> want;  // the first 6 entries; the buffer holds 6
  };
  // Stands for an entry that must not be written; it differs from every mark and from the zero
  // padding.
  const uint16_t K = 0xEEEE;
  const std::vector<Case> cases = {
      {"partial step", 6, 2, 4, {1.0 / 65535.0, 0}, {65535, 65535, 0, 0, K, K}},
      {"offset", 6, 3, 3, {0.5, -2}, {4, 4, 4, K, K, K}},
      {"saturates", 6, 1, 2, {1e-9, 0}, {65535, 0, K, K, K, K}},
      {"capacity bounds the row", 3, 2, 6, {1.0, 0}, {1, 1, 0, K, K, K}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint16_t> mask(6, K);
    dunmar::nsp::writeLinearAttnMask(mask.data(), c.capacity, c.nProcess, c.variant, c.quant);
    EXPECT_EQ(mask, c.want);
  }
}

}  // namespace nsp_linear_attention_state_test
}  // namespace
}  // namespace tevra::test
