// The registered operation tables and the plug-in entries that call through them.
#include "plugin_side/common/plugin_api.hpp"

#include <cstring>

#include "NektrowLog.hpp"

namespace tanzo::plugin_framework {
namespace {

// Keeps one process-wide pair of callback tables, one for meta operations and one for log
// operations, and forwards the plug-in entries to them. Registration has to come first: until a
// table is stored its pointers are null, and an entry that meets a null pointer logs an error and
// returns -1. A helper for copying text into a caller's buffer follows the same rule of logging
// and returning -1.
constexpr const char* kSource = "plugin_api";
constexpr int kWarning = 1;
constexpr int kError = 2;

// Written only while the library loads, before any entry can be called.
struct Registered {
  // Value initialisation makes the function pointers null, which the entries rely on to detect a
  // missing registration.
  SorvikMetaOps meta{};
  SorvikLogOps log{};
  bool metaSet = false;
  bool logSet = false;
};

// The function-local static is built on first use, so a registration running during another source
// file's static initialisation still finds a constructed object.
Registered& registered() {
  static Registered r;
  return r;
}

}  // namespace

void plugin_api_set_meta(const SorvikMetaOps& ops) {
  if (registered().metaSet) {
    SORVIK_FRAMEWORK_LOG(kWarning, kSource, "plugin_api_set_meta(): already registered, ignoring\n");
    return;
  }
  registered().meta = ops;
  registered().metaSet = true;
}

void plugin_api_set_log(const SorvikLogOps& ops) {
  if (registered().logSet) {
    SORVIK_FRAMEWORK_LOG(kWarning, kSource, "plugin_api_set_log(): already registered, ignoring\n");
    return;
  }
  registered().log = ops;
  registered().logSet = true;
}

// Each entry: the registered operation, or the "not registered" refusal naming the entry.
#define SORVIK_META_ENTRY(entry, field, kind, params, args)                          \
  int32_t entry params {                                                             \
    if (registered().kind.field == nullptr) {                                        \
      SORVIK_FRAMEWORK_LOG(kError, kSource, #entry "(): " #kind " ops not registered\n"); \
      return -1;                                                                     \
    }                                                                                \
    return registered().kind.field args;                                             \
  }

// The check is made per field, so a registered table with one null pointer refuses only the entry
// that needs it.
SORVIK_META_ENTRY(plugin_create, create, meta, (void* plugin), (plugin))
SORVIK_META_ENTRY(plugin_free, free, meta, (void** plugin), (plugin))
SORVIK_META_ENTRY(plugin_get_name, get_name, meta, (char* buffer, uint32_t size), (buffer, size))
SORVIK_META_ENTRY(plugin_get_version, get_version, meta, (char* buffer, uint32_t size), (buffer, size))
SORVIK_META_ENTRY(plugin_get_need_core_version, get_need_core_version, meta, (char* buffer, uint32_t size),
                  (buffer, size))
SORVIK_META_ENTRY(plugin_get_build_id, get_build_id, meta, (char* buffer, uint32_t size), (buffer, size))
SORVIK_META_ENTRY(plugin_log_create, create, log, (SorvikLogFunction callback, int32_t level, void** out),
                  (callback, level, out))
SORVIK_META_ENTRY(plugin_log_free, free, log, (void** handle), (handle))
SORVIK_META_ENTRY(plugin_log_set_log_level, set_level, log, (void* handle, int32_t level), (handle, level))

#undef SORVIK_META_ENTRY

int32_t set_string_to_buf(char* buffer, uint32_t size, const char* text) {
  if (buffer == nullptr || size == 0) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "set_string_to_buf(): buf is null or buf_max_size is 0\n");
    return -1;
  }
  // The text is measured with strlen, so it must be non-null and NUL-terminated.
  const size_t length = std::strlen(text);
  // Equality is refused too, because the terminator needs a byte: a text of 7 characters needs a
  // size of at least 8.
  if (length >= size) {
    SORVIK_FRAMEWORK_LOG(kError, kSource, "set_string_to_buf(): invalid buf_max_size");
    return -1;
  }
  // Clearing first supplies the terminator, since the copy below leaves it out, and removes old
  // bytes behind a shorter text.
  std::memset(buffer, 0, size);
  std::memcpy(buffer, text, length);
  return 0;
}

}  // namespace tanzo::plugin_framework
