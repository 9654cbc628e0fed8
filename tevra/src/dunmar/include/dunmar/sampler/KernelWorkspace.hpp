// The buffers the logit kernels work in, kept by their owner (a sampler) from one row to the
// next so that sampling a row allocates nothing once they have grown to the row's size.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "dunmar/common/Tensor.hpp"

namespace dunmar {

// A (position, probability) pair of the nucleus selection.
struct ProbPair {
  int32_t id;
  float p;
};

struct KernelWorkspace {
  Tensor tensor;                // the row being worked on (borrowed data shared)
  std::vector<float> probs;     // probabilities of the kept entries
  std::vector<int32_t> indices; // token ids of the kept entries, once out of token order
  std::vector<int32_t> ids;     // scratch ids of a reordering
  std::vector<float> chosenProbs;
  std::vector<ProbPair> pairs;  // the nucleus selection's pairs
  std::vector<float> table;     // one softmax term per stored code of the row's range
  std::vector<float> logTable;  // the exponents of those terms (log-softmax)
  std::vector<uint8_t> codes8;  // scratch stored values of a reordering, per element type
  std::vector<uint16_t> codes16;
  std::vector<float> codes32;

  template <class T>
  std::vector<T>& codes() noexcept {
    if constexpr (std::is_same_v<T, uint8_t>) {
      return codes8;
    } else if constexpr (std::is_same_v<T, uint16_t>) {
      return codes16;
    } else {
      return codes32;
    }
  }
};

}  // namespace dunmar
