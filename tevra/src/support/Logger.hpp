// The library's one logging object, behind TevraLog_* and bound to configurations, with the
// message levels and the "{}" line writer every layer logs with.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "TevraLog.h"

namespace tevra::log {

// Message levels: a logger passes on the messages at or below its own level.
inline constexpr int32_t kError = TEVRA_LOG_LEVEL_ERROR;
inline constexpr int32_t kWarn = TEVRA_LOG_LEVEL_WARN;
inline constexpr int32_t kInfo = TEVRA_LOG_LEVEL_INFO;
inline constexpr int32_t kVerbose = TEVRA_LOG_LEVEL_VERBOSE;

struct Logger {
  uint64_t handle = 0;                  // written once when registered; 0 when not registered
  TevraLog_Callback_t callback = nullptr;
  std::atomic<int32_t> level{0};        // highest message level passed on, 1..4
  uint64_t startTime = 0;               // steady clock at creation, nanoseconds
  std::atomic<int32_t> boundCount{0};   // bindings to configurations and objects

  // Creates and registers a logger; `made` tells whether it was made and registered.
  static uint64_t create(TevraLog_Callback_t callback, int32_t level, bool& made);
  static std::shared_ptr<Logger> get(uint64_t handle);
  static bool exists(uint64_t handle);
  static void remove(uint64_t handle);

  int32_t getLevel() const noexcept { return level.load(std::memory_order_relaxed); }
  bool setLevel(int32_t value) noexcept;
  bool admits(int32_t messageLevel) const noexcept { return messageLevel <= getLevel(); }

  void log(int32_t messageLevel, const char* fmt, ...) const __attribute__((format(printf, 3, 4)));
  // Tagged form of the engine layer; tag and line are not used.
  void log(int32_t messageLevel, const char* tag, int line, const char* fmt, ...) const
      __attribute__((format(printf, 5, 6)));
  void vlog(int32_t messageLevel, const char* fmt, va_list args) const
      __attribute__((format(printf, 3, 0)));
};

// Console sink of a logger without a callback.
void defaultLogSink(TevraLog_Handle_t handle, const char* fmt, TevraLog_Level_t level,
                    uint64_t timestamp, va_list args) __attribute__((format(printf, 2, 0)));

// The loggers bound to one configuration or object. A binding counts in the logger's
// `boundCount` only when it adds the logger to the set, so one release per entry brings the
// count back; a null logger, or one the set holds already, changes nothing.
using LoggerSet = std::unordered_set<std::shared_ptr<Logger>>;
bool bind(LoggerSet& loggers, const std::shared_ptr<Logger>& logger);
// Lowers the bound count of every logger of the set once and empties it.
void unbindAll(LoggerSet& loggers) noexcept;

// Steady clock in nanoseconds: the time base of loggers.
uint64_t steadyNowNs() noexcept;

}  // namespace tevra::log

namespace tevra {

// Logs a message with "{}" placeholders: the level is checked before anything is formatted,
// and the finished text is passed through "%s", so outside text is never a format.
template <class... Args>
void logf(const std::shared_ptr<log::Logger>& logger, int32_t level,
          fmt::format_string<Args...> format, Args&&... args) {
  if (!logger || !logger->admits(level)) return;
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  logger->log(level, "", 0, "%s", text.c_str());
}

}  // namespace tevra
