/*
 * Binds QNN tensor descriptors to shared memory by registering that memory with the backend, and
 * keeps the books on which descriptor holds which handle. A binding comes either from a new
 * memRegister call or from joining a handle that already exists: the descriptor that caused the
 * registration owns it, and the others are aliases listed in the same buffer record. Lookups start
 * from the handle stored in the descriptor, while release consults the maps first. Deregistering
 * an owner also clears its aliases, whereas an alias gives up only its own binding.
 * freeTensorBuffer additionally returns the allocation once no tensor is counted on its index.
 */
#include <cstdint>
#include <vector>

#include "QnnHtp.h"
#include "dunmar/qnn/BufferRegs.hpp"
#include "dunmar/qnn/QnnLine.hpp"

namespace dunmar {

namespace {

const char* nameOf(const Qnn_Tensor_t* tensor) {
  return tensor->v1.name ? tensor->v1.name : "???";
}

// With the type undefined, recordOf returns null before any map lookup, so a cleared descriptor
// cannot reach a record through an old handle value.
void clearMemory(Qnn_Tensor_t* tensor) {
  tensor->v1.memType = QNN_TENSORMEMTYPE_UNDEFINED;
  tensor->v1.memHandle = nullptr;
}

// The type alone does not prove a binding: memRegisterTensor leaves MEMHANDLE with a null handle
// when the backend refuses.
bool holdsHandle(const Qnn_Tensor_t* tensor) {
  return tensor->v1.memType == QNN_TENSORMEMTYPE_MEMHANDLE && tensor->v1.memHandle != nullptr;
}

}  // namespace

RpcRegs::RpcRegs(Qnn_ContextHandle_t context, const QNN_INTERFACE_VER_TYPE* qnnInterface,
                 std::shared_ptr<RpcAllocator> allocator)
    : m_qnnInterface(qnnInterface), m_context(context), m_allocator(std::move(allocator)) {}

RpcRegs::~RpcRegs() {
  // The keys are copied first because memDeregisterTensor can erase aliases from m_registered,
  // which would invalidate an iterator running over that map.
  std::vector<Qnn_Tensor_t*> registered;
  registered.reserve(m_registered.size());
  for (const auto& [tensor, index] : m_registered) registered.push_back(tensor);
  // Releasing an owner earlier in this loop may already have dropped this tensor as its alias; the
  // repeated lookup keeps that from being reported as a failure.
  for (Qnn_Tensor_t* tensor : registered)
    if (m_registered.count(tensor) && !memDeregisterTensor(tensor)) QNN_ERROR("Failed to deregister tensor.");
  // Descriptors that shared a handle which is gone now must not keep it.
  for (const auto& [alias, handle] : m_aliases) clearMemory(alias);
  m_aliases.clear();
  m_owned.clear();
  m_registered.clear();
  m_bufferData.clear();
  m_tensorsOf.clear();
  m_locations.clear();
  // The reference to the allocator is dropped last so that it outlives the deregistrations above.
  m_allocator.reset();
}

bool RpcRegs::initialize() { return m_allocator && m_allocator->initialize(); }

// Goes by the handle in the descriptor, not by the tensor's address, so an alias finds the owner's
// record and reads the same data pointer, fd and offset. The pointer stays owned by m_bufferData
// and dies when the handle is deregistered.
RpcBufferData* RpcRegs::recordOf(const Qnn_Tensor_t* tensor) const {
  if (tensor == nullptr || tensor->v1.memType != QNN_TENSORMEMTYPE_MEMHANDLE) return nullptr;
  auto it = m_bufferData.find(tensor->v1.memHandle);
  return it == m_bufferData.end() ? nullptr : it->second.get();
}

// Answers from the books, not from the descriptor. The two can differ when a caller has rebound
// the descriptor since, and mapFusedBufferOffset compares them to detect exactly that. Null means
// the tensor is neither owner nor alias here.
Qnn_MemHandle_t RpcRegs::handleOf(Qnn_Tensor_t* tensor) const {
  if (auto it = m_owned.find(tensor); it != m_owned.end()) return it->second;
  if (auto it = m_aliases.find(tensor); it != m_aliases.end()) return it->second;
  return nullptr;
}

// Undoes both sides of an alias link, the record's alias set and the m_aliases entry. It leaves
// m_registered and m_tensorsOf alone; those are for the caller to settle. A tensor that is no
// alias is left unchanged.
void RpcRegs::detachAlias(Qnn_Tensor_t* tensor) {
  auto it = m_aliases.find(tensor);
  if (it == m_aliases.end()) return;
  if (auto record = m_bufferData.find(it->second); record != m_bufferData.end())
    record->second->aliases.erase(tensor);
  // If the descriptor has been given another handle in the meantime, that newer binding must
  // survive.
  if (tensor->v1.memHandle == it->second) clearMemory(tensor);
  m_aliases.erase(it);
}

// Enters a freshly registered owner in all four maps. The backend must have accepted the handle
// already, since later releases pass it to memDeregister.
void RpcRegs::adopt(Qnn_Tensor_t* tensor, Qnn_MemHandle_t handle, std::unique_ptr<RpcBufferData> record) {
  // Read before the record is moved into the map, because the local pointer is empty afterwards.
  const uint64_t index = record->allocIdx;
  record->owner = tensor;
  m_bufferData[handle] = std::move(record);
  m_registered[tensor] = index;
  m_tensorsOf[index].insert(tensor);
  m_owned[tensor] = handle;
}

void* RpcRegs::getBuffer(Qnn_Tensor_t* tensor) {
  if (const RpcBufferData* r = recordOf(tensor)) return r->data;
  QNN_ERROR("getBuffer : Couldn't find tensor %p", static_cast<void*>(tensor));
  return nullptr;
}

int32_t RpcRegs::getFd(Qnn_Tensor_t* tensor) {
  if (const RpcBufferData* r = recordOf(tensor)) return r->fd;
  QNN_ERROR("getFd : Couldn't find tensor %p", static_cast<void*>(tensor));
  return -1;
}

// An offset of 0 is also a valid answer, so a failed lookup can be told apart only by the log.
uint64_t RpcRegs::getOffset(Qnn_Tensor_t* tensor) {
  if (const RpcBufferData* r = recordOf(tensor)) return r->offset;
  QNN_ERROR("getOffset : Couldn't find tensor %p", static_cast<void*>(tensor));
  return 0;
}

// The size given by the caller when the owner was bound, as opposed to the allocator's size for
// the whole chunk from getTotalBufferSize. An alias sees the owner's value.
uint64_t RpcRegs::getBufferSize(Qnn_Tensor_t* tensor) {
  if (const RpcBufferData* r = recordOf(tensor)) return r->size;
  QNN_ERROR("getBufferSize : Couldn't find tensor %p", static_cast<void*>(tensor));
  return 0;
}

uint64_t RpcRegs::getTotalBufferSize(Qnn_Tensor_t* tensor) {
  if (const RpcBufferData* r = recordOf(tensor)) return r->totalBufSize;
  QNN_ERROR("getTotalBufferSize : Couldn't find tensor %p", static_cast<void*>(tensor));
  return 0;
}

// 0 marks a missing tensor, matching allocateTensorBuffer, which treats index 0 as a failed
// allocation.
uint64_t RpcRegs::getAllocIdx(Qnn_Tensor_t* tensor) {
  if (const RpcBufferData* r = recordOf(tensor)) return r->allocIdx;
  QNN_ERROR("getAllocIdx : Couldn't find tensor %p", static_cast<void*>(tensor));
  return 0;
}

// Registers one place inside a larger allocation through the HTP custom descriptor. The descriptor
// of the tensor changes only on success, and no map is touched, so the caller still has to adopt
// the handle.
bool RpcRegs::registerSharedBuffer(Qnn_Tensor_t* tensor, RpcBufferData* record, Qnn_ContextHandle_t context) {
  if (tensor == nullptr) {
    QNN_ERROR("RpcRegs: Received nullptr for tensor");
    return false;
  }
  if (record == nullptr) {
    QNN_ERROR("RpcRegs: Received invalid RPC buffer data.");
    return false;
  }
  QnnMemHtp_Descriptor_t htp{};
  htp.type = QNN_HTP_MEM_SHARED_BUFFER;
  // The size describes the whole allocation and the offset selects the tensor's place in it; the
  // size of the tensor itself follows from its shape and data type.
  htp.size = record->totalBufSize;
  htp.sharedBufferConfig.fd = record->fd;
  htp.sharedBufferConfig.offset = record->offset;
  Qnn_MemDescriptor_t descriptor{};
  descriptor.memShape = {tensor->v1.rank, tensor->v1.dimensions, nullptr};
  descriptor.dataType = tensor->v1.dataType;
  descriptor.memType = QNN_MEM_TYPE_CUSTOM;
  descriptor.customInfo = &htp;
  Qnn_MemHandle_t handle = nullptr;
  // An absent interface or entry point becomes an error code, so it takes the same failure path as
  // a refusal by the backend.
  const Qnn_ErrorHandle_t e = m_qnnInterface && m_qnnInterface->memRegister
                                  ? m_qnnInterface->memRegister(context, &descriptor, 1, &handle)
                                  : QNN_COMMON_ERROR_NOT_SUPPORTED;
  if (e != QNN_SUCCESS) {
    QNN_ERROR("%-20s (ctx=%p fd=%d offset=%zu), totalBufSize: %zu", nameOf(tensor),
              static_cast<void*>(context), record->fd, static_cast<size_t>(record->offset),
              static_cast<size_t>(record->totalBufSize));
    QNN_ERROR("memRegister ERROR(%lu)", static_cast<unsigned long>(e));
    return false;
  }
  tensor->v1.memType = QNN_TENSORMEMTYPE_MEMHANDLE;
  tensor->v1.memHandle = handle;
  return true;
}

// Binds a tensor to an offset in an allocation, reusing a handle where it can. First the tensor's
// present binding is kept, if it already matches, or released; then the location table is
// searched; only then is a new registration made. For example, if A is registered at fd 7, offset
// 4096 and B is mapped there in the same context, B receives A's handle as an alias and the
// backend is not called again.
bool RpcRegs::mapFusedBufferOffset(Qnn_Tensor_t* tensor, uint64_t index, uint64_t offset,
                                   Qnn_ContextHandle_t context, uint64_t size) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensor");
    return false;
  }
  const int32_t fd = m_allocator ? m_allocator->getFd(index) : -1;
  // Cleared only when an owner moves to another place. Its new registration then neither joins an
  // existing location nor is offered to others.
  bool consultLocations = true;

  if (auto alias = m_aliases.find(tensor); alias != m_aliases.end()) {
    auto record = m_bufferData.find(alias->second);
    // The third test catches a descriptor that was changed from outside: the books still match the
    // request, but the descriptor no longer carries the handle.
    if (record != m_bufferData.end() && record->second->fd == fd && record->second->offset == offset &&
        tensor->v1.memHandle == alias->second)
      return true;
    // It leaves the shared location; the owner keeps its registration.
    detachAlias(tensor);
  } else if (Qnn_MemHandle_t own = handleOf(tensor); own != nullptr) {
    auto record = m_bufferData.find(own);
    if (tensor->v1.memHandle != own || record == m_bufferData.end()) {
      // The descriptor was bound elsewhere since: this registration of it is stale.
      memDeregisterTensor(tensor);
    } else if (record->second->fd == fd && record->second->offset == offset) {
      return true;
    } else {
      // A size of 0 means "keep the old one" for a move. It has to be read before the
      // deregistration, which destroys the record.
      if (size == 0) size = record->second->size;
      memDeregisterTensor(tensor);
      consultLocations = false;
    }
  } else if (holdsHandle(tensor)) {
    // A handle this registrar never gave out (another registrar's, or one gone with it):
    // the descriptor counts as unregistered.
    clearMemory(tensor);
  }

  // Two tensors at the same fd, offset and context share one registration. The context is part of
  // the key because a handle is registered within one context.
  if (consultLocations) {
    auto location = m_locations.find(Location{fd, offset, context});
    if (location != m_locations.end()) {
      const Qnn_MemHandle_t shared = handleOf(location->second);
      auto record = m_bufferData.find(shared);
      // The table stores the tensor, not the handle, so an entry is usable only while that tensor
      // still resolves to a live record.
      if (shared != nullptr && record != m_bufferData.end()) {
        tensor->v1.memType = QNN_TENSORMEMTYPE_MEMHANDLE;
        tensor->v1.memHandle = shared;
        record->second->aliases.insert(tensor);
        m_aliases[tensor] = shared;
        return true;
      }
      // The entry no longer leads to a record; it is removed so that the registration below can
      // take the location.
      m_locations.erase(location);
    }
  }

  auto record = std::make_unique<RpcBufferData>();
  record->fd = fd;
  // The allocator yields the start of the allocation, so the stored pointer is advanced by the
  // offset in bytes and getBuffer needs no further arithmetic.
  record->data = m_allocator ? static_cast<uint8_t*>(m_allocator->getBuffer(index)) + offset : nullptr;
  record->size = size;
  record->totalBufSize = m_allocator ? m_allocator->getBufferSize(index) : 0;
  record->offset = offset;
  record->allocIdx = index;
  record->context = context;
  if (!registerSharedBuffer(tensor, record.get(), context)) {
    QNN_ERROR("Failed to register fused tensor buffer for %s for fd: %u", nameOf(tensor),
              static_cast<unsigned>(fd));
    return false;
  }
  // Remembers whether this record has a location entry, so that memDeregisterTensor looks for one
  // to remove only in that case.
  record->located = consultLocations;
  adopt(tensor, tensor->v1.memHandle, std::move(record));
  if (consultLocations) m_locations[Location{fd, offset, context}] = tensor;
  return true;
}

// Registers a whole allocation by its fd in the registrar's own context, without an offset. It
// fills in the descriptor but no map; callers must adopt the handle on success and decide about
// the memory on failure.
bool RpcRegs::memRegisterTensor(Qnn_Tensor_t* tensor, uint64_t index) {
  if (tensor == nullptr) {
    QNN_ERROR("RpcRegs: Received nullptr for tensor");
    return false;
  }
  if (index == UINT64_MAX) {
    QNN_ERROR("RpcRegs: Received invalid allocation Id.");
    return false;
  }
  const int32_t fd = m_allocator ? m_allocator->getFd(index) : -1;
  // Any earlier handle in the descriptor is overwritten here, which is why callers detach an alias
  // first. If registration fails, the null handle remains and holdsHandle reports no binding.
  tensor->v1.memType = QNN_TENSORMEMTYPE_MEMHANDLE;
  tensor->v1.memHandle = nullptr;
  Qnn_MemDescriptor_t descriptor{};
  descriptor.memShape = {tensor->v1.rank, tensor->v1.dimensions, nullptr};
  descriptor.dataType = tensor->v1.dataType;
  descriptor.memType = QNN_MEM_TYPE_ION;
  descriptor.ionInfo.fd = fd;
  Qnn_MemHandle_t handle = nullptr;
  const Qnn_ErrorHandle_t e = m_qnnInterface && m_qnnInterface->memRegister
                                  ? m_qnnInterface->memRegister(m_context, &descriptor, 1, &handle)
                                  : QNN_COMMON_ERROR_NOT_SUPPORTED;
  if (e != QNN_SUCCESS) {
    QNN_ERROR("memRegister fail %s (ctx=%p fd=%d)", nameOf(tensor), static_cast<void*>(m_context), fd);
    return false;
  }
  tensor->v1.memHandle = handle;
  return true;
}

// Takes a new chunk and makes the tensor its first user. The tensor may be an alias from the
// location table, but must not be in m_registered, or its old allocation would lose its place in
// the books.
bool RpcRegs::allocateTensorBuffer(Qnn_Tensor_t* tensor, uint64_t size) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensor");
    return false;
  }
  if (m_registered.count(tensor)) {
    QNN_ERROR("Tensor already allocated");
    return false;
  }
  const uint64_t index = m_allocator ? m_allocator->allocateChunk(size) : 0;
  if (index == 0) {
    QNN_ERROR("Rpc mem_alloc failure");
    return false;
  }
  auto record = std::make_unique<RpcBufferData>();
  record->fd = m_allocator->getFd(index);
  record->data = m_allocator->getBuffer(index);
  record->size = size;
  record->totalBufSize = m_allocator->getBufferSize(index);
  record->allocIdx = index;
  record->context = m_context;
  // Done only after the allocation succeeded, so a tensor keeps its shared handle when memory runs
  // out.
  detachAlias(tensor);
  if (!memRegisterTensor(tensor, index)) {
    QNN_ERROR("Failed to register fused tensor buffer for %s for fd: %u", nameOf(tensor),
              static_cast<unsigned>(record->fd));
    // The chunk was allocated in this call and nobody else knows its index, so it can be returned
    // at once.
    m_allocator->freeBuffer(index);
    return false;
  }
  adopt(tensor, tensor->v1.memHandle, std::move(record));
  return true;
}

// Like allocateTensorBuffer, but for an allocation that exists already and may serve several
// tensors. Each one bound this way gets its own backend registration.
bool RpcRegs::bindTensorToAllocation(Qnn_Tensor_t* tensor, uint64_t index, uint64_t size) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensor");
    return false;
  }
  if (m_registered.count(tensor)) {
    QNN_ERROR("Tensor already mapped");
    return false;
  }
  if (!m_allocator) return false;
  auto record = std::make_unique<RpcBufferData>();
  record->fd = m_allocator->getFd(index);
  record->data = m_allocator->getBuffer(index);
  record->size = size;
  record->totalBufSize = m_allocator->getBufferSize(index);
  record->allocIdx = index;
  record->context = m_context;
  detachAlias(tensor);
  if (!memRegisterTensor(tensor, index)) {
    QNN_ERROR("Failed to register fused tensor buffer for %s for fd: %u", nameOf(tensor),
              static_cast<unsigned>(record->fd));
    // The memory is given back only if no tensor is counted on this index; otherwise the others
    // would lose the buffer under them.
    if (m_tensorsOf.find(index) == m_tensorsOf.end()) m_allocator->freeBuffer(index);
    return false;
  }
  adopt(tensor, tensor->v1.memHandle, std::move(record));
  return true;
}

// Releases the binding but leaves the tensor's own m_registered entry and the memory to the
// caller. deregisterFusedBuffer and freeTensorBuffer finish that part.
bool RpcRegs::memDeregisterTensor(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensors");
    return false;
  }
  if (auto alias = m_aliases.find(tensor); alias != m_aliases.end()) {
    // A descriptor sharing another's handle: only its own binding goes.
    if (auto record = m_bufferData.find(alias->second); record != m_bufferData.end())
      leaveAllocation(tensor, record->second->allocIdx);
    detachAlias(tensor);
    return true;
  }
  Qnn_MemHandle_t handle = handleOf(tensor);
  if (handle == nullptr && holdsHandle(tensor)) handle = tensor->v1.memHandle;
  auto it = handle ? m_bufferData.find(handle) : m_bufferData.end();
  if (it == m_bufferData.end()) {
    QNN_ERROR("Failed to get RPC buffer data for tensor %s", nameOf(tensor));
    return false;
  }
  // The record is taken out of the map but kept alive here, since its aliases, location and index
  // are still needed below.
  std::unique_ptr<RpcBufferData> record = std::move(it->second);
  m_bufferData.erase(it);
  m_owned.erase(tensor);
  // The handle is about to go: nobody may keep it, and its location is free again.
  for (Qnn_Tensor_t* alias : record->aliases) {
    // Done by hand rather than through detachAlias, which would no longer find the record in
    // m_bufferData.
    if (alias->v1.memHandle == handle) clearMemory(alias);
    m_aliases.erase(alias);
    // Aliases made by useSameMemory are also in m_registered and counted on the allocation; those
    // made through the location table are not.
    if (m_registered.erase(alias)) leaveAllocation(alias, record->allocIdx);
  }
  if (record->located) {
    auto location = m_locations.find(Location{record->fd, record->offset, record->context});
    // The entry is removed only if it still names this owner, so another tensor's claim to the
    // same place survives.
    if (location != m_locations.end() && location->second == record->owner) m_locations.erase(location);
  }
  const Qnn_ErrorHandle_t e = m_qnnInterface && m_qnnInterface->memDeregister
                                  ? m_qnnInterface->memDeregister(&handle, 1)
                                  : QNN_COMMON_ERROR_NOT_SUPPORTED;
  if (e != QNN_SUCCESS) {
    QNN_ERROR("Failed to deregister ion memory with the backend for %s", nameOf(tensor));
    return false;
  }
  if (tensor->v1.memHandle == handle) clearMemory(tensor);
  leaveAllocation(tensor, record->allocIdx);
  return true;
}

// Keeps the rule that m_tensorsOf holds no empty sets; bindTensorToAllocation relies on it when it
// takes a missing index to mean an unused allocation.
void RpcRegs::leaveAllocation(Qnn_Tensor_t* tensor, uint64_t index) {
  auto set = m_tensorsOf.find(index);
  if (set == m_tensorsOf.end()) return;
  set->second.erase(tensor);
  if (set->second.empty()) m_tensorsOf.erase(set);
}

// Ends the registration without giving memory back to the allocator, unlike freeTensorBuffer.
bool RpcRegs::deregisterFusedBuffer(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensors");
    return false;
  }
  auto it = m_registered.find(tensor);
  if (it == m_registered.end()) {
    // A descriptor that took its handle from the location table holds no registration of
    // its own; it only lets go of the handle.
    if (m_aliases.count(tensor)) return memDeregisterTensor(tensor);
    QNN_ERROR("Tensor is not registered with the backend.");
    return false;
  }
  if (!memDeregisterTensor(tensor)) {
    QNN_ERROR("Failed to deregister tensor.");
    return false;
  }
  m_registered.erase(tensor);
  return true;
}

// Ends the tensor's binding and frees the allocation with its last user. With tensors A and B
// bound to index 5, freeing A leaves the memory in place and freeing B returns it.
bool RpcRegs::freeTensorBuffer(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("Received nullptr for tensor");
    return false;
  }
  auto it = m_registered.find(tensor);
  if (it == m_registered.end()) {
    // An alias from the location table was never counted on the allocation, so letting go of its
    // handle must not free anything.
    if (m_aliases.count(tensor)) return memDeregisterTensor(tensor);
    QNN_ERROR("Tensor is not registered with the backend.");
    return false;
  }
  // Copied because the map entry is erased before the index is used for the last time.
  const uint64_t index = it->second;
  if (!memDeregisterTensor(tensor)) {
    QNN_ERROR("Failed to deregister tensor.");
    return false;
  }
  m_registered.erase(tensor);
  if (auto set = m_tensorsOf.find(index); set != m_tensorsOf.end() && !set->second.empty()) return true;
  m_tensorsOf.erase(index);
  if (m_allocator) m_allocator->freeBuffer(index);
  return true;
}

// Makes dst share src's handle and count as a user of src's allocation. dst must itself be
// registered or an alias, because its present binding is freed first and a failure there ends the
// call.
bool RpcRegs::useSameMemory(Qnn_Tensor_t* dst, Qnn_Tensor_t* src) {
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
  if (!freeTensorBuffer(dst)) return false;
  const Qnn_MemHandle_t handle = handleOf(src);
  auto record = m_bufferData.find(handle);
  dst->v1.memType = src->v1.memType;
  dst->v1.memHandle = src->v1.memHandle;
  // Unlike an alias from the location table, dst is counted as a user, so the memory stays
  // allocated when src is freed first.
  m_registered[dst] = index;
  m_tensorsOf[index].insert(dst);
  // Tracked as sharing src's handle, so releasing either one never frees the other's.
  if (record != m_bufferData.end()) {
    record->second->aliases.insert(dst);
    m_aliases[dst] = handle;
  }
  return true;
}

bool RpcRegs::useExternalMemory(Qnn_Tensor_t*, void*) {
  QNN_ERROR("We don't support external memory feature for shared buffers yet!");
  return false;
}

}  // namespace dunmar
