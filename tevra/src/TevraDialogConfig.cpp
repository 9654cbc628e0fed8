// TevraDialogConfig_*: dialog configurations from JSON text or a DLC use-case, their logger
// and profiler bindings, and their release. Neither traced nor profiled.
#include <memory>

#include "ConfigFunctions.hpp"
#include "Dialog.hpp"
#include "Dlc.hpp"
#include "Frame.hpp"
#include "Profiler.hpp"
#include "TevraDialog.h"
#include "support/Logger.hpp"

using tevra::handleKey;

extern "C" {

// Gives C callers opaque handles to dialog configurations. Both creation functions build a shared
// Config, register it through Config::add and return the resulting key cast to a handle; the other
// functions take that handle and leave the work to the configfn templates. The out parameter is
// written only after registration, so a constructor that throws leaves the caller's variable
// untouched.
TEVRA_API Tevra_Status_t TevraDialogConfig_createFromJson(const char* jsonStr,
                                                          TevraDialogConfig_Handle_t* configHandle) {
  if (jsonStr == nullptr || configHandle == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{tevra::Catches::kConfig}, [&]() -> Tevra_Status_t {
    auto config = std::make_shared<tevra::Dialog::Config>(jsonStr);
    *configHandle = reinterpret_cast<TevraDialogConfig_Handle_t>(tevra::Dialog::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

// userConfig is the one pointer not checked here, so a null value goes on to the Config
// constructor. A null dlcHandle gives INVALID_ARGUMENT, while one that is not null but finds no
// container gives INVALID_HANDLE.
TEVRA_API Tevra_Status_t TevraDialogConfig_createFromDlc(TevraDlc_Handle_t dlcHandle, const char* useCaseName,
                                                         const char* userConfig,
                                                         TevraDialogConfig_Handle_t* configHandle) {
  if (configHandle == nullptr || useCaseName == nullptr || dlcHandle == nullptr) {
    return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  }
  return tevra::guard(tevra::Catches{tevra::Catches::kConfig}, [&]() -> Tevra_Status_t {
    auto dlc = tevra::Dlc::get(handleKey(dlcHandle));
    if (!dlc) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    // The local reference is moved into the Config constructor, so dlc must not be used after this
    // line.
    auto config = std::make_shared<tevra::Dialog::Config>(std::move(dlc), useCaseName, userConfig);
    *configHandle = reinterpret_cast<TevraDialogConfig_Handle_t>(tevra::Dialog::Config::add(std::move(config)));
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraDialogConfig_bindLogger(TevraDialogConfig_Handle_t configHandle,
                                                      TevraLog_Handle_t logHandle) {
  return tevra::configfn::bindLogger<tevra::Dialog::Config>(configHandle, logHandle);
}

// The caller of configfn::bindProfiler picks which exceptions are caught: kObject here, the
// defaults for embedding configurations.
TEVRA_API Tevra_Status_t TevraDialogConfig_bindProfiler(TevraDialogConfig_Handle_t configHandle,
                                                        TevraProfile_Handle_t profileHandle) {
  return tevra::configfn::bindProfiler<tevra::Dialog::Config>(configHandle, profileHandle,
                                                              tevra::Catches{tevra::Catches::kObject});
}

TEVRA_API Tevra_Status_t TevraDialogConfig_free(TevraDialogConfig_Handle_t configHandle) {
  return tevra::configfn::release<tevra::Dialog::Config>(configHandle);
}

}
