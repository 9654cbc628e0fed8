// The half mask writers: every length around the hand-written head and the doubling copies
// fills exactly its entries, and mask rows open one more slot per row from the base, capped
// at the row, without touching the guard entries around them.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "dunmar/models/HalfMask.hpp"

namespace {
namespace half_mask_test {

using dunmar::detail::kMaskedHalf;

constexpr uint16_t kGuard = 0x1234;

TEST(HalfMask, FillWritesExactlyItsEntries) {
  for (uint64_t count : {0, 1, 2, 63, 64, 65, 127, 128, 129, 1000, 4096}) {
    SCOPED_TRACE(count);
    std::vector<uint16_t> buffer(count + 2, kGuard);
    dunmar::detail::fillHalves(buffer.data() + 1, count, 0xABCD);
    EXPECT_EQ(buffer.front(), kGuard);
    EXPECT_EQ(buffer.back(), kGuard);
    for (uint64_t i = 1; i <= count; ++i) ASSERT_EQ(buffer[i], 0xABCD) << i;
  }
}

TEST(HalfMask, RowsOpenOneMoreSlotEachUpToTheWidth) {
  struct Case {
    uint32_t rows;
    uint64_t width, base;
  };
  for (const Case& c : {Case{3, 8, 0}, Case{2, 8, 5}, Case{3, 8, 6}, Case{1, 200, 130}, Case{4, 70, 66}}) {
    SCOPED_TRACE(testing::Message() << c.rows << "x" << c.width << " from " << c.base);
    std::vector<uint16_t> mask(c.rows * c.width + 2, kGuard);
    dunmar::detail::writeHalfMaskRows(mask.data() + 1, c.rows, c.width, c.base);
    EXPECT_EQ(mask.front(), kGuard);
    EXPECT_EQ(mask.back(), kGuard);
    for (uint32_t r = 0; r < c.rows; ++r)
      for (uint64_t s = 0; s < c.width; ++s)
        ASSERT_EQ(mask[1 + r * c.width + s], s <= c.base + r ? 0 : kMaskedHalf) << "row " << r << " slot " << s;
  }
}

}  // namespace half_mask_test
}  // namespace
