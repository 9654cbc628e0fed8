// The plug-in half of the maker's plug-in framework: the tables of meta and log operations a
// plug-in registers once while it loads, the plug-in entries of the backend-information
// record that call through them, and the copy of a text into a host buffer. Every refusal
// logs one "[] " line through the maker's logging library and answers -1.
#pragma once

#include <cstdint>

namespace tanzo::plugin_framework {

// The host's log function, kept in a log handle (the plug-in never calls it).
using SorvikLogFunction = void (*)(int32_t level, const char* text);

struct SorvikMetaOps {
  int32_t (*create)(void* plugin);
  int32_t (*free)(void** plugin);
  int32_t (*get_name)(char* buffer, uint32_t size);
  int32_t (*get_version)(char* buffer, uint32_t size);
  int32_t (*get_need_core_version)(char* buffer, uint32_t size);
  int32_t (*get_build_id)(char* buffer, uint32_t size);
};

struct SorvikLogOps {
  int32_t (*create)(SorvikLogFunction callback, int32_t level, void** out);
  int32_t (*free)(void** handle);
  int32_t (*set_level)(void* handle, int32_t level);
};

// The first call of each registers the table; later calls warn and change nothing.
void plugin_api_set_meta(const SorvikMetaOps& ops);
void plugin_api_set_log(const SorvikLogOps& ops);

// The plug-in entries: the registered operation's result, or -1 when none is registered.
int32_t plugin_create(void* plugin);
int32_t plugin_free(void** plugin);
int32_t plugin_get_name(char* buffer, uint32_t size);
int32_t plugin_get_version(char* buffer, uint32_t size);
int32_t plugin_get_need_core_version(char* buffer, uint32_t size);
int32_t plugin_get_build_id(char* buffer, uint32_t size);
int32_t plugin_log_create(SorvikLogFunction callback, int32_t level, void** out);
int32_t plugin_log_free(void** handle);
int32_t plugin_log_set_log_level(void* handle, int32_t level);

// Zero-fills all `size` bytes and copies `text` to their start: 0. A null buffer, size 0 or
// a text of `size` characters or more (no room for the NUL): -1, the buffer untouched.
int32_t set_string_to_buf(char* buffer, uint32_t size, const char* text);

}  // namespace tanzo::plugin_framework

// The framework's log line: empty tag, the given level, text prefixed "[] ".
#define SORVIK_FRAMEWORK_LOG(level, source, format, ...) \
  ::Morvek::Nektrow::clog_log("", level, source, __LINE__, "[] " format __VA_OPT__(, ) __VA_ARGS__)
