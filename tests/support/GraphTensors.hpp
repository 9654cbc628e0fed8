// Graph tensors without a backend: a table of tensors becomes QNN tensor records, their
// descriptors and heap buffers bound in a real IO buffer manager, plus a QNN wrapper whose
// IO buffer manager is that one. A tensor may be placed directly behind another one's buffer
// (the KV output behind its cache input, after all batch copies).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QnnTypes.h"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/kv/CacheGroup.hpp"
#include "dunmar/qnn/QnnApi.hpp"
#include "dunmar/qnn/QnnUtils.hpp"

namespace tevra::test {

struct GraphTensorSpec {
  std::string name;
  Qnn_DataType_t dtype = QNN_DATATYPE_UFIXED_POINT_8;
  std::vector<uint32_t> dims;  // rank 4
  float scale = 1.0f;
  int32_t offset = 0;
  uint32_t dataFormat = 0;
  std::string behind;  // name of the tensor whose buffer this one directly follows
  uint64_t bytes = 0;  // buffer size; 0: the dims' size
};

class GraphTensors {
 public:
  explicit GraphTensors(uint32_t batchSize = 1);
  ~GraphTensors();
  GraphTensors(const GraphTensors&) = delete;
  GraphTensors& operator=(const GraphTensors&) = delete;

  void add(const GraphTensorSpec& spec);
  // Key and value cache inputs of H heads, E elements per row and L positions, each with
  // its output of `ar` rows directly behind all `copies` cache copies. Names:
  // "{prefix}key_{layer}_h{head}_in", "..._out", likewise "value". `extraRows` widens the
  // cache buffers (for variants with longer rows).
  void addKVPair(const std::string& prefix, uint32_t layer, uint32_t head, uint32_t heads,
                 uint32_t embed, uint32_t length, uint32_t ar, Qnn_DataType_t dtype,
                 uint32_t copies = 1, uint64_t capacityBytes = 0, float scale = 1.0f, int32_t offset = 0,
                 uint32_t dataFormat = 0);
  // Allocates and binds every buffer; throws std::runtime_error when the manager refuses.
  void build();

  const dunmar::QnnUtils::Tensor& tensor(const std::string& name) const;
  uint8_t* data(const std::string& name);
  // The description of one KV pair added with addKVPair.
  dunmar::KVPairDescription kvPair(const std::string& prefix, uint32_t layer, uint32_t head) const;

  const std::shared_ptr<dunmar::IOTensor>& io() const noexcept { return m_io; }
  dunmar::QnnApi* api() const noexcept { return m_api.get(); }

  static std::string kvName(const std::string& prefix, const char* kind, uint32_t layer, uint32_t head,
                            bool input);

 private:
  uint32_t m_batchSize;
  std::vector<GraphTensorSpec> m_specs;
  std::deque<std::string> m_names;
  std::deque<std::vector<uint32_t>> m_dims;
  std::deque<Qnn_Tensor_t> m_records;
  std::map<std::string, dunmar::QnnUtils::Tensor> m_tensors;
  std::map<std::string, uint64_t> m_keyCacheBytes;
  std::shared_ptr<dunmar::IOTensor> m_io;
  std::unique_ptr<dunmar::QnnApi> m_api;
};

}  // namespace tevra::test
