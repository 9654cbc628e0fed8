// The kind of a loaded graph.
#pragma once

#include <cstdint>

namespace dunmar {

enum GraphType : uint32_t {
  NONE = 0,
  DEFAULT = 1,
  LUT = 2,
  DECODER = 3,
  DECODER_PREFILL = 4,
  LMHEAD = 5,
  IMAGE_ENCODER = 6,
  KV_SHARE_NO_KV_OUTPUT = 7,
};

}  // namespace dunmar
