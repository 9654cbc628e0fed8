// The performance profile a dialog hands to its engines and reads back from them.
#pragma once

#include <cstdint>

namespace dunmar {

enum PerformanceProfile : uint32_t {};

}  // namespace dunmar
