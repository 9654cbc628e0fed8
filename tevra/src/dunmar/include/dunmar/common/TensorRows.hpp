// Rows of a model tensor as float32: row r holds elements [r x n, (r + 1) x n). Unsigned 8-
// and 16-bit quantised, float16 and float32 tensors are read and written (quantising rounds
// to nearest and saturates); any other type, a null buffer or a row past the tensor's
// element count returns false and touches nothing.
#pragma once

#include <cstdint>

#include "dunmar/common/Tensor.hpp"

namespace dunmar {

bool readTensorRow(const Tensor& tensor, uint64_t row, uint64_t n, float* out);
bool writeTensorRow(Tensor& tensor, uint64_t row, uint64_t n, const float* values);

}  // namespace dunmar
