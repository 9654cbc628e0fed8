// Log create, free and set level over LogHandle records.
#include "plugin_side/sorvik/sorvik_log_ops.hpp"

#include <cstring>
#include <new>

#include "NektrowLog.hpp"

namespace tanzo::plugin_framework::sorvik {
namespace {

// Implements the three log operations and exposes them as one constant table through
// sorvik_log_ops. A handle is created on the heap, passed around as an untyped pointer, and
// checked for its magic before its level is changed or it is freed. Refusals are logged through
// the framework's log, not the handle's callback, and answer -1.
constexpr const char* kSource = "sorvik_log_ops";
constexpr int kError = 2;

// A block is a handle only when its first 32 bits hold the magic.
bool marked(const void* handle) {
  uint32_t magic = 0;
  // Copying the bytes avoids reading the block through a type it may not hold; at least 4 bytes
  // must be readable.
  std::memcpy(&magic, handle, sizeof magic);
  return magic == kLogHandleMagic;
}

int32_t logCreate(SorvikLogFunction callback, int32_t level, void** out) {
  if (out == nullptr) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "logger can't be nullptr\n");
    return -1;
  }
  if (callback == nullptr) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "callback can't be nullptr\n");
    return -1;
  }
  auto* handle = new (std::nothrow) LogHandle{kLogHandleMagic, callback, level, 1};
  if (handle == nullptr) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "LogHandle alloc failure\n");
    return -1;
  }
  *out = handle;
  return 0;
}

int32_t logFree(void** handle) {
  if (handle == nullptr || *handle == nullptr) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "logger can't be nullptr\n");
    return -1;
  }
  // Checked before the delete, since deleting a block that logCreate did not make is undefined.
  if (!marked(*handle)) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "invalid log handle\n");
    return -1;
  }
  delete static_cast<LogHandle*>(*handle);
  *handle = nullptr;
  return 0;
}

int32_t logSetLevel(void* handle, int32_t level) {
  if (handle == nullptr) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "logger can't be nullptr\n");
    return -1;
  }
  if (!marked(handle)) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "invalid log handle\n");
    return -1;
  }
  static_cast<LogHandle*>(handle)->level = level;
  return 0;
}

constexpr SorvikLogOps kOps{logCreate, logFree, logSetLevel};

}  // namespace

const SorvikLogOps& sorvik_log_ops() { return kOps; }

}  // namespace tanzo::plugin_framework::sorvik
