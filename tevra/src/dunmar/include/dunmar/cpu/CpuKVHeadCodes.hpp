// The 8-bit head writer's direct road: the NPU engine's bytes q (each (q - 128) × scale) to
// the CPU cache's block codes and scales without the values as floats in between. The result
// is the block rule's (largest magnitude / 127, codes rounded half away from zero) bit for bit.
#pragma once

#include <cstdint>

namespace dunmar::cpukv::bytecodes {

// Whether the direct road takes a scale: finite with a magnitude in [2^-100, 2^99], so that
// every product and quotient of the block rule is a normal float. Others take the float road.
bool takes(float scale);

// `rows` rows of D bytes at `bytes` into codes at `codes` (rows of D, values past the last
// whole block of a row not written) and D / 32 scales per row at `scales`, consecutive row
// after row. With `interleave` a row's key halves land interleaved. The scale must be one
// that `takes` admits. `bits`: the widest vectors it may use, 512 (AVX-512BW) or 256 (AVX2)
// where the processor has them, SSE2 otherwise.
void codeRows(unsigned bits, const uint8_t* bytes, uint32_t D, uint64_t rows, float scale, bool interleave,
              int8_t* codes, float* scales);

}  // namespace dunmar::cpukv::bytecodes
