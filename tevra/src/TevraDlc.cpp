// TevraDlcConfig_* and TevraDlc_*: DLC containers and their use-case lists.
#include "TevraDlc.h"

#include <memory>

#include "Dlc.hpp"
#include "Frame.hpp"
#include "support/Logger.hpp"

namespace {

using tevra::handleKey;

// Manages DLC containers for C callers in two stages: a configuration made from a path, then a
// container built from that configuration. Objects live in registries keyed by the handle value,
// and each call looks its object up again, so an unknown handle ends in INVALID_HANDLE. A logger
// has to be bound to the configuration before TevraDlc_create, because the container picks up its
// logger at that moment.
tevra::Catches silentCatches() {
  tevra::Catches catches;
  // Only this flag changes; the rest stays as in the default Catches{} that
  // TevraDlcConfig_bindLogger uses.
  catches.silent = true;
  return catches;
}

}  // namespace

extern "C" {

TEVRA_API Tevra_Status_t TevraDlcConfig_create(const char* dlcPath, const void* /*reserved*/,
                                               TevraDlcConfig_Handle_t* configHandle) {
  if (configHandle == nullptr || dlcPath == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::Tevra | tevra::Catches::Standard}, [&]() -> Tevra_Status_t {
    auto config = std::make_shared<tevra::Dlc::Config>(dlcPath);
    *configHandle = reinterpret_cast<TevraDlcConfig_Handle_t>(tevra::Dlc::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDlcConfig_bindLogger(TevraDlcConfig_Handle_t configHandle,
                                                   TevraLog_Handle_t logHandle) {
  // A null handle gives INVALID_HANDLE here, whereas the creation functions answer
  // INVALID_ARGUMENT for null pointers.
  if (configHandle == nullptr || logHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    auto config = tevra::Dlc::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Both lookups come before the bind, so a bad logger handle leaves the configuration as it
    // was.
    auto logger = tevra::log::Logger::get(handleKey(logHandle));
    if (!logger) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    config->bindLogger(logger);
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDlcConfig_free(TevraDlcConfig_Handle_t configHandle) {
  if (configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(silentCatches(), [&]() -> Tevra_Status_t {
    auto config = tevra::Dlc::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Loggers are unbound while the handle is still registered; the local reference obtained above
    // is what gives access to the object for this.
    config->unbindLoggers();
    tevra::Dlc::Config::remove(handleKey(configHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDlc_create(TevraDlcConfig_Handle_t configHandle, TevraDlc_Handle_t* dlcHandle) {
  if (dlcHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kCreate}, [&]() -> Tevra_Status_t {
    // A null configHandle is not screened beforehand; the lookup decides what becomes of it.
    auto config = tevra::Dlc::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // Fetched before the container exists so that the trace also covers its construction. The same
    // logger is bound to the new container below.
    const auto logger = tevra::firstLogger(config->getLoggers());
    tevra::ApiCallTrace trace(logger, "TevraDlc_create", "TevraDlc", __LINE__);
    auto dlc = std::make_shared<tevra::Dlc>(config);
    // Registered only once construction has succeeded, so a throwing constructor leaves no entry
    // and does not write *dlcHandle.
    const uint64_t handle = tevra::Dlc::add(dlc);
    *dlcHandle = reinterpret_cast<TevraDlc_Handle_t>(handle);
    // Like every object made from a configuration: its first logger only.
    if (logger) dlc->bindLoggers(tevra::LoggerSet{logger});
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDlc_getUseCases(TevraDlc_Handle_t dlcHandle, Tevra_AllocCallback_t callback,
                                              const char** useCases) {
  if (dlcHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  if (callback == nullptr || useCases == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::Tevra | tevra::Catches::Standard}, [&]() -> Tevra_Status_t {
    auto dlc = tevra::Dlc::get(handleKey(dlcHandle));
    if (!dlc) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(dlc->getLoggers()), "TevraDlc_getUseCases", "TevraDlc",
                              __LINE__);
    // The list is handed over in two steps. If size is 48, the callback is called with 48 and must
    // store a buffer of that size in *useCases, which copyUseCases then fills. The caller's code
    // provides the buffer and this function does not free it. Clearing *useCases first keeps a
    // stale pointer from passing for a new buffer.
    const uint32_t size = dlc->getUseCases();
    *useCases = nullptr;
    callback(size, useCases);
    // A callback that left no buffer gets nothing copied.
    return dlc->copyUseCases(useCases) ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_GENERAL;
  });
}

TEVRA_API Tevra_Status_t TevraDlc_free(TevraDlc_Handle_t dlcHandle) {
  if (dlcHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(silentCatches(), [&]() -> Tevra_Status_t {
    auto dlc = tevra::Dlc::get(handleKey(dlcHandle));
    if (!dlc) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::ApiCallTrace trace(tevra::firstLogger(dlc->getLoggers()), "TevraDlc_free", "TevraDlc", __LINE__);
    dlc->unbindLoggers();
    // Closed explicitly so that the trace ends before the container leaves the registry, not at
    // the end of the scope.
    trace.close();
    tevra::Dlc::remove(handleKey(dlcHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

}
