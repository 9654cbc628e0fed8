// Simulated DSP shared memory (libcdsprpc.so): every allocation is a memfd mapped with
// MAP_SHARED, so mapping its descriptor again reaches the same bytes, as a registration
// with the backend does.
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "RpcMem.h"
#include "SimControlCore.hpp"

namespace {

tevra::sim::ControlCore& core() { return tevra::sim::lasting<tevra::sim::ControlCore>(); }

// Keyed by the mapped address, since that address is all a caller passes back; the descriptor and
// the length that munmap needs are recovered from here.
struct Allocation {
  int fd;
  size_t size;
};

struct Allocations {
  std::mutex mutex;
  std::map<void*, Allocation> byAddress;
};

Allocations& allocations() { return tevra::sim::lasting<Allocations>(); }

}  // namespace

// The call is counted and logged before the size is checked, so a refused size shows up in the log
// too. A non-zero injected code turns into a null result before anything is created.
TVSIM_EXPORT void* rpcmem_alloc(int heapid, uint32_t flags, int size) {
  if (core().enter("rpcmem_alloc", {{"heap", heapid}, {"flags", flags}, {"size", size}})) return nullptr;
  if (size <= 0) return nullptr;
  const int fd = memfd_create("rpcmem", MFD_CLOEXEC);
  if (fd < 0) return nullptr;
  // A new memfd has length 0, and touching a mapped page past the end of its file raises SIGBUS,
  // so the file is grown before it is mapped.
  if (ftruncate(fd, size) != 0) {
    close(fd);
    return nullptr;
  }
  void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    close(fd);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(allocations().mutex);
  allocations().byAddress[p] = {fd, static_cast<size_t>(size)};
  return p;
}

TVSIM_EXPORT void rpcmem_free(void* po) {
  std::lock_guard<std::mutex> lock(allocations().mutex);
  auto it = allocations().byAddress.find(po);
  // The lookup comes first so that the log record can say whether the address was known. An
  // injected code has no effect here, as there is no result to carry it.
  core().enter("rpcmem_free", {{"known", it != allocations().byAddress.end()}});
  if (it == allocations().byAddress.end()) return;
  munmap(po, it->second.size);
  close(it->second.fd);
  allocations().byAddress.erase(it);
}

// The descriptor stays owned by the allocation and rpcmem_free closes it, so the caller must not.
// An address that is not the start of a live allocation gives -1.
TVSIM_EXPORT int rpcmem_to_fd(void* po) {
  if (core().enter("rpcmem_to_fd")) return -1;
  std::lock_guard<std::mutex> lock(allocations().mutex);
  auto it = allocations().byAddress.find(po);
  return it == allocations().byAddress.end() ? -1 : it->second.fd;
}

TVSIM_DEFINE_CONTROL(TvSimRpc, core)

TVSIM_EXPORT int64_t TvSimRpc_liveCount(void) {
  std::lock_guard<std::mutex> lock(allocations().mutex);
  return static_cast<int64_t>(allocations().byAddress.size());
}

TVSIM_EXPORT void TvSimRpc_reset(void) { core().reset(); }
