// The time since a start point of the steady clock, in whole microseconds: the unit of the
// timing statistics (Kpi) and of the timing log lines.
#pragma once

#include <chrono>
#include <cstdint>

namespace dunmar {

inline uint64_t microsecondsSince(std::chrono::steady_clock::time_point start) noexcept {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace dunmar
