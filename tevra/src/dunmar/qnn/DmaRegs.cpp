/*
 * Registers DMA-BUF memory with the QNN backend on behalf of tensors and brackets CPU access to it
 * with cache synchronisation. memRegisterTensor describes an allocation by descriptor and address,
 * stores the handle it gets back in the tensor and records the tensor under its allocation index.
 * The four hooks depend on that record: through sync they find the tensor's descriptor and issue
 * the matching request, so a tensor has to be registered before they can work in heap mode. In ION
 * mode they succeed without doing anything.
 */
#include <linux/dma-buf.h>

#include <cstdint>
#include <limits>

#include "dunmar/qnn/BufferRegs.hpp"
#include "dunmar/qnn/DmaSystem.hpp"
#include "dunmar/qnn/QnnLine.hpp"

namespace dunmar {

namespace {

// Cache-maintenance flags of the four hooks.
constexpr uint64_t kBeforeWrite = DMA_BUF_SYNC_START | DMA_BUF_SYNC_WRITE;
// START and END mark the two ends of one CPU access, and the closing call must name the same
// direction as the opening one. With the Linux values the write pair is 2 and 6, and the read pair
// is 1 and 5.
constexpr uint64_t kAfterWrite = DMA_BUF_SYNC_END | DMA_BUF_SYNC_WRITE;
constexpr uint64_t kBeforeRead = DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ;
constexpr uint64_t kAfterRead = DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ;

}  // namespace

// Base classes are initialised before members, so the base receives the allocator before the
// pointer is moved into m_dmaAllocator. The second pointer keeps the DMA type, whose isIonMode is
// needed by sync.
DmaRegs::DmaRegs(Qnn_ContextHandle_t context, const QNN_INTERFACE_VER_TYPE* qnnInterface,
                 std::shared_ptr<DmaAllocator> allocator)
    : BaseBufferRegs(context, qnnInterface, allocator), m_dmaAllocator(std::move(allocator)) {}

DmaRegs::~DmaRegs() {
  // Registrations are dropped while the allocator is still held, because the descriptors and
  // mappings they refer to belong to it.
  deregisterAll();
  m_dmaAllocator.reset();
}

int32_t DmaRegs::getFd(Qnn_Tensor_t* tensor) {
  if (tensor == nullptr) {
    QNN_ERROR("getFd : Couldn't find tensor %p", static_cast<void*>(tensor));
    return -1;
  }
  const uint64_t* index = indexOf(tensor);
  // A tensor without a registration and a missing allocator both give -1, the same answer as for a
  // null tensor.
  return index && m_dmaAllocator ? m_dmaAllocator->getFd(*index) : -1;
}

bool DmaRegs::memRegisterTensor(Qnn_Tensor_t* tensor, uint64_t index) {
  if (tensor == nullptr) {
    QNN_ERROR("DmaRegs: Received nullptr for tensor");
    return false;
  }
  // The largest 64-bit value is treated as a marker for no allocation, so it is turned away before
  // any lookup.
  if (index == std::numeric_limits<uint64_t>::max()) {
    QNN_ERROR("DmaRegs: Received invalid allocation Id.");
    return false;
  }
  // A second registration would overwrite memHandle and lose the first handle, so the tensor must
  // be deregistered before it can move to another allocation.
  if (indexOf(tensor)) {
    QNN_ERROR("BaseBufferRegs: Tensor already registered");
    return false;
  }
  tensor->v1.memType = QNN_TENSORMEMTYPE_MEMHANDLE;
  // The handle stays null until the backend has accepted the memory, so after a failed call the
  // tensor carries no stale handle.
  tensor->v1.memHandle = nullptr;
  Qnn_MemDescriptor_t descriptor{};
  // The shape borrows the tensor's own dimensions array instead of copying it, so that array must
  // be valid during the memRegister call.
  descriptor.memShape = {tensor->v1.rank, tensor->v1.dimensions, nullptr};
  descriptor.dataType = tensor->v1.dataType;
  descriptor.memType = QNN_MEM_TYPE_DMA_BUF;
  descriptor.dmaBufInfo.fd = m_dmaAllocator ? m_dmaAllocator->getFd(index) : -1;
  descriptor.dmaBufInfo.data = m_dmaAllocator ? m_dmaAllocator->getBuffer(index) : nullptr;
  Qnn_MemHandle_t handle = nullptr;
  // A missing interface or function pointer is turned into an error code, so it takes the same
  // failure path as a refusal by the backend. One descriptor is passed, hence one handle comes
  // back.
  const Qnn_ErrorHandle_t e = m_qnnInterface && m_qnnInterface->memRegister
                                  ? m_qnnInterface->memRegister(m_context, &descriptor, 1, &handle)
                                  : QNN_COMMON_ERROR_NOT_SUPPORTED;
  if (e != QNN_SUCCESS) {
    QNN_ERROR("DmaRegs: Failure to register ion memory with the backend");
    return false;
  }
  tensor->v1.memHandle = handle;
  // Bound from now on, whichever route registered it, so the registrar deregisters it.
  m_registered[tensor] = index;
  m_tensorsOf[index].insert(tensor);
  return true;
}

// Sorts the outcome into four cases so that the hooks can word their own messages. rc is nonzero
// only with Sync::Failed; if the request returns -1, for example, the caller receives Failed and
// logs -1.
DmaRegs::Sync DmaRegs::sync(uint64_t flags, Qnn_Tensor_t* tensor, int& rc) {
  rc = 0;
  // This test comes first, so in ION mode even a null or unregistered tensor counts as done and is
  // not reported.
  if (m_dmaAllocator && m_dmaAllocator->isIonMode()) return Sync::Done;
  if (tensor == nullptr) return Sync::NullTensor;
  const uint64_t* index = indexOf(tensor);
  if (index == nullptr || !m_dmaAllocator) return Sync::NotFound;
  rc = detail::dmaBufSync(m_dmaAllocator->getFd(*index), flags);
  return rc == 0 ? Sync::Done : Sync::Failed;
}

// Each failure line holds two quoted texts: the first's closing quote and the second's
// opening one are part of the format.
bool DmaRegs::beforeWriteToBuffer(Qnn_Tensor_t* tensor) {
  int rc = 0;
  // Call this before the CPU writes, and afterWriteToBuffer when it has finished. A null tensor is
  // a warning, while an unknown tensor or a failed request is an error; all three return false.
  switch (sync(kBeforeWrite, tensor, rc)) {
    case Sync::Done: return true;
    case Sync::NullTensor: QNN_WARN("beforeWriteToBuffer: received a null pointer to a tensor"); break;
    case Sync::NotFound:
      QNN_ERROR("beforeWriteToBuffer: Tensor not found with address = %p", static_cast<void*>(tensor));
      break;
    case Sync::Failed:
      QNN_ERROR(
          "beforeWriteToBuffer: Error preparing the cache for buffer writes.\" \"The DMA_BUF_IOCTL_SYNC operation "
          "returned %d",
          rc);
      break;
  }
  return false;
}

// Closes the access opened by beforeWriteToBuffer, so that the CPU's writes become visible to the
// device. It should run before the buffer is handed to the backend.
bool DmaRegs::afterWriteToBuffer(Qnn_Tensor_t* tensor) {
  int rc = 0;
  switch (sync(kAfterWrite, tensor, rc)) {
    case Sync::Done: return true;
    case Sync::NullTensor: QNN_WARN("afterWriteToBuffer: received a null pointer to a tensor"); break;
    case Sync::NotFound:
      QNN_ERROR("afterWriteToBuffer: Tensor not found with address = %p", static_cast<void*>(tensor));
      break;
    case Sync::Failed:
      QNN_ERROR(
          "afterWriteToBuffer: Error close the cache after buffer writing.\" \"The DMA_BUF_IOCTL_SYNC operation "
          "returned %d",
          rc);
      break;
  }
  return false;
}

// Opens a read access, so that the CPU sees what the device has written instead of old cache
// contents. Data read before this call succeeds may be out of date.
bool DmaRegs::beforeReadFromBuffer(Qnn_Tensor_t* tensor) {
  int rc = 0;
  switch (sync(kBeforeRead, tensor, rc)) {
    case Sync::Done: return true;
    case Sync::NullTensor: QNN_WARN("beforeReadFromBuffer: received a null pointer to a tensor"); break;
    case Sync::NotFound:
      QNN_ERROR("beforeReadFromBuffer: Tensor not found with address = %p", static_cast<void*>(tensor));
      break;
    case Sync::Failed:
      QNN_ERROR(
          "beforeReadFromBuffer: Error preparing the cache for buffer reading.\" \"The DMA_BUF_IOCTL_SYNC operation "
          "returned %d",
          rc);
      break;
  }
  return false;
}

// Closes the access opened by beforeReadFromBuffer. It uses the read flags, so it does not stand
// in for afterWriteToBuffer if the CPU has also changed the data.
bool DmaRegs::afterReadFromBuffer(Qnn_Tensor_t* tensor) {
  int rc = 0;
  switch (sync(kAfterRead, tensor, rc)) {
    case Sync::Done: return true;
    case Sync::NullTensor: QNN_WARN("afterReadFromBuffer: received a null pointer to a tensor"); break;
    case Sync::NotFound:
      QNN_ERROR("afterReadFromBuffer: Tensor not found with address = %p", static_cast<void*>(tensor));
      break;
    case Sync::Failed:
      QNN_ERROR(
          "afterReadFromBuffer: Error closing the cache after buffer reading.\" \"The DMA_BUF_IOCTL_SYNC operation "
          "returned %d",
          rc);
      break;
  }
  return false;
}

}  // namespace dunmar
