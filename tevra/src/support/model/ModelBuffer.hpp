// One model-package file loaded into memory: read into a heap buffer or mapped read-only.
#pragma once

#include <cstdint>
#include <vector>

namespace tanzo::sorvik {

struct ModelBuffer {
  uint64_t size = 0;       // byte length of the file
  int32_t fd = -1;         // descriptor of a mapped file, kept open; -1 for a heap buffer
  bool mapped = false;     // true: read-only mapping; false: heap buffer (new[])
  uint8_t* data = nullptr; // first byte of the contents; null once released
};

// Releases one buffer: unmaps a mapping, drops its cached pages and closes its descriptor,
// or frees a heap buffer. The record is reset, so a second call does nothing. Never throws.
void releaseModelBuffer(ModelBuffer& buffer) noexcept;

// Releases every buffer in order and frees the list's storage.
void releaseModelBuffers(std::vector<ModelBuffer>& buffers) noexcept;

}  // namespace tanzo::sorvik
