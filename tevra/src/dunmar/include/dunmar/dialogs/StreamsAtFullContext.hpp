// A step of an answer of several streams, each delivered only when it ends: when the step finds
// the context full (the dialog's own check or the engine's), the streams still generating are
// delivered before the full context is reported, so that what they generated is not lost.
#pragma once

#include <atomic>

#include "support/Exception.hpp"

namespace dunmar::detail {

// Runs `step` and returns its result. On tevra::ContextLimitException calls `deliver` for each
// of `active` in order until it answers false (the callback declined), clears `busy` and lets
// the exception pass on.
template <typename Step, typename Active, typename Deliver>
auto stepDeliveringAtFullContext(Step&& step, const Active& active, Deliver&& deliver, std::atomic<bool>& busy)
    -> decltype(step()) {
  try {
    return step();
  } catch (const tevra::ContextLimitException&) {
    for (const auto& s : active) {
      if (!deliver(s)) break;
    }
    busy.store(false, std::memory_order_release);
    throw;
  }
}

}  // namespace dunmar::detail
