// The input accumulator: conversion into the generator's quantisation, raw appends, the
// position tracker and the running total, and exact sizes beyond single precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Accumulator.hpp"

namespace {
namespace accumulator_test {

using tevra::Accumulator;

// The first constructor argument reserves room and adds no content: 64 gives a capacity of at
// least 64 while the size stays 0.
TEST(Accumulator, StartsEmptyInFloat) {
  const Accumulator a(64, 4);
  EXPECT_EQ(a.size(), 0u);
  EXPECT_GE(a.capacity(), 64u);
  EXPECT_EQ(a.dataType(), "QNN_DATATYPE_FLOAT_32");
  EXPECT_EQ(a.scale(), 1.0);
  EXPECT_EQ(a.offset(), 0);
  EXPECT_EQ(a.bytesPerElement(), 4.0f);
  EXPECT_TRUE(a.segments().empty());
  EXPECT_EQ(a.tracker()->position, 0u);
  EXPECT_EQ(a.total(), 0);
}

TEST(Accumulator, FloatRowsAreCopiedAndCounted) {
  Accumulator a(0, 3);
  const float row[3] = {1.5f, -2.0f, 0.25f};
  EXPECT_TRUE(a.append(row, "QNN_DATATYPE_FLOAT_32", 0, 3, 1, 1.0));
  ASSERT_EQ(a.size(), 12u);
  EXPECT_EQ(std::memcmp(a.data(), row, sizeof row), 0);
  // Tracker and total count rows here: three floats take 12 bytes but advance each by 1.
  EXPECT_EQ(a.tracker()->position, 1u);
  EXPECT_EQ(a.total(), 1);
}

TEST(Accumulator, FloatIntoSixteenBitQuantisation) {
  Accumulator a(0, 4);
  const double s = 0.01;
  const int32_t o = -1000;
  a.setQuantization("QNN_DATATYPE_UFIXED_POINT_16", o, s, 2.0f);
  const float x[4] = {0.0f, 1.234f, -3.0f, 5.5f};
  // A float source's scale and offset are not read (encoders report 0 for float outputs).
  a.append(x, "QNN_DATATYPE_FLOAT_32", 7, 4, 1, 0.0);
  ASSERT_EQ(a.size(), 8u);
  std::vector<uint16_t> got(4);
  std::memcpy(got.data(), a.data(), 8);
  // The stored value is round(x / scale - offset), so the offset is subtracted: 1.234 / 0.01 +
  // 1000 = 1123.4 is stored as 1123, and -3.0 becomes 700. All four inputs stay within 16 bits, so
  // clamping plays no part.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], static_cast<uint16_t>(std::lround(x[i] / s - o))) << i;
  // A later quantisation leaves what is stored alone.
  a.setQuantization("QNN_DATATYPE_FLOAT_32", 0, 1.0, 4.0f);
  std::memcpy(got.data(), a.data(), 8);
  EXPECT_EQ(got[1], static_cast<uint16_t>(std::lround(1.234 / s - o)));
}

TEST(Accumulator, RawBytesMoveTheTrackerByWholeRows) {
  struct Case {
    float bytesPerElement;
    uint64_t length;
    uint32_t rows;
  };
  // A row is 1024 elements times the given bytes per element, whatever the type's name suggests:
  // 8192 bytes make 2 rows at 4.0 and 4 rows at 2.0. 4095 bytes are one short of a row, so they
  // are stored in full but move the tracker by 0.
  for (const Case c : {Case{4.0f, 8192, 2}, Case{2.0f, 8192, 4}, Case{4.0f, 4095, 0}, Case{4.0f, 0, 0}}) {
    Accumulator a(0, 1024);
    a.setQuantization("QNN_DATATYPE_UFIXED_POINT_16", 0, 1.0, c.bytesPerElement);
    const std::vector<uint8_t> bytes(c.length, 7);
    EXPECT_TRUE(a.appendRaw(bytes.data(), bytes.size()));
    EXPECT_EQ(a.size(), c.length);
    EXPECT_EQ(a.tracker()->position, c.rows) << c.length;
    // Unlike append, appendRaw leaves the running total alone even when the tracker moves.
    EXPECT_EQ(a.total(), 0);
  }
}

TEST(Accumulator, ClearKeepsTheTrackerResetZeroesIt) {
  Accumulator a(0, 2);
  const float row[2] = {1, 2};
  a.append(row, "QNN_DATATYPE_FLOAT_32", 0, 2, 1, 1.0);
  // Gives clear a segment to drop; without it the empty check below would hold trivially.
  a.addSegment(0, 1, 16, 24);
  a.clear();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_TRUE(a.segments().empty());
  EXPECT_EQ(a.total(), 0);
  EXPECT_EQ(a.tracker()->position, 1u);
  a.append(row, "QNN_DATATYPE_FLOAT_32", 0, 2, 1, 1.0);
  EXPECT_EQ(a.tracker()->position, 2u);
  // Kept from before the reset to show that the tracker is zeroed in place: an earlier holder sees
  // position 0, and the accumulator still hands out the same object.
  const auto tracker = a.tracker();
  a.reset();
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(tracker->position, 0u);
  EXPECT_EQ(a.tracker(), tracker);
}

TEST(Accumulator, UnsupportedPairChangesNothing) {
  Accumulator a(0, 2);
  const float row[2] = {1, 2};
  // A row stored beforehand gives size, position and total nonzero values, so the checks after the
  // throw would notice a partial write or count as well as a wipe.
  a.append(row, "QNN_DATATYPE_FLOAT_32", 0, 2, 1, 1.0);
  const uint16_t half[2] = {0x3C00, 0x4000};
  EXPECT_THROW(a.append(half, "QNN_DATATYPE_FLOAT_16", 0, 2, 1, 1.0), std::runtime_error);
  EXPECT_EQ(a.size(), 8u);
  EXPECT_EQ(a.tracker()->position, 1u);
  EXPECT_EQ(a.total(), 1);
}

// Byte counts and start elements are exact above 2^24 elements, where single precision
// would round them and write past the grown buffer.
TEST(Accumulator, SizesAreExactBeyondSinglePrecision) {
  // 2^24 + 1 = 16777217 is the first whole number a float cannot hold; it would round to 16777216.
  constexpr uint64_t kCount = (uint64_t{1} << 24) + 1;
  Accumulator a(0, 1);
  a.setQuantization("QNN_DATATYPE_UFIXED_POINT_8", 0, 1.0, 1.0f);
  const std::vector<uint8_t> source(kCount, 3);
  // This single element shifts the later blocks: the second starts at element 1 and the third at
  // kCount + 1. The final size, 2^25 + 3, is again a number that single precision cannot
  // represent.
  a.append(source.data(), "QNN_DATATYPE_UFIXED_POINT_8", 0, 1, 1, 1.0);
  a.append(source.data(), "QNN_DATATYPE_UFIXED_POINT_8", 0, kCount, 1, 1.0);
  ASSERT_EQ(a.size(), kCount + 1);
  a.append(source.data(), "QNN_DATATYPE_UFIXED_POINT_8", 0, kCount, 1, 1.0);
  ASSERT_EQ(a.size(), 2 * kCount + 1);
  // The last element of the third block, then its first; a start or length off by one would
  // disturb these edges.
  EXPECT_EQ(a.data()[2 * kCount], 3);
  EXPECT_EQ(a.data()[kCount + 1], 3);
}

}  // namespace accumulator_test
}  // namespace
