// Reading of engine-level configuration objects: mandatory keys and keys with a default.
// Include it only where configurations are read (it pulls in the whole JSON library).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "support/JsonNumber.hpp"

namespace dunmar {

// Compact JSON text of a value (no indentation, non-ASCII kept; invalid UTF-8 replaced rather
// than thrown), as configurations appear in messages.
std::string compactJson(const nlohmann::json& value);

// Throws std::runtime_error "dunmar: mandatory config key : (<key>) not found in : <config>\n"
// with the configuration written as compact JSON.
[[noreturn]] void throwMissingConfigKey(const nlohmann::json& config, const std::string& key);

// The string under `key`; a value of another type is the JSON library's type error 302.
std::string mandatoryConfigString(const nlohmann::json& config, const std::string& key);

// A copy of the value under `key`.
nlohmann::json mandatoryConfig(const nlohmann::json& config, const std::string& key);

// The value under `key`, or null when the configuration is not an object or lacks the key.
const nlohmann::json* findConfig(const nlohmann::json& config, std::string_view key);

// The value under `key` converted to T, or the default when the configuration is not an
// object or lacks the key. 32- and 64-bit whole numbers follow the shared conversion of
// JsonNumber.hpp; other types and their errors are the JSON library's.
template <class T>
T optionalConfig(const nlohmann::json& config, std::string_view key, T fallback) {
  const nlohmann::json* value = findConfig(config, key);
  if (value == nullptr) return fallback;
  if constexpr (std::is_same_v<T, int32_t>) {
    return tevra::config::toI32(*value);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    return tevra::config::toU32(*value);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    return tevra::config::toU64(*value);
  } else {
    return value->template get<T>();
  }
}

}  // namespace dunmar
