// The accelerator's tiled KV layout, element by element: byte offsets of key and value
// (position p, dimension j) inside one head block of `positions` x `dims` bytes.
#pragma once

#include <algorithm>
#include <cstdint>

namespace tevra::test::tiled {

inline uint64_t keyOffset(uint64_t p, uint64_t j, uint64_t positions, uint64_t dims) {
  const uint64_t pk = std::min<uint64_t>(positions, 256);
  return (p / pk) * pk * dims + (j / 32) * pk * 32 + (j % 4) + 4 * (p % 32) + 128 * ((j / 4) % 8) +
         1024 * ((p % pk) / 32);
}

inline uint64_t valueOffset(uint64_t p, uint64_t j, uint64_t positions, uint64_t dims) {
  const uint64_t pv = std::min<uint64_t>(dims, 64);
  return (j / pv) * positions * pv + (p / 32) * pv * 32 + (p % 4) + 4 * (j % 32) + 128 * ((p / 4) % 8) +
         1024 * ((j % pv) / 32);
}

}  // namespace tevra::test::tiled
