// The log handles of a backend stand-in: the logCreate, logSetLogLevel and logFree entries
// (their checks, answers and call-log records), the live count, and messages handed to every
// handle whose level admits them. Messages go out without the handles' lock held, since
// callbacks may call back into the backend.
#pragma once

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QnnInterface.h"
#include "SimControlCore.hpp"

namespace tevra::sim {

class LogHandles {
 public:
  LogHandles() = default;
  LogHandles(const LogHandles&) = delete;
  LogHandles& operator=(const LogHandles&) = delete;
  // Handles still registered when the object goes are deleted here; their callbacks are not
  // called.
  ~LogHandles() {
    for (Handle* h : m_handles) delete h;
  }

  // The injected code and the argument checks come before the allocation, so a failing call leaves
  // *out as it was. A null callback is accepted; log then passes that handle over.
  Qnn_ErrorHandle_t create(ControlCore& core, QnnLog_Callback_t callback, QnnLog_Level_t level, Qnn_LogHandle_t* out) {
    if (uint64_t e = core.enter("logCreate", {{"level", level}, {"callback", callback != nullptr}})) return e;
    if (!out || level < QNN_LOG_LEVEL_ERROR || level > QNN_LOG_LEVEL_DEBUG) return QNN_LOG_ERROR_INVALID_ARGUMENT;
    auto* h = new Handle{callback, level};
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_handles.insert(h);
    }
    *out = h;
    // Called after the block above has released m_mutex, because log takes the same non-recursive
    // mutex. *out is already set by then, so a callback can use the new handle. A handle created
    // at QNN_LOG_LEVEL_ERROR does not get this message.
    log(QNN_LOG_LEVEL_INFO, "log handle created at level %u", static_cast<unsigned>(level));
    return QNN_SUCCESS;
  }

  Qnn_ErrorHandle_t setLevel(ControlCore& core, Qnn_LogHandle_t handle, QnnLog_Level_t level) {
    if (uint64_t e = core.enter("logSetLogLevel", {{"level", level}})) return e;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* h = static_cast<Handle*>(handle);
    // The pointer is looked up by value before it is dereferenced, so a freed or foreign handle is
    // answered with an error. The handle is judged before the level.
    if (!m_handles.count(h)) return QNN_LOG_ERROR_INVALID_HANDLE;
    if (level < QNN_LOG_LEVEL_ERROR || level > QNN_LOG_LEVEL_DEBUG) return QNN_LOG_ERROR_INVALID_ARGUMENT;
    h->level = level;
    return QNN_SUCCESS;
  }

  Qnn_ErrorHandle_t free(ControlCore& core, Qnn_LogHandle_t handle) {
    if (uint64_t e = core.enter("logFree", {{"handle", hexHandle(handle)}})) return e;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto* h = static_cast<Handle*>(handle);
    // erase both tests for membership and unregisters, under one lock, so two threads freeing the
    // same handle cannot both reach the delete.
    if (!m_handles.erase(h)) return QNN_LOG_ERROR_INVALID_HANDLE;
    delete h;
    return QNN_SUCCESS;
  }

  bool contains(Qnn_LogHandle_t handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handles.count(static_cast<Handle*>(handle)) != 0;
  }

  int64_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int64_t>(m_handles.size());
  }

  // The attribute counts the implicit this as argument 1, which makes fmt the third and the
  // variable arguments the fourth.
  __attribute__((format(printf, 3, 4))) void log(QnnLog_Level_t level, const char* fmt, ...) {
    // Copies rather than pointers: once the lock is released another thread may free a handle. A
    // callback can therefore still run shortly after its handle was freed.
    std::vector<Handle> targets;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (Handle* h : m_handles)
        if (h->callback && level <= h->level) targets.push_back(*h);
    }
    const auto ts = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    for (const Handle& h : targets) {
      // The list is started afresh for each target, since a callback that reads a va_list leaves
      // it unusable for the next one.
      va_list args;
      va_start(args, fmt);
      h.callback(fmt, level, ts, args);
      va_end(args);
    }
  }

  // The emitLog control: `text` at `level`, from a worker thread when asked.
  int emit(uint32_t level, const char* text, int fromWorker) {
    if (!text) return -1;
    const std::string copy = text;
    if (fromWorker) {
      // Joined at once, so the message has been delivered when emit returns. The text travels as
      // an argument of "%s", so percent signs in it are not taken as conversions.
      std::thread([this, level, copy] { log(level, "%s", copy.c_str()); }).join();
    } else {
      log(level, "%s", copy.c_str());
    }
    return 0;
  }

 private:
  struct Handle {
    QnnLog_Callback_t callback;
    QnnLog_Level_t level;
  };
  std::mutex m_mutex;
  std::set<Handle*> m_handles;
};

}  // namespace tevra::sim
