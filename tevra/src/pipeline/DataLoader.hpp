// The training data of a pipeline: per tensor name, the iterations, each a batch of owned
// tensors in arrival order. Every name fills its own iterations, batch by batch.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dunmar/common/Tensor.hpp"

namespace tevra::pipeline {

class DataLoader {
 public:
  using Data = dunmar::TrainingData;

  // Sets the iteration count and resizes every name's iterations to exactly n (cursors stay).
  void setMaxIterations(uint64_t n);
  void setBatchSize(uint64_t n) noexcept { m_batchSize = n; }
  uint64_t maxIterations() const noexcept { return m_iterations; }
  uint64_t batchSize() const noexcept { return m_batchSize; }

  // Adds a tensor built from a copy of the bytes to the name's current batch. Null data or
  // size 0: tevra::Exception -1 "DataLoader::addTensorData received null or empty data";
  // a type name outside the table: -1 "Unsupported data type: " + name. Nothing changes then.
  void addTensorData(const std::string& name, const void* data, uint64_t size, const std::string& dataType,
                     int32_t offset, const std::vector<uint32_t>& dimensions, double scale);

  Data& getData() noexcept { return m_data; }
  uint64_t getIteration(const std::string& name) const;
  uint64_t getBatchIndex(const std::string& name) const;
  void clear() noexcept;

  // The tensor type code of a data type name ("uint8" .. "float32" and the six QNN names).
  static int32_t getDataType(const std::string& name);
  // Element size of codes 1 to 5; 4 for any other code.
  static uint64_t getDataTypeSize(int32_t type) noexcept;
  // An owned tensor of size / element size elements (a trailing part is dropped), copied from
  // `data` or zeroed when it is null. Throws std::bad_alloc when the block cannot be had.
  static dunmar::Tensor createTensor(const void* data, uint64_t size, const std::string& dataType, int32_t offset,
                                     const std::vector<uint32_t>& dimensions, double scale);

 private:
  Data m_data;
  std::unordered_map<std::string, std::pair<uint64_t, uint64_t>> m_cursors;
  uint64_t m_batchSize = 1;
  uint64_t m_iterations = 1;
};

}  // namespace tevra::pipeline
