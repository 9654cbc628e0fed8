// The position inputs: one rotary record per prefix, released together; the step's position
// ids in one reused row buffer; absolute position ids that never pass their input.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "dunmar/nsp/PositionInputs.hpp"
#include "support/CountingNew.hpp"

namespace {
namespace nsp_position_inputs_test {

using dunmar::AttentionMaskSpec;
using dunmar::InferenceStep;
using dunmar::nsp::PositionInputs;

// Exercises PositionInputs from three sides: its records of rotary tables looked up by prefix, the
// position row it builds for a step, and a static writer of absolute position ids. The step row
// lives in a buffer owned by the object, so a returned pointer shows the latest call's content and
// may stop being valid when a wider row is requested.
TEST(NspPositionInputs, OneRecordPerPrefixReleasedTogether) {
  PositionInputs inputs;
  inputs.addRope("default_", 4);
  inputs.addRope("kv2_", 8);
  EXPECT_EQ(inputs.find("absent_"), nullptr);
  inputs["abs_"];  // made empty on first use
  ASSERT_EQ(inputs.tables().size(), 3u);
  EXPECT_EQ(inputs.find("kv2_")->width(), 8u);
  EXPECT_EQ(inputs.find("abs_")->width(), 0u);

  dunmar::PositionalEncodingConfig rope;
  rope.ropeTheta = 10000.0;
  for (const char* prefix : {"default_", "kv2_"}) {
    inputs[prefix].setDataType(QNN_DATATYPE_FLOAT_32);
    ASSERT_TRUE(inputs[prefix].compute(rope, 16, {}).ok);
  }
  inputs.releaseRopeTables();
  // The loop also covers "abs_", which has width 0 and was not computed, so the release has to
  // cope with a record without tables.
  for (const auto& [prefix, tables] : inputs.tables()) EXPECT_FALSE(tables.allocated()) << prefix;
}

TEST(NspPositionInputs, StepPositionsReuseOneRowBuffer) {
  const std::vector<int32_t> none;
  const AttentionMaskSpec spec(none, 10, 10, 6, 0, 0, 64);
  PositionInputs inputs;
  const int32_t* first = inputs.stepPositions(spec, 0, 3, 8);
  // Positions start at the spec's 10, and the slots after the 3 requested ones are zero. The row
  // is copied out at once because the next call overwrites it.
  EXPECT_EQ(std::vector<int32_t>(first, first + 8), (std::vector<int32_t>{10, 11, 12, 0, 0, 0, 0, 0}));
  const int32_t* again = nullptr;
  const int32_t* batch = nullptr;
  size_t allocations = 0;
  {
    // Counting covers this block alone; the vectors built for the comparisons allocate and must
    // stay outside it. Both calls need at most the 8 entries already held.
    const tevra::test::AllocationCount count;
    again = inputs.stepPositions(spec, 3, 3, 4);
    batch = inputs.batchPositions(spec, 0, 3, 8, 6, 6);
    allocations = count.value();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(again, first);
  EXPECT_EQ(batch, first);
  EXPECT_EQ(std::vector<int32_t>(batch, batch + 4), (std::vector<int32_t>{10, 11, 12, 0}));
  // A wider step grows the buffer.
  const int32_t* wide = inputs.stepPositions(spec, 0, 6, 16);
  EXPECT_EQ(wide[5], 15);
  EXPECT_EQ(wide[15], 0);
}

TEST(NspPositionInputs, AbsolutePositionsStayInsideTheirInput) {
  struct Case {
    const char* name;
    InferenceStep step;
    size_t elements;
    bool encoder;
    std::vector<int32_t> expected;  // the input, then two guard entries
  } cases[] = {
      {"decoder", {4, 16, 5, 5, 2, 0, 12}, 4, false, {5, 6, 0, 0, -7, -7}},
      {"encoder right-aligned", {4, 4, 0, 0, 2, 0, 0}, 4, true, {0, 0, 0, 1, -7, -7}},
      {"input shorter than the step", {4, 16, 5, 5, 4, 0, 12}, 2, false, {5, 6, -7, -7, -7, -7}},
      {"encoder in a short input", {4, 4, 0, 0, 4, 0, 0}, 3, true, {0, 1, 2, -7, -7, -7}},
  };
  for (const Case& c : cases) {
    // Filled with the guard value, so entries beyond `elements` keep -7 unless the writer passes
    // its input. With 2 elements for 4 positions, 5 and 6 are written and the rest is dropped.
    std::vector<int32_t> ids(c.expected.size(), -7);
    PositionInputs::writeAbsolutePositions(ids.data(), c.elements, c.step, c.encoder);
    EXPECT_EQ(ids, c.expected) << c.name;
  }
}

}  // namespace nsp_position_inputs_test
}  // namespace
