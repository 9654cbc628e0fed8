// Simulated dma-buf heap library (libdmabufheap.so): allocator objects and memfd-backed
// buffers, so mapping a buffer's descriptor again (as a backend registration does) reaches
// the same bytes.
#include <mutex>
#include <set>
#include <string>

#include "DmaMem.h"
#include "MemfdBuffers.hpp"
#include "SimControlCore.hpp"

namespace {

tevra::sim::ControlCore& core() { return tevra::sim::lasting<tevra::sim::ControlCore>(); }

// The mutex guards the allocator set; buffers has a lock of its own, so calls on it are made
// without this one.
struct Heap {
  std::mutex mutex;
  std::set<void*> allocators;
  tevra::sim::MemfdBuffers buffers;
};

Heap& heap() { return tevra::sim::lasting<Heap>(); }

// Handed out as an opaque pointer; its address in the allocator set is what identifies it.
struct AllocatorObject {
  int tag = 0;
};

}  // namespace

TVSIM_EXPORT void* CreateDmabufHeapBufferAllocator(void) {
  if (core().enter("CreateDmabufHeapBufferAllocator")) return nullptr;
  auto* object = new AllocatorObject();
  std::lock_guard<std::mutex> lock(heap().mutex);
  heap().allocators.insert(object);
  return object;
}

// Failures are negative and tested in this order: the injected code negated (5 gives -5), -22 for
// an allocator not in the set, -2 for a heap other than "system", -12 when no buffer can be made,
// which includes a len of 0. Otherwise the result is a descriptor that the caller must close.
TVSIM_EXPORT int DmabufHeapAlloc(void* allocator, const char* heapName, size_t len, unsigned int heapFlags,
                                 size_t legacyAlign) {
  const std::string name = heapName ? heapName : "";
  if (uint64_t code = core().enter("DmabufHeapAlloc", {{"heap", name},
                                                       {"size", len},
                                                       {"flags", heapFlags},
                                                       {"align", legacyAlign}}))
    return -static_cast<int>(code);
  {
    std::lock_guard<std::mutex> lock(heap().mutex);
    if (!heap().allocators.count(allocator)) return -22;
  }
  if (name != "system") return -2;
  const int fd = heap().buffers.make("dmabuf", len);
  return fd < 0 ? -12 : fd;
}

TVSIM_EXPORT void FreeDmabufHeapBufferAllocator(void* allocator) {
  std::lock_guard<std::mutex> lock(heap().mutex);
  // Erasing first decides whether the pointer may be deleted, so an unknown one is just logged.
  // Buffers already allocated stay open, because their descriptors belong to the callers.
  const bool known = heap().allocators.erase(allocator) == 1;
  core().enter("FreeDmabufHeapBufferAllocator", {{"known", known}});
  if (known) delete static_cast<AllocatorObject*>(allocator);
}

TVSIM_DEFINE_CONTROL(TvSimDmaHeap, core)

TVSIM_EXPORT int64_t TvSimDmaHeap_liveCount(void) { return heap().buffers.live(); }

TVSIM_EXPORT int64_t TvSimDmaHeap_liveAllocators(void) {
  std::lock_guard<std::mutex> lock(heap().mutex);
  return static_cast<int64_t>(heap().allocators.size());
}

// Clears counters, injections and the log; allocators and buffers still open keep counting as
// live.
TVSIM_EXPORT void TvSimDmaHeap_reset(void) { core().reset(); }
