/*
 * Finds the configuration name of a use case in a container's metadata and moves preloaded model
 * buffers into an environment's cache. The two functions share no state. The lookup reports
 * problems by throwing, the cache transfer by returning false.
 */
#include "UseCase.hpp"

#include <nlohmann/json.hpp>

#include "Dlc.hpp"
#include "Utils.hpp"
#include "dunmar/common/Env.hpp"
#include "support/Exception.hpp"
#include "support/model/PreloadedModels.hpp"

namespace tevra {

namespace {

// The noreturn mark lets the checks below go on without a return, and lets useCaseConfigName end
// in a call to this.
[[noreturn]] void failSchema(const std::string& message) { throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, message); }

}  // namespace

std::string useCaseConfigName(Dlc& dlc, const char* useCase) {
  using nlohmann::json;
  Dlc::RecordBuffer text;
  uint64_t length = 0;
  dlc.getGenAiMetadata(text, length);
  json metadata;
  util::getJsonFromStr(reinterpret_cast<const char*>(text.get()), metadata);

  const auto list = metadata.find("use-cases");
  // A missing list is not reported as malformed. It falls through to the "Use case not found"
  // error at the end, as an empty list does.
  if (list != metadata.end()) {
    if (!list->is_array()) failSchema("use-cases must be an array");
    for (const json& entry : *list) {
      if (!entry.is_object()) continue;
      const auto name = entry.find("name");
      if (name == entry.end()) failSchema("name field must be present in a tevra config use-case.");
      // Entries are checked only as far as the search gets. One without a name throws if it stands
      // before the match, while faults in later entries go unnoticed.
      if (useCase != nullptr && name->get<std::string>() != useCase) continue;

      const auto configEntry = entry.find("config");
      if (configEntry == entry.end()) failSchema("Missing or invalid config field in use-case");
      if (!configEntry->is_object() || !configEntry->contains("name")) {
        failSchema("Missing name field in config of use-case");
      }
      auto configName = (*configEntry)["name"].get<std::string>();
      if (configName.empty()) failSchema("Must provide Tevra config name for the use case");
      return configName;
    }
  }
  failSchema(std::string("Use case not found: ") + (useCase != nullptr ? useCase : ""));
}

bool takePreloadedModels(tanzo::sorvik::PreloadedModels& preloaded, dunmar::Env& env) {
  // Tested before anything is moved, so on false both arguments are unchanged.
  if (preloaded.tevra_dialog_ex_ver != 2) return false;
  auto cache = std::make_shared<dunmar::Env::Cache>();
  cache->tevra_dialog_ex_ver = preloaded.tevra_dialog_ex_ver;
  // Copied, not moved, so that a later call can fill its cache with the same settings.
  cache->tokenizer_cfg = preloaded.tokenizer_cfg;
  cache->prefix_path = preloaded.prefix_path;
  cache->buffers = std::move(preloaded.buffers);
  // A moved-from container is valid but need not be empty. Clearing it makes sure that the next
  // call passes on no buffers, while the version stays set and the call still returns true.
  preloaded.buffers.clear();
  cache->decoder = std::move(preloaded.decoder);
  env.setCache(std::move(cache));
  return true;
}

}  // namespace tevra
