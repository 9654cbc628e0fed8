#include "Dialog.hpp"

#include <nlohmann/json.hpp>

#include "Logger.hpp"
#include "Profiler.hpp"
#include "Registry.hpp"
#include "Utils.hpp"
#include "config/Validation.hpp"

namespace tevra {

Dialog::Config::Config(const char* text) : m_json(std::make_unique<nlohmann::json>()) {
  parseAndValidate(text);
}

Dialog::Config::~Config() = default;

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
