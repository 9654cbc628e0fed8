/*
 * Hands out malloc memory under numeric indices and records at which index and offset a tensor's
 * data lies. allocateBuffers walks the estimator's chunks and, depending on m_fused, packs a chunk
 * into one block or gives its tensors a block apiece, while allocateChunk makes a single block on
 * request. Both go through allocateFusedBuffer, file the result in m_allocations and move
 * m_lastIndex on. Buffer and size lookups go through find, so an unknown index is logged and
 * answered with null or 0.
 */
#include <cstdlib>

#include "dunmar/qnn/BufferAlloc.hpp"
#include "dunmar/qnn/QnnLine.hpp"

namespace dunmar {

ClientAllocator::ClientAllocator(std::shared_ptr<Estimator> estimator, bool fused)
    : m_estimator(std::move(estimator)), m_fused(fused) {}

ClientAllocator::~ClientAllocator() {
  for (auto& [index, allocation] : m_allocations) std::free(allocation->data);
  m_allocations.clear();
  m_tensorAllocInfo.clear();
  m_estimator.reset();
}

std::unique_ptr<BufferAllocation> ClientAllocator::allocateFusedBuffer(uint64_t size, int32_t& fd) {
  // An empty request is refused before malloc, whose answer for size 0 may or may not be null. A
  // fused chunk whose sizes add up to 0 therefore makes allocateBuffers return false.
  if (size == 0) return nullptr;
  void* data = std::malloc(size);
  if (data == nullptr) return nullptr;
  fd = 0;
  auto allocation = std::make_unique<BufferAllocation>();
  allocation->fd = 0;
  allocation->data = data;
  allocation->size = size;
  allocation->totalSize = size;
  return allocation;
}

bool ClientAllocator::allocateBuffers() {
  if (!m_estimator) {
    QNN_ERROR("ClientAllocator: Estimator is null");
    return false;
  }
  uint64_t next = m_lastIndex + 1;
  for (const auto& [mask, tensors] : m_estimator->chunks()) {
    if (m_fused) {
      uint64_t total = 0;
      for (const auto& [name, size] : tensors) {
        // The running total is the tensor's offset: sizes 100 and 50 give offsets 0 and 100 in one
        // block of 150 bytes. No padding is put between tensors.
        m_tensorAllocInfo[name] = {next, total};
        total += size;
      }
      int32_t fd = -1;
      auto allocation = allocateFusedBuffer(total, fd);
      if (!allocation) {
        QNN_ERROR("ClientAllocator: allocation failed for the chunk size: %zu, fd: %d",
                  static_cast<size_t>(total), -1);
        return false;
      }
      m_allocations[next] = std::move(allocation);
      m_lastIndex = next++;
      continue;
    }
    for (const auto& [name, size] : tensors) {
      int32_t fd = -1;
      auto allocation = allocateFusedBuffer(size, fd);
      if (!allocation) {
        QNN_ERROR("ClientAllocator: mem alloc for tensor %s and fd %d.", name.c_str(), -1);
        return false;
      }
      m_allocations[next] = std::move(allocation);
      // Each tensor owns its buffer, so it starts at offset 0.
      m_tensorAllocInfo[name] = {next, 0};
      m_lastIndex = next++;
    }
  }
  m_fd = 0;
  return true;
}

uint64_t ClientAllocator::allocateChunk(uint64_t size) {
  int32_t fd = -1;
  auto allocation = allocateFusedBuffer(size, fd);
  if (!allocation) {
    QNN_ERROR("ClientAllocator: mem alloc for buffer size %zu and fd %d.", static_cast<size_t>(size), -1);
    return 0;
  }
  // freeBuffer does not turn m_lastIndex back, so a freed index is not handed out again here:
  // after index 4 the next block gets 5, even if 4 is gone.
  const uint64_t index = m_lastIndex + 1;
  m_allocations[index] = std::move(allocation);
  m_lastIndex = index;
  return index;
}

const BufferAllocation* ClientAllocator::find(uint64_t index) const {
  auto it = m_allocations.find(index);
  if (it == m_allocations.end()) {
    QNN_ERROR("ClientAllocator: Invalid alloc Idx: %zu", static_cast<size_t>(index));
    return nullptr;
  }
  return it->second.get();
}

void ClientAllocator::freeBuffer(uint64_t index) {
  auto it = m_allocations.find(index);
  if (it == m_allocations.end()) {
    QNN_ERROR("ClientAllocator: Invalid alloc Idx: %zu", static_cast<size_t>(index));
    return;
  }
  std::free(it->second->data);
  m_allocations.erase(it);
}

void* ClientAllocator::getBuffer(uint64_t index) {
  const BufferAllocation* a = find(index);
  return a ? a->data : nullptr;
}

// The index is ignored, since malloc memory has no descriptor; m_fd is 0 once allocateBuffers has
// succeeded.
int32_t ClientAllocator::getFd(uint64_t) { return m_fd; }

uint64_t ClientAllocator::getBufferSize(uint64_t index) {
  const BufferAllocation* a = find(index);
  return a ? a->size : 0;
}

uint64_t ClientAllocator::getTotalBufferSize(uint64_t index) { return getBufferSize(index); }

}  // namespace dunmar
