// The attention-mask inputs: fill values by mask type, every write inside the bound main or
// group mask, the writers' results, and a window rearrangement whose scratch row is made
// once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dunmar/nsp/AttentionMaskInput.hpp"
#include "dunmar/qnn/QnnUtils.hpp"
#include "support/CountingNew.hpp"

namespace {
namespace nsp_attention_mask_input_test {

using dunmar::AttentionMaskSpec;
using dunmar::InferenceStep;
using dunmar::QnnUtils::Dims;
using dunmar::QnnUtils::Tensor;
using dunmar::nsp::AttentionMaskInput;

constexpr uint16_t kGuard = 0x5A5A;

Tensor maskTensor(Qnn_DataType_t type, uint32_t rows, uint32_t ctx, uint32_t bytes) {
  Tensor t;
  t.dtype = type;
  t.dims = Dims(1, rows, ctx, bytes);
  return t;
}

TEST(NspAttentionMaskInput, FillValuesFollowTheMaskType) {
  struct Case {
    Qnn_DataType_t type;
    uint32_t bytes;
    bool encoder;
    bool ok;
    uint32_t attend, masked;
  } cases[] = {
      {QNN_DATATYPE_FLOAT_16, 2, false, true, 0, 0xE3D0},
      {QNN_DATATYPE_FLOAT_32, 4, false, true, 0, 0xC47A0000},
      {QNN_DATATYPE_UFIXED_POINT_8, 1, false, true, 0xFF, 0},
      {QNN_DATATYPE_UFIXED_POINT_16, 2, false, true, 0xFFFF, 0},
      {QNN_DATATYPE_UINT_32, 4, false, true, 0xFFFFFFFF, 0},
      {QNN_DATATYPE_UFIXED_POINT_16, 2, true, true, 1, 0},
      {QNN_DATATYPE_FLOAT_16, 1, false, false, 0, 0},  // a float mask of one byte
  };
  for (const Case& c : cases) {
    Tensor t = maskTensor(c.type, 1, 8, c.bytes);
    AttentionMaskInput mask;
    mask.slot() = &t;
    EXPECT_EQ(mask.deriveValues(c.encoder), c.ok) << c.type << " " << c.bytes;
    EXPECT_EQ(mask.attendValue(), c.attend) << c.type << " " << c.bytes;
    EXPECT_EQ(mask.maskedValue(), c.masked) << c.type << " " << c.bytes;
    EXPECT_EQ(mask.elementBytes(), c.bytes);
    EXPECT_EQ(mask.elements(), 8u);
    EXPECT_TRUE(mask.writable());
  }
  AttentionMaskInput unbound;
  EXPECT_FALSE(unbound.deriveValues(false));
  EXPECT_EQ(unbound.elementBytes(), 0u);
  EXPECT_EQ(unbound.elements(), 0u);
  EXPECT_FALSE(unbound.writable());
  EXPECT_EQ(unbound.groupTensor("swa_"), nullptr);
}

TEST(NspAttentionMaskInput, WritesStayInsideTheBoundMasks) {
  const std::vector<int32_t> none;
  const AttentionMaskSpec spec(none, 2, 2, 3, 0, 0, 16);
  const InferenceStep step{4, 8, 2, 2, 3, 0, 4};  // past in 0..1, new rows from slot 4
  // The mask holds 3 of the step's 4 rows; the buffer has room for 4 and a guard.
  Tensor t = maskTensor(QNN_DATATYPE_FLOAT_16, 3, 8, 2);
  AttentionMaskInput mask;
  mask.slot() = &t;
  ASSERT_TRUE(mask.deriveValues(false));
  std::vector<uint16_t> buffer(4 * 8 + 1, kGuard);
  mask.write(buffer.data(), step, spec, false);
  std::vector<uint16_t> expected(3 * 8, kGuard);
  dunmar::writeAttentionMask<uint16_t>(expected.data(), expected.size(), step, spec, 0, 0xE3D0, false);
  EXPECT_EQ(std::vector<uint16_t>(buffer.begin(), buffer.begin() + 24), expected);
  for (size_t i = 24; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kGuard) << i;

  // Two sequences of one row each in a mask of one row: the second is not written.
  const AttentionMaskSpec batch(none, 0, 0, 2, 0, 0, 16);
  const InferenceStep first{1, 8, 0, 0, 1, 0, 7};
  Tensor one = maskTensor(QNN_DATATYPE_FLOAT_16, 1, 8, 2);
  mask.slot() = &one;
  std::fill(buffer.begin(), buffer.end(), kGuard);
  mask.writeBatch(buffer.data(), first, batch, {1, 1}, 2);
  for (size_t i = 8; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], kGuard) << i;
  EXPECT_EQ(buffer[7], 0x0000);  // the sequence's one token attends itself
  EXPECT_EQ(buffer[0], 0xE3D0);

  // A mask of three-byte elements is not written at all.
  Tensor odd = maskTensor(QNN_DATATYPE_UFIXED_POINT_8, 1, 8, 3);
  mask.slot() = &odd;
  EXPECT_FALSE(mask.writable());
  std::fill(buffer.begin(), buffer.end(), kGuard);
  mask.write(buffer.data(), step, spec, false);
  EXPECT_EQ(buffer, std::vector<uint16_t>(buffer.size(), kGuard));
}

TEST(NspAttentionMaskInput, WindowGroupMaskIsGatheredInsideItsTensor) {
  const std::vector<int32_t> none;
  const AttentionMaskSpec spec(none, 2, 2, 1, 0, 0, 16);
  const InferenceStep step{1, 8, 2, 2, 1, 0, 2};
  Tensor main = maskTensor(QNN_DATATYPE_UFIXED_POINT_8, 1, 8, 1);
  AttentionMaskInput mask;
  mask.slot() = &main;
  ASSERT_TRUE(mask.deriveValues(false));
  std::vector<uint8_t> mainBuffer(8, 0x11);
  mask.write(mainBuffer.data(), step, spec, false);
  ASSERT_EQ(mainBuffer, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}));

  // A group of four slots: slots 1..2 of the main mask land in its slots 0..1, then masked.
  Tensor group = maskTensor(QNN_DATATYPE_UFIXED_POINT_8, 1, 4, 1);
  mask.groupSlots()["swa_"] = &group;
  EXPECT_EQ(mask.groupTensor("swa_"), &group);
  mask.windowRanges() = {{1, 0, 2}, {-1, 0, 6}};
  const InferenceStep mapped{1, 4, 2, 2, 1, 0, 2};
  std::vector<uint8_t> groupBuffer(4 + 4, 0x77);
  const int32_t positions[] = {2};
  mask.writeWindowGroup(group, groupBuffer.data(), mapped, mainBuffer.data(), step, 2, positions, 0, 0);
  EXPECT_EQ(groupBuffer, (std::vector<uint8_t>{0xFF, 0xFF, 0, 0, 0x77, 0x77, 0x77, 0x77}));
}

TEST(NspAttentionMaskInput, WindowRearrangementMakesItsScratchRowOnce) {
  const InferenceStep own{1, 8, 8, 6, 1, 0, 6};
  Tensor t = maskTensor(QNN_DATATYPE_UFIXED_POINT_8, 1, 8, 1);
  AttentionMaskInput mask;
  mask.slot() = &t;
  ASSERT_TRUE(mask.deriveValues(false));
  mask.setWidestContext(16);
  mask.windowRanges() = {{0, 0, 2}, {5, 0, 3}, {-1, 0, 3}};
  std::vector<uint8_t> row{1, 2, 3, 4, 5, 6, 7, 8};
  mask.rearrangeWindow(row.data(), own);  // makes the scratch row for 16 entries
  EXPECT_EQ(row, (std::vector<uint8_t>{1, 2, 6, 7, 8, 0, 0, 0}));

  Tensor wide = maskTensor(QNN_DATATYPE_UFIXED_POINT_8, 1, 16, 1);
  mask.slot() = &wide;
  const InferenceStep wider{1, 16, 16, 14, 1, 0, 14};
  mask.windowRanges() = {{0, 0, 2}, {13, 0, 3}, {-1, 0, 11}};
  std::vector<uint8_t> longRow(16);
  for (size_t i = 0; i < longRow.size(); ++i) longRow[i] = static_cast<uint8_t>(i + 1);
  size_t allocations = 0;
  {
    const tevra::test::AllocationCount count;
    mask.rearrangeWindow(longRow.data(), wider);
    allocations = count.value();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(std::vector<uint8_t>(longRow.begin(), longRow.begin() + 6), (std::vector<uint8_t>{1, 2, 14, 15, 16, 0}));
}

}  // namespace nsp_attention_mask_input_test
}  // namespace
