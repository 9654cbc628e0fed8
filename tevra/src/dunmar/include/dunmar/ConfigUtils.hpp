// Reading of engine-level configuration objects: mandatory keys and keys with a default.
// Include it only where configurations are read (it pulls in the whole JSON library).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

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

// The value under `key` converted to T (conversion errors are the JSON library's), or the
// default when the configuration is not an object or lacks the key.
template <class T>
T optionalConfig(const nlohmann::json& config, const std::string& key, T fallback) {
  if (!config.is_object()) return fallback;
  const auto it = config.find(key);
  if (it == config.end()) return fallback;
  return it->template get<T>();
}

}  // namespace dunmar
