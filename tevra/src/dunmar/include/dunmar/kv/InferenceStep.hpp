// One planned graph run: which variant runs, where its tokens sit in the sequence and in the
// cache.
#pragma once

#include <cstdint>
#include <string>

namespace dunmar {

struct InferenceStep {
  int32_t variant = 0;    // AR-n: token rows per run
  int32_t ctx_size = 0;   // CL-n
  int32_t n_past = 0;     // tokens of the sequence before this step's first token
  int32_t n_kv = 0;       // valid cache entries the step attends to
  int32_t n_process = 0;  // new tokens processed (at most variant)
  int32_t past_idx = 0;   // first past entry
  int32_t new_idx = 0;    // cache slot of the step's first new row

  // "AR-{} CL-{} n_past={} n_kv={} n_process={} @ past_idx={} new_idx={}"
  std::string format() const;

  bool operator==(const InferenceStep&) const = default;
};

}  // namespace dunmar
