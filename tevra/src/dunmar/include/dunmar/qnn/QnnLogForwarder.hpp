// The process-wide function that QNN log messages of every wrapper are forwarded to.
//
// QNN calls the forwarding callback on its own threads while a wrapper may install another
// function. A call reads the current function without a lock: it registers in a per-thread
// counter slot, and a replacement waits until every call that may still use the old
// function has left before destroying it. A message arriving while no function is installed
// is dropped at the cost of one atomic load. A function must not install another one from
// inside a call (the replacement would wait for itself).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <functional>

#include "QnnCommon.h"

namespace dunmar::qnn {

using LogFunction = std::function<void(const char* format, QnnLog_Level_t level,
                                       uint64_t timestamp, va_list args)>;

// Installs `function` (empty: none) for every wrapper of the process.
void setLogFunction(LogFunction function);
// True when a function is installed.
bool hasLogFunction();

// QnnLog_Callback_t: hands its arguments unchanged to the installed function.
void forwardLog(const char* format, QnnLog_Level_t level, uint64_t timestamp, va_list args);
// QnnLog_Callback_t that does nothing.
void silentLog(const char* format, QnnLog_Level_t level, uint64_t timestamp, va_list args);

}  // namespace dunmar::qnn
