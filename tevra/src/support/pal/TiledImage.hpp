// Byte size of a tiled image layout, by format code, beside the tensor size services.
//
// Layouts. Every pixel plane is cut into tiles of 4 rows of 64 bytes (256 bytes); a plane is
// described by the samples one 64-byte tile row holds and by its subsampling (a chroma plane
// of interleaved Cb/Cr counts one pair as one sample). For a W x H image a pixel plane has
// ceil(W / xDiv) samples across and ceil(H / yDiv) rows, and
//   tiles across = ceil(samples / samplesPerTileRow) rounded up to a multiple of 2,
//   tiles down   = ceil(rows / 4) rounded up to a multiple of 4,
//   pitch        = tiles across x 64 bytes (a multiple of 128),
//   plane bytes  = pitch x tiles down x 4 rows.
// A compressed layout adds one metadata plane in front of each pixel plane, one byte per tile
// of that plane: pitch = tiles across rounded up to a multiple of 64, rows = tiles down rounded
// up to a multiple of 16, plane bytes = pitch x rows rounded up to a multiple of 4096.
// The size is the sum of the planes.
//
// Plane kinds (samples per tile row; xDiv, yDiv):
//   P8 64; 1,1    P16 32; 1,1    P32 16; 1,1    P64 8; 1,1
//   C420x8 32 pairs; 2,2   C422x8 32 pairs; 2,1   C420x16 16 pairs; 2,2   C422x16 16 pairs; 2,1
//   Y10P 48 (three 10-bit samples in 4 bytes); 1,1   C420x10P 24 pairs; 2,2
//
// Codes (odd codes from 5 to 35 are the compressed form of the code below them):
//   4/5   RGBA 8:8:8:8            P32          20/21 YCrCb 4:2:0 8-bit       P8 + C420x8
//   6/7   RGB 5:6:5               P16          22/23 YCbCr 4:2:0 10-bit in 16 P16 + C420x16
//   8/9   RGBA 10:10:10:2         P32          24/25 YCbCr 4:2:0 10-bit packed Y10P + C420x10P
//   10/11 RGBA half float x4      P64          26/27 YCbCr 4:2:2 8-bit       P8 + C422x8
//   12/13 R 8                     P8           28/29 YCbCr 4:2:2 10-bit in 16 P16 + C422x16
//   14/15 RG 8:8                  P16          30/31 YCbCr 4:4:4 8-bit planar P8 + P8 + P8
//   16/17 R 16                    P16          32/33 RGBA 16:16:16:16        P64
//   18/19 YCbCr 4:2:0 8-bit       P8 + C420x8  34/35 RG 16:16                P32
//                                              36    R 32 float              P32
//
// Other codes, a width or height of 0, and sizes beyond 64 bits give 0.
#pragma once

#include <cstdint>

namespace pal::sizes {

uint64_t tiledImageBytes(uint32_t formatCode, uint32_t width, uint32_t height);

}  // namespace pal::sizes
