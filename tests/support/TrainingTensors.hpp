// Owned integer tensors for the training-step tests, and their values read back.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "dunmar/common/OwnedTensor.hpp"
#include "dunmar/common/Tensor.hpp"

namespace tevra::test {

// int64 (type 4) or int32 (type 3) values; dims [count] unless given.
inline dunmar::Tensor intTensor(int32_t type, const std::vector<int64_t>& values, std::vector<uint32_t> dims = {}) {
  dunmar::Tensor t = dunmar::detail::makeOwnedTensor(type, values.size());
  t.dims = dims.empty() ? std::vector<uint32_t>{static_cast<uint32_t>(values.size())} : std::move(dims);
  for (size_t i = 0; i < values.size(); ++i) {
    if (type == dunmar::Tensor::INT_64) {
      static_cast<int64_t*>(t.data)[i] = values[i];
    } else {
      static_cast<int32_t*>(t.data)[i] = static_cast<int32_t>(values[i]);
    }
  }
  return t;
}

// The values of an int64 tensor (empty for another type).
inline std::vector<int64_t> int64Values(const dunmar::Tensor& t) {
  if (t.type != dunmar::Tensor::INT_64 || t.data == nullptr) return {};
  const auto* p = static_cast<const int64_t*>(t.data);
  return std::vector<int64_t>(p, p + t.count);
}

}  // namespace tevra::test
