// The position, in embedding rows, that a pipeline's accumulator has reached: appends move it
// forward, a pipeline reset sets it back to 0. Shared between the accumulator and the model
// I/O adaptors of a pipeline's connections; one pipeline call at a time uses it, so it holds
// no lock.
#pragma once

#include <cstdint>

namespace dunmar {

struct InputSequenceTracker {
  uint32_t position = 0;

  void advance(uint32_t rows) noexcept { position += rows; }
  void reset() noexcept { position = 0; }
};

}  // namespace dunmar
