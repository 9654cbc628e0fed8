/*
 * Turns an embedding configuration into an encoder and runs text and image queries through it,
 * mapping the encoder's results to status codes. A Config gets its JSON from text or from a
 * container record and validates it. The Embedding constructors then choose an environment, and
 * initialize translates the JSON and creates the encoder in it. The output bytes, dimensions and
 * policy are kept in members that later calls overwrite and no lock here guards, so calls using
 * them on one object must not overlap.
 */
#include "Embedding.hpp"

#include <atomic>
#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Dlc.hpp"
#include "Engine.hpp"
#include "Profiler.hpp"
#include "UseCase.hpp"
#include "Utils.hpp"
#include "config/EmbeddingTranslation.hpp"
#include "config/EmbeddingValidation.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/encoders/Encoder.hpp"
#include "support/Exception.hpp"
#include "support/Logger.hpp"
#include "support/ProfileStat.hpp"
#include "support/Registry.hpp"
#include "support/ResourceManager.hpp"

namespace tevra {

// ---------------------------------------------------------------------------------------------
// The configuration

Embedding::Config::Config(const char* text) : m_json(std::make_unique<nlohmann::json>()) {
  nlohmann::json document;
  util::getJsonFromStr(text, document);
  config::validateEmbeddingRootConfig(document);
  *m_json = std::move(document);
}

Embedding::Config::Config(std::shared_ptr<Dlc> dlc, const char* useCase, const char* userConfig)
    : m_json(std::make_unique<nlohmann::json>()), m_dlc(std::move(dlc)) {
  if (!m_dlc) throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "DLC cannot be null");
  // The name found for the use-case selects the record: a name of "x" reads "genai.artifact.x".
  const std::string configName = useCaseConfigName(*m_dlc, useCase);
  nlohmann::json document;
  util::getJsonFromDlcRecord(m_dlc, "genai.artifact." + configName, document);
  config::validateEmbeddingRootConfig(document);
  // Comes after the validation because operator[] inserts a missing key where a check would fail.
  // It comes before the merge, so the second validation sees the path as well.
  document["embedding"]["engine"]["dlc-path"] = m_dlc->getPath();
  if (userConfig != nullptr) {
    util::overwriteJson(document, userConfig);
    // Readers assume a validated document: the merged one is validated again.
    config::validateEmbeddingRootConfig(document);
  }
  *m_json = std::move(document);
}

// Defined here, where nlohmann::json is complete; the header only forward-declares it, and the
// unique_ptr member needs the full type to delete it.
Embedding::Config::~Config() = default;

uint64_t Embedding::Config::add(std::shared_ptr<Config> config) {
  return HandleRegistry<Config>::instance().add(std::move(config));
}

std::shared_ptr<Embedding::Config> Embedding::Config::get(uint64_t handle) {
  return HandleRegistry<Config>::instance().get(handle);
}

void Embedding::Config::remove(uint64_t handle) { HandleRegistry<Config>::instance().remove(handle); }

void Embedding::Config::bindProfiler(const std::shared_ptr<Profiler>& profiler) {
  binding::bindAnyProfiler(m_profilers, profiler);
}

bool Embedding::Config::takePreloaded(dunmar::Env& env) {
  // Keeps two embeddings made at once from this configuration from both taking the buffers.
  // getPreloadedModels does not take this lock, so filling them must be finished before an
  // embedding is made.
  std::lock_guard<std::mutex> lock(m_preloadMutex);
  return takePreloadedModels(m_preloaded, env);
}

// ---------------------------------------------------------------------------------------------
// The embedding object

namespace {

// Shared by the embeddings of the interface and of pipeline nodes.
std::atomic<uint32_t> g_embeddingCounter{0};

std::shared_ptr<dunmar::Env> newEnv(std::shared_ptr<ResourceManager> resources) {
  return dunmar::Env::create(std::move(resources), nlohmann::json());
}

}  // namespace

Embedding::Embedding(const std::shared_ptr<Config>& config, const std::shared_ptr<ProfileStat>& stat,
                     const std::shared_ptr<log::Logger>& logger) {
  // An embedding from a container shares that container's resource manager; one from plain text
  // gets a manager without a path.
  m_env = newEnv(config->getDlc() ? config->getDlc()->getResourceManager() : std::make_shared<ResourceManager>());
  // Has to precede initialize, which creates the encoder in this environment. The result is
  // ignored: with nothing preloaded, creation goes ahead all the same.
  config->takePreloaded(*m_env);
  initialize(config->getJson(), stat, logger);
}

// Takes no preloaded models and looks at no container; whatever the encoder should share with
// other nodes has to come in through the environment.
Embedding::Embedding(const nlohmann::json& config, const std::shared_ptr<ProfileStat>& stat,
                     const std::shared_ptr<log::Logger>& logger, std::shared_ptr<dunmar::Env> env)
    : m_env(env ? std::move(env) : newEnv(std::make_shared<ResourceManager>())) {
  initialize(config, stat, logger);
}

// Defined here because deleting the encoder through its unique_ptr needs the complete
// dunmar::Encoder.
Embedding::~Embedding() = default;

void Embedding::initialize(const nlohmann::json& config, const std::shared_ptr<ProfileStat>& stat,
                           const std::shared_ptr<log::Logger>& logger) {
  // Added before the encoder is created, so the environment already has the logger during
  // creation.
  if (logger) m_env->addLogger(logger);
  // Stays null JSON when the root has no "embedding"; Encoder::create is called even then.
  nlohmann::json encoderConfig;
  if (const auto embedding = config.find("embedding"); embedding != config.end()) {
    config::translateEmbeddingConfig(*embedding, encoderConfig);
  }
  // fetch_add returns the value before the increment, so the first name is "embedding0". The
  // number is used up even if creating the encoder then fails, so names can have gaps but do not
  // repeat until the 32-bit counter wraps.
  m_name = "embedding" + std::to_string(g_embeddingCounter.fetch_add(1, std::memory_order_acq_rel));
  m_encoder = dunmar::Encoder::create(m_env, encoderConfig);
  if (!m_encoder) throw Exception(TEVRA_STATUS_ERROR_CREATE_FAILED, "Could not create a embedding object");
  // Reached only with a working encoder, so a failed creation leaves no create event in the
  // profile.
  if (stat) stat->translateEmbeddingKpis(TEVRA_PROFILE_EVENTTYPE_EMBEDDING_CREATE, m_encoder->kpis());
}

uint64_t Embedding::add(std::shared_ptr<Embedding> embedding) {
  return HandleRegistry<Embedding>::instance().add(std::move(embedding));
}

std::shared_ptr<Embedding> Embedding::get(uint64_t handle) { return HandleRegistry<Embedding>::instance().get(handle); }

void Embedding::remove(uint64_t handle) { HandleRegistry<Embedding>::instance().remove(handle); }

bool Embedding::encode(const char* text, std::vector<uint8_t>& bytes, const std::shared_ptr<ProfileStat>& stat) {
  // The text must not be null: std::string cannot be built from a null pointer.
  const std::string query(text);
  std::vector<int32_t> tokens;
  const bool encoded = m_encoder->encode(query, bytes, tokens);
  // A failed query adds no generate event. The tokens the encoder returns are dropped.
  if (encoded && stat) stat->translateEmbeddingKpis(TEVRA_PROFILE_EVENTTYPE_EMBEDDING_GENERATE, m_encoder->kpis());
  return encoded;
}

int32_t Embedding::generate(const char* text, TevraEmbedding_GenerateCallback_t callback, const void* userData,
                            const std::shared_ptr<ProfileStat>& stat) {
  if (!encode(text, m_bytes, stat)) return TEVRA_STATUS_ERROR_GENERATE_FAILED;
  m_encoder->output_dimensions(m_dimensions);
  // Runs on the calling thread before generate returns. The pointers lead into members that the
  // next generate overwrites, so a callback that needs the data longer must copy it. The count is
  // the number of dimensions, 2 for {1, 768}; no byte length is passed, so the callback must work
  // it out from the dimensions and the element size.
  callback(m_dimensions.data(), static_cast<uint32_t>(m_dimensions.size()), m_bytes.data(), userData);
  return TEVRA_STATUS_SUCCESS;
}

// Unlike encode, records no profile event.
int32_t Embedding::encodeImage(const Inputs& inputs, std::vector<uint8_t>& bytes) {
  return m_encoder->encode(inputs, bytes) ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_GENERATE_FAILED;
}

int32_t Embedding::getInputNames(std::unordered_set<std::string>& names) {
  m_encoder->input_names(names);
  return TEVRA_STATUS_SUCCESS;
}

int32_t Embedding::getOutputDimensions(std::vector<uint32_t>& dimensions) {
  m_encoder->output_dimensions(dimensions);
  return TEVRA_STATUS_SUCCESS;
}

int32_t Embedding::getOutputQuantParam(std::string& dataType, double& scale, int32_t& offset, float& elementBytes) {
  // Set before the call, so a value the encoder leaves alone reads as plain float32: scale 1.0,
  // offset 0, 4 bytes for each element.
  dataType = "QNN_DATATYPE_FLOAT_32";
  scale = 1.0;
  offset = 0;
  elementBytes = 4.0f;
  m_encoder->outputTensorQuantParam(dataType, scale, offset, elementBytes);
  return TEVRA_STATUS_SUCCESS;
}

int32_t Embedding::getDimensions(uint32_t tensor, std::vector<uint32_t>& dimensions) {
  // Only standard exceptions become a status here; getOutputDimensions has no such catch and lets
  // them through.
  try {
    m_encoder->get_dimensions(dimensions, tensor);
  } catch (const std::exception&) {
    return TEVRA_STATUS_ERROR_GENERAL;
  }
  return TEVRA_STATUS_SUCCESS;
}

int32_t Embedding::getTensorQuantParam(uint32_t tensor, std::string& dataType, double& scale, int32_t& offset,
                                       uint64_t& elementBytes) {
  try {
    m_encoder->get_tensorQuantParam(dataType, scale, offset, elementBytes, tensor);
  } catch (const std::exception&) {
    return TEVRA_STATUS_ERROR_GENERAL;
  }
  return TEVRA_STATUS_SUCCESS;
}

int32_t Embedding::applyLora(const std::string& adapterName, const std::string& role) {
  // Mapped before the encoder is called, so an unknown role throws with no adapter applied.
  const std::string inner = mapEngineRole(role);
  return m_encoder->applyLoraAdapter(adapterName, inner) ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_GENERAL;
}

int32_t Embedding::applyLoraStrength(const std::string& tensorName, const std::string& role, float strength) {
  const std::string inner = mapEngineRole(role);
  return m_encoder->applyLoraStrength(tensorName, inner, strength) ? TEVRA_STATUS_SUCCESS
                                                                   : TEVRA_STATUS_ERROR_GENERAL;
}

void Embedding::setPerformancePolicy(uint32_t policy) { m_encoder->setPerformancePolicy(policy); }

const uint32_t& Embedding::getPerformancePolicy() {
  // Refreshes the member whose reference is returned. A caller that keeps the reference sees it
  // change with the next call, and must not use it after the embedding is gone.
  m_policy = m_encoder->getPerformancePolicy();
  return m_policy;
}

bool Embedding::registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) {
  return m_encoder->registerModelAdaptor(std::move(adaptor));
}

void Embedding::bindLoggers(const LoggerSet& loggers) { binding::bindLoggers(m_loggers, loggers, m_env.get()); }

// Stays with this object: the environment is passed on for loggers but not for profilers.
void Embedding::bindProfilers(const ProfilerSet& profilers) { binding::bindAnyProfilers(m_profilers, profilers); }

}  // namespace tevra
