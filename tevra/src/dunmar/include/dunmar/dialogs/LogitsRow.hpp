// A borrowed view of one row of a logits tensor that holds several rows of n-vocab values:
// the draft-and-verify dialogs read each verified position's row in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dunmar/common/Tensor.hpp"

namespace dunmar::detail {

// Points `view` at row `row` (n-vocab elements from element row x n-vocab) with the tensor's
// element type, scale and offset. The caller keeps row < the tensor's rows; `view` is reused
// between rows, so after the first call nothing is allocated.
inline void logitsRow(const Tensor& logits, uint64_t vocab, size_t row, Tensor& view) {
  view.data = static_cast<uint8_t*>(logits.data) + Tensor::elementSize(logits.type) * vocab * row;
  view.type = logits.type;
  view.scale = logits.scale;
  view.offset = logits.offset;
  view.count = vocab;
  if (view.dims.size() != 2) view.dims.assign(2, 0);
  view.dims[0] = 1;
  view.dims[1] = static_cast<uint32_t>(vocab);
  view.borrowed = true;
}

}  // namespace dunmar::detail
