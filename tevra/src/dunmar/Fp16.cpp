#include "dunmar/Fp16.hpp"

namespace dunmar {

bool fp32ToFp16(uint16_t* destination, const float* source, uint64_t count) noexcept {
  if (count == 0) return false;
  for (uint64_t i = 0; i < count; ++i) destination[i] = fp32ToFp16(source[i]);
  return true;
}

}  // namespace dunmar
