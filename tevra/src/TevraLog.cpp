// TevraLog_*: creation and release of loggers.
#include "TevraLog.h"

#include "Frame.hpp"
#include "support/Logger.hpp"

extern "C" {

TEVRA_API Tevra_Status_t TevraLog_create(const void* reserved, TevraLog_Callback_t callback,
                                         TevraLog_Level_t level, TevraLog_Handle_t* logger) {
  if (reserved != nullptr || logger == nullptr) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  // Accepts levels 1 to 4 with one comparison. Level 4 gives 3 and passes, 5 gives 4 and is
  // refused, and 0 wraps round to 4294967295 and is refused too.
  if (static_cast<uint32_t>(level) - 1u > 3u) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    bool made = false;
    const uint64_t handle = tevra::log::Logger::create(callback, level, made);
    *logger = reinterpret_cast<TevraLog_Handle_t>(handle);
    if (!made) return TEVRA_STATUS_ERROR_GENERAL;
    // create yields only a handle, so the logger is looked up again for its first message. A
    // logger whose level is below INFO starts without one.
    if (auto created = tevra::log::Logger::get(handle);
        created && created->getLevel() >= TEVRA_LOG_LEVEL_INFO) {
      created->log(TEVRA_LOG_LEVEL_INFO, "Tevra Logger created with level : %d", level);
    }
    return TEVRA_STATUS_SUCCESS;
  });
}

TEVRA_API Tevra_Status_t TevraLog_free(TevraLog_Handle_t logger) {
  return tevra::guard(tevra::Catches{}, [&]() -> Tevra_Status_t {
    const auto handle = reinterpret_cast<uint64_t>(logger);
    // Checked first so that an unknown or already freed handle is answered with a status of its
    // own and not as a success.
    if (!tevra::log::Logger::exists(handle)) return TEVRA_STATUS_ERROR_INVALID_HANDLE;
    tevra::log::Logger::remove(handle);
    return TEVRA_STATUS_SUCCESS;
  });
}

}
