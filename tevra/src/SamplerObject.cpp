// The sampler object: a dialog's samplers, or a standalone sampler with its own environment.
#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Context.hpp"
#include "Sampler.hpp"
#include "Utils.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/Exception.hpp"
#include "support/Registry.hpp"
#include "support/ResourceManager.hpp"

namespace tevra {

namespace {

// Holds engine samplers in a map by role and passes configuration, sampling requests and log
// bindings on to them. The map is either handed over ready-made or built here for a standalone
// sampler, which then also holds its own environment and context. New settings go to every entry
// of the map, while sampling uses just the "primary" one. The counter here is shared by all
// standalone constructions and numbers their names.
std::atomic<uint32_t> g_standaloneCounter{0};

}  // namespace

Sampler::Sampler(std::string name, Samplers samplers) : m_name(std::move(name)), m_samplers(std::move(samplers)) {}

Sampler::Sampler(const SamplerConfig& config) {
  const nlohmann::json root = config.getRootJson();
  // A configuration that is not standalone has a null root, so both iterators are the end and
  // `standalone` becomes null, which leaves the translation nothing to write.
  const auto member = root.is_object() ? root.find("standalone-sampler") : root.end();
  const nlohmann::json standalone = member != root.end() ? *member : nlohmann::json();
  nlohmann::json translated;
  translateConfig(standalone, translated);
  // Relaxed order is enough, as only the uniqueness of the number matters. Later steps can still
  // throw, so names may have gaps: if the construction that drew 0 fails, the next one is
  // "sampler1".
  m_name = "sampler" + std::to_string(g_standaloneCounter.fetch_add(1, std::memory_order_relaxed));
  m_env = dunmar::Env::create(std::make_shared<ResourceManager>(), nlohmann::json());
  m_context = std::make_shared<Context>(standalone, m_env);
  const auto found = translated.find("sampler");
  auto engineSampler =
      dunmar::Sampler::create(m_context->getContext(), found != translated.end() ? *found : nlohmann::json());
  if (!engineSampler) throw Exception(TEVRA_STATUS_ERROR_CREATE_FAILED, "Could not create a standalone sampler object");
  m_samplers.emplace("primary", std::move(engineSampler));
  m_isStandalone = true;
}

Sampler::~Sampler() { unbindLoggers(); }

void Sampler::bindLoggers(const LoggerSet& loggers) {
  binding::bindLoggers(m_loggers, loggers, m_isStandalone ? m_env.get() : nullptr);
}

void Sampler::applyConfig(const nlohmann::json& config) {
  // Without a "sampler" member this throws the JSON library's exception before an engine sampler
  // is touched.
  const nlohmann::json& sampler = config.at("sampler");
  // A document edited after its validation is checked again before any sampler takes it.
  SamplerConfig::validateSettings(sampler);
  for (const auto& [role, engineSampler] : m_samplers) engineSampler->applyConfig(sampler);
}

bool Sampler::sampleData(const void* logits, size_t size, const char* dataConfig,
                         TevraSampler_SampledTokensCallback_t callback, const void* userData) {
  const auto primary = m_samplers.find("primary");
  if (primary == m_samplers.end() || !primary->second) {
    throw Exception(TEVRA_STATUS_ERROR_GENERAL, "No dunmar sampler instances available");
  }
  bool fits = false;
  const std::vector<int32_t> tokens = primary->second->sampleData(logits, size, dataConfig, 1, &fits);
  // An empty result is reported as count 0 with a null pointer. Otherwise the pointer leads into a
  // local vector, so the callback must copy a token it wants to keep.
  callback(static_cast<uint32_t>(tokens.size()), tokens.empty() ? nullptr : tokens.data(), userData);
  return fits;
}

void Sampler::registerCallback(const char* name, TevraSampler_ProcessCallback_t callback) {
  // Every call, before anything else.
  std::fputs("[WARN]  \"This API will soon be deprecated in favor of TevraSampler_registerUserDataCallback\"\n",
             stderr);
  std::fflush(stderr);
  // The name is checked after the warning, so a null name still prints it before the exception.
  dunmar::Sampler::registerCallback(util::requireText(name, "Callback name"), callback);
}

void Sampler::registerUserDataCallback(const char* name, TevraSampler_ProcessUserDataCallback_t callback,
                                       const void* userData) {
  dunmar::Sampler::registerUserDataCallback(util::requireText(name, "Callback name"), callback, userData);
}

uint64_t Sampler::add(std::shared_ptr<Sampler> sampler) {
  return HandleRegistry<Sampler>::instance().add(std::move(sampler));
}

std::shared_ptr<Sampler> Sampler::get(uint64_t handle) { return HandleRegistry<Sampler>::instance().get(handle); }

void Sampler::remove(uint64_t handle) { HandleRegistry<Sampler>::instance().remove(handle); }

}  // namespace tevra
