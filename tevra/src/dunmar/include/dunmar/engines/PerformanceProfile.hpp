// The performance profile a dialog hands to its engines and reads back from them: nine steps
// from the fastest (10) to the most power-saving (90).
#pragma once

#include <cstdint>

namespace dunmar {

enum PerformanceProfile : uint32_t {
  PerformanceProfile10 = 10,
  PerformanceProfile20 = 20,
  PerformanceProfile30 = 30,
  PerformanceProfile40 = 40,
  PerformanceProfile50 = 50,
  PerformanceProfile60 = 60,
  PerformanceProfile70 = 70,
  PerformanceProfile80 = 80,
  PerformanceProfile90 = 90,
};

// Whether a policy given through the interface is one of the nine profiles (the engines would
// take any other as the default, 40).
constexpr bool isPerformanceProfile(int64_t value) noexcept { return value >= 10 && value <= 90 && value % 10 == 0; }

}  // namespace dunmar
