/*
 * Computes a tiled image's size from a constant table. The format code picks a layout, whose
 * planes are sized one by one from their subsampling and tile capacity, with a metadata plane
 * added for compressed codes. Every addition to the running total is checked, and 0 stands for
 * both refused input and overflow. No state is kept between calls.
 */
#include "support/pal/TiledImage.hpp"

#include <array>

namespace pal::sizes {

namespace {

constexpr uint64_t kTileRowBytes = 64;
constexpr uint64_t kTileRows = 4;
constexpr uint64_t kTilesAcrossAlign = 2;
constexpr uint64_t kTilesDownAlign = 4;
constexpr uint64_t kMetaPitchAlign = 64;
constexpr uint64_t kMetaRowsAlign = 16;
constexpr uint64_t kMetaPlaneAlign = 4096;

struct Plane {
  uint8_t samplesPerTileRow;
  uint8_t xDiv;
  uint8_t yDiv;
};

constexpr Plane kP8{64, 1, 1}, kP16{32, 1, 1}, kP32{16, 1, 1}, kP64{8, 1, 1};
constexpr Plane kC420x8{32, 2, 2}, kC422x8{32, 2, 1}, kC420x16{16, 2, 2}, kC422x16{16, 2, 1};
constexpr Plane kY10P{48, 1, 1}, kC420x10P{24, 2, 2};

struct Layout {
  uint8_t planeCount;
  // Entries past planeCount are zero-filled, so reading one would divide by zero; loops must stop
  // at planeCount.
  std::array<Plane, 3> planes;
};

constexpr uint32_t kFirstCode = 4;
constexpr uint32_t kLastCode = 36;

// One entry per pair of codes (plain, compressed) from 4 on; 36 has no compressed form.
constexpr std::array<Layout, 17> kLayouts{{
    {1, {kP32}},                    // 4/5
    {1, {kP16}},                    // 6/7
    {1, {kP32}},                    // 8/9
    {1, {kP64}},                    // 10/11
    {1, {kP8}},                     // 12/13
    {1, {kP16}},                    // 14/15
    {1, {kP16}},                    // 16/17
    {2, {kP8, kC420x8}},            // 18/19
    {2, {kP8, kC420x8}},            // 20/21
    {2, {kP16, kC420x16}},          // 22/23
    {2, {kY10P, kC420x10P}},        // 24/25
    {2, {kP8, kC422x8}},            // 26/27
    {2, {kP16, kC422x16}},          // 28/29
    {3, {kP8, kP8, kP8}},           // 30/31
    {1, {kP64}},                    // 32/33
    {1, {kP32}},                    // 34/35
    {1, {kP32}},                    // 36
}};

// The sum a + b - 1 cannot wrap here, because the callers start from 32-bit dimensions widened to
// 64 bits.
constexpr uint64_t ceilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
constexpr uint64_t alignUp(uint64_t a, uint64_t b) { return ceilDiv(a, b) * b; }

// a x b added to `total`; false on overflow.
bool addProduct(uint64_t a, uint64_t b, uint64_t& total) {
  // When the addition overflows, `total` already holds the wrapped sum, so a caller must discard
  // it on false.
  uint64_t p = 0;
  return !__builtin_mul_overflow(a, b, &p) && !__builtin_add_overflow(total, p, &total);
}

}  // namespace

uint64_t tiledImageBytes(uint32_t formatCode, uint32_t width, uint32_t height) {
  if (formatCode < kFirstCode || formatCode > kLastCode || width == 0 || height == 0) return 0;
  // Codes 4 and 5 share index 0, and 36 gives 16, the last entry.
  const uint32_t index = (formatCode - kFirstCode) / 2;
  const bool compressed = formatCode != kLastCode && (formatCode - kFirstCode) % 2 == 1;
  const Layout& layout = kLayouts[index];
  uint64_t total = 0;
  for (uint8_t p = 0; p < layout.planeCount; ++p) {
    const Plane& plane = layout.planes[p];
    const uint64_t samples = ceilDiv(width, plane.xDiv);
    const uint64_t rows = ceilDiv(height, plane.yDiv);
    // For code 4 at 100 x 100, 7 tiles across become 8 and 25 down become 28: 512 x 112 = 57344
    // bytes.
    const uint64_t across = alignUp(ceilDiv(samples, plane.samplesPerTileRow), kTilesAcrossAlign);
    const uint64_t down = alignUp(ceilDiv(rows, kTileRows), kTilesDownAlign);
    if (!addProduct(across * kTileRowBytes, down * kTileRows, total)) return 0;
    if (compressed) {
      // Code 5 at 100 x 100 pads 8 x 28 tiles to 64 x 32 = 2048, then to 4096, for 61440 in total.
      const uint64_t meta = alignUp(alignUp(across, kMetaPitchAlign) * alignUp(down, kMetaRowsAlign), kMetaPlaneAlign);
      if (!addProduct(meta, 1, total)) return 0;
    }
  }
  return total;
}

}  // namespace pal::sizes
