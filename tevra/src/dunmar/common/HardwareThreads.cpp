/*
 * Reports the hardware thread count unless a process-wide atomic override is in force; a negative
 * count clears the override, while 0 is returned as a forced value.
 */
#include "dunmar/common/HardwareThreads.hpp"

#include <atomic>
#include <thread>

namespace dunmar::detail {

namespace {
std::atomic<int> g_override{-1};
}  // namespace

unsigned hardwareThreads() noexcept {
  const int forced = g_override.load(std::memory_order_acquire);
  return forced >= 0 ? static_cast<unsigned>(forced) : std::thread::hardware_concurrency();
}

void overrideHardwareThreads(int count) noexcept {
  g_override.store(count < 0 ? -1 : count, std::memory_order_release);
}

}  // namespace dunmar::detail
