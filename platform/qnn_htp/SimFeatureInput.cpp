/*
 * Dequantises one feature row at a time into scratch and accumulates its product with a square
 * weight onto the matching row of x.
 */
#include "SimFeatureInput.hpp"

namespace tevra::sim::model {

void addFeatureRows(const float* w, const uint8_t* features, const TensorDesc& t, uint32_t rows, uint32_t D,
                    float* row, float* x) {
  const uint32_t eb = elementBytes(t.dataType);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* f = features + uint64_t{r} * D * eb;
    for (uint32_t i = 0; i < D; ++i) row[i] = loadElement(f + uint64_t{i} * eb, t.dataType, t.scale, t.offset);
    float* out = x + uint64_t{r} * D;
    for (uint32_t o = 0; o < D; ++o) {
      const float* wr = w + uint64_t{o} * D;
      float s = 0;
      for (uint32_t i = 0; i < D; ++i) s += wr[i] * row[i];
      // Adds instead of assigning, so x must already hold the input rows.
      out[o] += s;
    }
  }
}

}  // namespace tevra::sim::model
