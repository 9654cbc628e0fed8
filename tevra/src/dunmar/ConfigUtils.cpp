/*
 * Fetches required config values by key and throws a runtime_error naming the key and quoting the
 * config when the key is absent or the config is not an object.
 */
#include "dunmar/ConfigUtils.hpp"

#include <stdexcept>

namespace dunmar {

std::string compactJson(const nlohmann::json& value) {
  // Indent -1 keeps the text on one line; invalid UTF-8 is replaced, since the default handler
  // would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void throwMissingConfigKey(const nlohmann::json& config, const std::string& key) {
  throw std::runtime_error("dunmar: mandatory config key : (" + key + ") not found in : " +
                           compactJson(config) + "\n");
}

std::string mandatoryConfigString(const nlohmann::json& config, const std::string& key) {
  if (config.is_object()) {
    const auto it = config.find(key);
    if (it != config.end()) return it->get<std::string>();
  }
  throwMissingConfigKey(config, key);
}

nlohmann::json mandatoryConfig(const nlohmann::json& config, const std::string& key) {
  if (config.is_object()) {
    const auto it = config.find(key);
    if (it != config.end()) return *it;
  }
  throwMissingConfigKey(config, key);
}

}  // namespace dunmar
