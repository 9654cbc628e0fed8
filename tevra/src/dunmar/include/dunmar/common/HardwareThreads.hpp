// The hardware thread count as the engine layer reads it, with a test-only override.
#pragma once

namespace dunmar::detail {

// std::thread::hardware_concurrency(), or the override when one is set (0 may be reported).
unsigned hardwareThreads() noexcept;
// Tests: replaces the reported count; a negative value removes the override.
void overrideHardwareThreads(int count) noexcept;

}  // namespace dunmar::detail
