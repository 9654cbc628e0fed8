// JSON text utilities for configuration texts and DLC records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tevra::util {

// Parses a configuration text; a repeated top-level key or a top level that is not an
// object is refused with tevra::Exception -8, a null text with -2.
void getJsonFromStr(const char* text, nlohmann::json& out);

// Parses a NUL-terminated text as strict JSON (no comments, nothing after the value); a key
// met twice in the root object throws tevra::Exception -8 with `repeatedKeyPrefix` followed by
// the key in JSON notation. Keys repeated deeper are not refused (the last one holds).
void parseUniqueRootKeys(const char* text, std::string_view repeatedKeyPrefix, nlohmann::json& out);

// A caller's NUL-terminated text as a string; null throws std::invalid_argument "<what>
// cannot be null".
std::string requireText(const char* text, const char* what);

// Lays an application's text over a configuration taken from a DLC, key by key.
void overwriteJson(nlohmann::json& base, const char* text);

// Merges `overlay` into `base`: objects member by member, anything else replaces.
void mergeJson(nlohmann::json& base, const nlohmann::json& overlay);

// Copies a record text without carriage returns and without the bytes after its last '}' or
// ']', NUL-terminated; returns the trimmed length.
size_t trimJsonText(const uint8_t* bytes, size_t count, std::shared_ptr<uint8_t[]>& out);

}  // namespace tevra::util
