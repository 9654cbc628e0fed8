// The frame every exported function runs in: call traces, exception mapping, profiling of
// calls and the hand-out of texts through the caller's allocation callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "TevraCommon.h"
#include "support/Logger.hpp"
#include "support/ProfileStat.hpp"

namespace tevra {

class Profiler;

using LoggerSet = log::LoggerSet;
using ProfilerSet = std::unordered_set<std::shared_ptr<Profiler>>;

// First logger of a set in iteration order, or none.
inline std::shared_ptr<log::Logger> firstLogger(const LoggerSet& loggers) {
  return loggers.empty() ? std::shared_ptr<log::Logger>() : *loggers.begin();
}

// The "Entering"/"Returning from" lines of one interface call, written to the object's first
// logger while that logger is registered and at level INFO or above.
class ApiCallTrace {
 public:
  ApiCallTrace(std::shared_ptr<log::Logger> logger, const char* function, const char* source,
               int line);
  ~ApiCallTrace() { close(); }
  ApiCallTrace(const ApiCallTrace&) = delete;
  ApiCallTrace& operator=(const ApiCallTrace&) = delete;

  // Writes the closing line now (free functions close before the object goes).
  void close() noexcept;

 private:
  bool shouldTrace() const;

  std::shared_ptr<log::Logger> m_logger;
  const char* m_function;
  const char* m_source;
  int m_line;
};

// Timing record of one profiled call. The start stamp is taken on construction, before any
// check; a record is made only when the object has bound profilers.
class CallProfile {
 public:
  CallProfile() noexcept : m_start(getCurrentTimeUs()) {}

  // Copies the object's profilers and, when there are any, makes the call's record.
  void begin(const ProfilerSet& profilers, TevraProfile_EventType_t type, const std::string& name,
             TevraProfile_ComponentType_t componentType);
  // The record the operation adds its events to; empty without profilers.
  const std::shared_ptr<ProfileStat>& stat() const noexcept { return m_stat; }
  // Stamps the duration and appends the record to the profilers copied in begin.
  void finish();
  // Appends to the given profilers instead (creation calls use the new object's set).
  void finishTo(const ProfilerSet& profilers, const std::string& componentName);
  void drop() noexcept { m_stat.reset(); }
  uint64_t start() const noexcept { return m_start; }

 private:
  uint64_t m_start;
  std::vector<std::shared_ptr<Profiler>> m_profilers;
  std::shared_ptr<ProfileStat> m_stat;
};

// Which exceptions a function maps to statuses, in the frame's order.
struct Catches {
  enum : unsigned {
    JsonParse = 1u << 0,     // the JSON library's parse error: -7
    JsonAny = 1u << 1,       // any JSON library exception: -7 (configuration functions)
    ContextLimit = 1u << 2,  // its status (4)
    Tevra = 1u << 3,         // tevra::Exception: its status
    Standard = 1u << 4,      // any other standard exception: `otherStatus`
  };
  unsigned mask = Standard;
  Tevra_Status_t otherStatus = TEVRA_STATUS_ERROR_GENERAL;
  bool silent = false;       // no text for the standard-exception row

  static constexpr unsigned kQuery = JsonParse | ContextLimit | Tevra | Standard;
  static constexpr unsigned kConfig = JsonAny | Tevra | Standard;
  static constexpr unsigned kObject = JsonParse | Tevra | Standard;
  static constexpr unsigned kCreate = Standard;
};

namespace detail {
// Maps the exception in flight to a status and writes its text to standard error. The hook
// runs with the status before the text is written.
Tevra_Status_t mapCurrentException(const Catches& catches, void (*hook)(void*, Tevra_Status_t),
                                   void* hookContext) noexcept;
}  // namespace detail

// Runs the body of an interface function; every exception ends here as a status.
template <class Body>
Tevra_Status_t guard(const Catches& catches, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return detail::mapCurrentException(catches, nullptr, nullptr);
  }
}

// As guard, with a hook called with the mapped status after the trace has closed and before
// the text is written (queries close the caller's stream there).
template <class Body, class OnFailure>
Tevra_Status_t guard(const Catches& catches, Body&& body, OnFailure&& onFailure) noexcept {
  try {
    return body();
  } catch (...) {
    auto thunk = [](void* context, Tevra_Status_t status) {
      try {
        (*static_cast<std::remove_reference_t<OnFailure>*>(context))(status);
      } catch (...) {
      }
    };
    return detail::mapCurrentException(catches, thunk, &onFailure);
  }
}

// Hands a text out through the caller's allocation callback: asks for length + 1 bytes and
// copies the text with its NUL. A callback that leaves a null buffer gets nothing: -1.
Tevra_Status_t copyOut(Tevra_AllocCallback_t callback, std::string_view text);
// As above, with the caller's output variable passed to the callback (the buffer lands there).
Tevra_Status_t copyOut(Tevra_AllocCallback_t callback, std::string_view text, const char** data);

// The registry key a C handle stands for.
template <class Handle>
uint64_t handleKey(Handle handle) {
  return reinterpret_cast<uint64_t>(handle);
}

}  // namespace tevra
