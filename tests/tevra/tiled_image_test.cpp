// Byte sizes of tiled image layouts: plain and compressed forms of single-plane, two-plane
// and three-plane formats against sizes worked out by hand from the documented layouts, the
// codes outside 4 to 36, empty images and sizes too large for 64 bits.
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "support/pal/TiledImage.hpp"

namespace {
namespace tiled_image_test {

using pal::sizes::tiledImageBytes;

struct SizeCase {
  const char* layout;
  uint32_t code, width, height;
  uint64_t bytes;
};

TEST(TiledImageSize, FormatsByCode) {
  const SizeCase cases[] = {
      // 120 tiles across (7680 bytes), 270 -> 272 tiles down (1088 rows).
      {"RGBA 8:8:8:8 1920x1080", 4, 1920, 1080, 7680ull * 1088},
      // Metadata: 120 -> 128 bytes across, 272 rows: 34816 -> 36864.
      {"compressed RGBA 8:8:8:8 1920x1080", 5, 1920, 1080, 7680ull * 1088 + 36864},
      // One tile across rounds to 2 (128 bytes), one tile down to 4 (16 rows).
      {"R 8 1x1", 12, 1, 1, 128 * 16},
      // Metadata 64 x 16 = 1024 bytes, one 4096-byte page.
      {"compressed R 8 1x1", 13, 1, 1, 128 * 16 + 4096},
      // Y: 30 tiles (1920 bytes) x 1088 rows; CbCr: 960 pairs = 30 tiles, 540 rows = 135 -> 136
      // tiles (544 rows).
      {"YCbCr 4:2:0 8-bit 1920x1080", 18, 1920, 1080, 1920ull * 1088 + 1920ull * 544},
      // Metadata: Y 64 x 272 = 17408 -> 20480; CbCr 64 x 144 = 9216 -> 12288.
      {"compressed YCbCr 4:2:0 8-bit 1920x1080", 19, 1920, 1080, 1920ull * 1088 + 1920ull * 544 + 20480 + 12288},
      // Y: 100 samples = 3 -> 4 tiles (256 bytes), 10 rows = 3 -> 4 tiles (16 rows); CbCr: 50
      // pairs = 3 -> 4 tiles, 5 rows = 2 -> 4 tiles.
      {"YCbCr 4:2:0 10-bit packed 100x10", 24, 100, 10, 256 * 16 + 256 * 16},
      // Y: 33 samples = 2 tiles (128 bytes), 17 rows = 5 -> 8 tiles (32 rows); CbCr: 17 pairs =
      // 1 -> 2 tiles, 17 rows (4:2:2) as Y.
      {"YCbCr 4:2:2 8-bit 33x17", 26, 33, 17, 128 * 32 + 128 * 32},
      // Three planes of 2 tiles x 4 tiles, each with a one-page metadata plane.
      {"compressed YCbCr 4:4:4 8-bit 64x16", 31, 64, 16, 3 * (128 * 16 + 4096)},
      // 8 pixels a tile row: 10 -> 2 tiles (128 bytes), 16 rows.
      {"RGBA half float 10x16", 10, 10, 16, 128 * 16},
      {"R 32 float 16x4", 36, 16, 4, 128 * 16},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(tiledImageBytes(c.code, c.width, c.height), c.bytes) << c.layout;
}

TEST(TiledImageSize, NoSizeOutsideTheCodesOrForAnEmptyImage) {
  const SizeCase cases[] = {
      {"code 3", 3, 64, 64, 0},        {"code 37", 37, 64, 64, 0},  {"code 0", 0, 64, 64, 0},
      {"width 0", 4, 0, 64, 0},        {"height 0", 19, 64, 0, 0},  {"both 0", 31, 0, 0, 0},
      // 2^29 tiles across of 64 bytes by 2^30 tiles of 4 rows: 2^67 bytes.
      {"beyond 64 bits", 10, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(), 0},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(tiledImageBytes(c.code, c.width, c.height), c.bytes) << c.layout;
  EXPECT_GT(tiledImageBytes(4, 1, 1), 0u);
  EXPECT_GT(tiledImageBytes(36, 1, 1), 0u);
}

}  // namespace tiled_image_test
}  // namespace
