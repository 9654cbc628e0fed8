/*
 * Builds arrays of tensor descriptors from a graph's own descriptors, gives them memory and takes
 * them down again. Each setup deep-copies a source descriptor, binds it to memory through the
 * registrar and then enters it by name in a map that points into the array. Because of those
 * pointers, map entries must be removed before a failed array is freed. Teardown releases the
 * copied fields and the memory binding of each descriptor, then the array itself where it came
 * from calloc.
 */
#include "dunmar/common/IOTensor.hpp"

#include <cstdlib>
#include <cstring>

#include "dunmar/qnn/BufferAlloc.hpp"
#include "dunmar/qnn/BufferRegs.hpp"
#include "dunmar/qnn/QnnLine.hpp"

namespace dunmar {

namespace {

const char* printable(const char* name) { return name ? name : "???"; }

// Unnamed tensors all get the empty key, so they share one entry in the size and tensor maps.
std::string nameKey(const Qnn_Tensor_t& t) { return t.v1.name ? t.v1.name : std::string(); }

// Zero is a real value for some of these enums, so the memset alone would not mark the fields as
// unset. In particular, an undefined memType makes isBound report false until the registrar binds
// the tensor.
void prepareEmpty(Qnn_Tensor_t& t) {
  std::memset(&t, 0, sizeof t);
  t.version = QNN_TENSOR_VERSION_1;
  t.v1.type = QNN_TENSOR_TYPE_UNDEFINED;
  t.v1.dataType = QNN_DATATYPE_UNDEFINED;
  t.v1.memType = QNN_TENSORMEMTYPE_UNDEFINED;
  t.v1.quantizeParams.encodingDefinition = QNN_DEFINITION_UNDEFINED;
  t.v1.quantizeParams.quantizationEncoding = QNN_QUANTIZATION_ENCODING_UNDEFINED;
}

// The handle and the client buffer share storage in the descriptor, so memType decides which of
// the two may be read.
bool isBound(const Qnn_Tensor_t& t) {
  if (t.v1.memType == QNN_TENSORMEMTYPE_MEMHANDLE) return t.v1.memHandle != nullptr;
  if (t.v1.memType == QNN_TENSORMEMTYPE_RAW) return t.v1.clientBuf.data != nullptr;
  return false;
}

// Forgets the map entries that point into an array about to be freed.
void forgetArray(IOTensor::TensorMap& map, const Qnn_Tensor_t* array, uint32_t count) {
  for (auto it = map.begin(); it != map.end();) {
    // The range is half open: with count 3, entries pointing at elements 0 to 2 go and one
    // pointing at element 3 stays. Entries for other arrays in the same map are kept.
    if (it->second >= array && it->second < array + count)
      it = map.erase(it);
    else
      ++it;
  }
}

}  // namespace

// Binds the graph's input and output tensors to places in buffers that already exist, looked up by
// tensor name as index, offset and size. Tensors with no name or no table entry are skipped and do
// not count as failures.
bool IOTensor::mapTensorsToAllocations(GraphInfo_t* graph, Qnn_ContextHandle_t context,
                                       const AllocationTable& table) {
  if (graph == nullptr) return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  bool ok = true;
  auto map = [&](Qnn_Tensor_t* tensors, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (tensors[i].v1.name == nullptr) continue;
      auto it = table.find(tensors[i].v1.name);
      if (it == table.end()) continue;
      const auto& [index, offset, size] = it->second;
      // The mapping call stands to the left of ok so that it still runs after an earlier failure;
      // with the operands swapped, the first failure would leave the remaining tensors unmapped.
      ok = (m_registrar && m_registrar->mapFusedBufferOffset(&tensors[i], static_cast<uint64_t>(index),
                                                             offset, context, size)) &&
           ok;
    }
  };
  map(graph->inputTensors, graph->numInputTensors);
  map(graph->outputTensors, graph->numOutputTensors);
  return ok;
}

// Makes a deep copy of the name, quantization pairs and dimensions, so dst can outlive src. The
// memory binding is not copied. Old pointers in dst are overwritten without being freed, so dst
// must own nothing on entry.
bool IOTensor::copyTensorInfo(Qnn_Tensor_t* dst, const Qnn_Tensor_t* src) {
  if (dst == nullptr || src == nullptr) {
    QNN_ERROR("Received nullptr for one of the tensor: src=%p dst=%p", static_cast<const void*>(src),
              static_cast<void*>(dst));
    return false;
  }
  const Qnn_TensorV1_t& s = src->v1;
  Qnn_TensorV1_t& d = dst->v1;
  dst->version = src->version;
  d.id = s.id;
  d.type = s.type;
  d.dataFormat = s.dataFormat;
  d.dataType = s.dataType;
  char* name = nullptr;
  if (s.name) {
    name = strdup(s.name);
    if (name == nullptr) return false;
  }

  Qnn_QuantizeParams_t q;
  std::memset(&q, 0, sizeof q);
  q.encodingDefinition = s.quantizeParams.encodingDefinition;
  // Only the two encodings handled below are carried over; for any other, the copy keeps this
  // undefined marker.
  q.quantizationEncoding = QNN_QUANTIZATION_ENCODING_UNDEFINED;
  if (s.quantizeParams.quantizationEncoding == QNN_QUANTIZATION_ENCODING_SCALE_OFFSET) {
    q.quantizationEncoding = QNN_QUANTIZATION_ENCODING_SCALE_OFFSET;
    q.scaleOffsetEncoding = s.quantizeParams.scaleOffsetEncoding;
  } else if (s.quantizeParams.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET) {
    const Qnn_AxisScaleOffset_t& a = s.quantizeParams.axisScaleOffsetEncoding;
    q.quantizationEncoding = QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET;
    q.axisScaleOffsetEncoding.axis = a.axis;
    q.axisScaleOffsetEncoding.numScaleOffsets = a.numScaleOffsets;
    if (a.numScaleOffsets != 0) {
      auto* pairs = static_cast<Qnn_ScaleOffset_t*>(std::malloc(sizeof(Qnn_ScaleOffset_t) * a.numScaleOffsets));
      if (pairs == nullptr) {
        QNN_ERROR("Failed to allocate memory for tensor quantization encodings: name=%s", printable(s.name));
        std::free(name);
        return false;
      }
      // A count without an array gives zeroed pairs, so the count in the copy still matches
      // readable storage.
      if (a.scaleOffset) std::memcpy(pairs, a.scaleOffset, sizeof(Qnn_ScaleOffset_t) * a.numScaleOffsets);
      else std::memset(pairs, 0, sizeof(Qnn_ScaleOffset_t) * a.numScaleOffsets);
      q.axisScaleOffsetEncoding.scaleOffset = pairs;
    }
  }

  uint32_t* dims = nullptr;
  if (s.rank != 0 && s.dimensions != nullptr) {
    dims = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * s.rank));
    if (dims == nullptr) {
      QNN_ERROR("Failed to allocate memory for tensor dimensions: name=%s", printable(s.name));
      if (q.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET)
        std::free(q.axisScaleOffsetEncoding.scaleOffset);
      std::free(name);
      return false;
    }
    std::memcpy(dims, s.dimensions, sizeof(uint32_t) * s.rank);
  }
  // Pointers are stored only after every allocation has succeeded. A failed copy therefore leaves
  // dst without owned memory, and failSetup need not release it.
  d.name = name;
  d.quantizeParams = q;
  d.rank = s.rank;
  d.dimensions = dims;
  return true;
}

// Pointers are nulled after being freed, so a second call on the same descriptor does no harm. The
// memory binding is left for releaseBinding.
void IOTensor::releaseOwnedFields(Qnn_Tensor_t& t) {
  std::free(const_cast<char*>(t.v1.name));
  t.v1.name = nullptr;
  std::free(t.v1.dimensions);
  t.v1.dimensions = nullptr;
  if (t.v1.quantizeParams.quantizationEncoding == QNN_QUANTIZATION_ENCODING_AXIS_SCALE_OFFSET) {
    std::free(t.v1.quantizeParams.axisScaleOffsetEncoding.scaleOffset);
    t.v1.quantizeParams.axisScaleOffsetEncoding.scaleOffset = nullptr;
  }
}

// With shared memory, several tensors can lie at different offsets of one chunk, so only the
// registration of this tensor is undone and the chunk is left alone. For other memory types the
// tensor's buffer is freed through the registrar. Unbound descriptors are skipped.
void IOTensor::releaseBinding(Qnn_Tensor_t& t) {
  if (!m_registrar || !isBound(t)) return;
  if (m_memoryType == kSharedMemory)
    m_registrar->deregisterFusedBuffer(&t);
  else
    m_registrar->freeTensorBuffer(&t);
}

// Frees the array as well, so it must have come from calloc and the caller must drop its pointer;
// descriptors held in a vector need the vector overload of tearDownTensors.
void IOTensor::releaseTensors(Qnn_Tensor_t* tensors, uint32_t count) {
  if (tensors == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    releaseOwnedFields(tensors[i]);
    releaseBinding(tensors[i]);
  }
  std::free(tensors);
}

// Undoes a setup that stopped at index done. If it stopped at 2 after a successful copy,
// tensors[2] is released here on its own and releaseTensors then handles 0 and 1. When the copy
// itself failed, copiedFailing is false and only the earlier ones are released.
bool IOTensor::failSetup(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, uint32_t done, bool copiedFailing,
                         uint64_t chunk) {
  QNN_ERROR("Failure in setupTensors, cleaning up resources");
  if (copiedFailing) {
    releaseOwnedFields(tensors[done]);
    releaseBinding(tensors[done]);
  }
  // Runs before the array is freed, while the map's pointers into it can still be compared.
  forgetArray(tensorsByName, tensors, done + 1);
  releaseTensors(tensors, done);
  tensors = nullptr;
  // The chunk goes last, after the tensors placed in it have been deregistered. Chunk 0 means that
  // none was allocated.
  if (chunk != 0 && m_allocator) m_allocator->freeBuffer(chunk);
  QNN_ERROR("Failure in setupTensors, done cleaning up resources");
  return false;
}

// Shared memory puts all tensors into one chunk, while other types get a buffer per tensor. With
// skip set, the descriptors are copied and named but stay unbound. A count of 0 succeeds and
// leaves tensors as it was passed in.
bool IOTensor::setupTensors(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, uint32_t count,
                            Qnn_Tensor_t* source, SizeMap& sizes, Qnn_ContextHandle_t context, bool skip) {
  if (source == nullptr) {
    QNN_ERROR("tensorWrappers is nullptr");
    return false;
  }
  if (count == 0) return true;
  tensors = static_cast<Qnn_Tensor_t*>(std::calloc(count, sizeof(Qnn_Tensor_t)));
  if (tensors == nullptr) {
    QNN_ERROR("mem alloc failed for *tensors");
    return false;
  }
  const bool shared = m_memoryType == kSharedMemory;
  uint64_t chunk = 0;
  uint64_t offset = 0;
  if (shared && !skip) {
    uint64_t total = 0;
    // The total follows the order and sizes used for the offsets below: sizes 100, 50 and 30 need
    // 180 bytes and land at offsets 0, 100 and 150. A name missing from sizes is inserted with
    // size 0.
    for (uint32_t i = 0; i < count; ++i) total += sizes[nameKey(source[i])];
    chunk = allocateChunk(total);
    const int32_t fd = getFd(chunk);
    if (getBuffer(chunk) == nullptr) {
      QNN_ERROR("Not able to allocate buffer of size %zu, fd %d", static_cast<size_t>(total), fd);
      // The zeroed array is still in tensors on this exit; setupInputTensors and
      // setupOutputTensors tear it down.
      return false;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    Qnn_Tensor_t& dst = tensors[i];
    prepareEmpty(dst);
    if (!copyTensorInfo(&dst, &source[i])) return failSetup(tensors, tensorsByName, i, false, chunk);
    const std::string name = nameKey(dst);
    const uint64_t size = sizes[name];
    if (!skip) {
      bool bound = false;
      if (shared) {
        bound = m_registrar && m_registrar->mapFusedBufferOffset(&dst, chunk, offset, context, size);
        offset += size;
      } else {
        bound = m_registrar && m_registrar->allocateTensorBuffer(&dst, size);
      }
      if (!bound) return failSetup(tensors, tensorsByName, i, true, chunk);
    }
    // Emplace keeps an existing entry, so with duplicate names the map goes on pointing at the
    // first descriptor.
    tensorsByName.emplace(name, &dst);
  }
  return true;
}

// Variant that lets a tensor reuse the memory of a tensor with the same name in shared. Names not
// found there get a buffer of their own. No common chunk is made, so failSetup receives 0 for it.
bool IOTensor::setupTensors(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, uint32_t count,
                            Qnn_Tensor_t* source, SizeMap& sizes, const TensorMap& shared) {
  if (source == nullptr) {
    QNN_ERROR("tensorWrappers is nullptr");
    return false;
  }
  if (count == 0) return true;
  tensors = static_cast<Qnn_Tensor_t*>(std::calloc(count, sizeof(Qnn_Tensor_t)));
  if (tensors == nullptr) {
    QNN_ERROR("mem alloc failed for *tensors");
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    Qnn_Tensor_t& dst = tensors[i];
    prepareEmpty(dst);
    if (!copyTensorInfo(&dst, &source[i])) return failSetup(tensors, tensorsByName, i, false, 0);
    const std::string name = nameKey(dst);
    const uint64_t size = sizes[name];
    bool bound = false;
    auto other = shared.find(name);
    // A null entry counts as not shared. For a shared tensor, a size of 0 is raised to 1 so that
    // the allocation about to be replaced is never empty.
    if (other != shared.end() && other->second != nullptr) {
      // Sharing replaces a buffer of the descriptor's own, so it gets one first.
      bound = m_registrar && m_registrar->allocateTensorBuffer(&dst, size ? size : 1) &&
              m_registrar->useSameMemory(&dst, other->second);
    } else {
      bound = m_registrar && m_registrar->allocateTensorBuffer(&dst, size);
    }
    if (!bound) return failSetup(tensors, tensorsByName, i, true, 0);
    tensorsByName.emplace(name, &dst);
  }
  return true;
}

bool IOTensor::setupInputTensors(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, const GraphInfo_t& graph,
                                 SizeMap& sizes, Qnn_ContextHandle_t context, bool skip) {
  if (setupTensors(tensors, tensorsByName, graph.numInputTensors, graph.inputTensors, sizes, context, skip))
    return true;
  QNN_ERROR("Failure in setupInputTensors, cleaning up resources");
  // After a failure inside the copy loop, failSetup has already cleaned up and nulled tensors.
  // This branch serves exits that bypass it, such as a failed chunk allocation, where the zeroed
  // descriptors hold nothing to release.
  if (tensors != nullptr) {
    forgetArray(tensorsByName, tensors, graph.numInputTensors);
    tearDownTensors(tensors, graph.numInputTensors);
  }
  QNN_ERROR("Failure in setupInputTensors, done cleaning up resources");
  return false;
}

bool IOTensor::setupOutputTensors(Qnn_Tensor_t*& tensors, TensorMap& tensorsByName, const GraphInfo_t& graph,
                                  SizeMap& sizes, Qnn_ContextHandle_t context, bool skip) {
  if (setupTensors(tensors, tensorsByName, graph.numOutputTensors, graph.outputTensors, sizes, context, skip))
    return true;
  QNN_ERROR("Failure in setupOutputTensors, cleaning up resources");
  if (tensors != nullptr) {
    forgetArray(tensorsByName, tensors, graph.numOutputTensors);
    tearDownTensors(tensors, graph.numOutputTensors);
  }
  QNN_ERROR("Failure in setupOutputTensors, done cleaning up resources");
  return false;
}

// Takes the pointer by reference and nulls it, which makes a repeated teardown of the same array a
// successful no-op.
bool IOTensor::tearDownTensors(Qnn_Tensor_t*& tensors, uint32_t count) {
  if (tensors == nullptr) return true;
  releaseTensors(tensors, count);
  tensors = nullptr;
  return true;
}

bool IOTensor::tearDownTensors(std::vector<Qnn_Tensor_t*>& arrays, uint32_t count) {
  for (Qnn_Tensor_t*& array : arrays) tearDownTensors(array, count);
  return true;
}

bool IOTensor::tearDownTensors(std::vector<Qnn_Tensor_t>& tensors) {
  // The vector owns its storage: only what each descriptor holds is released.
  for (Qnn_Tensor_t& t : tensors) {
    releaseOwnedFields(t);
    releaseBinding(t);
  }
  tensors.clear();
  return true;
}

// The tensor counts in the graph keep their values, but both array pointers become null.
bool IOTensor::tearDownTensors(GraphInfo_t* graph) {
  if (graph == nullptr) return true;
  tearDownTensors(graph->inputTensors, graph->numInputTensors);
  tearDownTensors(graph->outputTensors, graph->numOutputTensors);
  return true;
}

bool IOTensor::tearDownTensors(std::unordered_map<std::string, Qnn_Tensor_t*>& arrays, const CountMap& counts) {
  // Bound by reference so that the map's own pointers are nulled; the entries themselves remain.
  for (auto& [name, array] : arrays) {
    auto count = counts.find(name);
    tearDownTensors(array, count == counts.end() ? 0 : count->second);
  }
  return true;
}

bool IOTensor::tearDownTensors(std::vector<std::unordered_map<std::string, Qnn_Tensor_t*>>& arrays,
                               const CountMap& counts) {
  for (auto& map : arrays) tearDownTensors(map, counts);
  return true;
}

}  // namespace dunmar
