/*
 * Formats an inference step as one line of text, beginning like "AR-32 CL-4096 n_past=0".
 */
#include "dunmar/kv/InferenceStep.hpp"

#include <fmt/format.h>

namespace dunmar {

std::string InferenceStep::format() const {
  return fmt::format("AR-{} CL-{} n_past={} n_kv={} n_process={} @ past_idx={} new_idx={}", variant,
                     ctx_size, n_past, n_kv, n_process, past_idx, new_idx);
}

}  // namespace dunmar
