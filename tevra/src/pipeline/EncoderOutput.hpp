// What the two encoder nodes share: the output's quantisation as the embedding reports it,
// and the element count of an output in exact integer arithmetic.
#pragma once

#include <cstdint>
#include <string>

namespace tevra {
class Embedding;
}

namespace tevra::pipeline {

struct OutputQuantization {
  std::string dataType = "QNN_DATATYPE_FLOAT_32";
  double scale = 1.0;
  int32_t offset = 0;
  float bytesPerElement = 4.0f;

  // Elements in `bytes` output bytes (0 for an element size of 0).
  uint64_t elements(uint64_t bytes) const noexcept {
    if (bytesPerElement <= 0.0f) return 0;
    return static_cast<uint64_t>(static_cast<double>(bytes) / static_cast<double>(bytesPerElement));
  }
};

OutputQuantization outputQuantization(Embedding& embedding);

}  // namespace tevra::pipeline
