/*
 * Builds an inner engine from a validated configuration, or wraps one that already exists, and
 * forwards calls to it. The configuration is first split into a context object and an engine
 * object; the environment, the context and the inner engine are then made in that order, each from
 * the one before, and the destructor lets them go in reverse.
 */
#include "Engine.hpp"

#include <array>
#include <atomic>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/Translate.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/Exception.hpp"
#include "support/ProfileStat.hpp"
#include "support/Registry.hpp"
#include "support/ResourceManager.hpp"

namespace tevra {

namespace {

using nlohmann::json;

std::atomic<uint32_t> g_engineCounter{0};

// Only these keys are copied from "context", so a new context key has no effect until it is listed
// here. {"size":4096,"other":1} gives {"size":4096}.
constexpr std::array<std::string_view, 8> kContextKeys{"bos-token", "eos-token", "eot-token", "size",
                                                       "n-vocab",   "draft-n-vocab", "pad-token", "n-embd"};

// The model-context object of a "standalone-engine" object: its context keys, the embedding's
// size as "n-embd", its data type and quantisation.
json makeContextConfig(const json& standalone) {
  json context = json::object();
  const json& source = standalone.at("context");
  for (std::string_view key : kContextKeys) {
    const auto found = source.find(key);
    if (found != source.end()) context[std::string(key)] = *found;
  }
  const auto embedding = standalone.find("embedding");
  // Runs after the copy and on the same object, so an "n-embd" taken from "context" is already
  // there.
  if (embedding != standalone.end()) config::translateEmbeddingContext(*embedding, context);
  return context;
}

}  // namespace

Engine::Engine(const json& config, const std::shared_ptr<ProfileStat>& stat, const std::shared_ptr<log::Logger>& logger,
               const std::shared_ptr<dunmar::Env>& env) {
  const json& standalone = config.at("standalone-engine");
  const json context = makeContextConfig(standalone);
  json inner = json::object();
  translateConfig(standalone.at("engine"), inner);
  const auto bufferType = standalone.find("buffer-type");
  // "buffer-type" stands beside "engine" in the configuration but belongs inside the inner object;
  // set after the translation, it replaces a value of that name.
  if (bufferType != standalone.end()) inner["buffer-type"] = *bufferType;

  // Drawn after the configuration is read, so a missing section throws without using up a number;
  // a failure further down leaves a gap in the names.
  m_name = "engine" + std::to_string(g_engineCounter.fetch_add(1, std::memory_order_acq_rel));
  m_env = env ? env : dunmar::Env::create(std::make_shared<ResourceManager>(), json());
  // Added before the context and the engine are created, so the environment already has the logger
  // while they are built.
  if (logger) m_env->addLogger(logger);
  m_context = dunmar::Context::create(m_env, m_name, context);
  m_engine = dunmar::Engine::create(*m_context, inner);
  if (!m_engine) throw Exception(TEVRA_STATUS_ERROR_CREATE_FAILED, "Could not create a engine object");
  if (stat) stat->translateEngineKpis(TEVRA_PROFILE_EVENTTYPE_ENGINE_CREATE, m_engine->getKpis());
}

Engine::Engine(const std::shared_ptr<EngineConfig>& config, std::shared_ptr<ProfileStat> stat,
               std::shared_ptr<log::Logger> logger, std::shared_ptr<dunmar::Env> env)
    : Engine(config->getJson(), stat, logger, env) {}

// The environment stays empty here, so bindLoggers later passes a null one for a wrapped engine.
Engine::Engine(std::shared_ptr<dunmar::Engine> engine, const std::string& name)
    : m_name(name), m_engine(std::move(engine)) {}

// The inner engine goes before the context and the environment it runs in.
Engine::~Engine() {
  // Each reset drops only this object's share: an inner engine that someone else still holds lives
  // on.
  m_engine.reset();
  m_context.reset();
  m_env.reset();
}

void Engine::bindLoggers(const LoggerSet& loggers) { binding::bindLoggers(m_loggers, loggers, m_env.get()); }

void Engine::bindProfilers(const ProfilerSet& profilers) {
  binding::bindUntracedProfilers(m_profilers, profilers, binding::kEngineRefusesTracing);
}

// This and the other forwarders use m_engine unchecked: the configuration constructor throws on an
// empty engine, and whoever wraps an existing one must pass a non-null pointer.
size_t Engine::setInputBufferData(int32_t input, const void* data, size_t size, const json& description) {
  return m_engine->setInputBufferData(input, data, size, description);
}

size_t Engine::execute(const json& options) { return m_engine->processPresetInput(options); }

bool Engine::updateKV(size_t nPast) { return m_engine->updateKV(nPast); }

bool Engine::save(const std::string& path) { return m_engine->save(path); }

size_t Engine::restore(const std::string& path) { return m_engine->restore(path, false); }

void Engine::reset() { m_engine->reset(); }

bool Engine::getOutputBufferData(uint32_t output, uint64_t argument, const OutputCallback& callback) {
  return m_engine->getOutputBufferData(output, argument, callback);
}

uint64_t Engine::add(std::shared_ptr<Engine> engine) {
  return HandleRegistry<Engine>::instance().add(std::move(engine));
}

std::shared_ptr<Engine> Engine::get(uint64_t handle) { return HandleRegistry<Engine>::instance().get(handle); }

void Engine::remove(uint64_t handle) { HandleRegistry<Engine>::instance().remove(handle); }

}  // namespace tevra
