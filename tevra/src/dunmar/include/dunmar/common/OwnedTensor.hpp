// A tensor that owns a fresh heap buffer, as the training step and the noise schedulers hand
// out: the buffer is released by the tensor (and duplicated by its copies).
#pragma once

#include <cstdint>

#include "dunmar/common/Tensor.hpp"

namespace dunmar::detail {

// `count` elements of `type` (a code 1 to 6), uninitialised (no buffer for a count of 0);
// scale 1.0, offset 0, no dimensions. Throws std::bad_alloc when the buffer cannot be had or its size overflows.
Tensor makeOwnedTensor(int32_t type, uint64_t count);

}  // namespace dunmar::detail
