/*
 * Turns a JSON config into a running engine and supplies the behaviour every engine starts from.
 * Engine::create reads the "type" key, looks first in the fixed table of built-in types and then
 * in a mutex-guarded registry filled by registerTestEngine, and calls the maker it finds. The
 * Engine constructor takes the environment, context and role that derived engines use later. The
 * remaining methods are defaults: many log a refusal through unsupported() and return a neutral
 * value such as false, 0 or an empty object, while some return it silently, so a derived engine
 * overrides what it can really do.
 */
#include "dunmar/engines/Engine.hpp"

#include <istream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/EngineFactory.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/NspEngine.hpp"

namespace dunmar {

namespace {

using nlohmann::json;

// The mutex guards the map; hold it for every lookup, insert and erase.
struct TestEngines {
  std::mutex mutex;
  std::unordered_map<std::string, detail::EngineConstructor> constructors;
};

// A function-local static is built on first use, and that first use is thread-safe, so a
// registration made during static initialisation of another source file still finds a live
// registry.
TestEngines& testEngines() {
  static TestEngines engines;
  return engines;
}

// Matches the signature of EngineType::make, so the table can hold it as a plain function pointer.
std::shared_ptr<Engine> makeNspEngine(Context& ctx, const json& config) {
  return std::make_shared<NspEngine>(ctx, config);
}

struct EngineType {
  std::string_view name;
  // A raw function pointer rather than a std::function keeps the row a literal type, which the
  // constexpr table needs.
  std::shared_ptr<Engine> (*make)(Context& ctx, const json& config);
};

// The types this build makes, in the order Engine::list() gives them; tests cannot replace them.
constexpr EngineType kEngineTypes[] = {
    {"qnn-htp", makeNspEngine},
};

// Compares names exactly, including case. The result points into the static table, so it stays
// valid for the whole run; null means the type is not built in.
const EngineType* builtInType(const std::string& type) {
  for (const EngineType& row : kEngineTypes) {
    if (row.name == type) return &row;
  }
  return nullptr;
}

// Accepts a non-empty string of ASCII letters, digits, '_' and '-'. For example "draft-1" passes,
// while "a/b" fails at the slash. GpuEngine::cacheFile puts the role into a file name, so allowing
// separators or dots here would change which path it builds.
bool validRole(const std::string& role) {
  if (role.empty()) return false;
  for (const char c : role) {
    // Explicit ranges keep the test independent of the locale and well defined for negative char
    // values, which std::isalnum is not.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// A built-in name is ignored without an error. Otherwise a new constructor replaces the earlier
// one for that type, and an empty constructor removes the entry; removing an absent type does
// nothing.
void registerTestEngine(const std::string& type, EngineConstructor make) {
  if (builtInType(type)) return;
  TestEngines& engines = testEngines();
  std::lock_guard<std::mutex> lock(engines.mutex);
  if (make) {
    engines.constructors[type] = std::move(make);
  } else {
    engines.constructors.erase(type);
  }
}

}  // namespace detail

// Built-in types win over registered ones. A "type" that is not a string throws from get(), and a
// name found in neither place throws std::runtime_error.
std::shared_ptr<Engine> Engine::create(Context& ctx, const nlohmann::json& config) {
  if (!config.is_object() || !config.contains("type")) throwMissingConfigKey(config, "type");
  const std::string type = config.at("type").get<std::string>();
  if (const EngineType* builtIn = builtInType(type)) return builtIn->make(ctx, config);
  // The constructor is copied out under the lock and called after the lock is released. A
  // constructor that itself creates or registers an engine would otherwise lock the non-recursive
  // mutex twice, and the copy stays usable if the entry is erased meanwhile.
  detail::EngineConstructor make;
  {
    TestEngines& engines = testEngines();
    std::lock_guard<std::mutex> lock(engines.mutex);
    const auto it = engines.constructors.find(type);
    if (it != engines.constructors.end()) make = it->second;
  }
  // The registry stores no empty constructors, so an empty one here means the lookup failed.
  if (!make) throw std::runtime_error(type + ": engine not found");
  return make(ctx, config);
}

// Malformed text throws a JSON parse error before any engine is made.
std::shared_ptr<Engine> Engine::create(Context& ctx, const std::string& config) {
  return create(ctx, json::parse(config));
}

// Parsing reads the stream to its end, so extra content after the JSON value is a parse error.
std::shared_ptr<Engine> Engine::create(Context& ctx, std::istream& config) {
  return create(ctx, json::parse(config));
}

// Gives built-in types only; types added through registerTestEngine do not appear.
std::vector<std::string> Engine::list() {
  std::vector<std::string> types;
  types.reserve(std::size(kEngineTypes));
  for (const EngineType& row : kEngineTypes) types.emplace_back(row.name);
  return types;
}

// A context without an environment is allowed: the trace logger is then null and later code tests
// m_env before using it. weak_from_this().lock() gives an empty pointer instead of throwing when
// no shared_ptr owns the context; when one does, m_ctxOwner keeps the context alive as long as the
// engine.
Engine::Engine(Context& ctx, const std::string& type, const nlohmann::json& config)
    : State(ctx.getEnv() ? ctx.getEnv()->getTraceLogger()
                         : std::shared_ptr<tevra::profiling::TraceLogger>()),
      m_type(type),
      m_ctx(ctx),
      m_env(ctx.getEnv()),
      m_ctxOwner(ctx.weak_from_this().lock()) {
  m_kpis.reset();
  if (m_env) {
    const auto logger = m_env->getLogger();
    // Testing the level first avoids turning the whole config into text when verbose logging is
    // off.
    if (logger && logger->admits(kVerbose)) {
      tevra::logf(logger, kVerbose, "engine-new: {} ctx {} config {}", m_type, ctx.getName(),
                  compactJson(config));
    }
  }
  m_busy.store(false, std::memory_order_release);
  // The default applies only when the key is absent. {"role": "draft"} gives "draft" and no key
  // gives "primary", but {"role": ""} throws, because validRole rejects an empty name. The throw
  // leaves the derived constructor's body unrun.
  if (config.is_object() && config.contains("role")) {
    m_role = config.at("role").get<std::string>();
    if (!validRole(m_role)) throw std::runtime_error("Invalid role name: " + m_role);
  } else {
    m_role = "primary";
  }
}

Engine::~Engine() = default;

// Writes one error line to the first logger of the environment, or nothing if there is none or it
// does not admit errors. The verb carries its own trailing space: type "libtorch", verb "does not
// support " and words "save" give "libtorch-engine does not support save".
void Engine::refusal(std::string_view verb, std::string_view words) const noexcept {
  if (!m_env) return;
  const auto& loggers = m_env->getLoggers();
  if (loggers.empty()) return;
  const auto& logger = *loggers.begin();
  if (!logger || !logger->admits(kError)) return;
  try {
    tevra::logf(logger, kError, "{}-engine {}{}", m_type, verb, words);
  } catch (...) {
    // A line that cannot be formatted is dropped; refusals never throw.
  }
}

void Engine::unsupported(std::string_view words) const noexcept {
  refusal("does not support ", words);
}

// False stands for "not supported" as well as "no"; only the log line tells them apart.
bool Engine::usesCrossAttention() {
  unsupported("usesCrossAttention");
  return false;
}

bool Engine::isKVQuantized() {
  unsupported("isKVQuantized");
  return false;
}

bool Engine::getRopePermute() {
  unsupported("getRopePermute");
  return false;
}

// Returns 0 without a log line, unlike the overloads that follow it.
size_t Engine::process(const std::vector<int32_t>&, const std::vector<uint64_t>&,
                       std::vector<Tensor>&, bool) {
  return 0;
}

// GpuEngine overrides this overload, and its tokens-only logits call also ends up there.
size_t Engine::process(const std::vector<int32_t>&, const std::vector<int32_t>&,
                       std::vector<float>&, bool) {
  unsupported("attention_map");
  return 0;
}

size_t Engine::process(const std::vector<uint8_t>&, const std::vector<int32_t>&,
                       std::vector<float>&, bool) {
  unsupported("embedding as input");
  return 0;
}

size_t Engine::process(const std::vector<int32_t>&, const std::vector<int32_t>&, Tensor&, bool) {
  unsupported("attention_map");
  return 0;
}

size_t Engine::process(const std::vector<int32_t>&, const std::vector<int32_t>&,
                       const std::vector<uint64_t>&, std::vector<Tensor>&, bool) {
  unsupported("attention_map");
  return 0;
}

size_t Engine::process(const std::vector<uint8_t>&, const std::vector<int32_t>&, Tensor&, bool) {
  unsupported("embedding as input");
  return 0;
}

size_t Engine::process(const std::vector<uint8_t>&, const std::vector<uint8_t>&,
                       const std::vector<int32_t>&, Tensor&, bool) {
  unsupported("embedding as input");
  return 0;
}

size_t Engine::process(const void*, size_t, const std::vector<int32_t>&, Tensor&, bool) {
  unsupported("embedding as input");
  return 0;
}

// Runs the Tensor overload that the derived engine provides and drops the output with the scratch
// tensor, so the caller gets only the returned count.
size_t Engine::process(const std::vector<int32_t>& tokens) {
  Tensor scratch;
  return process(tokens, scratch, false);
}

// Takes named byte buffers instead of tokens; LibTorchEngine does its processing through this
// overload.
size_t Engine::process(const std::unordered_map<std::string, std::vector<uint8_t>>&,
                       std::vector<uint8_t>&) {
  unsupported("embedding ");
  return 0;
}

bool Engine::updateKV(size_t) {
  unsupported("sync");
  return false;
}

bool Engine::updateKV(size_t, const std::vector<bool>&) {
  unsupported("sync with selected");
  return false;
}

bool Engine::save(const std::string&) {
  unsupported("save");
  return false;
}

// Zero tells the caller that nothing was restored.
size_t Engine::restore(const std::string&, bool) {
  unsupported("restore");
  return 0;
}

size_t Engine::restore(KVCacheBuffer&, bool) {
  unsupported("restore");
  return 0;
}

bool Engine::saveKvToBuffer(KVCacheBuffer&) {
  unsupported("saveKvToBuffer");
  return false;
}

void Engine::reset() { unsupported("reset"); }

// The spec is left as the caller passed it, so read it only after a true result.
bool Engine::getCacheSpec(CacheFileSpec&) {
  unsupported("getCacheSpec");
  return false;
}

bool Engine::getKVHead(const CacheFileSpec&, uint32_t, uint32_t, void*, double*) {
  unsupported("getKVHead");
  return false;
}

bool Engine::setKVHead(const CacheFileSpec&, uint32_t, uint32_t, void*, double*) {
  unsupported("setKVHead");
  return false;
}

// Logs the refusal but returns true, so a caller that checks the result carries on.
bool Engine::cacheEosEmbedding(const std::vector<uint8_t>&) {
  unsupported("cache eos embedding");
  return true;
}

bool Engine::cacheEosPerLayerEmbedding(const std::vector<uint8_t>&) {
  unsupported("cache eos per layer embedding");
  return true;
}

size_t Engine::getEmbeddingVectors() {
  unsupported("embedding vectors");
  return 0;
}

size_t Engine::getPerLayerEmbeddingVectors() {
  unsupported("per layer embedding vectors");
  return 0;
}

uint32_t Engine::getModelInputType() { return 1; }

// None of the output arguments are written; callers must initialise them before the call.
void Engine::getTensorParam(int32_t, std::string&, double&, int32_t&, uint64_t&) {
  unsupported("getTensorParam");
}

void Engine::getTensorDimensions(int32_t, std::vector<uint32_t>&) {
  unsupported("getTensorDimensions");
}

void Engine::getInputTensorNames(std::unordered_set<std::string>&) {
  unsupported("getInputTensorNames");
}

// GpuEngine overrides load and unload to build and drop its model on demand.
bool Engine::load() {
  unsupported("dynamic load");
  return false;
}

bool Engine::unload() {
  unsupported("dynamic unload");
  return false;
}

bool Engine::set(const nlohmann::json&) {
  unsupported("set()");
  return false;
}

// Returns the JSON value false, not null or an empty object. The parentheses matter, since braces
// can build a one-element array instead.
nlohmann::json Engine::get() {
  unsupported("get()");
  return json(false);
}

// Leaves the pointer argument untouched and logs nothing, so callers must go by the returned 0.
int64_t Engine::getIOBufferByName(void*&, const std::string&, bool) { return 0; }

size_t Engine::process(const std::vector<uint8_t>&, const void*, const std::vector<int32_t>&,
                       int32_t, bool, const std::vector<int32_t>&, std::vector<float>&, bool) {
  return 0;
}

size_t Engine::process(const std::vector<uint8_t>&, const void*, const std::vector<int32_t>&,
                       int32_t, bool, const std::vector<int32_t>&, Tensor&, bool) {
  return 0;
}

size_t Engine::processPresetInput(const nlohmann::json&) {
  unsupported("execution from preset Input");
  return 0;
}

// The flag pointer is not kept, so the caller's atomic need not outlive this call.
void Engine::setSyncFlag(std::atomic<int32_t>*) {}

void Engine::clearSyncFlag() {}

void Engine::setParallelMode(bool) {}

void Engine::updatedEmbeddingLength(int32_t) { unsupported("updatedEmbeddingLengthh"); }

bool Engine::isLongContextEnabled() { return false; }

void Engine::pauseQuery() { unsupported("pausing a query"); }

// Refuses state sharing; an engine that supports it overrides this together with getEngineState,
// as GpuEngine does.
bool Engine::applyEngineState(const std::shared_ptr<EngineState>&) {
  unsupported("EngineSharing feature");
  return false;
}

// The empty pointer is harmless to EngineState::update, which treats a null source as nothing to
// do.
std::shared_ptr<EngineState> Engine::getEngineState() {
  unsupported("EngineSharing feature");
  return {};
}

bool Engine::applyLoraAdapter(const std::string&) {
  unsupported("LoraAdapter");
  return false;
}

bool Engine::setLoraStrength(const std::string&, float) {
  unsupported("setLoraStrength");
  return false;
}

bool Engine::setLoraStrength2D(const std::string&, const std::vector<std::vector<float>>&) {
  unsupported("setLoraStrength2D");
  return false;
}

bool Engine::releaseLoraAdapter(const std::string&) {
  unsupported("releaseLoraAdapter");
  return false;
}

std::string Engine::getAppliedLoraAdapter() {
  unsupported("getAppliedLoraAdapter");
  return {};
}

// This and the next three defaults return false silently, so an engine without the feature adds
// nothing to the log.
bool Engine::updateTokenCheckpoint(int32_t, int32_t) { return false; }

bool Engine::setPerformancePolicy(const PerformanceProfile&) { return false; }

bool Engine::getPerformancePolicy(PerformanceProfile&) { return false; }

bool Engine::removeTokenCheckpoint(uint64_t) { return false; }

// Leaves the uint32_t argument unwritten. In the log this refusal appears under the words
// "revertKVCacheToToken".
std::pair<uint32_t, int32_t> Engine::rewindKVCacheToPrefixMatch(const std::vector<int32_t>&,
                                                                 uint32_t&) {
  unsupported("revertKVCacheToToken");
  return {0, 0};
}

bool Engine::setExecutionPriority(uint32_t) {
  unsupported("setExecutionPriority");
  return false;
}

std::string Engine::getTokenMapFilePath() {
  unsupported("getTokenMapFilePath");
  return {};
}

bool Engine::isSharedEngine() { return false; }

bool Engine::setVisionParam(const std::vector<int32_t>&) {
  unsupported("visionParam");
  return false;
}

bool Engine::setCrossAttentionHiddenStates(const std::vector<float>&) {
  unsupported("setting cross attention hidden states");
  return false;
}

// Calls refusal directly to use a different verb: the line reads "does not
// run_on_device_training". The empty vector means no training results.
std::vector<float> Engine::run_on_device_training(TrainingData&) {
  refusal("does not ", "run_on_device_training");
  return {};
}

bool Engine::saveLoraAdapter(const std::string&) {
  unsupported("LoraAdapter");
  return false;
}

bool Engine::save_snapshot(const std::string&) {
  unsupported("save_snapshot");
  return false;
}

bool Engine::load_snapshot(const std::string&) {
  unsupported("load_snapshot");
  return false;
}

bool Engine::save_training_parameters(const std::string&) {
  unsupported("save_training_parameters");
  return false;
}

size_t Engine::getMaxSingleTurnInputLength() {
  unsupported("getMaxSingleTurnInputLength");
  return 0;
}

// The callback is dropped without being called.
bool Engine::getOutputBufferData(uint32_t, uint64_t, OutputCallback) {
  unsupported("getting mentioned outputs");
  return false;
}

size_t Engine::setInputBufferData(int32_t, const void*, size_t, const nlohmann::json&) {
  unsupported("setting external Inputs");
  return 0;
}

// The adaptor is not stored, so this call's reference to it ends on return.
bool Engine::registerModelAdaptor(std::shared_ptr<ModelIOAdaptor>) {
  unsupported("registerModelAdaptor");
  return false;
}

}  // namespace dunmar
