#include "dunmar/models/HalfMask.hpp"

#include <algorithm>
#include <cstring>

namespace dunmar::detail {

void fillHalves(uint16_t* destination, uint64_t count, uint16_t value) noexcept {
  // A short head by hand, then the filled part copied onto the rest, doubling each time.
  const uint64_t head = std::min<uint64_t>(count, 64);
  for (uint64_t i = 0; i < head; ++i) destination[i] = value;
  for (uint64_t done = head; done < count;) {
    const uint64_t n = std::min(done, count - done);
    std::memcpy(destination + done, destination, n * sizeof(uint16_t));
    done += n;
  }
}

void writeHalfMaskRows(uint16_t* mask, uint32_t rows, uint64_t width, uint64_t base) noexcept {
  for (uint32_t r = 0; r < rows; ++r) {
    uint16_t* row = mask + r * width;
    const uint64_t open = std::min<uint64_t>(base + 1 + r, width);
    std::memset(row, 0, open * sizeof(uint16_t));
    fillHalves(row + open, width - open, kMaskedHalf);
  }
}

}  // namespace dunmar::detail
