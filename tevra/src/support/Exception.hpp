// The library's exception: a status for the C interface and a message.
#pragma once

#include <stdexcept>
#include <string>

#include "TevraCommon.h"

namespace tevra {

class Exception : public std::runtime_error {
 public:
  Exception(Tevra_Status_t status, const std::string& message)
      : std::runtime_error(message), m_status(status) {}
  Exception(Tevra_Status_t status, const char* message)
      : std::runtime_error(message), m_status(status) {}

  Tevra_Status_t status() const noexcept { return m_status; }

 private:
  Tevra_Status_t m_status;
};

// Marks a full context; the interface returns TEVRA_STATUS_CONTEXT_EXCEEDED for it.
class ContextLimitException : public Exception {
 public:
  explicit ContextLimitException(const std::string& message = "Context Size was exceeded.")
      : Exception(TEVRA_STATUS_CONTEXT_EXCEEDED, message) {}
};

}  // namespace tevra
