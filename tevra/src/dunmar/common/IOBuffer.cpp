/*
 * Provides tensor memory by pairing an allocator, whose buffers are addressed by index, with a
 * registrar, which ties tensors to those buffers. A call to initialize picks a matching pair from
 * the memory type, building the allocator first because the registrar is constructed from it.
 * Afterwards calls that take a tensor go to the registrar, and calls that take only an index or a
 * size go to the allocator. While the object a call needs is absent, the call returns null, -1, 0
 * or false.
 */
#include "dunmar/common/IOBuffer.hpp"

#include <atomic>

#include "dunmar/qnn/BufferAlloc.hpp"
#include "dunmar/qnn/BufferRegs.hpp"
#include "dunmar/qnn/QnnLine.hpp"

namespace dunmar {

const std::unordered_map<IOEVENT, std::string> ioEventNames = {
    {IO_NO_EVENT, "IO_NO_EVENT"},
    {IO_ALLOCATE_EVENT, "IO_ALLOCATE_EVENT"},
    {IO_REGISTER_EVENT, "IO_REGISTER_EVENT"},
    {IO_ALLOCATE_REGISTER_EVENT, "IO_ALLOCATE_REGISTER_EVENT"},
};

namespace {

// Managers may be built on several threads at once (one per engine being loaded).
std::atomic<uint64_t> g_managerCount{0};

bool refusedType(uint8_t memoryType) { return memoryType == 4; }

}  // namespace

// The shared counter keeps generated names distinct, such as iobuffer0 and then iobuffer1. Relaxed
// order is enough because only uniqueness matters. No allocator or registrar exists until
// initialize runs.
IOBuffer::IOBuffer(uint8_t memoryType, const QNN_INTERFACE_VER_TYPE* qnnInterface)
    : m_name("iobuffer" + std::to_string(g_managerCount.fetch_add(1, std::memory_order_relaxed))),
      m_memoryType(memoryType),
      m_qnnInterface(qnnInterface) {}

// Shares the allocator, registrar and estimator with other instead of cloning them, so both
// objects work on the same buffers and registrations. Resetting a pointer in one object drops only
// that object's reference.
IOBuffer::IOBuffer(const IOBuffer& other, const std::string& name)
    : m_name(name),
      m_isInitialized(other.m_isInitialized),
      m_event(other.m_event),
      m_memoryType(other.m_memoryType),
      m_alignment(other.m_alignment),
      m_qnnInterface(other.m_qnnInterface),
      m_context(other.m_context),
      m_allocator(other.m_allocator),
      m_registrar(other.m_registrar),
      m_estimator(other.m_estimator) {}

IOBuffer::~IOBuffer() {
  // The registrar holds its own reference to the allocator, so the memory goes with it.
  m_allocator.reset();
  m_estimator.reset();
  m_event = IO_ALLOCATE_REGISTER_EVENT;
  m_registrar.reset();
}

// The context, alignment and estimator are stored first because the two helpers pass them on to
// the objects they build. If the registrar step fails, the allocator stays in place.
bool IOBuffer::initialize(Qnn_ContextHandle_t context, uint32_t alignment, std::shared_ptr<Estimator> estimator) {
  m_context = context;
  m_alignment = alignment;
  m_estimator = std::move(estimator);
  if (!initializeAllocator()) {
    QNN_ERROR("Failed to initialize buffer manager allocator");
    return false;
  }
  if (!initializeRegistrar()) {
    QNN_ERROR("Failed to initialize buffer manager registrar");
    return false;
  }
  return true;
}

bool IOBuffer::initializeAllocator() {
  // A refused type fails before anything is built. Types other than shared and DMA memory fall
  // through to the client allocator.
  if (refusedType(m_memoryType)) return false;
  if (m_memoryType == kSharedMemory)
    m_allocator = std::make_shared<RpcAllocator>(m_estimator, m_alignment);
  else if (m_memoryType == kDmaMemory)
    m_allocator = std::make_shared<DmaAllocator>(m_estimator);
  else
    m_allocator = std::make_shared<ClientAllocator>(m_estimator, false);
  // Loads the allocator's library; the registrar's initialize asks again, which is a no-op.
  return m_allocator->initialize();
}

bool IOBuffer::initializeRegistrar() {
  if (refusedType(m_memoryType)) return false;
  // Each cast must name the class that initializeAllocator created for the same memory type; on a
  // mismatch the dynamic cast would hand the registrar a null allocator.
  if (m_memoryType == kSharedMemory)
    m_registrar = std::make_shared<RpcRegs>(m_context, m_qnnInterface,
                                            std::dynamic_pointer_cast<RpcAllocator>(m_allocator));
  else if (m_memoryType == kDmaMemory)
    m_registrar = std::make_shared<DmaRegs>(m_context, m_qnnInterface,
                                            std::dynamic_pointer_cast<DmaAllocator>(m_allocator));
  else
    m_registrar = std::make_shared<ClientRegs>(std::dynamic_pointer_cast<ClientAllocator>(m_allocator));
  if (!m_registrar->initialize()) return false;
  // Set only once the registrar is ready, so an allocator on its own does not count as
  // initialized.
  m_isInitialized = true;
  return true;
}

// The allocator is kept, so its buffers stay reachable by index. Calls that take a tensor return
// their fallback values until initializeRegistrar builds a new registrar.
void IOBuffer::resetRegistrar() {
  m_registrar.reset();
  m_event = IO_REGISTER_EVENT;
}

void* IOBuffer::getBuffer(Qnn_Tensor_t* tensor) { return m_registrar ? m_registrar->getBuffer(tensor) : nullptr; }
void* IOBuffer::getBuffer(uint64_t index) { return m_allocator ? m_allocator->getBuffer(index) : nullptr; }
int32_t IOBuffer::getFd(Qnn_Tensor_t* tensor) { return m_registrar ? m_registrar->getFd(tensor) : -1; }
int32_t IOBuffer::getFd(uint64_t index) { return m_allocator ? m_allocator->getFd(index) : -1; }
uint64_t IOBuffer::getOffset(Qnn_Tensor_t* tensor) { return m_registrar ? m_registrar->getOffset(tensor) : 0; }
uint64_t IOBuffer::getBufferSize(Qnn_Tensor_t* tensor) {
  return m_registrar ? m_registrar->getBufferSize(tensor) : 0;
}
uint64_t IOBuffer::getBufferSize(uint64_t index) { return m_allocator ? m_allocator->getBufferSize(index) : 0; }
uint64_t IOBuffer::getTotalBufferSize(Qnn_Tensor_t* tensor) {
  return m_registrar ? m_registrar->getTotalBufferSize(tensor) : 0;
}
uint64_t IOBuffer::getTotalBufferSize(uint64_t index) {
  return m_allocator ? m_allocator->getTotalBufferSize(index) : 0;
}

bool IOBuffer::allocateBuffers() { return m_allocator && m_allocator->allocateBuffers(); }

TensorAllocInfo* IOBuffer::getTensorAllocInfo() {
  return m_allocator ? &m_allocator->getTensorAllocInfo() : nullptr;
}

uint64_t IOBuffer::allocateChunk(uint64_t size) { return m_allocator ? m_allocator->allocateChunk(size) : 0; }

void* IOBuffer::allocateBuffer(uint64_t size, int32_t& fd) {
  // Set up front so that a caller sees -1, not a stale descriptor, when the allocation fails.
  fd = -1;
  const uint64_t index = allocateChunk(size);
  // Index 0 means no chunk. Since allocateChunk also returns 0 without an allocator, m_allocator
  // is known to be non-null below.
  if (index == 0) return nullptr;
  fd = m_allocator->getFd(index);
  return m_allocator->getBuffer(index);
}

bool IOBuffer::memRegisterTensor(Qnn_Tensor_t* tensor, uint64_t index) {
  return m_registrar && m_registrar->memRegisterTensor(tensor, index);
}

bool IOBuffer::mapFusedBufferOffset(Qnn_Tensor_t* tensor, uint64_t index, uint64_t offset,
                                    Qnn_ContextHandle_t context, uint64_t size) {
  return m_registrar && m_registrar->mapFusedBufferOffset(tensor, index, offset, context, size);
}

bool IOBuffer::useSameMemory(Qnn_Tensor_t* dst, Qnn_Tensor_t* src) {
  return m_registrar && m_registrar->useSameMemory(dst, src);
}

bool IOBuffer::useExternalMemory(Qnn_Tensor_t* tensor, void* memory) {
  return m_registrar && m_registrar->useExternalMemory(tensor, memory);
}

bool IOBuffer::beforeWriteToBuffer(Qnn_Tensor_t* tensor) {
  return m_registrar && m_registrar->beforeWriteToBuffer(tensor);
}
bool IOBuffer::afterWriteToBuffer(Qnn_Tensor_t* tensor) {
  return m_registrar && m_registrar->afterWriteToBuffer(tensor);
}
bool IOBuffer::beforeReadFromBuffer(Qnn_Tensor_t* tensor) {
  return m_registrar && m_registrar->beforeReadFromBuffer(tensor);
}
bool IOBuffer::afterReadFromBuffer(Qnn_Tensor_t* tensor) {
  return m_registrar && m_registrar->afterReadFromBuffer(tensor);
}

}  // namespace dunmar
