/*
 * Sends the path check and the dma-buf sync ioctl through two atomic function pointers, which
 * start at the real calls and can be swapped with setDmaSystemForTest.
 */
#include "dunmar/qnn/DmaSystem.hpp"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>

#include <atomic>
#include <filesystem>
#include <system_error>

namespace dunmar::detail {

namespace {

bool realProbe(const char* path) {
  std::error_code ec;
  // The error_code overload does not throw; a failed query gives none, which counts as absent like
  // not_found.
  const auto type = std::filesystem::status(path, ec).type();
  return type != std::filesystem::file_type::none && type != std::filesystem::file_type::not_found;
}

int realSync(int fd, uint64_t flags) {
  struct dma_buf_sync sync {};
  sync.flags = flags;
  return ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
}

std::atomic<DmaPathProbe> g_probe{realProbe};
std::atomic<DmaSyncCall> g_sync{realSync};

}  // namespace

bool dmaPathExists(const char* path) { return g_probe.load(std::memory_order_acquire)(path); }

int dmaBufSync(int fd, uint64_t flags) { return g_sync.load(std::memory_order_acquire)(fd, flags); }

void setDmaSystemForTest(DmaPathProbe probe, DmaSyncCall sync) {
  // Null restores the real function, so the pointers are never null and callers need no check.
  g_probe.store(probe ? probe : realProbe, std::memory_order_release);
  g_sync.store(sync ? sync : realSync, std::memory_order_release);
}

}  // namespace dunmar::detail
