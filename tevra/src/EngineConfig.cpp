// The standalone-engine configuration behind TevraEngineConfig_*: its parse and its bindings.
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "Engine.hpp"
#include "support/JsonDepth.hpp"
#include "support/Registry.hpp"

namespace tevra {

using nlohmann::json;

Engine::EngineConfig::EngineConfig(const char* text) : m_config(std::make_unique<json>()) {
  // Holds the root keys of this one parse. The callback borrows it by reference, which is sound
  // because the parse ends before the set goes out of scope.
  std::set<json> seen;
  json::parser_callback_t callback = [&seen](int depth, json::parse_event_t event, json& parsed) {
    return rejectDuplicateKey(depth, event, parsed, seen);
  };
  checkJsonNesting(text);
  json root = json::parse(text, callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  // Validation works on the local root, which is moved into m_config only afterwards; a throw here
  // ends the construction, so no object with an invalid document exists.
  config::validateStandaloneEngineRoot(root);
  *m_config = std::move(root);
}

// Placed here because deleting the document needs the full json type, which the header only
// forward-declares.
Engine::EngineConfig::~EngineConfig() = default;

void Engine::EngineConfig::bindProfiler(const std::shared_ptr<Profiler>& profiler) {
  binding::bindUntracedProfiler(m_profilers, profiler, binding::kEngineConfigRefusesTracing);
}

uint64_t Engine::EngineConfig::add(std::shared_ptr<EngineConfig> config) {
  return HandleRegistry<EngineConfig>::instance().add(std::move(config));
}

std::shared_ptr<Engine::EngineConfig> Engine::EngineConfig::get(uint64_t handle) {
  return HandleRegistry<EngineConfig>::instance().get(handle);
}

void Engine::EngineConfig::remove(uint64_t handle) { HandleRegistry<EngineConfig>::instance().remove(handle); }

}  // namespace tevra
