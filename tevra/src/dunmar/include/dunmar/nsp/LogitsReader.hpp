// The logits output of the NPU language model's last split, read after a step: the last n of
// the step's n_process rows of `vocab` values, as floats into a caller's buffer, appended to a
// Tensor's own storage, or as a Tensor that views the output buffer; and the same per query
// of a batched run. The reader keeps the output's shape (values per row, batch size) and no
// data; what it hands out as a view stays valid until the next step overwrites the output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "QnnTypes.h"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/kv/InferenceStep.hpp"

namespace dunmar {

namespace QnnUtils {
struct Tensor;
}

namespace nsp {

// The rows one read takes from the logits output: `count` elements from `data`, and for a
// batched run the same rows of query i at `data` + i x `queryStride` bytes.
struct LogitsRows {
  const QnnUtils::Tensor* tensor = nullptr;
  const uint8_t* data = nullptr;
  size_t count = 0;        // n x vocab
  size_t queryStride = 0;  // the output's bytes / the batch size
};

class LogitsReader {
 public:
  // Values per logits row and queries per batched run.
  void configure(uint64_t vocab, uint32_t batchSize) noexcept {
    m_vocab = vocab;
    m_batchSize = batchSize;
  }
  uint64_t vocab() const noexcept { return m_vocab; }

  // The element types the readers convert: float32, float16, unsigned 8/16-bit fixed point.
  static bool supports(Qnn_DataType_t type) noexcept;

  // Locates the last n of the step's n_process rows in `tensor` (the step variant's logits
  // output, or null) whose buffer is `buffer`. A graph that holds fewer rows than its window
  // holds the window's last rows. False, with the model error in `error`, for a missing
  // output or buffer ("Failed to get output layer tensor spec"), n > 1 rows from a graph that
  // holds fewer ("Requested all logits, but graph only produces one logit") and rows the
  // graph does not hold. Located rows lie inside the output for a step with n_process at most
  // its variant.
  bool locate(const QnnUtils::Tensor* tensor, const void* buffer, const InferenceStep& step, int n, LogitsRows& rows,
              std::string& error) const;

  // The rows as floats (exact for float types; (q + offset) x scale in double for fixed
  // point) into `out`; at most `capacity` values are written. Returns the values written, 0
  // for a type the readers do not convert.
  size_t dequantize(const LogitsRows& rows, float* out, size_t capacity) const noexcept;

  // The rows into `out`: float16 data, and any data with `copy`, is converted and appended
  // to out.values (grown to hold it; fixed point in float precision) with `data` pointing
  // at the storage and the count covering what it holds; float32 and fixed-point data
  // without `copy` is viewed where it lies. Returns rows.count, 0 for a type the readers do
  // not convert (out unchanged).
  size_t toTensor(const LogitsRows& rows, Tensor& out, bool copy) const;

  // The rows of each of `queries` queries (at most the batch size) into outs[i], each
  // prepared as toTensor prepares an empty tensor and replacing what outs[i] held. Throws
  // std::out_of_range when outs holds fewer tensors. Returns rows.count x queries, 0 for a
  // type the readers do not convert (outs unchanged).
  size_t toTensors(const LogitsRows& rows, std::vector<Tensor>& outs, uint64_t queries, bool copy) const;

 private:
  uint64_t m_vocab = 0;
  uint32_t m_batchSize = 1;
};

}  // namespace nsp

}  // namespace dunmar
