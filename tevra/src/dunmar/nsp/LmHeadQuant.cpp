#include "dunmar/nsp/LmHeadQuant.hpp"

namespace dunmar::nsp {

Int8Range int8RangeOf(Qnn_DataType_t type) {
  switch (type) {
    case QNN_DATATYPE_UFIXED_POINT_8: return {true, 0.0, 255.0};
    case QNN_DATATYPE_SFIXED_POINT_8: return {true, -128.0, 127.0};
    default: return {};
  }
}

void quantizeLmHead(const float* weights, const LmHeadShape& shape, const QnnUtils::QuantParam* params,
                    const Int8Range& range, uint8_t* destination) {
  // Bounds and parameters in locals: the byte stores may alias anything reached through a
  // pointer, which would reload them for every element.
  const double low = range.low;
  const double high = range.high;
  const uint64_t rowLength = shape.channel;
  uint64_t index = 0;
  for (uint32_t i = 0; i < shape.height; ++i) {
    for (uint32_t j = 0; j < shape.width; ++j) {
      const double scale = params[j].scale;
      const double offset = params[j].offset;
      const float* w = weights + index;
      uint8_t* out = destination + index;
      for (uint64_t k = 0; k < rowLength; ++k) {
        double q = static_cast<double>(w[k]) / scale - offset;
        // Comparisons written so that NaN takes the low bound; the result then fits int32.
        q = q > low ? q : low;
        q = q < high ? q : high;
        out[k] = static_cast<uint8_t>(static_cast<int32_t>(q));
      }
      index += rowLength;
    }
  }
}

}  // namespace dunmar::nsp
