// How the NPU models, the KV cache and the QNN wrapper look at QNN tensors: data types,
// four-dimensional shapes, tensor descriptors, name prefixes, raw files, quantisation texts
// and the mapping of performance profiles to the extensions' profile codes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "BackendExtensionsInterface.hpp"
#include "QnnTypes.h"
#include "dunmar/engines/PerformanceProfile.hpp"

namespace dunmar::QnnUtils {

class DataType {
 public:
  DataType() = default;
  explicit DataType(Qnn_DataType_t code) : m_code(code) {}
  // Bytes per element; sub-byte types count one byte, STRING and unknown codes 0.
  uint32_t size() const;
  // The code's high byte: 0 signed int, 1 unsigned int, 2 float, 3/4 signed/unsigned fixed
  // point, 5 bool, 6 string.
  int32_t typeClass() const { return static_cast<int32_t>(m_code >> 8); }
  Qnn_DataType_t value() const { return m_code; }
  const char* name() const;

 private:
  Qnn_DataType_t m_code = QNN_DATATYPE_UNDEFINED;
};

struct Dims {
  uint32_t batch = 1;
  uint32_t height = 1;
  uint32_t width = 1;
  uint32_t channel = 1;
  uint32_t bitwidth = 0;  // bytes per element

  Dims() = default;
  Dims(uint32_t height, uint32_t width, uint32_t channel, uint32_t bitwidth)
      : height(height), width(width), channel(channel), bitwidth(bitwidth) {}
  // Reads the first four entries (std::out_of_range for fewer): entry 0 gives the batch as
  // the batch size decides, entries 1-3 height, width and channel.
  Dims(const std::vector<uint32_t>& dims, uint32_t bitwidth, uint32_t batchSize);

  // Height and width exchanged, batch 1.
  Dims transpose() const;
  bool operator==(const Dims& o) const {
    return height == o.height && width == o.width && channel == o.channel && bitwidth == o.bitwidth;
  }
  bool operator!=(const Dims& o) const { return !(*this == o); }

  // 0 batch, 1 height, 2 width, 3 channel; std::out_of_range beyond.
  uint32_t at(size_t index) const;
  uint32_t getNumElements() const { return height * width * channel; }
  uint64_t getSize() const {
    return static_cast<uint64_t>(batch) * bitwidth * static_cast<uint64_t>(getNumElements());
  }
  uint64_t getAlignedSize() const { return (getSize() + 7) & ~uint64_t{7}; }
  uint32_t getMaxDim() const;
  std::vector<uint32_t> toVector() const { return {batch, height, width, channel}; }
};

// A quantised value q stands for (q + offset) * scale.
struct QuantParam {
  double scale = 0.0;
  int32_t offset = 0;
};

struct Tensor {
  Qnn_Tensor_t* tensor = nullptr;  // not owned
  std::string name;
  Dims dims;
  std::vector<QuantParam> quantParams;
  Qnn_DataType_t dtype = QNN_DATATYPE_UNDEFINED;

  Tensor() = default;
  // Reads the fields QNN tensor versions 1 and 2 share; std::logic_error without a name.
  Tensor(Qnn_Tensor_t* tensor, uint32_t batchSize);
};

// A tensor's data type name, first quantisation (0.0 and 0 without one) and element width.
void describeTensor(const Tensor& tensor, std::string& dataType, double& scale, int32_t& offset, uint64_t& width);

// Scales in fixed notation with 20 decimals and offsets, each list joined by ", ".
std::pair<std::string, std::string> joinValues(const std::vector<QuantParam>& params);

template <typename Set>
bool startsWithAnyPrefix(const std::string& name, const Set& prefixes) {
  for (const auto& p : prefixes)
    if (name.compare(0, p.size(), p) == 0 && p.size() <= name.size()) return true;
  return false;
}

// The first prefix of the set, in its iteration order, that the name begins with; empty
// when none does.
template <typename Set>
std::string getMatchingPrefix(const std::string& name, const Set& prefixes) {
  for (const auto& p : prefixes)
    if (p.size() <= name.size() && name.compare(0, p.size(), p) == 0) return p;
  return {};
}

// The text with the first occurrence of `from` replaced by `to`.
std::string replaceFirst(const std::string& text, const std::string& from, const std::string& to);

// Creates missing parent directories, then writes the bytes; false when the directories or
// the file cannot be made or written.
bool writeRawData(const void* data, size_t size, const std::string& path);
// Reads the whole file into the buffer; std::runtime_error when its size is not `size`,
// the filesystem error when it is missing, false when the read fails.
bool readRawData(void* buffer, size_t size, const std::string& path);

::qnn::tools::netrun::PerfProfile toPerfProfile(PerformanceProfile profile);
PerformanceProfile toPerformanceProfile(::qnn::tools::netrun::PerfProfile profile);

}  // namespace dunmar::QnnUtils
