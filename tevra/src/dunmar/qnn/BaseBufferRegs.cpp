/*
 * Keeps track of which tensor uses which allocation and ties backend registration to that record.
 * m_registered maps a tensor to its allocation index and m_tensorsOf maps an index back to its
 * tensors; the two must change together. Tensors may share one allocation, so the backend handle
 * is released, and freeTensorBuffer gives the memory back, only when the last of them leaves.
 * Tensors are tracked by address, so a descriptor must stay in place while it is registered.
 */
#include <cstdint>
#include <vector>

#include "dunmar/qnn/BufferRegs.hpp"
#include "dunmar/qnn/QnnLine.hpp"

namespace dunmar {

namespace {

const char* nameOf(const Qnn_Tensor_t* tensor) { return tensor->v1.name ? tensor->v1.name : "???"; }

// Resets both fields, so the descriptor does not keep pointing at a handle it no longer uses.
void clearMemory(Qnn_Tensor_t* tensor) {
  tensor->v1.memType = QNN_TENSORMEMTYPE_UNDEFINED;
  tensor->v1.memHandle = nullptr;
}

}  // namespace

// The interface pointer is borrowed and must outlive this object, since the destructor still
// deregisters through it.
BaseBufferRegs::BaseBufferRegs(Qnn_ContextHandle_t context, const QNN_INTERFACE_VER_TYPE* qnnInterface,
                               std::shared_ptr<IBufferAlloc> allocator)
    : m_qnnInterface(qnnInterface), m_context(context), m_allocator(std::move(allocator)) {}

BaseBufferRegs::~BaseBufferRegs() {
  // Registrations end before the allocator reference is dropped, as the backend must not keep
  // handles to memory that may be freed.
  deregisterAll();
  m_allocator.reset();
}

void BaseBufferRegs::deregisterAll() {
  std::vector<Qnn_Tensor_t*> registered;
  registered.reserve(m_registered.size());
  // Works from a copy of the keys, because memDeregisterTensor erases from m_registered and would
  // invalidate the loop's iterator.
  for (const auto& [tensor, index] : m_registered) registered.push_back(tensor);
  for (Qnn_Tensor_t* tensor : registered)
    if (m_registered.count(tensor) && !memDeregisterTensor(tensor)) QNN_ERROR("Failed to deregister tensor.");
  // Clears entries whose deregistration failed as well, so each failure is logged and not tried
  // again. Memory is not freed here; that stays with the allocator.
  m_registered.clear();
  m_tensorsOf.clear();
}

// The pointer refers into the map and dies with the entry, so callers that go on to deregister
// must copy the value first.
const uint64_t* BaseBufferRegs::indexOf(Qnn_Tensor_t* tensor) const {
  auto it = m_registered.find(tensor);
  return it == m_registered.end() ? nullptr : &it->second;
}

void* BaseBufferRegs::getBuffer(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("BaseBufferRegs: Received nullptr for tensor");
    return nullptr;
  }
  const uint64_t* index = indexOf(tensor);
  if (index == nullptr || !m_allocator) {
    QNN_ERROR("getBuffer : Couldn't find tensor %p", static_cast<void*>(tensor));
    return nullptr;
  }
  return m_allocator->getBuffer(*index);
}

uint64_t BaseBufferRegs::getOffset(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) QNN_ERROR("getOffset : Couldn't find tensor %p", static_cast<void*>(tensor));
  return 0;
}

uint64_t BaseBufferRegs::getBufferSize(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("BaseBufferRegs: Received nullptr for tensor");
    return 0;
  }
  const uint64_t* index = indexOf(tensor);
  if (index == nullptr || !m_allocator) {
    QNN_ERROR("getBufferSize : Couldn't find tensor %p", static_cast<void*>(tensor));
    return 0;
  }
  return m_allocator->getBufferSize(*index);
}

uint64_t BaseBufferRegs::getTotalBufferSize(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("BaseBufferRegs: Received nullptr for tensor");
    return 0;
  }
  const uint64_t* index = indexOf(tensor);
  if (index == nullptr || !m_allocator) {
    QNN_ERROR("getTotalBufferSize : Couldn't find tensor %p", static_cast<void*>(tensor));
    return 0;
  }
  return m_allocator->getTotalBufferSize(*index);
}

bool BaseBufferRegs::allocateTensorBuffer(Qnn_Tensor_t* tensor, uint64_t size) {
  if (tensor == nullptr) {
    QNN_ERROR("BaseBufferRegs: Received nullptr for tensor");
    return false;
  }
  if (indexOf(tensor)) {
    QNN_ERROR("BaseBufferRegs: Tensor already allocated");
    return false;
  }
  // Index 0 means that no chunk was obtained, so it cannot name a valid allocation.
  const uint64_t index = m_allocator ? m_allocator->allocateChunk(size) : 0;
  if (index == 0) return false;
  // The maps change only after registration succeeds, so a refused tensor leaves no entry and its
  // chunk is returned at once.
  if (!memRegisterTensor(tensor, index)) {
    QNN_ERROR("BaseBufferRegs: Tensor %s registration failed with the backend", nameOf(tensor));
    m_allocator->freeBuffer(index);
    return false;
  }
  m_registered[tensor] = index;
  m_tensorsOf[index].insert(tensor);
  return true;
}

bool BaseBufferRegs::bindTensorToAllocation(Qnn_Tensor_t* tensor, uint64_t index, uint64_t) {
  if (tensor == nullptr) {
    QNN_ERROR("BaseBufferRegs: Received nullptr for tensor");
    return false;
  }
  if (indexOf(tensor)) {
    QNN_ERROR("BaseBufferRegs: Tensor already registered");
    return false;
  }
  if (!memRegisterTensor(tensor, index)) {
    QNN_ERROR("BaseBufferRegs: Tensor %s registration failed with the backend", nameOf(tensor));
    // Frees the allocation only if no tensor uses it and the allocator still knows it. After a
    // failure the caller must therefore not assume that index is still valid.
    if (m_tensorsOf.find(index) == m_tensorsOf.end() && m_allocator && m_allocator->getBuffer(index))
      m_allocator->freeBuffer(index);
    return false;
  }
  m_registered[tensor] = index;
  m_tensorsOf[index].insert(tensor);
  return true;
}

bool BaseBufferRegs::freeTensorBuffer(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("BaseBufferRegs: Received nullptr for tensor");
    return false;
  }
  const uint64_t* found = indexOf(tensor);
  if (found == nullptr) {
    QNN_ERROR("Tensor is not registered with the backend.");
    return false;
  }
  const uint64_t index = *found;
  if (!memDeregisterTensor(tensor)) {
    QNN_ERROR("Tensor is failed to deregister.");
    return false;
  }
  // memDeregisterTensor drops the index from m_tensorsOf with its last tensor, so a missing entry
  // means the memory is unused. If two tensors share index 5, freeing the first keeps the buffer
  // and freeing the second releases it.
  if (m_tensorsOf.find(index) == m_tensorsOf.end() && m_allocator) m_allocator->freeBuffer(index);
  return true;
}

// Makes dst share the allocation of src by copying its memory type and handle, without a new
// backend registration. A dst that was already registered gives up its old binding even if it
// pointed at the same allocation.
bool BaseBufferRegs::useSameMemory(Qnn_Tensor_t* dst, Qnn_Tensor_t* src) {
  if (dst == nullptr || src == nullptr) {
    QNN_ERROR("BaseBufferRegs: Received nullptr");
    return false;
  }
  const uint64_t* source = indexOf(src);
  if (source == nullptr) {
    QNN_ERROR("BaseBufferRegs: Src Tensor not found");
    return false;
  }
  const uint64_t index = *source;
  // Returns early because freeing dst below would otherwise release the very memory that src uses.
  if (dst == src) return true;
  // A destination bound elsewhere leaves that allocation first, so its memory and backend
  // registration are released with their last tensor rather than kept forever.
  if (indexOf(dst) && !freeTensorBuffer(dst)) return false;
  dst->v1.memType = src->v1.memType;
  dst->v1.memHandle = src->v1.memHandle;
  m_registered[dst] = index;
  m_tensorsOf[index].insert(dst);
  return true;
}

// Reports failure without touching the tensor, so callers must be ready to fall back to an
// allocated buffer.
bool BaseBufferRegs::useExternalMemory(Qnn_Tensor_t*, void*) {
  QNN_WARN("External Memory not supported!!");
  return false;
}

bool BaseBufferRegs::mapFusedBufferOffset(Qnn_Tensor_t*, uint64_t, uint64_t, Qnn_ContextHandle_t, uint64_t) {
  QNN_WARN("Fused Buffers not supported\\n");
  return false;
}

bool BaseBufferRegs::deregisterFusedBuffer(Qnn_Tensor_t*) {
  QNN_WARN("Fused Buffers not supported\\n");
  return false;
}

// Removes a tensor from both maps. The memory itself is left alone; freeTensorBuffer decides about
// that afterwards.
bool BaseBufferRegs::memDeregisterTensor(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("BaseBufferRegs: Received nullptr for tensor");
    return false;
  }
  auto it = m_registered.find(tensor);
  auto set = it == m_registered.end() ? m_tensorsOf.end() : m_tensorsOf.find(it->second);
  if (set == m_tensorsOf.end() || set->second.empty()) {
    QNN_ERROR("BaseBufferRegs: Failed to deregister, tensor not registered");
    return false;
  }
  // Sharing tensors carry the same handle, so the backend is told only when the last one leaves;
  // earlier the handle would be invalid for the others.
  if (set->second.size() == 1 && tensor->v1.memHandle != nullptr) {
    Qnn_MemHandle_t handle = tensor->v1.memHandle;
    const Qnn_ErrorHandle_t e = m_qnnInterface && m_qnnInterface->memDeregister
                                    ? m_qnnInterface->memDeregister(&handle, 1)
                                    : QNN_COMMON_ERROR_NOT_SUPPORTED;
    // Returns before anything is changed, so the tensor stays registered and the call can be
    // repeated.
    if (e != QNN_SUCCESS) {
      QNN_ERROR("Failed to deregister memory with the backend");
      return false;
    }
  }
  // The descriptor no longer names this memory, whether or not others still share it.
  clearMemory(tensor);
  set->second.erase(tensor);
  // Empty sets are erased, because other methods read a missing index as an unused allocation.
  if (set->second.empty()) m_tensorsOf.erase(set);
  m_registered.erase(it);
  return true;
}

}  // namespace dunmar
