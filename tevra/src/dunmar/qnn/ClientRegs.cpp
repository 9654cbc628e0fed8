/*
 * Points tensors at plain client memory and tracks who shares an allocation, so that it is freed
 * when its last listed tensor lets go. m_registered maps a tensor to its allocation index,
 * m_tensorsOf lists the tensors on an index, and m_callerMemory holds tensors whose memory the
 * caller supplied. Binding by index goes through bind, which asks the allocator for address and
 * size. memDeregisterTensor undoes the bookkeeping, and freeTensorBuffer adds the release of the
 * memory.
 */
#include <cstdint>
#include <vector>

#include "dunmar/qnn/BufferRegs.hpp"
#include "dunmar/qnn/QnnLine.hpp"

namespace dunmar {

namespace {

void clearMemory(Qnn_Tensor_t* tensor) {
  tensor->v1.memType = QNN_TENSORMEMTYPE_UNDEFINED;
  tensor->v1.clientBuf.data = nullptr;
  tensor->v1.clientBuf.dataSize = 0;
}

}  // namespace

ClientRegs::ClientRegs(std::shared_ptr<ClientAllocator> allocator) : m_allocator(std::move(allocator)) {}

ClientRegs::~ClientRegs() {
  // The keys are copied first because memDeregisterTensor erases from m_registered, which would
  // invalidate the iterator of a loop running over the map itself.
  std::vector<Qnn_Tensor_t*> registered;
  registered.reserve(m_registered.size());
  for (const auto& [tensor, index] : m_registered) registered.push_back(tensor);
  for (Qnn_Tensor_t* tensor : registered)
    if (!memDeregisterTensor(tensor)) QNN_ERROR("Failed to deregister tensor.");
  m_registered.clear();
  m_tensorsOf.clear();
  m_callerMemory.clear();
  m_allocator.reset();
}

bool ClientRegs::initialize() { return m_allocator && m_allocator->initialize(); }

// Gives the tensor the start and full size of the allocation and records its index. It does not
// touch m_tensorsOf; callers that want the tensor counted as a sharer insert it themselves.
bool ClientRegs::bind(Qnn_Tensor_t* tensor, uint64_t index) {
  if (!m_allocator) return false;
  void* data = m_allocator->getBuffer(index);
  if (data == nullptr) return false;
  tensor->v1.memType = QNN_TENSORMEMTYPE_RAW;
  tensor->v1.clientBuf.data = data;
  tensor->v1.clientBuf.dataSize = static_cast<uint32_t>(m_allocator->getBufferSize(index));
  m_registered[tensor] = index;
  return true;
}

void* ClientRegs::getBuffer(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr || m_registered.find(tensor) == m_registered.end()) {
    QNN_WARN("getBuffer: received a null pointer to a tensor");
    return nullptr;
  }
  return tensor->v1.clientBuf.data;
}

// Client memory is passed by pointer, so there is no descriptor to report and the answer is -1 for
// any tensor.
int32_t ClientRegs::getFd(Qnn_Tensor_t*) {
  QNN_WARN("getFd: This is not ION memory");
  return -1;
}

uint64_t ClientRegs::getBufferSize(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr || m_registered.find(tensor) == m_registered.end()) {
    QNN_WARN("getBufferSize: received a null pointer to a tensor");
    return 0;
  }
  return tensor->v1.clientBuf.dataSize;
}

bool ClientRegs::allocateTensorBuffer(Qnn_Tensor_t* tensor, uint64_t size) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensors");
    QNN_ERROR("mem registration failed for the clientBuffer");
    return false;
  }
  // Index 0 stands for failure, both from allocateChunk and for a missing allocator, so one test
  // covers the two.
  const uint64_t index = m_allocator ? m_allocator->allocateChunk(size) : 0;
  if (index == 0 || !bind(tensor, index)) {
    QNN_ERROR("mem registration failed for the clientBuffer");
    return false;
  }
  // Listed like every other tensor on the allocation, so a tensor sharing it through
  // useSameMemory cannot free it under this one.
  m_tensorsOf[index].insert(tensor);
  return true;
}

bool ClientRegs::memRegisterTensor(Qnn_Tensor_t* tensor, uint64_t index) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensors");
    return false;
  }
  return bind(tensor, index);
}

bool ClientRegs::bindTensorToAllocation(Qnn_Tensor_t* tensor, uint64_t index, uint64_t) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensors");
    QNN_ERROR("mem registration failed for the clientBuffer");
    return false;
  }
  if (!bind(tensor, index)) return false;
  m_tensorsOf[index].insert(tensor);
  return true;
}

bool ClientRegs::mapFusedBufferOffset(Qnn_Tensor_t* tensor, uint64_t index, uint64_t offset,
                                      Qnn_ContextHandle_t, uint64_t size) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensors");
    QNN_ERROR("mem registration failed for the clientBuffer");
    return false;
  }
  if (!bind(tensor, index)) return false;
  // bind has set the start and size of the whole block, so both are narrowed here to the tensor's
  // slice. In a block of 150 bytes, offset 100 and size 50 leave the tensor on the last 50 bytes.
  tensor->v1.clientBuf.data = static_cast<uint8_t*>(tensor->v1.clientBuf.data) + offset;
  tensor->v1.clientBuf.dataSize = static_cast<uint32_t>(size);
  m_tensorsOf[index].insert(tensor);
  return true;
}

// Unbinds the tensor but leaves the memory allocated. A tensor that was never registered is also
// cleared and reported as success.
bool ClientRegs::memDeregisterTensor(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensors");
    return false;
  }
  clearMemory(tensor);
  m_callerMemory.erase(tensor);
  auto it = m_registered.find(tensor);
  if (it != m_registered.end()) {
    auto set = m_tensorsOf.find(it->second);
    if (set != m_tensorsOf.end()) {
      set->second.erase(tensor);
      // An emptied set must go, because freeTensorBuffer reads a missing entry as a sign that no
      // listed tensor is left on the allocation.
      if (set->second.empty()) m_tensorsOf.erase(set);
    }
    m_registered.erase(it);
  }
  return true;
}

bool ClientRegs::freeTensorBuffer(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensors");
    return false;
  }
  // Memory from useExternalMemory belongs to the caller, so it is not freed, and the tensor stays
  // bound to it.
  if (m_callerMemory.count(tensor)) return true;
  auto it = m_registered.find(tensor);
  if (it == m_registered.end()) {
    QNN_ERROR("Tensor is not registered with the backend.");
    return false;
  }
  // The index is copied out because memDeregisterTensor erases the entry that the iterator refers
  // to. If tensors A and B are listed on index 3, freeing A leaves the set with B and the block
  // stays; freeing B then removes the set and the block.
  const uint64_t index = it->second;
  if (!memDeregisterTensor(tensor)) {
    QNN_ERROR("Tensor is failed to deregister.");
    return false;
  }
  if (m_tensorsOf.find(index) == m_tensorsOf.end() && m_allocator) m_allocator->freeBuffer(index);
  return true;
}

bool ClientRegs::useSameMemory(Qnn_Tensor_t* dst, Qnn_Tensor_t* src) {
  if (dst == nullptr || src == nullptr) {
    QNN_ERROR("Received nullptr");
    return false;
  }
  auto source = m_registered.find(src);
  if (source == m_registered.end()) {
    QNN_ERROR("Src Tensor not found");
    return false;
  }
  const uint64_t index = source->second;
  // dst gives up its old memory first. It must be registered or hold caller memory, since
  // freeTensorBuffer fails otherwise and dst is then left as it was.
  if (!freeTensorBuffer(dst)) return false;
  dst->v1.memType = src->v1.memType;
  // The whole binding is copied rather than rebuilt with bind, so a slice inside a fused block
  // keeps its offset and size.
  dst->v1.clientBuf = src->v1.clientBuf;
  m_registered[dst] = index;
  m_tensorsOf[index].insert(dst);
  return true;
}

bool ClientRegs::useExternalMemory(Qnn_Tensor_t* tensor, void* memory) {
  if (tensor == nullptr || memory == nullptr) {
    QNN_ERROR("Received nullptr");
    return false;
  }
  // The size is saved before freeTensorBuffer, which resets it to 0 when it deregisters the
  // tensor. The caller passes no size, so the new memory must hold at least this many bytes.
  const uint32_t size = tensor->v1.clientBuf.dataSize;
  if (!freeTensorBuffer(tensor)) return false;
  tensor->v1.memType = QNN_TENSORMEMTYPE_RAW;
  tensor->v1.clientBuf.data = memory;
  tensor->v1.clientBuf.dataSize = size;
  m_callerMemory.insert(tensor);
  return true;
}

}  // namespace dunmar
