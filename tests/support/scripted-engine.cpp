/*
 * Implements an engine that does no inference: it answers from values read out of its JSON and
 * logs calls made on it. The constructor reads the settings, then sleeps, then throws if told to,
 * and counts itself last. Counters and log are shared by the whole process, so a test clears them
 * with resetCounters and clearCalls before it measures. registerScriptedEngine must run before the
 * factory can build this type.
 */
#include "scripted-engine.hpp"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dunmar/detail/EngineFactory.hpp"

namespace tevra::test {

namespace {

// Atomic, because engines may be built and destroyed on several threads.
std::atomic<int> g_built{0};
std::atomic<int> g_destroyed{0};

struct CallLog {
  std::mutex mutex;
  std::vector<std::string> entries;
};

// The local static is created on first use, and C++ makes that thread-safe.
CallLog& callLog() {
  static CallLog log;
  return log;
}

// Falls back when config is no object or lacks the key; a present value of an unsuitable type
// throws from get instead.
template <class T>
T value(const nlohmann::json& config, const char* key, T fallback) {
  if (!config.is_object()) return fallback;
  const auto it = config.find(key);
  return it == config.end() ? fallback : it->get<T>();
}

}  // namespace

ScriptedEngine::ScriptedEngine(dunmar::Context& ctx, const nlohmann::json& config)
    : dunmar::Engine(ctx, "scripted", config) {
  m_features = value<uint32_t>(config, "features", OUTPUT_LOGITS);
  m_inputType = value<uint32_t>(config, "input-type", 1);
  if (config.is_object() && config.contains("policy")) {
    m_hasPolicy = true;
    m_policy = static_cast<dunmar::PerformanceProfile>(config.at("policy").get<uint32_t>());
  }
  if (config.is_object() && config.contains("tensor-param")) {
    const nlohmann::json& p = config.at("tensor-param");
    // Each fallback is the member's present value, so a partial "tensor-param" changes just the
    // keys it names.
    m_tensorType = value<std::string>(p, "datatype", m_tensorType);
    m_tensorScale = value<double>(p, "scale", m_tensorScale);
    m_tensorOffset = value<int32_t>(p, "offset", m_tensorOffset);
    m_tensorBytes = value<uint64_t>(p, "bytes", m_tensorBytes);
  }
  const int delay = value<int>(config, "delay-ms", 0);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  const std::string failure = value<std::string>(config, "throw", "");
  if (!failure.empty()) throw std::runtime_error(failure);
  // Stays the last statement: a constructor that throws is not counted as built, and as its
  // destructor then never runs, not as destroyed either.
  ++g_built;
}

ScriptedEngine::~ScriptedEngine() { ++g_destroyed; }

// The result is 1 whatever the number of tokens, and logits stay untouched.
size_t ScriptedEngine::process(const std::vector<int32_t>& tokens, std::vector<float>&, bool) {
  record(fmt::format("{}.process({})", m_role, tokens.size()));
  return 1;
}

// Logs the same text as the overload above, so the log does not tell the two apart.
size_t ScriptedEngine::process(const std::vector<int32_t>& tokens, dunmar::Tensor&, bool) {
  record(fmt::format("{}.process({})", m_role, tokens.size()));
  return 1;
}

void ScriptedEngine::getTensorParam(int32_t kind, std::string& dataType, double& scale,
                                    int32_t& offset, uint64_t& byteWidth) {
  record(fmt::format("{}.getTensorParam({})", m_role, kind));
  dataType = m_tensorType;
  scale = m_tensorScale;
  offset = m_tensorOffset;
  byteWidth = m_tensorBytes;
}

// Without a configured policy the argument is left unchanged. The query is not logged.
bool ScriptedEngine::getPerformancePolicy(dunmar::PerformanceProfile& policy) {
  if (!m_hasPolicy) return false;
  policy = m_policy;
  return true;
}

// Replaces the stored value but leaves m_hasPolicy as the configuration set it.
bool ScriptedEngine::setPerformancePolicy(const dunmar::PerformanceProfile& policy) {
  record(fmt::format("{}.setPerformancePolicy({})", m_role, static_cast<uint32_t>(policy)));
  m_policy = policy;
  return true;
}

void ScriptedEngine::reset() { record(m_role + ".reset"); }

void ScriptedEngine::pauseQuery() {
  ++pauseCount;
  record(m_role + ".pauseQuery");
}

int ScriptedEngine::built() { return g_built.load(); }
int ScriptedEngine::destroyed() { return g_destroyed.load(); }
// An engine alive across this call later counts as destroyed without counting as built.
void ScriptedEngine::resetCounters() {
  g_built = 0;
  g_destroyed = 0;
}

void ScriptedEngine::record(const std::string& entry) {
  CallLog& log = callLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.entries.push_back(entry);
}

// Returns a copy made under the lock, so callers can walk it while other threads go on logging.
std::vector<std::string> ScriptedEngine::calls() {
  CallLog& log = callLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  return log.entries;
}

void ScriptedEngine::clearCalls() {
  CallLog& log = callLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.entries.clear();
}

void registerScriptedEngine() {
  dunmar::detail::registerTestEngine(
      "scripted",
      [](dunmar::Context& ctx, const nlohmann::json& config) -> std::shared_ptr<dunmar::Engine> {
        return std::make_shared<ScriptedEngine>(ctx, config);
      });
}

}  // namespace tevra::test
