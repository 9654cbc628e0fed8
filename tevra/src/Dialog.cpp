#include "Dialog.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "Dlc.hpp"
#include "Exception.hpp"
#include "Logger.hpp"
#include "Profiler.hpp"
#include "Registry.hpp"
#include "Utils.hpp"
#include "config/Validation.hpp"

namespace tevra {

Dialog::Config::Config(const char* text) : m_json(std::make_unique<nlohmann::json>()) {
  parseAndValidate(text);
}

Dialog::Config::Config(std::shared_ptr<Dlc> dlc, const char* useCase, const char* userConfig)
    : m_json(std::make_unique<nlohmann::json>()), m_dlc(std::move(dlc)) {
  loadUseCase(useCase, userConfig);
}

Dialog::Config::~Config() = default;

namespace {

using nlohmann::json;

[[noreturn]] void failSchema(const std::string& message) { throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, message); }

// The caller's override supplied the value at `pointer` when the merged document holds what
// the override holds there.
bool suppliedBy(const json& overlay, const json& merged, const char* pointer) {
  const json::json_pointer at(pointer);
  return overlay.contains(at) && merged.contains(at) && overlay.at(at) == merged.at(at);
}

}  // namespace

void Dialog::Config::loadUseCase(const char* useCase, const char* userConfig) {
  if (!m_dlc) throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "DLC cannot be null");
  config::ValidationRun run;
  Dlc::RecordBuffer text;
  uint64_t length = 0;
  m_dlc->getGenAiMetadata(text, length);
  json metadata;
  util::getJsonFromStr(reinterpret_cast<const char*>(text.get()), metadata);

  bool found = false;
  for (auto it = metadata.begin(); it != metadata.end() && !found; ++it) {
    if (it.key() != "use-cases") continue;
    if (!it->is_array()) failSchema("use-cases must be an array");
    for (const json& entry : *it) {
      if (!entry.is_object()) continue;
      const auto name = entry.find("name");
      if (name == entry.end()) failSchema("name field must be present in a tevra config use-case.");
      if (useCase != nullptr && name->get<std::string>() != useCase) continue;

      const auto configEntry = entry.find("config");
      if (configEntry == entry.end()) failSchema("Missing or invalid config field in use-case");
      if (!configEntry->is_object() || !configEntry->contains("name")) {
        failSchema("Missing name field in config of use-case");
      }
      const auto configName = (*configEntry)["name"].get<std::string>();
      if (configName.empty()) failSchema("Must provide Tevra config name for the use case");

      json document;
      util::getJsonFromDlcRecord(m_dlc, "genai.artifact." + configName, document);
      config::validateDialogConfig(document, run);
      if (userConfig != nullptr) {
        json overlay;
        util::getJsonFromStr(userConfig, overlay);
        util::overwriteJson(document, userConfig);
        // Readers assume a validated document: the merged one is validated in a run of its own.
        config::ValidationRun merged;
        config::validateDialogConfig(document, merged);
        m_debugPathFromCaller = suppliedBy(overlay, document, "/dialog/debug/path");
        m_nestedPathFromCaller = suppliedBy(overlay, document, "/dialog/nested-policy/nested-generator-config-path");
      }
      *m_json = std::move(document);
      found = true;
      break;
    }
  }
  if (!found) failSchema(std::string("Use case not found: ") + (useCase != nullptr ? useCase : ""));
}

config::TranslateOptions Dialog::Config::translateOptions() const noexcept {
  config::TranslateOptions options;
  options.fromContainer = fromContainer();
  options.debugPathFromCaller = m_debugPathFromCaller;
  options.nestedPathFromCaller = m_nestedPathFromCaller;
  return options;
}

uint64_t Dialog::Config::add(std::shared_ptr<Config> config) {
  return HandleRegistry<Config>::instance().add(std::move(config));
}

std::shared_ptr<Dialog::Config> Dialog::Config::get(uint64_t handle) {
  return HandleRegistry<Config>::instance().get(handle);
}

void Dialog::Config::remove(uint64_t handle) { HandleRegistry<Config>::instance().remove(handle); }

void Dialog::Config::bindProfiler(const std::shared_ptr<Profiler>& profiler) {
  binding::bindProfiler(m_profilers, profiler, binding::kDialogConfigRule);
}

void Dialog::Config::parseAndValidate(const char* text) {
  config::ValidationRun run;
  nlohmann::json document;
  util::getJsonFromStr(text, document);
  config::validateDialogConfig(document, run);
  *m_json = std::move(document);
}

uint32_t Dialog::Config::getMaxNumTokens() const {
  constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
  const auto dialog = m_json->find("dialog");
  if (dialog == m_json->end() || !dialog->is_object()) return kNoLimit;
  const auto version = dialog->find("version");
  if (version == dialog->end() || !config::versionIsOne(*version)) return kNoLimit;
  const auto limit = dialog->find("max-num-tokens");
  if (limit == dialog->end()) return kNoLimit;
  return config::toUint32(*limit);
}

}  // namespace tevra
