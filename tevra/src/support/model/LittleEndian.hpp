// Little-endian integers at any byte address of a package buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tanzo::model {

static_assert(std::endian::native == std::endian::little, "package integers are read in place as little-endian");

// Reads sizeof(T) bytes at `p`.
template <class T>
T loadLE(const uint8_t* p) noexcept {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes sizeof(T) bytes at `p`.
template <class T>
void storeLE(uint8_t* p, T v) noexcept {
  std::memcpy(p, &v, sizeof v);
}

}  // namespace tanzo::model
