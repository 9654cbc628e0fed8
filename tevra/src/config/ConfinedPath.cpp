/*
 * Judges paths by their text alone, without looking at the file system, and throws at the first
 * one that is refused. checkConfined handles one path; checkConfinedStandalone walks down a
 * shared-engine document and passes it each file name found there, trimmed first. An object
 * missing along the way ends that branch without an error.
 */
#include "config/ConfinedPath.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/TranslateDetail.hpp"
#include "dunmar/common/StringUtils.hpp"

namespace tevra::config {

using detail::json;
using detail::member;

namespace {

// A path that stays below the working directory: relative, with no ".." component.
bool isConfinedPath(const std::string& text) {
  const std::filesystem::path path(text);
  // Both tests are needed: on Windows "C:bin/a.bin" has a root name but no root directory, while
  // "/bin/a.bin" has the directory alone.
  if (path.has_root_name() || path.has_root_directory()) return false;
  // Whole components are compared, so "a..b/x.bin" passes, while "a/../x.bin" is refused although
  // it would resolve to a place inside.
  for (const auto& component : path) {
    if (component == "..") return false;
  }
  return true;
}

// A string member of `object` at `key`, checked as the engine layer reads it (trimmed).
void checkMember(const json* object, const char* key, const char* name) {
  const json* value = object != nullptr ? member(*object, key) : nullptr;
  if (value != nullptr && value->is_string()) checkConfined(dunmar::trimmedString(*value), name);
}

}  // namespace

void checkConfined(const std::string& path, const char* key) {
  if (!isConfinedPath(path)) {
    throw std::runtime_error(std::string(key) +
                             " of a configuration from a DLC must be a relative path without \"..\": " + path);
  }
}

void checkConfinedStandalone(const json& document) {
  const json* standalone = member(document, "standalone-engine");
  if (standalone == nullptr) return;
  const json* engine = member(*standalone, "engine");
  const json* model = engine != nullptr ? member(*engine, "model") : nullptr;
  const json* binary = model != nullptr ? member(*model, "binary") : nullptr;
  // The list may be an array or a single string; elements that are not strings are passed over
  // here.
  if (const json* bins = binary != nullptr ? member(*binary, "ctx-bins") : nullptr) {
    if (bins->is_array()) {
      for (const json& bin : *bins) {
        if (bin.is_string()) checkConfined(dunmar::trimmedString(bin), "model.binary.ctx-bins");
      }
    } else if (bins->is_string()) {
      checkConfined(dunmar::trimmedString(*bins), "model.binary.ctx-bins");
    }
  }
  checkMember(model != nullptr ? member(*model, "library") : nullptr, "model-bin", "model.library.model-bin");
  checkMember(engine != nullptr ? member(*engine, "backend") : nullptr, "extensions", "backend.extensions");
  checkMember(member(*standalone, "embedding"), "lut-path", "embedding.lut-path");
}

}  // namespace tevra::config
