// The bodies of the binding and release functions that every configuration family of the C
// interface shares: bindLogger, bindProfiler and free. `Config` is the configuration class
// (with get, remove, bindLogger, bindProfiler, unbindLoggers, unbindProfilers).
#pragma once

#include "Frame.hpp"
#include "Profiler.hpp"
#include "support/Logger.hpp"

namespace tevra::configfn {

template <class Config, class Handle>
Tevra_Status_t bindLogger(Handle configHandle, TevraLog_Handle_t logHandle) {
  if (configHandle == nullptr || logHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return guard(Catches{}, [&]() -> Tevra_Status_t {
    auto config = Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    auto logger = log::Logger::get(handleKey(logHandle));
    if (!logger) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    config->bindLogger(logger);
    return TEVRA_STATUS_SUCCESS;
  });
}

// A refusal of the configuration's profiler rule ends as `catches` maps it.
template <class Config, class Handle>
Tevra_Status_t bindProfiler(Handle configHandle, TevraProfile_Handle_t profileHandle, const Catches& catches) {
  if (configHandle == nullptr || profileHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return guard(catches, [&]() -> Tevra_Status_t {
    auto config = Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    auto profiler = Profiler::get(handleKey(profileHandle));
    if (!profiler) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    config->bindProfiler(profiler);
    return TEVRA_STATUS_SUCCESS;
  });
}

// Profilers first, then loggers, then the handle; a standard exception is -1 with no text.
template <class Config, class Handle>
Tevra_Status_t release(Handle configHandle) {
  if (configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  Catches catches;
  catches.silent = true;
  return guard(catches, [&]() -> Tevra_Status_t {
    auto config = Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    config->unbindProfilers();
    config->unbindLoggers();
    Config::remove(handleKey(configHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

}  // namespace tevra::configfn
