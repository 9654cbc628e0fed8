// TevraSamplerConfig_* and TevraSampler_*: sampler configurations, standalone and dialog
// samplers, sampling of a caller's logits and the custom sampling callbacks. Not profiled;
// the sampler functions trace on the object's first logger.
#include <memory>
#include <string>

#include "Frame.hpp"
#include "Sampler.hpp"
#include "TevraSampler.h"
#include "Utils.hpp"
#include "support/Logger.hpp"

namespace {

using tevra::handleKey;
using SamplerConfig = tevra::Sampler::SamplerConfig;

constexpr const char* kSource = "TevraSampler";

// Starts from the defaults of Catches and replaces three fields, so any other field keeps its
// default value.
tevra::Catches catchesWith(unsigned mask, Tevra_Status_t otherStatus, bool silent = false) {
  tevra::Catches catches;
  catches.mask = mask;
  catches.otherStatus = otherStatus;
  catches.silent = silent;
  return catches;
}

// Shared by the functions here that answer with the general error. setParam and applyConfig need a
// status of their own and build their policy on each call, as does the silent
// TevraSamplerConfig_free.
const tevra::Catches kEveryFailureGeneral = catchesWith(tevra::Catches::Standard, TEVRA_STATUS_ERROR_GENERAL);

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraSamplerConfig_createFromJson(const char* jsonStr,
                                                           TevraSamplerConfig_Handle_t* configHandle) {
  if (jsonStr == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    // The registry takes over this pointer through std::move, so config is empty after add and
    // must not be used on a later line.
    auto config = std::make_shared<SamplerConfig>(jsonStr);
    *configHandle = reinterpret_cast<TevraSamplerConfig_Handle_t>(SamplerConfig::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraSamplerConfig_bindLogger(TevraSamplerConfig_Handle_t configHandle,
                                                       TevraLog_Handle_t logHandle) {
  if (configHandle == nullptr || logHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(kEveryFailureGeneral, [&]() -> Tevra_Status_t {
    auto config = SamplerConfig::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // The logger is looked up before the configuration is touched, so a stale log handle changes
    // nothing.
    auto logger = tevra::log::Logger::get(handleKey(logHandle));
    if (!logger) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    config->bindLogger(logger);
    return TEVRA_STATUS_SUCCESS;
  });
}

// Null texts are not refused at the top as the null handle is. requireText throws for them inside
// the guard, so the guard's policy decides the status, and a handle that is not found is reported
// ahead of a null key or value.
TEVRA_API Tevra_Status_t TevraSamplerConfig_setParam(TevraSamplerConfig_Handle_t configHandle, const char* keyStr,
                                                     const char* valueStr) {
  if (configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(catchesWith(tevra::Catches::Standard, TEVRA_STATUS_ERROR_SET_PARAMS_FAILED),
                      [&]() -> Tevra_Status_t {
    auto config = SamplerConfig::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Both texts are converted before setParam runs, so a null value cannot leave a half-made
    // change behind.
    const std::string key = tevra::util::requireText(keyStr, "keyStr");
    const std::string value = tevra::util::requireText(valueStr, "valueStr");
    config->setParam(key, value);
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraSamplerConfig_free(TevraSamplerConfig_Handle_t configHandle) {
  if (configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(catchesWith(tevra::Catches::Standard, TEVRA_STATUS_ERROR_GENERAL, /*silent=*/true),
                      [&]() -> Tevra_Status_t {
    auto config = SamplerConfig::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // The loggers are released explicitly, since a call in progress on another thread may hold the
    // configuration beyond its removal from the registry.
    config->unbindLoggers();
    SamplerConfig::remove(handleKey(configHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraSampler_create(TevraSamplerConfig_Handle_t configHandle,
                                             TevraSampler_Handle_t* samplerHandle) {
  if (samplerHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(kEveryFailureGeneral, [&]() -> Tevra_Status_t {
    // There is no branch for a sampler without a configuration, unlike TevraProfile_create. A null
    // configHandle has no check of its own and goes through the lookup like any other value.
    auto config = SamplerConfig::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Taken from the configuration, since the sampler does not exist yet, and kept in a local
    // because it serves twice: for the trace around the construction and for the binding
    // afterwards.
    const auto logger = tevra::firstLogger(config->getLoggers());
    tevra::ApiCallTrace trace(logger, "TevraSampler_create", kSource, __LINE__);
    auto sampler = std::make_shared<tevra::Sampler>(*config);
    // The configuration's first logger only, as every object made from a configuration.
    if (logger) sampler->bindLoggers(tevra::LoggerSet{logger});
    *samplerHandle = reinterpret_cast<TevraSampler_Handle_t>(tevra::Sampler::add(std::move(sampler)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraSampler_applyConfig(TevraSampler_Handle_t samplerHandle,
                                                  TevraSamplerConfig_Handle_t configHandle) {
  if (samplerHandle == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(catchesWith(tevra::Catches::Standard, TEVRA_STATUS_ERROR_APPLY_CONFIG_FAILED),
                      [&]() -> Tevra_Status_t {
    auto sampler = tevra::Sampler::get(handleKey(samplerHandle));
    if (!sampler) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Tracing starts between the two lookups. A call with an unknown configuration handle is
    // therefore still traced, while one with an unknown sampler is not, as there is no object to
    // take a logger from.
    tevra::ApiCallTrace trace(tevra::firstLogger(sampler->getLoggers()), "TevraSampler_applyConfig", kSource,
                              __LINE__);
    auto config = SamplerConfig::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Only the configuration's JSON is handed over. Its loggers are not passed along, and the
    // handle of the configuration plays no part after this call.
    sampler->applyConfig(config->getJson());
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraSampler_sampleData(TevraSampler_Handle_t samplerHandle, const void* logits,
                                                 size_t logitsSize, const char* dataConfig,
                                                 TevraSampler_SampledTokensCallback_t callback,
                                                 const void* userData) {
  if (samplerHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  // userData is left out of these checks on purpose of the interface: null is accepted and passed
  // on to the sampler unchanged. An empty logits buffer is refused here, before the sampler is
  // looked up.
  if (callback == nullptr || dataConfig == nullptr || logits == nullptr || logitsSize == 0) {
    return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  }
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    auto sampler = tevra::Sampler::get(handleKey(samplerHandle));
    if (!sampler) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(sampler->getLoggers()), "TevraSampler_sampleData", kSource,
                              __LINE__);
    // A buffer its description does not fit got no token: a refusal, not a sample.
    const bool fits = sampler->sampleData(logits, logitsSize, dataConfig, callback, userData);
    // The sampler's bool carries just one kind of refusal, a buffer that does not match
    // dataConfig. Other failures leave sampleData as exceptions and are turned into a status by
    // the guard.
    return fits ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  });
}

// There is no use count test as in TevraProfile_free. Freeing removes the handle at once, and the
// sampler itself lives on for as long as someone else holds a shared_ptr to it.
TEVRA_API Tevra_Status_t TevraSampler_free(TevraSampler_Handle_t samplerHandle) {
  if (samplerHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(kEveryFailureGeneral, [&]() -> Tevra_Status_t {
    auto sampler = tevra::Sampler::get(handleKey(samplerHandle));
    if (!sampler) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(sampler->getLoggers()), "TevraSampler_free", kSource, __LINE__);
    sampler->unbindLoggers();
    // Closed by hand so that the trace ends before the handle is removed, not at the end of the
    // scope. It was given its logger before unbindLoggers emptied the sampler's list, so that
    // order must stay.
    trace.close();
    tevra::Sampler::remove(handleKey(samplerHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

// Registration is static on the sampler class and takes no handle, so it is not tied to one
// sampler. Only the callback is checked here; the name is passed on as it comes, null included.
TEVRA_API Tevra_Status_t TevraSampler_registerCallback(const char* name, TevraSampler_ProcessCallback_t callback) {
  if (callback == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(kEveryFailureGeneral, [&]() -> Tevra_Status_t {
    tevra::Sampler::registerCallback(name, callback);
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraSampler_registerUserDataCallback(const char* name,
                                                               TevraSampler_ProcessUserDataCallback_t callback,
                                                               const void* userData) {
  if (callback == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(kEveryFailureGeneral, [&]() -> Tevra_Status_t {
    // userData is an untyped pointer without a size, so its target cannot be copied. The caller
    // has to keep it valid for as long as the callback may run.
    tevra::Sampler::registerUserDataCallback(name, callback, userData);
    return TEVRA_STATUS_SUCCESS;
  });
}

}  // extern "C"
