// Status carried by every long-lived engine-layer object: four atomic flags and the text of
// the last failure, set by asynchronous work, aborts and failed set-up steps.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "support/Trace.hpp"

namespace dunmar {

class State : public tevra::profiling::Traceable {
 public:
  State() = default;
  explicit State(std::shared_ptr<tevra::profiling::TraceLogger> traceLogger)
      : Traceable(std::move(traceLogger)) {}

  // True when the error flag or the fatal flag is set.
  bool failed() const noexcept {
    return m_error.load(std::memory_order_acquire) || m_fatal.load(std::memory_order_acquire);
  }

  // A failure that leaves the object unusable: the fatal flag is never cleared.
  void error(const std::string& message) {
    m_fatal.store(true, std::memory_order_release);
    m_error.store(true, std::memory_order_release);
    m_lastError = message;
  }

  // Ends a failure short of fatal (a refused load, a failed step): the error flag and the
  // message are cleared; a fatal failure stays.
  void clearFailure() {
    if (m_fatal.load(std::memory_order_acquire)) return;
    m_error.store(false, std::memory_order_release);
    m_lastError.clear();
  }

  // Read and written directly by the dialog, engine, model and KV-cache code (acquire loads,
  // release stores; claiming an engine is an exchange on m_busy).
  std::atomic<bool> m_busy{false};
  std::atomic<bool> m_cancel{false};
  std::atomic<bool> m_error{false};
  std::atomic<bool> m_fatal{false};
  // Written before or together with m_error; read only once failed() returned true.
  std::string m_lastError;
};

}  // namespace dunmar
