// Header at offset 0 of every KV cache dump (16 bytes, little-endian, no padding).
#pragma once

#include <cstdint>

namespace dunmar {

struct CacheFileSpec {
  uint32_t num_tensors = 0;  // key and value tensors together
  uint32_t magic = 0xC0DE;
  uint8_t dtype = 0;
  uint8_t pad8_t = 0;
  uint16_t n_heads = 0;
  uint16_t embed_dim = 0;    // values per head row
  uint16_t update_size = 0;  // cached entries per head
};

static_assert(sizeof(CacheFileSpec) == 16, "the dump header is 16 bytes");

}  // namespace dunmar
