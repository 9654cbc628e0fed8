#include "EngineRegistry.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Engine.hpp"
#include "config/ConfinedPath.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/JsonNumber.hpp"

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

// An identity text written in one pass into a buffer that grows ahead of every write: each
// write first makes room for itself, so none goes past the buffer's end.
class TextSink {
 public:
  TextSink() : m_text(128, '\0') {}

  // Room for `bytes` more without growing.
  void expect(size_t bytes) { makeRoom(bytes); }
  // Where the next `bytes` (at most) go; `advance` then marks how far they were written.
  char* room(size_t bytes) {
    makeRoom(bytes);
    return m_text.data() + m_used;
  }
  void advance(const char* end) { m_used = static_cast<size_t>(end - m_text.data()); }
  void put(std::string_view bytes) {
    std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
    m_used += bytes.size();
  }
  std::string take() && {
    m_text.resize(m_used);
    return std::move(m_text);
  }

 private:
  void makeRoom(size_t bytes) {
    if (m_text.size() - m_used < bytes) m_text.resize(std::max(m_text.size() * 2, m_used + bytes));
  }

  std::string m_text;
  size_t m_used = 0;
};

// The identity key of a whole text.
uint64_t keyOfText(std::string_view text) noexcept {
  return text.empty() ? 0 : static_cast<uint64_t>(std::hash<std::string_view>{}(text));
}

// Writes the key fields into a TextSink.
class KeyWriter {
 public:
  explicit KeyWriter(TextSink& sink) : m_sink(sink) {}

  void expect(size_t bytes) { m_sink.expect(bytes); }
  void tag(std::string_view tag) { m_sink.put(tag); }
  // One field: its length, a colon, the field, written in place (room for the longest
  // length, the colon and the field first).
  void field(std::string_view field) {
    char* at = m_sink.room(kMaxDigits + 1 + field.size());
    at = std::to_chars(at, at + kMaxDigits, field.size()).ptr;
    *at++ = ':';
    std::memcpy(at, field.data(), field.size());
    m_sink.advance(at + field.size());
  }
  // A number as a field of its own.
  template <typename Number>
  void number(Number value) {
    char digits[kMaxDigits];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    field(std::string_view(digits, static_cast<size_t>(end - digits)));
  }

 private:
  static constexpr size_t kMaxDigits = 24;  // any 64-bit integer
  TextSink& m_sink;
};

// The context binaries in order: an array of strings, one string, or nothing for null.
void writeBins(KeyWriter& writer, const json& engine) {
  const json& bins = need(need(need(engine, "model"), "binary"), "ctx-bins");
  if (bins.is_null()) return;
  if (!bins.is_array()) {
    writer.field(stringOf(bins));
    return;
  }
  writer.expect(bins.size() * 64);  // typical file names; a longer one makes room for itself
  for (const json& bin : bins) writer.field(stringOf(bin));
}

// The key fields of `engine`, by backend; false (nothing written) for a backend without a key.
bool writeKey(KeyWriter& writer, const json& engine, bool fromContainer) {
  const json& backend = need(engine, "backend");
  if (const json* htp = find(backend, "QnnHtp")) {
    writer.tag("QnnHtp");
    writer.field(need(*htp, "allow-async-init").get<bool>() ? "1" : "0");
    writer.number(config::toU32(need(*htp, "kv-dim")));
    writeBins(writer, engine);
  } else if (const json* transformer = find(backend, "QnnGenAiTransformer")) {
    writer.tag("QnnGenAiTransformer");
    writer.field(stringOf(need(need(need(engine, "model"), "library"), "model-bin")));
    const json* quantization = find(*transformer, "kv-quantization");
    writer.number(quantization != nullptr ? config::toI32(*quantization) : 0);
  } else if (find(backend, "QnnGpu") != nullptr) {
    writer.tag("QnnGpu");
    writeBins(writer, engine);
  } else {
    return false;
  }
  if (fromContainer) writer.field("container");
  return true;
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
  TextSink sink;
  KeyWriter writer(sink);
  if (!writeKey(writer, engine, fromContainer)) return {};
  return std::move(sink).take();
}

uint64_t Registry::makeEngineKey(const json& engine, bool fromContainer) {
  return keyOfText(makeEngineKeyText(engine, fromContainer));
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
  // A container's entries name files inside it: they are checked before any table changes.
  if (fromContainer) {
    for (const json* entry : entries) config::checkConfinedStandalone(*entry);
  }
  for (const json* entry : entries) {
    const json& engine = need(need(*entry, "standalone-engine"), "engine");
    Request request;
    auto text = std::make_shared<std::string>(makeEngineKeyText(engine, fromContainer));
    request.key = keyOfText(*text);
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
