// Per-channel quantisation of LM-head weights into an 8-bit fixed-point graph input: float32
// values in the tensor's element order (height outermost, then width, then channel
// innermost), channel parameters along the width.
#pragma once

#include <cstdint>

#include "QnnTypes.h"
#include "dunmar/qnn/QnnUtils.hpp"

namespace dunmar::nsp {

// Extent of the weight input: height x width x channel elements, one byte each.
struct LmHeadShape {
  uint32_t height = 0;
  uint32_t width = 0;  // one quantisation channel per width index
  uint32_t channel = 0;
  uint64_t elements() const { return uint64_t{height} * width * channel; }
};

// The codes an 8-bit fixed-point type holds; `valid` is false for every other type.
struct Int8Range {
  bool valid = false;
  double low = 0.0;
  double high = 0.0;
};
Int8Range int8RangeOf(Qnn_DataType_t type);

// destination[i] = w[i] / scale_j - offset_j (j the width index of element i), computed in
// double, truncated toward zero and saturated to `range` (NaN gives range.low). Reads
// shape.elements() floats from `weights` and shape.width entries of `params`; writes exactly
// shape.elements() bytes of `destination` and nothing when an extent is 0.
void quantizeLmHead(const float* weights, const LmHeadShape& shape, const QnnUtils::QuantParam* params,
                    const Int8Range& range, uint8_t* destination);

}  // namespace dunmar::nsp
