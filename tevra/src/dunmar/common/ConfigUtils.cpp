/*
 * Looks up keys in a JSON configuration: findConfig() returns a pointer or null, and the mandatory
 * getters build on it and throw an error quoting the whole configuration.
 */
#include "dunmar/common/ConfigUtils.hpp"

#include <stdexcept>

namespace dunmar {

// Invalid UTF-8 is replaced instead of throwing, so building an error message can't fail on it.
std::string compactJson(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void throwMissingConfigKey(const nlohmann::json& config, const std::string& key) {
  throw std::runtime_error("dunmar: mandatory config key : (" + key + ") not found in : " +
                           compactJson(config) + "\n");
}

// The pointer refers into config and lives no longer than it. A key holding null still counts as
// found.
const nlohmann::json* findConfig(const nlohmann::json& config, std::string_view key) {
  if (!config.is_object()) return nullptr;
  const auto it = config.find(key);
  return it == config.end() ? nullptr : &*it;
}

std::string mandatoryConfigString(const nlohmann::json& config, const std::string& key) {
  if (const nlohmann::json* value = findConfig(config, key)) return value->get<std::string>();
  throwMissingConfigKey(config, key);
}

nlohmann::json mandatoryConfig(const nlohmann::json& config, const std::string& key) {
  if (const nlohmann::json* value = findConfig(config, key)) return *value;
  throwMissingConfigKey(config, key);
}

}  // namespace dunmar
