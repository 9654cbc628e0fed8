/*
 * Collects named input tensors, grouped per name into iterations of up to m_batchSize tensors.
 * addTensorData copies the caller's bytes through createTensor, then files the tensor at the
 * position in m_cursors, which holds the iteration and the index within its batch for each name.
 * Names advance independently of each other.
 */
#include "pipeline/DataLoader.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_map>

#include "support/Exception.hpp"

namespace tevra::pipeline {

void DataLoader::setMaxIterations(uint64_t n) {
  m_iterations = n;
  // Shrinking destroys the iterations past n and growing adds empty ones. Names added later use
  // m_iterations only as capacity to reserve.
  for (auto& [name, iterations] : m_data) iterations.resize(n);
}

int32_t DataLoader::getDataType(const std::string& name) {
  static const std::unordered_map<std::string, int32_t> kTypes = {
      {"uint8", dunmar::Tensor::UFIXED_8},
      {"uint16", dunmar::Tensor::UFIXED_16},
      {"int32", dunmar::Tensor::INT_32},
      {"int64", dunmar::Tensor::INT_64},
      {"float16", dunmar::Tensor::FLOAT_16},
      {"float32", dunmar::Tensor::FLOAT_32},
      {"QNN_DATATYPE_UFIXED_POINT_8", dunmar::Tensor::UFIXED_8},
      {"QNN_DATATYPE_UFIXED_POINT_16", dunmar::Tensor::UFIXED_16},
      {"QNN_DATATYPE_INT_32", dunmar::Tensor::INT_32},
      {"QNN_DATATYPE_INT_64", dunmar::Tensor::INT_64},
      {"QNN_DATATYPE_FLOAT_16", dunmar::Tensor::FLOAT_16},
      {"QNN_DATATYPE_FLOAT_32", dunmar::Tensor::FLOAT_32},
  };
  const auto it = kTypes.find(name);
  if (it == kTypes.end()) throw Exception(TEVRA_STATUS_ERROR_GENERAL, "Unsupported data type: " + name);
  return it->second;
}

uint64_t DataLoader::getDataTypeSize(int32_t type) noexcept {
  switch (type) {
    case dunmar::Tensor::UFIXED_8:
      return 1;
    case dunmar::Tensor::UFIXED_16:
    case dunmar::Tensor::FLOAT_16:
      return 2;
    case dunmar::Tensor::INT_64:
      return 8;
    // Covers the 32-bit types and any value not listed above.
    default:
      return 4;
  }
}

dunmar::Tensor DataLoader::createTensor(const void* data, uint64_t size, const std::string& dataType, int32_t offset,
                                        const std::vector<uint32_t>& dimensions, double scale) {
  const int32_t type = getDataType(dataType);
  const uint64_t elementSize = getDataTypeSize(type);
  dunmar::Tensor tensor;
  tensor.type = type;
  tensor.scale = scale;
  tensor.offset = offset;
  // Rounds down to whole elements: 7 bytes of float16 give 3 elements, and 6 bytes are copied. The
  // dimensions are stored as given, not compared with this count.
  tensor.count = size / elementSize;
  tensor.dims = dimensions;
  tensor.borrowed = false;
  if (tensor.count != 0) {
    // No object can be larger: refused as a failed allocation without asking the allocator.
    if (tensor.count > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()) / elementSize) {
      throw std::bad_alloc();
    }
    const uint64_t bytes = tensor.count * elementSize;
    // A tensor that claims elements always holds them: no count over null data.
    void* block = std::malloc(bytes);
    if (block == nullptr) throw std::bad_alloc();
    if (data != nullptr) {
      std::memcpy(block, data, bytes);
    } else {
      std::memset(block, 0, bytes);
    }
    tensor.data = block;
  }
  return tensor;
}

void DataLoader::addTensorData(const std::string& name, const void* data, uint64_t size, const std::string& dataType,
                               int32_t offset, const std::vector<uint32_t>& dimensions, double scale) {
  if (data == nullptr || size == 0) {
    throw Exception(TEVRA_STATUS_ERROR_GENERAL, "DataLoader::addTensorData received null or empty data");
  }
  // Built before the maps are touched, so an unknown type or failed allocation leaves the cursor
  // and stored data unchanged.
  dunmar::Tensor tensor = createTensor(data, size, dataType, offset, dimensions, scale);
  auto& cursor = m_cursors[name];
  auto entry = m_data.find(name);
  if (entry == m_data.end()) {
    entry = m_data.emplace(name, std::vector<std::vector<dunmar::Tensor>>()).first;
    entry->second.reserve(m_iterations);
  }
  auto& iterations = entry->second;
  const uint64_t i = cursor.first;
  // The slot may already exist, either from setMaxIterations or from an earlier tensor of the same
  // batch.
  if (iterations.size() <= i) {
    iterations.resize(i + 1);
    iterations[i].reserve(m_batchSize);
  }
  iterations[i].push_back(std::move(tensor));
  // With a batch size of 2, the first two tensors go to iteration 0 and the third to iteration 1,
  // leaving the cursor at (1, 1). A batch size of 0 acts like 1.
  if (++cursor.second >= m_batchSize) {
    cursor.first = i + 1;
    cursor.second = 0;
  }
}

uint64_t DataLoader::getIteration(const std::string& name) const {
  // find, unlike operator[], adds no cursor for an unknown name.
  const auto it = m_cursors.find(name);
  return it == m_cursors.end() ? 0 : it->second.first;
}

uint64_t DataLoader::getBatchIndex(const std::string& name) const {
  const auto it = m_cursors.find(name);
  return it == m_cursors.end() ? 0 : it->second.second;
}

void DataLoader::clear() noexcept {
  // Both maps go together: a cursor left behind would make the next tensor of that name start at a
  // later iteration, after empty ones.
  m_data.clear();
  m_cursors.clear();
}

}  // namespace tevra::pipeline
