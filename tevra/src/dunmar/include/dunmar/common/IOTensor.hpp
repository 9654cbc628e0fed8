// The IO buffer manager with the tensor descriptors of a model's graphs: maps each graph's
// tensors into the fused allocations (under a mutex), and sets up and tears down descriptor
// arrays for the engines that bind tensors themselves. The KV cache manager derives from it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "dunmar/common/IOBuffer.hpp"
#include "dunmar/qnn/GraphInfo.hpp"

namespace dunmar {

class IOTensor : public IOBuffer {
 public:
  // Tensor name to (allocation index, offset, byte size).
  using AllocationTable = std::map<std::string, std::tuple<int32_t, uint64_t, uint64_t>>;
  using TensorMap = std::unordered_map<std::string, Qnn_Tensor_t*>;
  using SizeMap = std::unordered_map<std::string, size_t>;
  using CountMap = std::unordered_map<std::string, uint32_t>;

  explicit IOTensor(uint8_t memoryType = kHeapMemory, const QNN_INTERFACE_VER_TYPE* qnnInterface = nullptr)
      : IOBuffer(memoryType, qnnInterface) {}
  // Same settings, sharing the other's allocator, registrar and size plan; named after it
  // with "_copy" appended; no tensors of its own.
  explicit IOTensor(const IOTensor& other) : IOBuffer(other, other.getName() + "_copy") {}
  IOTensor& operator=(const IOTensor&) = delete;
  ~IOTensor() override = default;

  void emptyHook() override {}

  // Maps the graph's inputs, then outputs, that the table names; true when every mapping
  // succeeded (or nothing was mapped).
  bool mapTensorsToAllocations(GraphInfo_t* graph, Qnn_ContextHandle_t context, const AllocationTable& table);

  // Deep-copies `count` descriptors into a new array and binds each one: for DSP shared
  // memory into one new chunk, for heap memory into a buffer each (unless `skip`).
  bool setupTensors(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, uint32_t count,
                    Qnn_Tensor_t* source, SizeMap& sizes, Qnn_ContextHandle_t context, bool skip);
  // The same for engines that share tensors between graphs: a descriptor named in `shared`
  // takes that descriptor's memory, every other gets a buffer of its own.
  bool setupTensors(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, uint32_t count,
                    Qnn_Tensor_t* source, SizeMap& sizes, const TensorMap& shared);
  bool setupInputTensors(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, const GraphInfo_t& graph,
                         SizeMap& sizes, Qnn_ContextHandle_t context, bool skip);
  bool setupOutputTensors(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, const GraphInfo_t& graph,
                          SizeMap& sizes, Qnn_ContextHandle_t context, bool skip);

  // Each form releases the descriptors (names, shapes, quantisation, bindings) and frees
  // the arrays; null arrays are skipped.
  bool tearDownTensors(Qnn_Tensor_t*& tensors, uint32_t count);
  bool tearDownTensors(std::vector<Qnn_Tensor_t*>& arrays, uint32_t count);
  bool tearDownTensors(std::vector<Qnn_Tensor_t>& tensors);
  bool tearDownTensors(GraphInfo_t* graph);
  bool tearDownTensors(std::unordered_map<std::string, Qnn_Tensor_t*>& arrays, const CountMap& counts);
  bool tearDownTensors(std::vector<std::unordered_map<std::string, Qnn_Tensor_t*>>& arrays,
                       const CountMap& counts);

  bool copyTensorInfo(Qnn_Tensor_t* dst, const Qnn_Tensor_t* src);
  void releaseTensors(Qnn_Tensor_t* tensors, uint32_t count);

 private:
  // The descriptor's own arrays (name, dimensions, quantisation pairs).
  static void releaseOwnedFields(Qnn_Tensor_t& tensor);
  // The descriptor's binding with the registrar, when it has one.
  void releaseBinding(Qnn_Tensor_t& tensor);
  bool failSetup(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, uint32_t done, bool copiedFailing,
                 uint64_t chunk);

  std::mutex m_mutex;
};

}  // namespace dunmar
