#include "EngineRegistry.hpp"

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Engine.hpp"
#include "config/Translate.hpp"
#include "config/Validation.hpp"
#include "dunmar/Context.hpp"
#include "dunmar/Engine.hpp"

namespace tevra {

namespace {

using nlohmann::json;

// An engine with the model context it was built over; handed out through an aliasing
// pointer, so the context lives as long as any holder of the engine.
struct SharedEngine {
  std::shared_ptr<dunmar::Context> context;
  std::shared_ptr<dunmar::Engine> engine;
};

struct Entry {
  std::shared_ptr<SharedEngine> shared;
  uint32_t uses = 0;
};

struct State {
  std::mutex mutex;
  std::unordered_map<uint64_t, Entry> entries;
};

State& state() {
  static State* s = new State();  // never destroyed: dialogs may be torn down at unload
  return *s;
}

std::shared_ptr<SharedEngine> build(const json& document, const std::shared_ptr<dunmar::Env>& env,
                                    uint64_t key) {
  const json& standalone = document.at("standalone-engine");
  json contextOut = json::object();
  config::normalizeContext(standalone, contextOut);
  json engineOut = json::object();
  config::translateEngine(standalone.at("engine"), engineOut, 0);
  auto shared = std::make_shared<SharedEngine>();
  const auto context = contextOut.find("context");
  shared->context = dunmar::Context::create(env, "shared-engine-" + std::to_string(key),
                                            context != contextOut.end() ? *context : json());
  shared->engine = dunmar::Engine::create(*shared->context, engineOut);
  return shared;
}

}  // namespace

uint64_t Registry::makeEngineKey(const json& engine) {
  return static_cast<uint64_t>(std::hash<std::string>{}(engine.dump()));
}

Registry::Keys Registry::parseSharedEngines(const json& shared) {
  Keys keys;
  const auto list = shared.find("shared-engines");
  if (list == shared.end() || !list->is_array()) return keys;
  for (const json& document : *list) {
    const json& engine = document.at("standalone-engine").at("engine");
    const auto role = engine.find("role");
    const std::string inner = mapEngineRole(role != engine.end() ? role->get<std::string>() : "primary");
    keys.emplace_back(inner, makeEngineKey(engine));
  }
  return keys;
}

Registry::Engines Registry::acquireEngines(const Keys& keys, const json& shared,
                                           const std::shared_ptr<ProfileStat>& /*stat*/,
                                           const std::shared_ptr<log::Logger>& /*logger*/,
                                           const std::shared_ptr<dunmar::Env>& env) {
  Engines engines;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const json& list = shared.at("shared-engines");
  Keys raised;
  try {
    for (size_t i = 0; i < keys.size(); ++i) {
      const auto& [role, key] = keys[i];
      auto found = s.entries.find(key);
      if (found == s.entries.end()) {
        Entry entry;
        entry.shared = build(list.at(i), env, key);
        found = s.entries.emplace(key, std::move(entry)).first;
      }
      ++found->second.uses;
      raised.emplace_back(role, key);
      engines[role] = std::shared_ptr<dunmar::Engine>(found->second.shared, found->second.shared->engine.get());
    }
  } catch (...) {
    for (const auto& [role, key] : raised) {
      auto it = s.entries.find(key);
      if (it != s.entries.end() && --it->second.uses == 0) s.entries.erase(it);
    }
    throw;
  }
  return engines;
}

void Registry::releaseEngines(const Keys& keys) noexcept {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& [role, key] : keys) {
    auto it = s.entries.find(key);
    if (it == s.entries.end()) continue;
    if (it->second.uses <= 1) {
      s.entries.erase(it);
    } else {
      --it->second.uses;
    }
  }
}

uint32_t Registry::useCount(uint64_t key) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const auto it = s.entries.find(key);
  return it == s.entries.end() ? 0 : it->second.uses;
}

size_t Registry::size() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.entries.size();
}

}  // namespace tevra
