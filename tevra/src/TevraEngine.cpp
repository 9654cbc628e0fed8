// TevraEngineConfig_* and TevraEngine_*: standalone engine configurations and engines. Only
// TevraEngine_create and TevraEngine_free are traced and profiled.
#include <memory>

#include "ConfigFunctions.hpp"
#include "Engine.hpp"
#include "Frame.hpp"
#include "TevraEngine.h"
#include "support/Logger.hpp"

namespace {

using tevra::handleKey;
using EngineConfig = tevra::Engine::EngineConfig;

// Passed to each ApiCallTrace in this file, beside the function name and line.
constexpr const char* kSource = "TevraEngine";

tevra::Catches silentCatches() {
  tevra::Catches catches;
  catches.silent = true;
  return catches;
}

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraEngineConfig_createFromJson(const char* jsonStr,
                                                          TevraEngineConfig_Handle_t* configHandle) {
  if (jsonStr == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    // The constructor parses before the caller's variable is written, so a text it throws on
    // leaves *configHandle as it was.
    auto config = std::make_shared<EngineConfig>(jsonStr);
    *configHandle = reinterpret_cast<TevraEngineConfig_Handle_t>(EngineConfig::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraEngineConfig_bindLogger(TevraEngineConfig_Handle_t configHandle,
                                                      TevraLog_Handle_t logHandle) {
  return tevra::configfn::bindLogger<EngineConfig>(configHandle, logHandle);
}

// The refusal of a tracing profiler reaches the caller as -1: only standard exceptions are
// mapped here.
TEVRA_API Tevra_Status_t TevraEngineConfig_bindProfiler(TevraEngineConfig_Handle_t configHandle,
                                                        TevraProfile_Handle_t profileHandle) {
  return tevra::configfn::bindProfiler<EngineConfig>(configHandle, profileHandle, tevra::Catches{});
}

TEVRA_API Tevra_Status_t TevraEngineConfig_free(TevraEngineConfig_Handle_t configHandle) {
  return tevra::configfn::release<EngineConfig>(configHandle);
}

TEVRA_API Tevra_Status_t TevraEngine_create(TevraEngineConfig_Handle_t configHandle,
                                            TevraEngine_Handle_t* engineHandle) {
  // Declared outside guard so that it outlives the engine, the trace and the other locals of the
  // body, also when an exception unwinds them.
  tevra::CallProfile profile;
  if (engineHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    // The returned pointer keeps the configuration alive through the creation, even if another
    // thread frees its handle meanwhile.
    auto config = EngineConfig::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // The engine does not exist yet, so the record starts on the configuration's profilers.
    // Construction comes after it, because the engine's constructor is given profile.stat().
    profile.begin(config->getProfilers(), TEVRA_PROFILE_EVENTTYPE_ENGINE_CREATE, "",
                  TEVRA_PROFILE_COMPONENTTYPE_ENGINE);
    const auto logger = tevra::firstLogger(config->getLoggers());
    tevra::ApiCallTrace trace(logger, "TevraEngine_create", kSource, __LINE__);
    auto engine = std::make_shared<tevra::Engine>(config, profile.stat(), logger, nullptr);
    uint64_t handle = 0;
    try {
      // Like every object made from a configuration: its first logger only.
      if (logger) engine->bindLoggers(tevra::LoggerSet{logger});
      // handle stays 0 until add returns. The catch block relies on that: a throw from bindLoggers
      // or add leaves nothing to remove, while a throw from bindProfilers finds a non-zero handle
      // and takes the engine out again.
      handle = tevra::Engine::add(engine);
      engine->bindProfilers(config->getProfilers());
    } catch (...) {
      // Nothing of a failed creation stays registered or counted.
      engine->unbindProfilers();
      engine->unbindLoggers();
      if (handle != 0) tevra::Engine::remove(handle);
      throw;
    }
    *engineHandle = reinterpret_cast<TevraEngine_Handle_t>(handle);
    // The record is closed on the engine's own profilers and name, which were not available when
    // it began. The handle has been handed out by then.
    profile.finishTo(engine->getProfilers(), engine->getName());
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraEngine_free(TevraEngine_Handle_t engineHandle) {
  tevra::CallProfile profile;
  return tevra::guard(silentCatches(), [&]() -> Tevra_Status_t {
    auto engine = tevra::Engine::get(handleKey(engineHandle));
    if (!engine) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(engine->getLoggers()), "TevraEngine_free", kSource, __LINE__);
    // Must come before the unbinding below, as it reads the profilers from the engine. The trace
    // above needs the loggers in the same way.
    profile.begin(engine->getProfilers(), TEVRA_PROFILE_EVENTTYPE_ENGINE_FREE, engine->getName(),
                  TEVRA_PROFILE_COMPONENTTYPE_ENGINE);
    engine->unbindProfilers();
    engine->unbindLoggers();
    // Closed by hand while the engine still exists; left to its destructor, the trace would end
    // only after the engine had been removed.
    trace.close();
    // Gives up the local reference first, so that remove can drop the last one and the engine's
    // destruction falls inside the profiled span. If another call still holds the engine, it is
    // destroyed when that call lets go.
    engine.reset();
    tevra::Engine::remove(handleKey(engineHandle));
    profile.finish();
    return TEVRA_STATUS_SUCCESS;
  });
}

}
