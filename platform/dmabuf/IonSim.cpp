// Simulated ION library (libion.so): clients and buffers are memfd descriptors the caller
// owns; a buffer maps back to the same bytes as a backend registration maps it.
#include <unistd.h>

#include <mutex>

#include "DmaMem.h"
#include "MemfdBuffers.hpp"
#include "SimControlCore.hpp"

namespace {

tevra::sim::ControlCore& core() { return tevra::sim::lasting<tevra::sim::ControlCore>(); }

// Two separate sets, so that open clients and open buffers can be counted apart although both are
// plain descriptors.
struct Ion {
  tevra::sim::MemfdBuffers clients;
  tevra::sim::MemfdBuffers buffers;
};

Ion& ion() { return tevra::sim::lasting<Ion>(); }

}  // namespace

// The client is a one-byte memfd because make refuses a size of 0; its content is not used.
TVSIM_EXPORT int ion_open(void) {
  if (core().enter("ion_open")) return -1;
  return ion().clients.make("ion-client", 1);
}

TVSIM_EXPORT int ion_alloc_fd(int fd, size_t len, size_t align, unsigned int heapMask, unsigned int flags,
                              int* handleFd) {
  if (uint64_t code = core().enter("ion_alloc_fd", {{"size", len},
                                                    {"align", align},
                                                    {"heapMask", heapMask},
                                                    {"flags", flags}}))
    return -static_cast<int>(code);
  // Failures after the injected code: -22 for a negative client descriptor or a null handleFd, -12
  // when no buffer can be made, as for a len of 0. *handleFd is written on success alone.
  if (fd < 0 || handleFd == nullptr) return -22;
  const int buffer = ion().buffers.make("ion", len);
  if (buffer < 0) return -12;
  *handleFd = buffer;
  return 0;
}

// Serves clients and buffers alike. Neither set is told of the close: live() finds out at its next
// count that the descriptor no longer refers to its file.
TVSIM_EXPORT int ion_close(int fd) {
  core().enter("ion_close");
  return close(fd);
}

TVSIM_DEFINE_CONTROL(TvSimIon, core)

TVSIM_EXPORT int64_t TvSimIon_liveCount(void) { return ion().buffers.live(); }

TVSIM_EXPORT int64_t TvSimIon_liveClients(void) { return ion().clients.live(); }

TVSIM_EXPORT void TvSimIon_reset(void) { core().reset(); }
