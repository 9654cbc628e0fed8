// A logger registered through TevraLog_create (so that interface calls trace to it) that keeps
// the lines it receives, formatted.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TevraLog.h"

namespace tevra::test {

// A registered logger that keeps its formatted lines.
class RecordingLogger {
 public:
  RecordingLogger() {
    EXPECT_EQ(TevraLog_create(nullptr, &RecordingLogger::sink, TEVRA_LOG_LEVEL_VERBOSE, &handle), 0);
    std::lock_guard<std::mutex> lock(mutex());
    registry().push_back(this);
  }
  ~RecordingLogger() {
    TevraLog_free(handle);
    std::lock_guard<std::mutex> lock(mutex());
    std::erase(registry(), this);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex());
    return m_lines;
  }
  TevraLog_Handle_t handle = nullptr;
  // Called with each line as it is written, before it is kept.
  void (*onLine)(const std::string&) = nullptr;

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<RecordingLogger*>& registry() {
    static std::vector<RecordingLogger*> loggers;
    return loggers;
  }
  __attribute__((format(printf, 2, 0))) static void sink(TevraLog_Handle_t handle, const char* fmt, TevraLog_Level_t,
                                                         uint64_t, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof(text), fmt, args);
    RecordingLogger* owner = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex());
      for (RecordingLogger* logger : registry()) {
        if (logger->handle == handle) owner = logger;
      }
    }
    if (owner == nullptr) return;
    if (owner->onLine != nullptr) owner->onLine(text);
    std::lock_guard<std::mutex> lock(mutex());
    owner->m_lines.emplace_back(text);
  }
  std::vector<std::string> m_lines;
};

}  // namespace tevra::test
