// The per-item kernel of the noise schedulers: out_i = fma(sa, x_i, round(so * noise_i)),
// one rounding of the product and one of the fused sum. The loop is vectorised where the
// processor has fused multiply-add; every lane computes the scalar formula, so the vector and
// scalar paths give the same bits.
#pragma once

#include <cstddef>

namespace dunmar::detail {

// Writes `count` floats to `out`; `out` may alias neither input partially (it may be one of
// them entirely).
void mixNoise(float* out, const float* samples, const float* noise, size_t count, float sa,
              float so) noexcept;

}  // namespace dunmar::detail
