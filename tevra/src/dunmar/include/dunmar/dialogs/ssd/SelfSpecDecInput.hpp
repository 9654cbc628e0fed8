// The working data of one "ssd-q1" query: its input kind and buffers, the logits of the last
// step and the vectors each step reuses (their capacity is kept from step to step); the
// abort texts and the timing both generation forms share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "support/Elapsed.hpp"

namespace dunmar {

namespace ssd {

constexpr const char* kNoToken = "Sampling failed: the sampler returned no token.";
constexpr const char* kUnfilled = "draft tree cannot be filled";
using dunmar::microsecondsSince;

}  // namespace ssd

struct SelfSpecDecDialog::Input {
  uint32_t kind = 1;                           // 1 token ids, 2 embedding rows
  std::vector<int32_t>* tokens = nullptr;      // kind 1: the prompt, or the held tokens
  std::vector<uint8_t>* embeddings = nullptr;  // kind 2: the prompt rows, then each step's rows
  T2ECallback t2e;                             // kind 2: the query's converter
  size_t rowBytes = 0;                         // kind 2: bytes of one row
  std::chrono::steady_clock::time_point start;  // of the prompt statistic
  Tensor logits;
  std::vector<int32_t> current;   // the first token or the tree, then the forecast ids
  std::vector<int32_t> forecast;  // N x L forecast ids
  std::vector<int32_t> accepted;
  std::vector<uint32_t> positions;
  std::vector<bool> selection;
  std::vector<int32_t> one;       // one token to decode
  std::vector<int32_t> mask;      // the tiled mask of several streams
};

}  // namespace dunmar
