/*
 * Allocates an owned tensor with malloc; the division keeps the byte size from overflowing, a type
 * without an element size throws, and a zero count returns before any allocation.
 */
#include "dunmar/common/OwnedTensor.hpp"

#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

namespace dunmar::detail {

Tensor makeOwnedTensor(int32_t type, uint64_t count) {
  const size_t element = Tensor::elementSize(type);
  if (element == 0 || count > std::numeric_limits<size_t>::max() / element) throw std::bad_alloc();
  Tensor tensor;
  tensor.type = type;
  tensor.count = count;
  tensor.borrowed = false;
  if (count == 0) return tensor;
  tensor.data = std::malloc(static_cast<size_t>(count) * element);
  if (tensor.data == nullptr) throw std::bad_alloc();
  return tensor;
}

}  // namespace dunmar::detail
