// Feature input of a draft decoder: the rows of another model's hidden states
// ("target_hidden_states"), projected by the "w_feature" weight and added to the input rows
// before the first layer.
#pragma once

#include <cstdint>

#include "SimFormats.hpp"

namespace tevra::sim::model {

// x[r] += W f[r] for r < rows, where f[r] is row r of `features` (tensor `t`, rows of D
// values) and W is [D, D] row-major. `row` is scratch of D floats.
void addFeatureRows(const float* w, const uint8_t* features, const TensorDesc& t, uint32_t rows, uint32_t D,
                    float* row, float* x);

}  // namespace tevra::sim::model
