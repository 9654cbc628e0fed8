#include "EngineRegistry.hpp"

#include <functional>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "Engine.hpp"
#include "JsonNumber.hpp"
#include "dunmar/Engine.hpp"

namespace tevra {

namespace {

using nlohmann::json;

struct Tables {
  std::unordered_map<uint64_t, std::shared_ptr<Registry::RegEngine>> engines;
  std::unordered_map<uint64_t, json> configs;
};

// Never destroyed: dialogs still open when the process ends keep their engines.
Tables& tables() {
  static Tables* instance = new Tables();
  return *instance;
}

// `object`[`key`]: a value that is not an object raises the JSON library's error 305, a
// missing member a std::runtime_error naming it.
const json& need(const json& object, const char* key) {
  if (!object.is_object()) return object[key];
  const auto found = object.find(key);
  if (found == object.end()) throw std::runtime_error(std::string("Missing shared-engine member: ") + key);
  return *found;
}

const json* find(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A string member; another type raises the JSON library's type error 302.
const std::string& stringOf(const json& value) {
  if (!value.is_string()) (void)value.get<std::string>();
  return value.get_ref<const std::string&>();
}

// One field of an identity text: its length, a colon, the field.
void appendField(std::string& text, std::string_view field) {
  text += std::to_string(field.size());
  text += ':';
  text += field;
}

// The context binaries in order: an array of strings, one string, or nothing for null.
void appendBins(std::string& text, const json& engine) {
  const json& bins = need(need(need(engine, "model"), "binary"), "ctx-bins");
  if (bins.is_null()) return;
  if (!bins.is_array()) {
    appendField(text, stringOf(bins));
    return;
  }
  for (const json& bin : bins) appendField(text, stringOf(bin));
}

std::string roleOf(const json& engine) {
  const json* role = find(engine, "role");
  return mapEngineRole(role != nullptr ? role->get<std::string>() : std::string("primary"));
}

// Gives back one use of `key`; the caller holds the mutex.
void releaseLocked(Tables& t, uint64_t key) noexcept {
  const auto found = t.engines.find(key);
  if (found == t.engines.end()) return;
  found->second->decrementUseCount();
  if (found->second->getUseCount() == 1) {
    t.engines.erase(found);
    t.configs.erase(key);
  }
}

}  // namespace

Registry::RegEngine::RegEngine(std::shared_ptr<Engine> engine, std::string role, std::string keyText)
    : m_engine(std::move(engine)), m_role(std::move(role)), m_keyText(std::move(keyText)) {}

std::mutex& Registry::getMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string Registry::makeEngineKeyText(const json& engine, bool fromContainer) {
  std::string text;
  const json& backend = need(engine, "backend");
  if (const json* htp = find(backend, "QnnHtp")) {
    text = "QnnHtp";
    appendField(text, need(*htp, "allow-async-init").get<bool>() ? "1" : "0");
    appendField(text, std::to_string(config::toU32(need(*htp, "kv-dim"))));
    appendBins(text, engine);
  } else if (const json* transformer = find(backend, "QnnGenAiTransformer")) {
    text = "QnnGenAiTransformer";
    appendField(text, stringOf(need(need(need(engine, "model"), "library"), "model-bin")));
    const json* quantization = find(*transformer, "kv-quantization");
    appendField(text, quantization != nullptr ? std::to_string(config::toI32(*quantization)) : "0");
  } else if (find(backend, "QnnGpu") != nullptr) {
    text = "QnnGpu";
    appendBins(text, engine);
  } else {
    return text;
  }
  if (fromContainer) appendField(text, "container");
  return text;
}

uint64_t Registry::makeEngineKey(const json& engine, bool fromContainer) {
  const std::string text = makeEngineKeyText(engine, fromContainer);
  return text.empty() ? 0 : static_cast<uint64_t>(std::hash<std::string>{}(text));
}

Registry::Requests Registry::parseSharedEngines(const json& config, bool fromContainer) {
  std::lock_guard<std::mutex> lock(getMutex());
  Tables& t = tables();
  Requests requests;
  const json& shared = need(config, "shared-engines");
  std::vector<const json*> entries;
  if (shared.is_array() || shared.is_object()) {
    for (const json& entry : shared) entries.push_back(&entry);
  } else if (!shared.is_null()) {
    entries.push_back(&shared);
  }
  for (const json* entry : entries) {
    const json& engine = need(need(*entry, "standalone-engine"), "engine");
    Request request;
    auto text = std::make_shared<std::string>(makeEngineKeyText(engine, fromContainer));
    request.key = text->empty() ? 0 : static_cast<uint64_t>(std::hash<std::string>{}(*text));
    request.role = roleOf(engine);
    const auto held = t.engines.find(request.key);
    if (held != t.engines.end() && held->second->getKeyText() != *text) {
      throw std::runtime_error("Shared-engine key collision: two engine configurations hash alike");
    }
    request.keyText = std::move(text);
    request.entry = std::make_shared<const json>(*entry);
    t.configs[request.key] = *entry;
    requests.push_back(std::move(request));
  }
  return requests;
}

Registry::Engines Registry::acquireEngines(const Requests& requests, const std::shared_ptr<ProfileStat>& stat,
                                           const std::shared_ptr<log::Logger>& logger,
                                           const std::shared_ptr<dunmar::Env>& env) {
  std::lock_guard<std::mutex> lock(getMutex());
  Tables& t = tables();
  Engines engines;
  size_t taken = 0;  // the first `taken` requests hold a use
  try {
    for (const Request& request : requests) {
      auto found = t.engines.find(request.key);
      if (found == t.engines.end()) {
        const std::string text = request.entry->dump();
        const auto config = std::make_shared<Engine::EngineConfig>(text.c_str());
        auto engine = std::make_shared<Engine>(config, stat, logger, env);
        const std::string role = roleOf(need(need(*request.entry, "standalone-engine"), "engine"));
        found = t.engines.emplace(request.key, std::make_shared<RegEngine>(std::move(engine), role, *request.keyText))
                    .first;
        t.configs.emplace(request.key, *request.entry);
      } else if (found->second->getKeyText() != *request.keyText) {
        throw std::runtime_error("Shared-engine key collision: two engine configurations hash alike");
      }
      found->second->incrementUseCount();
      ++taken;
      engines[request.role] = found->second->getEngine()->getEngine();
    }
  } catch (...) {
    for (size_t i = 0; i < taken; ++i) releaseLocked(t, requests[i].key);
    throw;
  }
  return engines;
}

void Registry::releaseEngines(const Requests& requests) noexcept {
  std::lock_guard<std::mutex> lock(getMutex());
  for (const Request& request : requests) releaseLocked(tables(), request.key);
}

int32_t Registry::useCount(uint64_t key) {
  std::lock_guard<std::mutex> lock(getMutex());
  const auto found = tables().engines.find(key);
  return found == tables().engines.end() ? 0 : found->second->getUseCount();
}

size_t Registry::size() {
  std::lock_guard<std::mutex> lock(getMutex());
  return tables().engines.size();
}

bool Registry::hasConfig(uint64_t key) {
  std::lock_guard<std::mutex> lock(getMutex());
  return tables().configs.count(key) != 0;
}

}  // namespace tevra
