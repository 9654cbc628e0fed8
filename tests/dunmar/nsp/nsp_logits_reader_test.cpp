// The logits output reader: which rows a step reads (and the refusals), floats never written
// past the caller's capacity, tensors that convert into their own storage or view the output,
// and one tensor per query of a batched run.
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dunmar/nsp/LogitsReader.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

namespace {
namespace nsp_logits_reader_test {

using dunmar::InferenceStep;
using dunmar::QnnUtils::Dims;
using dunmar::nsp::LogitsReader;
using dunmar::nsp::LogitsRows;

// Checks a reader that works in two stages: locate turns a graph output, a step and a row count
// into a LogitsRows record, and dequantize, toTensor or toTensors then read through that record.
// The record points into the Output's own buffer, so an Output has to outlive the rows located in
// it. Cell values encode their batch, row and column, which lets an expected float show exactly
// which row was read.
constexpr uint64_t kVocab = 4;

// A logits output of `batches` x `rows` rows of kVocab 16-bit values, value = 10 x row + column
// (+ 100 x batch), scale 0.5 and offset -2.
struct Output {
  dunmar::QnnUtils::Tensor tensor;
  // The cells are 16 bits wide whatever dtype is declared, so the INT_32 outputs serve to check a
  // refusal and hold no real 32-bit values.
  std::vector<uint16_t> data;
  Output(uint32_t rows, uint32_t batches = 1, Qnn_DataType_t type = QNN_DATATYPE_UFIXED_POINT_16) {
    tensor.dtype = type;
    tensor.dims = Dims(1, rows, static_cast<uint32_t>(kVocab), 2);
    tensor.dims.batch = batches;
    // A cell q reads as (q + offset) * scale, so 20 becomes (20 - 2) * 0.5 = 9.
    tensor.quantParams = {{0.5, -2}};
    // Batch is the outermost index: one query's rows are contiguous and the next query starts rows
    // * kVocab cells later.
    for (uint32_t b = 0; b < batches; ++b)
      for (uint32_t r = 0; r < rows; ++r)
        for (uint32_t c = 0; c < kVocab; ++c) data.push_back(static_cast<uint16_t>(100 * b + 10 * r + c));
  }
};

LogitsReader reader(uint32_t batchSize = 1) {
  LogitsReader r;
  r.configure(kVocab, batchSize);
  return r;
}

// The rows asked for end at row nProcess - 1, not at the variant's last row, so nProcess below
// variant moves the start of the read back.
InferenceStep step(int32_t variant, int32_t nProcess) { return {variant, 16, 0, 0, nProcess, 0, 16 - variant}; }

TEST(NspLogitsReader, LocatesTheLastProcessedRowsOrRefuses) {
  const LogitsReader r = reader();
  Output all(4);
  LogitsRows rows;
  std::string error;
  // n_process 3, n 2: rows 1 and 2.
  ASSERT_TRUE(r.locate(&all.tensor, all.data.data(), step(4, 3), 2, rows, error)) << error;
  EXPECT_EQ(rows.tensor, &all.tensor);
  // The first row is nProcess - n = 3 - 2 = 1, one row of kVocab cells into the buffer.
  EXPECT_EQ(rows.data, reinterpret_cast<const uint8_t*>(all.data.data() + 1 * kVocab));
  EXPECT_EQ(rows.count, 2 * kVocab);
  // The stride is in bytes, 16 cells * 2 = 32, while count above is in values.
  EXPECT_EQ(rows.queryStride, all.data.size() * 2);

  // A one-row graph holds the window's last row.
  Output last(1);
  ASSERT_TRUE(r.locate(&last.tensor, last.data.data(), step(4, 4), 1, rows, error)) << error;
  // Row 3 of the step is the graph's row 0, so the data starts at the buffer itself.
  EXPECT_EQ(rows.data, reinterpret_cast<const uint8_t*>(last.data.data()));

  struct Case {
    const char* name;
    const dunmar::QnnUtils::Tensor* tensor;
    const void* buffer;
    InferenceStep step;
    int n;
    std::string error;
  } cases[] = {
      {"no output", nullptr, all.data.data(), step(4, 3), 1, "Failed to get output layer tensor spec"},
      {"no buffer", &all.tensor, nullptr, step(4, 3), 1, "Failed to get output layer tensor spec"},
      {"all rows of a one-row graph", &last.tensor, last.data.data(), step(4, 4), 2,
       "Requested all logits, but graph only produces one logit"},
      {"a row the graph does not hold", &last.tensor, last.data.data(), step(4, 2), 1,
       "The graph's logits hold only the last 1 of 4 rows; row 1 of the step is not among them"},
  };
  // The last case wants row 2 - 1 = 1, but a one-row graph of variant 4 holds just row 3.
  for (const Case& c : cases) {
    // The string is shared by the cases, and the first two expect the same text; without clearing
    // it, a refusal that set no message could pass on the previous one.
    error.clear();
    EXPECT_FALSE(r.locate(c.tensor, c.buffer, c.step, c.n, rows, error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(NspLogitsReader, FloatsStayInsideTheCapacity) {
  const LogitsReader r = reader();
  Output out(4);
  LogitsRows rows;
  std::string error;
  ASSERT_TRUE(r.locate(&out.tensor, out.data.data(), step(4, 4), 2, rows, error));
  // One float more than the two located rows need, so that a write past the capacity would change
  // a 42.
  std::vector<float> floats(2 * kVocab + 1, 42.0f);
  EXPECT_EQ(r.dequantize(rows, floats.data(), 2 * kVocab), 2 * kVocab);
  EXPECT_EQ(floats[0], (20 - 2) * 0.5f);      // row 2, column 0
  EXPECT_EQ(floats[7], (33 - 2) * 0.5f);      // row 3, column 3
  EXPECT_EQ(floats[2 * kVocab], 42.0f);
  std::fill(floats.begin(), floats.end(), 42.0f);
  // A capacity below the located count cuts the copy inside a row: 3 of the 8 floats are written,
  // and the return value says so.
  EXPECT_EQ(r.dequantize(rows, floats.data(), 3), 3u);
  EXPECT_EQ(floats[2], (22 - 2) * 0.5f);
  EXPECT_EQ(floats[3], 42.0f);

  Output ints(4, 1, QNN_DATATYPE_INT_32);
  // Locating does not refuse the element type; the refusal comes from dequantize, as 0 floats
  // written and an untouched buffer.
  ASSERT_TRUE(r.locate(&ints.tensor, ints.data.data(), step(4, 4), 1, rows, error));
  EXPECT_FALSE(LogitsReader::supports(QNN_DATATYPE_INT_32));
  std::fill(floats.begin(), floats.end(), 42.0f);
  EXPECT_EQ(r.dequantize(rows, floats.data(), floats.size()), 0u);
  EXPECT_EQ(floats, std::vector<float>(floats.size(), 42.0f));
}

TEST(NspLogitsReader, TensorsConvertIntoTheirStorageOrViewTheOutput) {
  const LogitsReader r = reader();
  Output out(4);
  LogitsRows rows;
  std::string error;
  ASSERT_TRUE(r.locate(&out.tensor, out.data.data(), step(4, 1), 1, rows, error));

  // Without copy: a view of the quantised row.
  dunmar::Tensor view;
  EXPECT_EQ(r.toTensor(rows, view, false), kVocab);
  // The view shares memory with the output, so scale and offset have to travel with it for whoever
  // converts the values later.
  EXPECT_EQ(view.data, rows.data);
  EXPECT_EQ(view.type, dunmar::Tensor::UFIXED_16);
  EXPECT_EQ(view.scale, 0.5);
  EXPECT_EQ(view.offset, -2);
  EXPECT_EQ(view.count, kVocab);
  EXPECT_TRUE(view.borrowed);

  // With copy: floats appended to the storage, in float precision.
  dunmar::Tensor copied;
  EXPECT_EQ(r.toTensor(rows, copied, true), kVocab);
  EXPECT_EQ(r.toTensor(rows, copied, true), kVocab);
  EXPECT_EQ(copied.count, 2 * kVocab);
  ASSERT_GE(copied.values.size(), 2 * kVocab);
  // Appending may move the vector's storage, so data has to be set again after the second call.
  EXPECT_EQ(copied.data, copied.values.data());
  EXPECT_EQ(copied.type, dunmar::Tensor::FLOAT_32);
  // Column 1 of the second copy of row 0: (1 - 2) * 0.5 = -0.5.
  EXPECT_EQ(copied.values[kVocab + 1], (1.0f + -2.0f) * 0.5f);

  // Float16 data is converted whatever `copy` says.
  Output halves(1, 1, QNN_DATATYPE_FLOAT_16);
  // The output still carries scale 0.5 and offset -2, which must not be applied here: the first
  // value stays 1.0 instead of becoming -0.5.
  halves.data = {0x3C00, 0x4000, 0xBC00, 0x0000};
  ASSERT_TRUE(r.locate(&halves.tensor, halves.data.data(), step(1, 1), 1, rows, error));
  dunmar::Tensor half;
  EXPECT_EQ(r.toTensor(rows, half, false), kVocab);
  EXPECT_EQ(half.values, (std::vector<float>{1.0f, 2.0f, -1.0f, 0.0f}));

  Output ints(1, 1, QNN_DATATYPE_INT_32);
  ASSERT_TRUE(r.locate(&ints.tensor, ints.data.data(), step(1, 1), 1, rows, error));
  dunmar::Tensor untouched;
  EXPECT_EQ(r.toTensor(rows, untouched, true), 0u);
  EXPECT_EQ(untouched.data, nullptr);
  EXPECT_EQ(untouched.count, 0u);
}

TEST(NspLogitsReader, OneTensorPerQueryOfABatchedRun) {
  const LogitsReader r = reader(2);
  Output out(4, 2);
  LogitsRows rows;
  std::string error;
  ASSERT_TRUE(r.locate(&out.tensor, out.data.data(), step(4, 3), 1, rows, error));
  std::vector<dunmar::Tensor> outs(2);
  // Old content in the second tensor tells replacing apart from the appending that toTensor does.
  outs[1].values = {9.0f};
  outs[1].count = 1;
  ASSERT_EQ(r.toTensors(rows, outs, 2, true), 2 * kVocab);
  for (int b = 0; b < 2; ++b) {
    ASSERT_EQ(outs[b].count, kVocab) << b;  // replaced, not appended
    // Row 3 - 1 = 2 is read in both queries; for query 1 the cell 120 gives (120 - 2) * 0.5 = 59.
    EXPECT_EQ(outs[b].values[0], (100.0f * b + 20.0f - 2.0f) * 0.5f) << b;
  }
  // The same tensors turn from owners of floats into views, query 1 lying one byte stride after
  // query 0.
  ASSERT_EQ(r.toTensors(rows, outs, 2, false), 2 * kVocab);
  EXPECT_EQ(outs[1].data, rows.data + rows.queryStride);
  EXPECT_EQ(outs[1].type, dunmar::Tensor::UFIXED_16);

  std::vector<dunmar::Tensor> one(1);
  // Two queries do not fit one tensor, and the caller's vector is not grown to make room.
  EXPECT_THROW(r.toTensors(rows, one, 2, true), std::out_of_range);
}

}  // namespace nsp_logits_reader_test
}  // namespace
