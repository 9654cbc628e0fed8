// The log handles the plug-in hands the host: a 24-byte record marked by its magic, holding
// the host's log function and level. The library logs nothing through them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "plugin_side/common/plugin_api.hpp"

namespace tanzo::plugin_framework::sorvik {

inline constexpr uint32_t kLogHandleMagic = 0x4C4F4748;

struct LogHandle {
  uint32_t magic;
  SorvikLogFunction callback;  // never null
  int32_t level;
  uint8_t enabled;
};
static_assert(sizeof(LogHandle) == 24);
static_assert(offsetof(LogHandle, callback) == 8 && offsetof(LogHandle, level) == 16 &&
              offsetof(LogHandle, enabled) == 20);

const SorvikLogOps& sorvik_log_ops();

}  // namespace tanzo::plugin_framework::sorvik
