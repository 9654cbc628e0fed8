/*
 * Moves one row of n elements between a tensor and a float array, converting by the tensor's
 * element type. Both directions first check that the row lies wholly inside the tensor, then use
 * requantize for fixed-point and float data and the half-float helpers for FLOAT_16. A refused row
 * or type gives false.
 */
#include "dunmar/common/TensorRows.hpp"

#include "dunmar/common/Fp16.hpp"
#include "dunmar/common/Requantize.hpp"
#include "dunmar/sampler/sampler-utils.hpp"

namespace dunmar {

namespace {

// Dividing avoids overflow in row * n. With count 10 and n 4, rows 0 and 1 pass and row 2 fails.
bool fits(const Tensor& tensor, uint64_t row, uint64_t n) noexcept {
  return tensor.data != nullptr && n != 0 && row < tensor.count / n;
}

int32_t fixedCode(int32_t type) noexcept {
  return type == Tensor::UFIXED_8 ? REQUANT_UFIXED_8 : type == Tensor::UFIXED_16 ? REQUANT_UFIXED_16 : REQUANT_OTHER;
}

}  // namespace

bool readTensorRow(const Tensor& tensor, uint64_t row, uint64_t n, float* out) {
  if (!fits(tensor, row, n)) return false;
  const RequantParams asFloat{1.0, 0, REQUANT_FLOAT_32};
  switch (tensor.type) {
    case Tensor::UFIXED_8:
    case Tensor::UFIXED_16:
      requantize(tensor.data, row * n, {tensor.scale, tensor.offset, fixedCode(tensor.type)}, out, 0, asFloat, n);
      return true;
    case Tensor::FLOAT_16: {
      const auto* h = static_cast<const uint16_t*>(tensor.data) + row * n;
      for (uint64_t i = 0; i < n; ++i) out[i] = halfToFloat(h[i]);
      return true;
    }
    case Tensor::FLOAT_32:
      requantize(tensor.data, row * n, asFloat, out, 0, asFloat, n);
      return true;
    default:
      return false;
  }
}

bool writeTensorRow(Tensor& tensor, uint64_t row, uint64_t n, const float* values) {
  if (!fits(tensor, row, n)) return false;
  const RequantParams asFloat{1.0, 0, REQUANT_FLOAT_32};
  switch (tensor.type) {
    case Tensor::UFIXED_8:
    case Tensor::UFIXED_16:
      // The ratio is 1 / scale here: with scale 0.5 and offset -10, 3.0 is stored as 3 / 0.5 + 10
      // = 16.
      requantize(values, 0, asFloat, tensor.data, row * n, {tensor.scale, tensor.offset, fixedCode(tensor.type)}, n);
      return true;
    case Tensor::FLOAT_16:
      return fp32ToFp16(static_cast<uint16_t*>(tensor.data) + row * n, values, n);
    case Tensor::FLOAT_32:
      requantize(values, 0, asFloat, tensor.data, row * n, asFloat, n);
      return true;
    default:
      return false;
  }
}

}  // namespace dunmar
