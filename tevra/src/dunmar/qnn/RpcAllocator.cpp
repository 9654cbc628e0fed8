/*
 * Loads the RPC memory library at run time and manages buffers that each have a file descriptor
 * and are known to callers by an index. initialize has to succeed first, because allocation
 * depends on the three function pointers it fills. allocateBuffers packs the tensors of each
 * estimator chunk into one buffer, while allocateChunk makes a single buffer of a given size; both
 * go through allocateFusedBuffer and store the result in m_allocations.
 */
#include <cstdint>
#include <limits>

#include "dunmar/qnn/BufferAlloc.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/pal/DynamicLoading.hpp"

namespace dunmar {

namespace {

constexpr const char* kRpcLibrary = "libcdsprpc.so";
// The size is passed to the library as an int, so larger totals must be refused before the cast.
constexpr uint64_t kMaxRpcSize = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

const char* loaderError() {
  const char* e = pal::dynamicloading::dlError();
  return e ? e : "Unknown error";
}

// The next multiple of `alignment` at or above `size` (any alignment, not only powers of
// two); false when that does not fit in 64 bits.
bool roundUp(uint64_t size, uint32_t alignment, uint64_t& total) {
  if (alignment == 0 || size % alignment == 0) {
    total = size;
    return true;
  }
  // For size 100 and alignment 64 the remainder is 36, so 28 bytes are added and the total is 128.
  const uint64_t pad = alignment - size % alignment;
  // Compares before adding, because the unsigned sum would wrap around to a small number.
  if (size > std::numeric_limits<uint64_t>::max() - pad) return false;
  total = size + pad;
  return true;
}

}  // namespace

RpcAllocator::RpcAllocator(std::shared_ptr<Estimator> estimator, uint32_t alignment)
    : m_alignment(alignment), m_estimator(std::move(estimator)) {}

// Buffers go first, since m_free points into the library that is closed afterwards. The loop ends
// because freeBuffer erases the entry it is given.
RpcAllocator::~RpcAllocator() {
  while (!m_allocations.empty()) freeBuffer(m_allocations.begin()->first);
  m_tensorAllocInfo.clear();
  if (m_library) {
    pal::dynamicloading::dlClose(m_library);
    m_library = nullptr;
  }
  m_estimator.reset();
}

// A repeated call keeps the open library and looks the symbols up again.
bool RpcAllocator::initialize() {
  if (m_library == nullptr) {
    m_library = pal::dynamicloading::dlOpen(kRpcLibrary, pal::dynamicloading::OpenNow |
                                                             pal::dynamicloading::OpenLocal);
    if (m_library == nullptr) {
      QNN_ERROR("Unable to load backend. dlerror(): %s", loaderError());
      return false;
    }
  }
  m_alloc = reinterpret_cast<RpcMemAllocFn_t>(pal::dynamicloading::dlSym(m_library, "rpcmem_alloc"));
  m_free = reinterpret_cast<RpcMemFreeFn_t>(pal::dynamicloading::dlSym(m_library, "rpcmem_free"));
  m_toFd = reinterpret_cast<RpcMemToFdFn_t>(pal::dynamicloading::dlSym(m_library, "rpcmem_to_fd"));
  if (!m_alloc || !m_free || !m_toFd) {
    QNN_ERROR("Unable to access symbols in libcdsprpc. dlerror(): %s", loaderError());
    // Clears all three, so that allocateFusedBuffer sees a partial lookup as not initialized.
    m_alloc = nullptr;
    m_free = nullptr;
    m_toFd = nullptr;
    return false;
  }
  return true;
}

// On every failure fd is -1 and the result is null. The caller takes ownership of the record, but
// the memory behind it is released only through freeBuffer.
std::unique_ptr<BufferAllocation> RpcAllocator::allocateFusedBuffer(uint64_t size, int32_t& fd) {
  fd = -1;
  if (!m_alloc || !m_free || !m_toFd) {
    QNN_ERROR("RpcAllocator not initialized for fused buffer");
    return nullptr;
  }
  uint64_t total = 0;
  const bool fits = roundUp(size, m_alignment, total);
  if (!fits || total > kMaxRpcSize) {
    // When rounding overflowed, total was not set, so the requested size is logged.
    QNN_ERROR("Buffer size %zu exceeds maximum supported size for RPC allocation",
              static_cast<size_t>(fits ? total : size));
    return nullptr;
  }
  void* data = m_alloc(RPCMEM_HEAP_ID_SYSTEM, RPCMEM_DEFAULT_FLAGS, static_cast<int>(total));
  if (data == nullptr) {
    QNN_ERROR("Not able to allocate fused buffer of size: %zu", static_cast<size_t>(size));
    return nullptr;
  }
  const int32_t descriptor = m_toFd(data);
  if (descriptor == -1) {
    QNN_ERROR("Not able to get fd for the fused buffer of size: %zu", static_cast<size_t>(size));
    // No record refers to the memory yet, so it has to be released here.
    m_free(data);
    return nullptr;
  }
  auto allocation = std::make_unique<BufferAllocation>();
  allocation->fd = descriptor;
  allocation->data = data;
  allocation->size = size;
  allocation->totalSize = total;
  fd = descriptor;
  return allocation;
}

// When a later chunk fails, the buffers of earlier chunks stay in m_allocations until they are
// freed or the allocator is destroyed.
bool RpcAllocator::allocateBuffers() {
  if (!m_estimator) {
    QNN_ERROR("RpcAllocator: Estimator is null");
    return false;
  }
  uint64_t next = m_lastIndex + 1;
  uint64_t grandTotal = 0;
  size_t chunks = 0;
  for (const auto& [mask, tensors] : m_estimator->chunks()) {
    if (tensors.empty()) {
      QNN_ERROR("Unexpected chunk size detected. Please re-check IO allocations");
      return false;
    }
    uint64_t offset = 0;
    for (const auto& [name, size] : tensors) {
      // Tensors lie end to end without padding: sizes 100 and 50 get offsets 0 and 100 in a buffer
      // of 150 bytes.
      m_tensorAllocInfo[name] = {next, offset};
      offset += size;
    }
    if (offset == 0) {
      QNN_ERROR("Unexpected chunk size detected. Please re-check IO allocations");
      return false;
    }
    int32_t fd = -1;
    auto allocation = allocateFusedBuffer(offset, fd);
    if (!allocation || fd == -1) {
      QNN_ERROR("RpcAllocator: mem allocation failed for the chunk size: %zu, fd: %d",
                static_cast<size_t>(offset), fd);
      return false;
    }
    m_allocations[next] = std::move(allocation);
    m_lastIndex = next++;
    grandTotal += offset;
    ++chunks;
  }
  QNN_INFO("Allocated total size = %zu across %zu buffers", static_cast<size_t>(grandTotal), chunks);
  return true;
}

// Returns the index of the new buffer, or 0 on failure. Numbering continues from the same counter
// as allocateBuffers, and freeing does not lower it.
uint64_t RpcAllocator::allocateChunk(uint64_t size) {
  int32_t fd = -1;
  auto allocation = allocateFusedBuffer(size, fd);
  if (!allocation) {
    QNN_ERROR("RpcAllocator: mem allocation failed for the chunk size: %zu, fd: %d",
              static_cast<size_t>(size), -1);
    return 0;
  }
  const uint64_t index = m_lastIndex + 1;
  m_allocations[index] = std::move(allocation);
  m_lastIndex = index;
  return index;
}

// The record stays owned by the allocator, so the pointer is valid only until freeBuffer is called
// for that index.
const BufferAllocation* RpcAllocator::find(uint64_t index) const {
  auto it = m_allocations.find(index);
  if (it == m_allocations.end()) {
    QNN_ERROR("RpcAllocator: Invalid alloc Idx: %zu", static_cast<size_t>(index));
    return nullptr;
  }
  return it->second.get();
}

void RpcAllocator::freeBuffer(uint64_t index) {
  auto it = m_allocations.find(index);
  if (it == m_allocations.end()) {
    QNN_ERROR("RpcAllocator: Invalid alloc Idx: %zu", static_cast<size_t>(index));
    return;
  }
  if (it->second->data == nullptr)
    QNN_ERROR("RpcAllocator: Nullptr received for memory with fd :%d", it->second->fd);
  else if (m_free)
    m_free(it->second->data);
  // The entry goes even if there was no memory to release, so freeing the same index again only
  // logs an error.
  m_allocations.erase(it);
}

void* RpcAllocator::getBuffer(uint64_t index) {
  const BufferAllocation* a = find(index);
  return a ? a->data : nullptr;
}

int32_t RpcAllocator::getFd(uint64_t index) {
  const BufferAllocation* a = find(index);
  return a ? a->fd : -1;
}

// Gives the size that was requested; getTotalBufferSize gives it after rounding up to the
// alignment. Both return 0 for an unknown index.
uint64_t RpcAllocator::getBufferSize(uint64_t index) {
  const BufferAllocation* a = find(index);
  return a ? a->size : 0;
}

uint64_t RpcAllocator::getTotalBufferSize(uint64_t index) {
  const BufferAllocation* a = find(index);
  return a ? a->totalSize : 0;
}

}  // namespace dunmar
