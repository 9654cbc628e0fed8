// Caller-owned memory that a KV-cache dump is written into or restored from.
#pragma once

#include <cstdint>

namespace dunmar {

struct KVCacheBuffer {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t position = 0;  // advanced by every write
};

}  // namespace dunmar
