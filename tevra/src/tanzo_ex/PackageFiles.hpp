// Loading the files of a model-package set into memory, and the NPU count recorded in the
// first context binary.
#pragma once

#include <cstdint>
#include <string>

#include "support/model/ModelBuffer.hpp"

namespace tanzo::sorvik {

// Loads file `index` at `path`: read whole into a heap buffer, or mapped read-only and
// privately (transparent huge pages refused) with its descriptor kept open. True with `out`
// filled; false when the file cannot be opened, allocated, mapped or read to its last byte,
// after the "[TevraDialogEx] ..." lines (logged as from `entryFile` where the entry itself
// reads), with nothing left open or allocated.
bool loadPackageFile(const std::string& path, size_t index, bool useMmap, const char* entryFile, ModelBuffer& out);

// Bytes scanned for the NPU count: the first 5 MiB of a payload.
inline constexpr uint64_t kNspScanWindow = 5u * 1024u * 1024u;

// The decimal count after the first "num_nsps=" lying wholly inside the first
// min(size, kNspScanWindow) bytes, its digits also inside; -1 when there is none, no digit
// follows, or the digits do not fit a signed 32-bit integer.
int32_t scanNumNsps(const uint8_t* payload, uint64_t size) noexcept;
// The same over the first min(size, window) bytes.
int32_t scanNumNspsWithin(const uint8_t* payload, uint64_t size, uint64_t window) noexcept;

}  // namespace tanzo::sorvik
