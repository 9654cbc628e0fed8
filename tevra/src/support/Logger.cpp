/*
 * Creates loggers, keeps them in a handle registry and passes their messages to a callback or to
 * the console. Both log() forms check the level and go through vlog(), which adds the time since
 * the logger's creation and calls the sink. Loggers have shared ownership: the registry holds one
 * reference, and each set filled by bind() holds another.
 */
#include "Logger.hpp"

#include <chrono>
#include <cstdio>
#include <new>

#include "Registry.hpp"

namespace tevra::log {

namespace {

using LoggerRegistry = HandleRegistry<Logger>;

// Start time of the most recent console logger; the console sink measures a time of 0 from it.
std::atomic<uint64_t> g_consoleTimeBase{0};

}  // namespace

uint64_t steadyNowNs() noexcept {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

uint64_t Logger::create(TevraLog_Callback_t callback, int32_t level, bool& made) {
  made = false;
  auto* raw = new (std::nothrow) Logger();
  if (raw == nullptr) return 0;
  raw->callback = callback;
  raw->level.store(level, std::memory_order_relaxed);
  raw->startTime = steadyNowNs();
  if (raw->callback == nullptr) {
    raw->callback = defaultLogSink;
    g_consoleTimeBase.store(raw->startTime, std::memory_order_relaxed);
  }
  const bool valid = level >= TEVRA_LOG_LEVEL_ERROR && level <= TEVRA_LOG_LEVEL_VERBOSE;
  // Ownership is taken before the level check returns, so a logger with a refused level is freed
  // here and never registered.
  std::shared_ptr<Logger> logger(raw);
  if (!valid) return 0;
  uint64_t handle = LoggerRegistry::instance().add(logger);
  // The handle is fixed before the logger is shared with anyone but the registry.
  logger->handle = handle;
  made = true;
  return handle;
}

std::shared_ptr<Logger> Logger::get(uint64_t handle) { return LoggerRegistry::instance().get(handle); }

bool Logger::exists(uint64_t handle) { return LoggerRegistry::instance().exists(handle); }

// Drops only the registry's reference. A logger still held by a LoggerSet or by a pointer from
// get() lives on, though its handle no longer resolves.
void Logger::remove(uint64_t handle) { LoggerRegistry::instance().remove(handle); }

bool bind(LoggerSet& loggers, const std::shared_ptr<Logger>& logger) {
  if (!logger || !loggers.insert(logger).second) return false;
  logger->boundCount.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void unbindAll(LoggerSet& loggers) noexcept {
  // The counts go down while the set still holds the loggers, since clear() may release the last
  // reference to one.
  for (const auto& logger : loggers) logger->boundCount.fetch_sub(1, std::memory_order_acq_rel);
  loggers.clear();
}

bool Logger::setLevel(int32_t value) noexcept {
  if (value < TEVRA_LOG_LEVEL_ERROR || value > TEVRA_LOG_LEVEL_VERBOSE) return false;
  // Relaxed order is enough because no other data is published through the level.
  level.store(value, std::memory_order_relaxed);
  return true;
}

void Logger::vlog(int32_t messageLevel, const char* fmt, va_list args) const {
  // Checked here too, because vlog() can be called without going through log().
  if (messageLevel > getLevel()) return;
  const uint64_t elapsed = steadyNowNs() - startTime;
  callback(reinterpret_cast<TevraLog_Handle_t>(handle), fmt, messageLevel, elapsed, args);
}

void Logger::log(int32_t messageLevel, const char* fmt, ...) const {
  if (messageLevel > getLevel()) return;
  va_list args;
  va_start(args, fmt);
  vlog(messageLevel, fmt, args);
  va_end(args);
}

void Logger::log(int32_t messageLevel, const char* /*tag*/, int /*line*/, const char* fmt, ...) const {
  if (messageLevel > getLevel()) return;
  va_list args;
  va_start(args, fmt);
  vlog(messageLevel, fmt, args);
  va_end(args);
}

void defaultLogSink(TevraLog_Handle_t /*handle*/, const char* fmt, TevraLog_Level_t level,
                    uint64_t timestamp, va_list args) {
  char buffer[1024] = {};
  double ms = 0.0;
  // Nanoseconds become milliseconds: 2500000 gives 2.5. A time of 0 is replaced by the time since
  // the latest console logger was created.
  if (timestamp != 0) {
    ms = static_cast<double>(timestamp) / 1000000.0;
  } else {
    ms = static_cast<double>(steadyNowNs() - g_consoleTimeBase.load(std::memory_order_relaxed)) /
         1000000.0;
  }
  const char* name = "";
  switch (level) {
    case TEVRA_LOG_LEVEL_ERROR: name = " ERROR "; break;
    case TEVRA_LOG_LEVEL_WARN: name = "WARNING"; break;
    case TEVRA_LOG_LEVEL_INFO: name = "  INFO "; break;
    case TEVRA_LOG_LEVEL_VERBOSE: name = "VERBOSE"; break;
    default: break;
  }
  int header = std::snprintf(buffer, sizeof(buffer), "\nTevra: %8.1fms [%-7s] ", ms, name);
  if (header < 0) return;
  // The message gets what the header leaves of the 1024 bytes. A longer one is cut, and the text
  // stays terminated.
  if (static_cast<size_t>(header) < sizeof(buffer) - 1) {
    std::vsnprintf(buffer + header, sizeof(buffer) - static_cast<size_t>(header), fmt, args);
  }
  // puts() adds a line break after the one that opens the header, so a blank line separates the
  // messages.
  std::puts(buffer);
}

}  // namespace tevra::log
