/*
 * Computes tensor sizes from a data type and a shape, either in floating point or in wrapping
 * integers. An empty shape counts as one element, and a zero dimension makes the result zero.
 */
#include "dunmar/qnn/TensorSizes.hpp"

#include "dunmar/qnn/QnnNames.hpp"

namespace pal::sizes {

namespace {
// Works in double so that a fractional size per element is not lost before the multiplication;
// whole numbers are exact up to 2^53.
template <typename T>
double product(const std::vector<T>& dims) {
  double p = 1.0;
  for (T d : dims) p *= static_cast<double>(d);
  return p;
}
template <typename T>
uint64_t productInt(const std::vector<T>& dims) {
  uint64_t p = 1;
  for (T d : dims) p *= static_cast<uint64_t>(d);
  return p;
}
}  // namespace

// Rounds down after multiplying: at half a byte per element, 3 elements give 1.5 and so 1.
uint64_t tensorBytes(uint32_t dataType, const std::vector<uint32_t>& dims) {
  return static_cast<uint64_t>(dunmar::getDataTypeBytesPerElement(dataType) * product(dims));
}

uint64_t tensorBytes(uint32_t dataType, const std::vector<uint64_t>& dims) {
  return static_cast<uint64_t>(dunmar::getDataTypeBytesPerElement(dataType) * product(dims));
}

// Cuts the element size to whole bytes first, then the result to 32 bits: 4 bytes times 2^30
// elements is 2^32, which becomes 0.
uint32_t tensorBytesTruncated(uint32_t dataType, const std::vector<uint32_t>& dims) {
  const uint64_t element = static_cast<uint64_t>(dunmar::getDataTypeBytesPerElement(dataType));
  return static_cast<uint32_t>(element * productInt(dims));
}

double tensorBytesExact(uint32_t dataType, const std::vector<uint32_t>& dims) {
  return dunmar::getDataTypeBytesPerElement(dataType) * product(dims);
}

// A size of zero is reported as failure, though bytes is written either way.
bool tensorBytes(uint32_t dataType, const std::vector<uint32_t>& dims, uint64_t& bytes) {
  bytes = tensorBytes(dataType, dims);
  return bytes != 0;
}

uint64_t elementCount(const std::vector<uint32_t>& dims) { return productInt(dims); }

}  // namespace pal::sizes
