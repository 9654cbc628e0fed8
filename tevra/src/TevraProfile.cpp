// TevraProfileConfig_* and TevraProfile_*: profile configurations, profilers and their report.
#include "TevraProfile.h"

#include <memory>
#include <string>

#include "Frame.hpp"
#include "Profiler.hpp"
#include "support/Logger.hpp"

using tevra::handleKey;

extern "C" {

// The output handle is written after the configuration has been built and registered, so when the
// constructor throws on bad text, *configHandle still holds what the caller had in it.
TEVRA_API Tevra_Status_t TevraProfileConfig_createFromJson(const char* str,
                                                           TevraProfileConfig_Handle_t* configHandle) {
  if (str == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kConfig}, [&]() -> Tevra_Status_t {
    // add gives back an integer key. The opaque handle is that key cast to a pointer type, so it
    // must be turned back with handleKey and never dereferenced.
    auto config = std::make_shared<tevra::Profiler::Config>(str);
    *configHandle =
        reinterpret_cast<TevraProfileConfig_Handle_t>(tevra::Profiler::Config::add(config));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraProfileConfig_bindLogger(TevraProfileConfig_Handle_t configHandle,
                                                       TevraLog_Handle_t logHandle) {
  if (configHandle == nullptr || logHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    // The shared_ptr from the lookup keeps the configuration alive to the end of the call, even
    // when another thread frees the handle meanwhile. Both handles are resolved before anything is
    // bound, so an unknown logger leaves the configuration as it was.
    auto config = tevra::Profiler::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    auto logger = tevra::log::Logger::get(handleKey(logHandle));
    if (!logger) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    config->bindLogger(std::move(logger));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraProfileConfig_free(TevraProfileConfig_Handle_t configHandle) {
  if (configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  tevra::Catches catches;
  catches.silent = true;
  return tevra::guard(catches, [&]() -> Tevra_Status_t {
    auto config = tevra::Profiler::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Unbinding is done by hand because removing the handle need not destroy the configuration:
    // another shared_ptr to it, such as that of a call still running, would otherwise keep the
    // loggers bound.
    config->unbindLoggers();
    tevra::Profiler::Config::remove(handleKey(configHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraProfile_create(TevraProfileConfig_Handle_t configHandle,
                                             TevraProfile_Handle_t* profileHandle) {
  if (profileHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    std::shared_ptr<tevra::Profiler::Config> config;
    // A null handle is allowed and makes a profiler with no configuration and no logger. A handle
    // that is given but not found is an error and does not fall back to that case.
    if (configHandle != nullptr) {
      config = tevra::Profiler::Config::get(handleKey(configHandle));
      if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    }
    const auto logger =
        config ? tevra::firstLogger(config->getLoggers()) : std::shared_ptr<tevra::log::Logger>();
    // The logger is picked before the profiler exists so that the trace also covers the
    // constructor. It may be empty here, when there is no configuration or no logger is bound to
    // it.
    tevra::ApiCallTrace trace(logger, "TevraProfile_create", "TevraProfile", __LINE__);
    auto profiler = std::make_shared<tevra::Profiler>(config);
    // Like every object made from a configuration: its first logger only.
    if (logger) profiler->bindLoggers(tevra::Profiler::Loggers{logger});
    *profileHandle = reinterpret_cast<TevraProfile_Handle_t>(tevra::Profiler::add(profiler));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraProfile_getJsonData(TevraProfile_Handle_t profileHandle,
                                                  Tevra_AllocCallback_t callback,
                                                  const char** jsonData) {
  // The handle is checked before the other arguments, so a call with everything null reports the
  // invalid handle.
  if (profileHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  if (callback == nullptr || jsonData == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    auto profiler = tevra::Profiler::get(handleKey(profileHandle));
    if (!profiler) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(profiler->getLoggers()),
                              "TevraProfile_getJsonData", "TevraProfile", __LINE__);
    // The text of this call's own build: the size handed to the callback is exactly what is
    // copied, whatever other threads build meanwhile.
    std::shared_ptr<const std::string> text;
    profiler->buildJsonReport(&text);
    // Memory for the report comes from the caller's callback, and the status of copyOut is the
    // result of the whole call. The shared text stays alive in this frame until the copy is done.
    return tevra::copyOut(callback, *text, jsonData);
  });
}

TEVRA_API Tevra_Status_t TevraProfile_free(TevraProfile_Handle_t profileHandle) {
  if (profileHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    auto profiler = tevra::Profiler::get(handleKey(profileHandle));
    if (!profiler) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // This test comes before any change, so a profiler that is still in use is refused with its
    // loggers and its handle intact, and the caller can free it later.
    if (profiler->getUseCount() > 0) return TEVRA_STATUS_ERROR_BOUND_HANDLE;
    // The trace has to be made before unbindLoggers, because it takes its logger from the
    // profiler's own list.
    tevra::ApiCallTrace trace(tevra::firstLogger(profiler->getLoggers()), "TevraProfile_free",
                              "TevraProfile", __LINE__);
    profiler->unbindLoggers();
    tevra::Profiler::remove(handleKey(profileHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

}
