// The two system services of the dma-buf buffers: whether a device node exists, and the
// DMA_BUF_IOCTL_SYNC call that brackets CPU access to a buffer. Tests replace them through
// setDmaSystemForTest (not part of the library's interface); by default they are the real
// file-status query and ioctl.
#pragma once

#include <cstdint>

namespace dunmar::detail {

using DmaPathProbe = bool (*)(const char* path);
using DmaSyncCall = int (*)(int fd, uint64_t flags);

// True when the type of the path's file status is neither none nor not-found.
bool dmaPathExists(const char* path);
// DMA_BUF_IOCTL_SYNC on `fd` with the given flags; the call's result (0 on success).
int dmaBufSync(int fd, uint64_t flags);

// Replaces the probe and the sync call (null restores the real one). Set before any buffer
// manager is built and reset after; not synchronised with calls in flight.
void setDmaSystemForTest(DmaPathProbe probe, DmaSyncCall sync);

}  // namespace dunmar::detail
