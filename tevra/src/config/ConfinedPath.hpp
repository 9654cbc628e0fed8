// The path rule of configurations that come from a DLC container: the files they name stay
// inside it.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tevra::config {

// Refuses (std::runtime_error naming `key`) a path that is absolute or has a ".." component.
void checkConfined(const std::string& path, const char* key);

// The same rule for the files a shared-engine document (one of normalizeSharedEngines's
// "shared-engines") names: its context binaries, model library file, backend-extension
// configuration and embedding lookup table, each as the engine layer reads it (trimmed).
void checkConfinedStandalone(const nlohmann::json& document);

}  // namespace tevra::config
