// TevraDialogConfig_*: dialog configurations from JSON text or a DLC use-case, their logger
// and profiler bindings, and their release. Neither traced nor profiled.
#include <memory>

#include "Dialog.hpp"
#include "Dlc.hpp"
#include "Frame.hpp"
#include "Logger.hpp"
#include "Profiler.hpp"
#include "TevraDialog.h"

using tevra::handleKey;

extern "C" {

TEVRA_API Tevra_Status_t TevraDialogConfig_createFromJson(const char* jsonStr,
                                                          TevraDialogConfig_Handle_t* configHandle) {
  if (jsonStr == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kConfig}, [&]() -> Tevra_Status_t {
    auto config = std::make_shared<tevra::Dialog::Config>(jsonStr);
    *configHandle = reinterpret_cast<TevraDialogConfig_Handle_t>(tevra::Dialog::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDialogConfig_createFromDlc(TevraDlc_Handle_t dlcHandle, const char* useCaseName,
                                                         const char* userConfig,
                                                         TevraDialogConfig_Handle_t* configHandle) {
  if (configHandle == nullptr || useCaseName == nullptr || dlcHandle == nullptr) {
    return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  }
  return tevra::guard(tevra::Catches{tevra::Catches::kConfig}, [&]() -> Tevra_Status_t {
    auto dlc = tevra::Dlc::get(handleKey(dlcHandle));
    if (!dlc) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    auto config = std::make_shared<tevra::Dialog::Config>(std::move(dlc), useCaseName, userConfig);
    *configHandle = reinterpret_cast<TevraDialogConfig_Handle_t>(tevra::Dialog::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDialogConfig_bindLogger(TevraDialogConfig_Handle_t configHandle,
                                                      TevraLog_Handle_t logHandle) {
  if (configHandle == nullptr || logHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    auto config = tevra::Dialog::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    auto logger = tevra::log::Logger::get(handleKey(logHandle));
    if (!logger) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    config->bindLogger(logger);
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDialogConfig_bindProfiler(TevraDialogConfig_Handle_t configHandle,
                                                        TevraProfile_Handle_t profileHandle) {
  if (configHandle == nullptr || profileHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  return tevra::guard(tevra::Catches{tevra::Catches::kObject}, [&]() -> Tevra_Status_t {
    auto config = tevra::Dialog::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    auto profiler = tevra::Profiler::get(handleKey(profileHandle));
    if (!profiler) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    config->bindProfiler(profiler);
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDialogConfig_free(TevraDialogConfig_Handle_t configHandle) {
  if (configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
  tevra::Catches catches;
  catches.silent = true;
  return tevra::guard(catches, [&]() -> Tevra_Status_t {
    auto config = tevra::Dialog::Config::get(handleKey(configHandle));
    if (!config) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    config->unbindProfilers();
    config->unbindLoggers();
    tevra::Dialog::Config::remove(handleKey(configHandle));
    return TEVRA_STATUS_SUCCESS;
  });
}

}
