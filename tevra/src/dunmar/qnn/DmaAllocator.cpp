/*
 * Allocates shareable memory from the Linux DMA-BUF heap or, where that device node is absent,
 * from ION, and maps it for the CPU. initialize must succeed first: it picks the mode and loads
 * the system library whose functions makeBuffer and release call. makeBuffer does allocation and
 * mapping for the public methods, and release takes a buffer apart again. Buffers made by
 * allocateChunk and allocateBuffers are filed under an index in m_allocations, while those from
 * allocateFusedBuffer are kept in m_unlisted until the destructor runs.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "dunmar/qnn/BufferAlloc.hpp"
#include "dunmar/qnn/DmaSystem.hpp"
#include "dunmar/qnn/QnnLine.hpp"
#include "support/pal/DynamicLoading.hpp"

namespace dunmar {

namespace {

constexpr const char* kHeapNode = "/dev/dma_heap";
constexpr const char* kIonNode = "/dev/ion";
constexpr const char* kHeapName = "system";
constexpr size_t kIonAlignment = 4096;
constexpr unsigned int kIonHeapMask = 0x2000000;

const char* loaderError() {
  const char* e = pal::dynamicloading::dlError();
  // dlError may return null when no error is pending, and the callers print the result with %s, so
  // a real string is put in its place.
  return e ? e : "Unknown error";
}

void* openLibrary(const char* name) {
  return pal::dynamicloading::dlOpen(name, pal::dynamicloading::OpenNow | pal::dynamicloading::OpenLocal);
}

// The cast is unchecked: Fn must match the signature of the library's function, as the compiler
// cannot notice a mismatch. A missing symbol comes back as null.
template <class Fn>
Fn symbol(void* library, const char* name) {
  return reinterpret_cast<Fn>(pal::dynamicloading::dlSym(library, name));
}

}  // namespace

DmaAllocator::DmaAllocator(std::shared_ptr<Estimator> estimator) : BaseAllocator(std::move(estimator)) {}

// Buffers are released before the libraries are closed, because release calls m_ionClose and
// m_freeAllocator, which point into them. The loop takes the first entry anew each time, since
// freeBuffer erases it.
DmaAllocator::~DmaAllocator() {
  while (!m_allocations.empty()) freeBuffer(m_allocations.begin()->first);
  for (auto& allocation : m_unlisted) release(*allocation);
  m_unlisted.clear();
  m_tensorAllocInfo.clear();
  if (m_heapLibrary) pal::dynamicloading::dlClose(m_heapLibrary);
  if (m_ionLibrary) pal::dynamicloading::dlClose(m_ionLibrary);
  m_heapLibrary = m_ionLibrary = nullptr;
  m_estimator.reset();
}

// A loaded library means the work is done, so repeated calls are harmless. The heap node decides
// the mode: if it exists but its library cannot be loaded, the call fails without trying ION.
bool DmaAllocator::initialize() {
  if (m_heapLibrary || m_ionLibrary) return true;
  if (detail::dmaPathExists(kHeapNode)) {
    m_ionMode = false;
    void* library = openLibrary("libdmabufheap.so");
    // Some systems carry the library under its versioned name alone, so that is tried before
    // giving up.
    if (library == nullptr) library = openLibrary("libdmabufheap.so.0");
    if (library == nullptr) {
      QNN_ERROR("Unable to load memory allocator. dlerror(): %s", loaderError());
      return false;
    }
    auto create = symbol<CreateDmabufHeapBufferAllocatorFn_t>(library, "CreateDmabufHeapBufferAllocator");
    auto alloc = symbol<DmabufHeapAllocFn_t>(library, "DmabufHeapAlloc");
    auto release = symbol<FreeDmabufHeapBufferAllocatorFn_t>(library, "FreeDmabufHeapBufferAllocator");
    // The members are set after all three symbols are found. On failure the library is closed and
    // m_heapLibrary stays null, so a later initialize starts afresh.
    if (!create || !alloc || !release) {
      QNN_ERROR("Unable to access symbols in libdmaBufheap. dlerror(): %s", loaderError());
      pal::dynamicloading::dlClose(library);
      return false;
    }
    m_heapLibrary = library;
    m_createAllocator = create;
    m_heapAlloc = alloc;
    m_freeAllocator = release;
    return true;
  }
  if (detail::dmaPathExists(kIonNode)) {
    m_ionMode = true;
    void* library = openLibrary("libion.so");
    if (library == nullptr) {
      QNN_ERROR("Unable to load memory allocator. dlerror(): %s", loaderError());
      return false;
    }
    auto open = symbol<IonOpenFn_t>(library, "ion_open");
    auto allocFd = symbol<IonAllocFdFn_t>(library, "ion_alloc_fd");
    auto close = symbol<IonCloseFn_t>(library, "ion_close");
    if (!open || !allocFd || !close) {
      QNN_ERROR("Unable to access symbols in libion. dlerror(): %s", loaderError());
      pal::dynamicloading::dlClose(library);
      return false;
    }
    m_ionLibrary = library;
    m_ionOpen = open;
    m_ionAllocFd = allocFd;
    m_ionClose = close;
    return true;
  }
  QNN_ERROR("Zero Copy Memory Not Supported");
  return false;
}

std::unique_ptr<DmaAllocation> DmaAllocator::makeBuffer(uint64_t size) {
  // The library of the chosen mode is what counts. Without it the function pointers used below
  // have not been set.
  if (m_ionMode ? m_ionLibrary == nullptr : m_heapLibrary == nullptr) {
    QNN_ERROR("DmaAllocator not initialized");
    return nullptr;
  }
  auto a = std::make_unique<DmaAllocation>();
  a->size = size;
  if (m_ionMode) {
    a->ionClient = m_ionOpen();
    if (a->ionClient < 0) {
      QNN_ERROR("DmaAllocator: nullptr returned for ion_open().");
      a->ionClient = -1;
      return nullptr;
    }
    int fd = -1;
    const int rc = m_ionAllocFd(a->ionClient, size, kIonAlignment, kIonHeapMask, 0, &fd);
    // The call can fail through its return code or by leaving fd negative, so both are tested, and
    // the log shows whichever is at fault. With rc 0 and fd still -1, it prints -1.
    if (rc < 0 || fd < 0) {
      QNN_ERROR("DmaBufAlloc returned a invalid file descriptor = %d", rc < 0 ? rc : fd);
      // The ION client is already open at this point, so release closes it before the record is
      // dropped.
      release(*a);
      return nullptr;
    }
    a->fd = fd;
  } else {
    a->heapAllocator = m_createAllocator();
    if (a->heapAllocator == nullptr) {
      QNN_ERROR("DmaAllocator: nullptr returned for CreateDmabufHeapBufferAllocator().");
      return nullptr;
    }
    const int fd = m_heapAlloc(a->heapAllocator, kHeapName, size, 0, 0);
    if (fd < 0) {
      QNN_ERROR("DmaBufAlloc returned a invalid file descriptor = %d", fd);
      release(*a);
      return nullptr;
    }
    a->fd = fd;
  }
  // mmap rejects a length of 0, so an empty buffer is sent down the same failure path without the
  // call. That path also closes the descriptor and the client or heap allocator obtained above.
  void* data = size == 0 ? MAP_FAILED : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, a->fd, 0);
  if (data == MAP_FAILED) {
    QNN_ERROR("DmaAllocator: Unable to open file returned by DmaBufAlloc with mmap");
    release(*a);
    return nullptr;
  }
  a->data = data;
  return a;
}

// Unmaps the buffer and closes its descriptors: the buffer descriptor in both modes (the
// buffer lives as long as it does), then the ION client or the heap-allocator object.
void DmaAllocator::release(DmaAllocation& a) {
  if (a.data != nullptr && munmap(a.data, a.size) != 0)
    QNN_ERROR("DmaAllocator: Unmap failed for memory with fd %d", a.fd);
  // Fields are reset once their handle has been dealt with, so calling release again on the same
  // record neither unmaps nor closes anything twice.
  a.data = nullptr;
  if (a.fd >= 0) close(a.fd);
  a.fd = -1;
  if (a.ionClient >= 0 && m_ionClose) m_ionClose(a.ionClient);
  a.ionClient = -1;
  if (a.heapAllocator != nullptr) {
    if (m_freeAllocator)
      m_freeAllocator(a.heapAllocator);
    else
      QNN_ERROR("DmaAllocator: DmaBuf Deinit function pointer is null");
  }
  a.heapAllocator = nullptr;
}

// The returned record carries a copy of the pointer and descriptor; the real owner goes into
// m_unlisted. Such a buffer has no index, so freeBuffer cannot reach it, and it stays mapped until
// the allocator is destroyed. Callers must not close or unmap it themselves.
std::unique_ptr<BufferAllocation> DmaAllocator::allocateFusedBuffer(uint64_t size, int32_t& fd) {
  fd = -1;
  auto a = makeBuffer(size);
  if (!a) return nullptr;
  auto record = std::make_unique<BufferAllocation>();
  record->fd = fd = a->fd;
  record->data = a->data;
  record->size = record->totalSize = size;
  m_unlisted.push_back(std::move(a));
  return record;
}

uint64_t DmaAllocator::allocateChunk(uint64_t size) {
  auto a = makeBuffer(size);
  if (!a) {
    QNN_ERROR("DmaAllocator: mem alloc failed for buffer of size %zu and fd %d.", static_cast<size_t>(size), -1);
    // 0 is the failure answer. On success the caller gets the index that getBuffer, getFd and
    // freeBuffer expect.
    return 0;
  }
  const uint64_t index = m_lastIndex + 1;
  m_allocations[index] = std::move(a);
  m_lastIndex = index;
  return index;
}

bool DmaAllocator::allocateBuffers() {
  if (!m_estimator) {
    QNN_ERROR("DmaAllocator: Estimator is null");
    return false;
  }
  for (const auto& [mask, tensors] : m_estimator->chunks()) {
    // Tensors are not packed together here: a chunk with three tensors takes three buffers and
    // three consecutive indices. If one fails, those made before it stay filed and are released by
    // freeBuffer or the destructor.
    for (const auto& [name, size] : tensors) {
      auto a = makeBuffer(size);
      if (!a) {
        QNN_ERROR("DmaAllocator: mem alloc failed for tensor %s and fd %d.", name.c_str(), -1);
        return false;
      }
      const uint64_t index = m_lastIndex + 1;
      m_allocations[index] = std::move(a);
      m_lastIndex = index;
      m_tensorAllocInfo[name] = {index, 0};  // a buffer of its own: offset 0
    }
  }
  return true;
}

void DmaAllocator::freeBuffer(uint64_t index) {
  auto it = m_allocations.find(index);
  if (it == m_allocations.end()) {
    QNN_ERROR("DmaAllocator: Invalid alloc Idx: %zu", static_cast<size_t>(index));
    return;
  }
  // A missing mapping is logged but does not stop the release, since the descriptor and client may
  // still be open.
  if (it->second->data == nullptr)
    QNN_ERROR("DmaBufAllocator: Nullptr recieved for memory with fd :%d", it->second->fd);
  release(*it->second);
  m_allocations.erase(it);
}

// The pointer refers to a record owned by m_allocations and is good until freeBuffer is called for
// that index.
const DmaAllocation* DmaAllocator::find(uint64_t index) const {
  auto it = m_allocations.find(index);
  if (it == m_allocations.end()) {
    QNN_ERROR("DmaAllocator: Invalid alloc Idx: %zu", static_cast<size_t>(index));
    return nullptr;
  }
  return it->second.get();
}

void* DmaAllocator::getBuffer(uint64_t index) {
  const DmaAllocation* a = find(index);
  return a ? a->data : nullptr;
}

int32_t DmaAllocator::getFd(uint64_t index) {
  const DmaAllocation* a = find(index);
  // -1 marks an unknown index, because 0 is a valid descriptor.
  return a ? a->fd : -1;
}

uint64_t DmaAllocator::getBufferSize(uint64_t index) {
  const DmaAllocation* a = find(index);
  return a ? a->size : 0;
}

}  // namespace dunmar
