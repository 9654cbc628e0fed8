#include "dunmar/common/Tensor.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace dunmar {

namespace {

// A malloc'd duplicate of an owned source buffer: null for an unknown type or a zero count.
void* duplicateOwned(const Tensor& source) {
  const size_t element = Tensor::elementSize(source.type);
  if (element == 0 || source.count == 0) return nullptr;
  if (source.count > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()) / element) {
    throw std::bad_alloc();
  }
  const size_t bytes = static_cast<size_t>(source.count) * element;
  void* copy = std::malloc(bytes);
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, source.data, bytes);
  return copy;
}

// `data` of a tensor whose value storage is `values`, at the place `source.data` has in
// `source.values`.
void* rebased(const Tensor& source, std::vector<float>& values) {
  const auto offset = static_cast<const unsigned char*>(source.data) -
                      reinterpret_cast<const unsigned char*>(source.values.data());
  return reinterpret_cast<unsigned char*>(values.data()) + offset;
}

}  // namespace

size_t Tensor::elementSize(int32_t type) noexcept {
  switch (type) {
    case UFIXED_8: return 1;
    case UFIXED_16: return 2;
    case INT_32: return 4;
    case INT_64: return 8;
    case FLOAT_16: return 2;
    case FLOAT_32: return 4;
    default: return 0;
  }
}

Tensor::Tensor(const Tensor& other)
    : type(other.type),
      scale(other.scale),
      offset(other.offset),
      count(other.count),
      dims(other.dims),
      borrowed(other.borrowed),
      values(other.values) {
  if (other.dataInValues()) {
    data = rebased(other, values);
  } else if (other.borrowed || other.data == nullptr) {
    data = other.data;
  } else {
    data = duplicateOwned(other);
  }
}

Tensor& Tensor::operator=(const Tensor& other) {
  if (this == &other) return *this;
  // The new buffer is made first, so a failed allocation leaves this tensor as it was.
  const bool deep = other.ownsData();
  void* fresh = deep ? duplicateOwned(other) : nullptr;
  void* old = ownsData() ? data : nullptr;
  try {
    dims = other.dims;
    values = other.values;
  } catch (...) {
    std::free(fresh);
    throw;
  }
  std::free(old);
  type = other.type;
  scale = other.scale;
  offset = other.offset;
  count = other.count;
  borrowed = other.borrowed;
  if (other.dataInValues()) {
    data = rebased(other, values);
  } else if (deep) {
    data = fresh;
  } else {
    data = other.data;
  }
  return *this;
}

Tensor::Tensor(Tensor&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      type(std::exchange(other.type, NO_TYPE)),
      scale(std::exchange(other.scale, 1.0)),
      offset(std::exchange(other.offset, 0)),
      count(std::exchange(other.count, 0)),
      dims(std::move(other.dims)),
      borrowed(std::exchange(other.borrowed, true)),
      values(std::move(other.values)) {
  // A moved vector keeps its buffer, so a `data` into the storage stays valid.
  other.dims.clear();
  other.values.clear();
}

Tensor& Tensor::operator=(Tensor&& other) noexcept {
  if (this == &other) return *this;
  if (ownsData()) std::free(data);
  data = std::exchange(other.data, nullptr);
  type = std::exchange(other.type, NO_TYPE);
  scale = std::exchange(other.scale, 1.0);
  offset = std::exchange(other.offset, 0);
  count = std::exchange(other.count, 0);
  dims = std::move(other.dims);
  borrowed = std::exchange(other.borrowed, true);
  values = std::move(other.values);
  other.dims.clear();
  other.values.clear();
  return *this;
}

Tensor::~Tensor() {
  if (ownsData()) std::free(data);
}

}  // namespace dunmar
