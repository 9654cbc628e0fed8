// The owner of one prefix's rotary tables: both tables allocated together, reused and
// released; the fill in the bound inputs' quantisation; row copies that never write past
// either bound input and stop at a position outside the tables.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "dunmar/nsp/RopeTables.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

namespace {
namespace nsp_rope_tables_test {

using dunmar::PositionalEncodingConfig;
using dunmar::QnnUtils::Dims;
using dunmar::QnnUtils::Tensor;
using dunmar::nsp::RopeTables;

constexpr uint8_t kGuard = 0xA5;

PositionalEncodingConfig rope(int32_t dim) {
  PositionalEncodingConfig c;
  c.ropeDim = dim;
  c.ropeTheta = 10000.0;
  return c;
}

// A bound input of `rows` rows of `width` elements of `bytes` bytes each.
Tensor input(Qnn_DataType_t type, uint32_t rows, uint32_t width, uint32_t bytes) {
  Tensor t;
  t.dtype = type;
  t.dims = Dims(1, rows, width, bytes);
  return t;
}

// Tables of `rows` float16 rows of width 4, bound to inputs of `sinRows` / `cosRows` rows.
struct Bound {
  Tensor sin, cos;
  RopeTables tables{4};
  Bound(size_t rows, uint32_t sinRows, uint32_t cosRows)
      : sin(input(QNN_DATATYPE_FLOAT_16, sinRows, 4, 2)), cos(input(QNN_DATATYPE_FLOAT_16, cosRows, 4, 2)) {
    tables.sinSlot() = &sin;
    tables.cosSlot() = &cos;
    tables.setDataType(QNN_DATATYPE_FLOAT_16);
    const auto result = tables.compute(rope(4), rows, {});
    EXPECT_TRUE(result.ok) << result.error;
  }
};

TEST(NspRopeTables, BothTablesExistTogetherAndAreReusedAndReleased) {
  RopeTables empty(4);
  EXPECT_EQ(empty.width(), 4u);
  EXPECT_FALSE(empty.allocated());
  EXPECT_EQ(empty.rowBytes(), 0u);  // no element type yet
  EXPECT_EQ(empty.tableBytes(), 0u);
  // Tables of no bytes are neither made nor filled: no type, no columns, no rows.
  EXPECT_TRUE(empty.compute(rope(4), 16, {}).ok);
  EXPECT_FALSE(empty.allocated());
  RopeTables narrow(0);
  narrow.setDataType(QNN_DATATYPE_FLOAT_32);
  EXPECT_TRUE(narrow.compute(rope(4), 16, {}).ok);
  EXPECT_FALSE(narrow.allocated());

  Bound b(16, 1, 1);
  RopeTables& t = b.tables;
  ASSERT_TRUE(t.allocated());
  EXPECT_EQ(t.rows(), 16u);
  EXPECT_EQ(t.rowBytes(), 8u);
  EXPECT_EQ(t.tableBytes(), 16u * 8u);
  // The same tables as the fill writes for the same rows.
  std::vector<uint16_t> sin(16 * 4), cos(16 * 4);
  ASSERT_TRUE(dunmar::fillRopeTables(rope(4), 16, 4, QNN_DATATYPE_FLOAT_16, 1.0, 0, {}, sin.data(), cos.data()).ok);
  EXPECT_EQ(std::memcmp(t.sinTable(), sin.data(), t.tableBytes()), 0);
  EXPECT_EQ(std::memcmp(t.cosTable(), cos.data(), t.tableBytes()), 0);

  // Computed again for the same rows: the same buffers; for other rows: new ones.
  const uint8_t* first = t.sinTable();
  ASSERT_TRUE(t.compute(rope(4), 16, {}).ok);
  EXPECT_EQ(t.sinTable(), first);
  ASSERT_TRUE(t.compute(rope(4), 8, {}).ok);
  EXPECT_EQ(t.rows(), 8u);

  // A type of the same element size keeps the tables; another size drops them.
  t.setDataType(QNN_DATATYPE_UFIXED_POINT_16);
  EXPECT_TRUE(t.allocated());
  t.setDataType(QNN_DATATYPE_FLOAT_32);
  EXPECT_FALSE(t.allocated());
  EXPECT_EQ(t.rows(), 0u);
  ASSERT_TRUE(t.compute(rope(4), 8, {}).ok);

  t.releaseRopeTables();
  EXPECT_FALSE(t.allocated());
  EXPECT_EQ(t.sinTable(), nullptr);
  EXPECT_EQ(t.cosTable(), nullptr);
  EXPECT_EQ(t.tableBytes(), 0u);
  EXPECT_EQ(t.sinTensor(), &b.sin);  // the bound inputs stay
  t.releaseRopeTables();             // harmless when repeated

  // Moved tables change owner; the destructor frees what is left (the sanitizer run checks).
  ASSERT_TRUE(t.compute(rope(4), 8, {}).ok);
  RopeTables moved(std::move(t));
  EXPECT_TRUE(moved.allocated());
  EXPECT_EQ(moved.width(), 4u);
}

TEST(NspRopeTables, FixedPointTablesTakeTheCosineInputsQuantisation) {
  Tensor sinIn = input(QNN_DATATYPE_UFIXED_POINT_8, 1, 4, 1);
  Tensor cosIn = sinIn;
  cosIn.quantParams = {{2.0 / 255, -128}};
  sinIn.quantParams = {{1.0, 0}};  // not read
  RopeTables t(4);
  t.sinSlot() = &sinIn;
  t.cosSlot() = &cosIn;
  t.setDataType(QNN_DATATYPE_UFIXED_POINT_8);
  ASSERT_TRUE(t.compute(rope(4), 8, {}).ok);
  std::vector<uint8_t> sin(8 * 4), cos(8 * 4);
  dunmar::fillRopeTables(rope(4), 8, 4, QNN_DATATYPE_UFIXED_POINT_8, 2.0 / 255, -128, {}, sin.data(), cos.data());
  EXPECT_EQ(std::memcmp(t.sinTable(), sin.data(), sin.size()), 0);
  EXPECT_EQ(std::memcmp(t.cosTable(), cos.data(), cos.size()), 0);

  // Refusals of the fill pass through; a configuration error throws.
  RopeTables ints(4);
  ints.setDataType(QNN_DATATYPE_INT_32);
  const auto refused = ints.compute(rope(4), 8, {});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "Unsupported position ids datatype QNN_DATATYPE_INT_32");
  PositionalEncodingConfig yarn = rope(4);
  yarn.ropeScaling.ropeType = dunmar::RopeScalingType::YARNROPE;
  yarn.ropeScaling.yarn.dim = 3;
  RopeTables odd(4);
  odd.setDataType(QNN_DATATYPE_FLOAT_32);
  EXPECT_THROW(odd.compute(yarn, 8, {}), dunmar::RopeConfigError);
}

TEST(NspRopeTables, RowCopiesStayInsideBothInputs) {
  struct Case {
    const char* name;
    uint32_t sinRows, cosRows;  // rows the bound inputs hold
    std::vector<int32_t> positions;
    size_t firstRow;
    bool ok;
    size_t written;  // rows written from firstRow on
    int32_t outside;
  } cases[] = {
      {"all rows", 4, 4, {3, 0, 15, 7}, 0, true, 4, 0},
      {"from row 2", 4, 4, {5, 6}, 2, true, 2, 0},
      {"the smaller input bounds both", 4, 2, {1, 2, 3, 4}, 0, true, 2, 0},
      {"rows past the inputs are not written", 3, 3, {1, 2, 3}, 1, true, 2, 0},
      {"stops at a position past the tables", 4, 4, {1, 16, 2}, 0, false, 1, 16},
      {"stops at a negative position", 4, 4, {4, 5, -1, 6}, 0, false, 2, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bound b(16, c.sinRows, c.cosRows);
    const size_t row = b.tables.rowBytes();
    std::vector<uint8_t> sinOut(c.sinRows * row + 8, kGuard), cosOut(c.cosRows * row + 8, kGuard);
    int32_t outside = 0;
    EXPECT_EQ(b.tables.copyRopeRows(c.positions.data(), c.positions.size(), c.firstRow, sinOut.data(), cosOut.data(),
                                    outside),
              c.ok);
    if (!c.ok) {
      EXPECT_EQ(outside, c.outside);
    }
    for (size_t j = 0; j < c.written; ++j) {
      const size_t from = static_cast<size_t>(c.positions[j]) * row;
      EXPECT_EQ(std::memcmp(sinOut.data() + (c.firstRow + j) * row, b.tables.sinTable() + from, row), 0) << j;
      EXPECT_EQ(std::memcmp(cosOut.data() + (c.firstRow + j) * row, b.tables.cosTable() + from, row), 0) << j;
    }
    // Nothing before the first row, nothing after the last row written.
    const auto untouched = [&](const std::vector<uint8_t>& out, size_t from, size_t to) {
      for (size_t i = from; i < to; ++i)
        if (out[i] != kGuard) return false;
      return true;
    };
    EXPECT_TRUE(untouched(sinOut, 0, c.firstRow * row));
    EXPECT_TRUE(untouched(sinOut, (c.firstRow + c.written) * row, sinOut.size()));
    EXPECT_TRUE(untouched(cosOut, 0, c.firstRow * row));
    EXPECT_TRUE(untouched(cosOut, (c.firstRow + c.written) * row, cosOut.size()));
  }

  // Without tables, inputs or buffers nothing is written.
  Bound b(16, 4, 4);
  std::vector<uint8_t> out(64, kGuard);
  const int32_t positions[] = {1, 2};
  int32_t outside = 0;
  EXPECT_TRUE(b.tables.copyRopeRows(positions, 2, 0, nullptr, out.data(), outside));
  b.tables.releaseRopeTables();
  EXPECT_TRUE(b.tables.copyRopeRows(positions, 2, 0, out.data(), out.data(), outside));
  RopeTables unbound(4);
  unbound.setDataType(QNN_DATATYPE_FLOAT_16);
  ASSERT_TRUE(unbound.compute(rope(4), 16, {}).ok);
  EXPECT_TRUE(unbound.copyRopeRows(positions, 2, 0, out.data(), out.data(), outside));
  EXPECT_EQ(out, std::vector<uint8_t>(64, kGuard));
}

}  // namespace nsp_rope_tables_test
}  // namespace
