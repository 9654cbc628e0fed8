/*
 * Finds the rows of logits a step produced in a graph's output buffer and hands them out as floats
 * or as tensors. locate checks the request and fills a LogitsRows with pointer, value count and
 * query stride; dequantize, toTensor and toTensors read from that record, so they need a locate
 * that returned true. Tensors either own converted floats or view the buffer directly, in which
 * case they are valid only as long as that buffer and its contents.
 */
#include "dunmar/nsp/LogitsReader.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "dunmar/nsp/StepData.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

namespace dunmar::nsp {

namespace {

// A tensor without parameters gets scale 1 and offset 0, which leaves values unchanged.
QnnUtils::QuantParam quantOf(const QnnUtils::Tensor& tensor) {
  return tensor.quantParams.empty() ? QnnUtils::QuantParam{1.0, 0} : tensor.quantParams[0];
}

bool isFixedPoint(Qnn_DataType_t type) {
  return type == QNN_DATATYPE_UFIXED_POINT_8 || type == QNN_DATATYPE_UFIXED_POINT_16;
}

// Floats of a tensor read: fixed point in float precision, the float types exactly.
void convert(Qnn_DataType_t type, const uint8_t* data, size_t count, const QnnUtils::QuantParam& q, float* out) {
  if (isFixedPoint(type))
    dequantizeToFloatSingle(type, data, count, q.scale, q.offset, out);
  else
    dequantizeToFloat(type, data, count, q.scale, q.offset, out);
}

// `t` views the data where it lies, in its own element type and quantisation.
void view(Tensor& t, const uint8_t* data, Qnn_DataType_t type, const QnnUtils::QuantParam& q) {
  // Only three types can be expressed here, so callers convert FLOAT_16 to floats instead of
  // viewing it.
  const bool floating = type == QNN_DATATYPE_FLOAT_32;
  t.data = const_cast<uint8_t*>(data);
  t.type = floating ? Tensor::FLOAT_32 : (type == QNN_DATATYPE_UFIXED_POINT_8 ? Tensor::UFIXED_8 : Tensor::UFIXED_16);
  t.scale = floating ? 1.0 : q.scale;
  t.offset = floating ? 0 : q.offset;
}

}  // namespace

bool LogitsReader::supports(Qnn_DataType_t type) noexcept {
  return type == QNN_DATATYPE_FLOAT_16 || type == QNN_DATATYPE_FLOAT_32 || isFixedPoint(type);
}

bool LogitsReader::locate(const QnnUtils::Tensor* tensor, const void* buffer, const InferenceStep& step, int n,
                          LogitsRows& rows, std::string& error) const {
  if (!tensor) {
    error = "Failed to get output layer tensor spec";
    return false;
  }
  // The row total spans all batches, while rowsPerBatch below leaves the batch dimension out.
  const size_t elements = tensor->dims.getNumElements() * size_t{tensor->dims.batch};
  const size_t heldRows = m_vocab == 0 ? 0 : elements / m_vocab;
  if (n > 1 && static_cast<size_t>(n) > heldRows) {
    error = "Requested all logits, but graph only produces one logit";
    return false;
  }
  // The processed rows are rows n_process - n .. n_process - 1 of the window. A graph that
  // holds fewer rows than its window holds the window's last rows.
  const size_t window = static_cast<size_t>(std::max(step.variant, 0));
  const size_t rowsPerBatch = m_vocab == 0 ? 0 : tensor->dims.getNumElements() / m_vocab;
  const size_t endRow = static_cast<size_t>(std::max(step.n_process, 0));
  const size_t wanted = endRow >= static_cast<size_t>(n) ? endRow - static_cast<size_t>(n) : 0;
  // For a window of 128 and a graph holding 1 row, heldFrom is 127. With n 1, n_process 128 wants
  // row 127 and reads held row 0; n_process 100 wants row 99 and is refused.
  const size_t heldFrom = rowsPerBatch < window ? window - rowsPerBatch : 0;
  // The first test also protects the second: once wanted is at least heldFrom, endRow is too, and
  // the subtraction cannot wrap.
  if (wanted < heldFrom || endRow - heldFrom > heldRows) {
    error = fmt::format("The graph's logits hold only the last {} of {} rows; row {} of the step is not among them",
                        rowsPerBatch, window, endRow == 0 ? 0 : endRow - 1);
    return false;
  }
  if (!buffer) {
    error = "Failed to get output layer tensor spec";
    return false;
  }
  const size_t firstRow = wanted - heldFrom;
  rows.tensor = tensor;
  rows.data = static_cast<const uint8_t*>(buffer) + m_vocab * firstRow * QnnUtils::DataType(tensor->dtype).size();
  rows.count = static_cast<size_t>(n) * m_vocab;
  // A stride in bytes, which toTensors adds to a byte pointer; count above is in values and covers
  // one query.
  rows.queryStride = static_cast<size_t>(tensor->dims.getSize()) / std::max<uint32_t>(m_batchSize, 1);
  return true;
}

// Writes at most capacity values and returns how many, or 0 when the type cannot be converted.
size_t LogitsReader::dequantize(const LogitsRows& rows, float* out, size_t capacity) const noexcept {
  const QnnUtils::QuantParam q = quantOf(*rows.tensor);
  const size_t count = std::min(rows.count, capacity);
  return dequantizeToFloat(rows.tensor->dtype, rows.data, count, q.scale, q.offset, out) ? count : 0;
}

size_t LogitsReader::toTensor(const LogitsRows& rows, Tensor& out, bool copy) const {
  const Qnn_DataType_t type = rows.tensor->dtype;
  if (!supports(type)) return 0;
  const QnnUtils::QuantParam q = quantOf(*rows.tensor);
  const size_t count = rows.count;
  if (type == QNN_DATATYPE_FLOAT_16 || copy) {
    // Converted values are appended: a tensor holding 4 values that receives 4 more ends with
    // count 8, and the call returns 4. The data pointer is set again afterwards because the resize
    // may move the storage.
    const size_t m = out.count;
    if (out.values.size() < m + count) out.values.resize(m + count);
    convert(type, rows.data, count, q, out.values.data() + m);
    out.data = out.values.data();
    out.count = m + count;
    out.type = Tensor::FLOAT_32;
    out.scale = 1.0;
    out.offset = 0;
    return count;
  }
  // A view replaces what the tensor described before, rather than appending to it.
  view(out, rows.data, type, q);
  out.count = count;
  out.borrowed = true;
  return count;
}

size_t LogitsReader::toTensors(const LogitsRows& rows, std::vector<Tensor>& outs, uint64_t queries, bool copy) const {
  const Qnn_DataType_t type = rows.tensor->dtype;
  if (!supports(type)) return 0;
  const QnnUtils::QuantParam q = quantOf(*rows.tensor);
  const size_t count = rows.count;
  for (uint64_t i = 0; i < queries; ++i) {
    // at throws when outs has fewer entries than queries; slots before that one are already
    // replaced.
    Tensor& out = outs.at(i);
    // Starting from a new tensor means values left in the slot by an earlier step are replaced,
    // unlike the appending in toTensor.
    Tensor fresh;
    const uint8_t* data = rows.data + i * rows.queryStride;
    if (copy || type == QNN_DATATYPE_FLOAT_16) {
      fresh.values.resize(count);
      convert(type, data, count, q, fresh.values.data());
      fresh.data = fresh.values.data();
      fresh.type = Tensor::FLOAT_32;
    } else {
      view(fresh, data, type, q);
    }
    fresh.count = count;
    out = std::move(fresh);
  }
  return count * queries;
}

}  // namespace dunmar::nsp
