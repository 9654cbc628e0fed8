#include "Dialog.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Dlc.hpp"
#include "Engine.hpp"
#include "EngineRegistry.hpp"
#include "Profiler.hpp"
#include "Sampler.hpp"
#include "Tokenizer.hpp"
#include "UseCase.hpp"
#include "Utils.hpp"
#include "config/Schema.hpp"
#include "config/Validation.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/Elapsed.hpp"
#include "support/Exception.hpp"
#include "support/Logger.hpp"
#include "support/ProfileStat.hpp"
#include "support/Registry.hpp"
#include "support/ResourceManager.hpp"

namespace tevra {

Dialog::Config::Config(const char* text) : m_json(std::make_unique<nlohmann::json>()) {
  parseAndValidate(text);
}

Dialog::Config::Config(std::shared_ptr<Dlc> dlc, const char* useCase, const char* userConfig)
    : m_json(std::make_unique<nlohmann::json>()), m_dlc(std::move(dlc)) {
  loadUseCase(useCase, userConfig);
}

Dialog::Config::~Config() = default;

namespace {

using nlohmann::json;

// The caller's override supplied the value at `pointer` when the merged document holds what
// the override holds there.
bool suppliedBy(const json& overlay, const json& merged, const char* pointer) {
  const json::json_pointer at(pointer);
  return overlay.contains(at) && merged.contains(at) && overlay.at(at) == merged.at(at);
}

}  // namespace

void Dialog::Config::loadUseCase(const char* useCase, const char* userConfig) {
  if (!m_dlc) throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "DLC cannot be null");
  config::ValidationRun run;
  const std::string configName = useCaseConfigName(*m_dlc, useCase);
  json document;
  util::getJsonFromDlcRecord(m_dlc, "genai.artifact." + configName, document);
  config::validateDialogConfig(document, run);
  if (userConfig != nullptr) {
    json overlay;
    util::getJsonFromStr(userConfig, overlay);
    util::overwriteJson(document, userConfig);
    // Readers assume a validated document: the merged one is validated in a run of its own.
    config::ValidationRun merged;
    config::validateDialogConfig(document, merged);
    m_debugPathFromCaller = suppliedBy(overlay, document, "/dialog/debug/path");
    m_nestedPathFromCaller = suppliedBy(overlay, document, "/dialog/nested-policy/nested-generator-config-path");
  }
  *m_json = std::move(document);
}

config::TranslateOptions Dialog::Config::translateOptions() const noexcept {
  config::TranslateOptions options;
  options.fromContainer = fromContainer();
  options.debugPathFromCaller = m_debugPathFromCaller;
  options.nestedPathFromCaller = m_nestedPathFromCaller;
  return options;
}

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

namespace {

// The token limit a validated {"dialog": ...} document sets; 0xFFFFFFFF when none.
uint32_t maxNumTokensOf(const nlohmann::json& root) {
  constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
  const auto dialog = root.find("dialog");
  if (dialog == root.end() || !dialog->is_object()) return kNoLimit;
  const auto version = dialog->find("version");
  if (version == dialog->end() || !config::versionIsOne(*version)) return kNoLimit;
  const auto limit = dialog->find("max-num-tokens");
  if (limit == dialog->end()) return kNoLimit;
  return config::toU32(*limit);
}

}  // namespace

uint32_t Dialog::Config::getMaxNumTokens() const { return maxNumTokensOf(*m_json); }

bool Dialog::Config::takePreloaded(dunmar::Env& env) {
  std::lock_guard<std::mutex> lock(m_preloadMutex);
  return takePreloadedModels(m_preloaded, env);
}

// ---------------------------------------------------------------------------------------------
// The dialog object

namespace {

namespace Sentence = dunmar::Sentence;

std::atomic<uint32_t> g_dialogCounter{0};

bool opensStream(Sentence::Code code) noexcept {
  return code == Sentence::BEGIN || code == Sentence::CONTINUE || code == Sentence::RESUME;
}

using dunmar::microsecondsSince;

// Runs `fn` when the scope is left, also by an exception.
template <class Fn>
struct OnExit {
  Fn fn;
  ~OnExit() { fn(); }
};
template <class Fn>
OnExit(Fn) -> OnExit<Fn>;

}  // namespace

uint32_t Dialog::namedCount() noexcept { return g_dialogCounter.load(std::memory_order_acquire); }

Dialog::Dialog(std::shared_ptr<Config> config, std::shared_ptr<ProfileStat> stat, std::shared_ptr<log::Logger> logger) {
  std::shared_ptr<ResourceManager> resources =
      config->getDlc() ? config->getDlc()->getResourceManager() : std::make_shared<ResourceManager>();
  const std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::move(resources));
  config->takePreloaded(*env);
  m_maxNumTokens.store(config->getMaxNumTokens(), std::memory_order_relaxed);
  const ProfilerSet& profilers = config->getProfilers();
  const std::shared_ptr<Profiler> profiler = profilers.empty() ? nullptr : *profilers.begin();
  nlohmann::json document = config->getJson();
  initialize(document, env, stat, logger, profiler, config->translateOptions());
}

Dialog::Dialog(const nlohmann::json& config, std::shared_ptr<ProfileStat> stat, std::shared_ptr<log::Logger> logger,
               const nlohmann::json& /*extra*/, std::shared_ptr<dunmar::Env> env,
               const config::TranslateOptions& options) {
  if (!env) env = dunmar::Env::create(std::make_shared<ResourceManager>());
  m_maxNumTokens.store(maxNumTokensOf(config), std::memory_order_relaxed);
  nlohmann::json document = config;
  config::normalizeKvShare(document);
  initialize(document, env, stat, logger, nullptr, options);
}

void Dialog::initialize(nlohmann::json& config, const std::shared_ptr<dunmar::Env>& env,
                        const std::shared_ptr<ProfileStat>& stat, const std::shared_ptr<log::Logger>& logger,
                        const std::shared_ptr<Profiler>& profiler, const config::TranslateOptions& options) {
  if (logger) env->addLogger(logger);
  if (profiler) env->setTraceLogger(profiler->getTraceLogger());

  nlohmann::json shared = nlohmann::json::object();
  config::normalizeSharedEngines(config, shared);
  nlohmann::json engineConfig = nlohmann::json::object();
  config::translateDialog(config, engineConfig, options);

  m_name = "dialog" + std::to_string(g_dialogCounter.fetch_add(1, std::memory_order_acq_rel));
  m_inner = dunmar::Dialog::create(env, m_name, engineConfig);
  if (!m_inner) throw Exception(TEVRA_STATUS_ERROR_CREATE_FAILED, "Could not create a dialog object");

  // A failure from here on gives back what this dialog took; the destructor will not run.
  try {
    const auto start = std::chrono::steady_clock::now();
    const auto engines = shared.find("shared-engines");
    if (engines != shared.end() && !engines->is_null() && !engines->empty()) {
      m_sharedKeys = Registry::parseSharedEngines(shared, options.fromContainer);
      const Registry::Engines acquired = Registry::acquireEngines(m_sharedKeys, stat, logger, env);
      m_usesSharedEngines = true;
      m_inner->bindSharedEngines(acquired);
      m_inner->recordInitTime(microsecondsSince(start));
    }
    if (m_inner->failed()) {
      throw Exception(TEVRA_STATUS_ERROR_GENERAL, "Dialog create failed. Error: " + m_inner->m_lastError);
    }
    m_inner->validateLongContext();

    auto sampler = std::make_shared<Sampler>("sampler_" + m_name, m_inner->samplers());
    if (logger) sampler->bindLogger(logger);
    m_samplerHandle = Sampler::add(std::move(sampler));

    auto tokenizer = std::make_shared<Tokenizer>(*m_inner->tokenizer());
    if (logger) tokenizer->bindLogger(logger);
    m_tokenizerHandle = Tokenizer::add(std::move(tokenizer));

    if (stat) stat->translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, m_inner->kpis());
  } catch (...) {
    if (m_tokenizerHandle != 0) Tokenizer::remove(m_tokenizerHandle);
    if (m_samplerHandle != 0) Sampler::remove(m_samplerHandle);
    if (m_usesSharedEngines) Registry::releaseEngines(m_sharedKeys);
    m_tokenizerHandle = m_samplerHandle = 0;
    m_usesSharedEngines = false;
    throw;
  }
}

Dialog::~Dialog() {
  if (m_usesSharedEngines) Registry::releaseEngines(m_sharedKeys);
  if (m_tokenizerHandle != 0) Tokenizer::remove(m_tokenizerHandle);
  if (m_samplerHandle != 0) Sampler::remove(m_samplerHandle);
}

uint64_t Dialog::add(std::shared_ptr<Dialog> dialog) {
  return HandleRegistry<Dialog>::instance().add(std::move(dialog));
}

std::shared_ptr<Dialog> Dialog::get(uint64_t handle) { return HandleRegistry<Dialog>::instance().get(handle); }

void Dialog::remove(uint64_t handle) { HandleRegistry<Dialog>::instance().remove(handle); }

void Dialog::bindLoggers(const LoggerSet& loggers) { binding::bindLoggers(m_loggers, loggers, m_inner->env().get()); }

void Dialog::bindProfilers(const ProfilerSet& profilers) {
  binding::bindProfilers(m_profilers, profilers, *m_inner, binding::kDialogRule);
}

// ---------------------------------------------------------------------------------------------
// Queries

bool Dialog::countPiece(Stream& stream, Sentence::Code c, bool& sendEnd) const noexcept {
  const bool go = keepGoing(++stream.pieces);
  sendEnd = !go && opensStream(c);
  if (!go || c == Sentence::END) stream.closed = true;
  return go;
}

dunmar::ResponseCallback::TextFn Dialog::textStream(TevraDialog_QueryCallback_t callback, const void* userData,
                                                Stream& stream) {
  return [this, callback, userData, &stream](const std::string& piece, Sentence::Code c) {
    if (stream.closed) return false;
    callback(piece.c_str(), static_cast<TevraDialog_SentenceCode_t>(c), userData);
    bool sendEnd = false;
    const bool go = countPiece(stream, c, sendEnd);
    if (sendEnd) callback("", TEVRA_DIALOG_SENTENCE_END, userData);
    return go;
  };
}

void Dialog::useTokenStream(TevraDialog_TokenQueryCallback_t callback, const void* userData, Stream& stream) {
  m_response.kind = dunmar::ResponseCallback::TOKENS;
  *m_response.tokenCallback = [this, callback, userData, &stream](const int32_t* out, uint32_t n, Sentence::Code c) {
    if (stream.closed) return false;
    // Ids are never negative: the caller's unsigned view of the same storage.
    callback(reinterpret_cast<const uint32_t*>(out), n, static_cast<TevraDialog_SentenceCode_t>(c), userData);
    bool sendEnd = false;
    const bool go = countPiece(stream, c, sendEnd);
    if (sendEnd) callback(nullptr, 0, TEVRA_DIALOG_SENTENCE_END, userData);
    return go;
  };
}

bool Dialog::beginQuery() {
  // Flags and engine requests left by a signal that no query consumed speak of an earlier
  // query, not this one.
  m_abort.store(0, std::memory_order_release);
  m_pause.store(0, std::memory_order_release);
  m_inner->clearPauseRequests();
  // The error of a query that ended by an abort belongs to that query; a fatal failure stays.
  if (!m_inner->m_fatal.load(std::memory_order_acquire)) m_inner->m_error.store(false, std::memory_order_release);
  if (m_usesSharedEngines) {
    if (!m_inner->areEnginesFree()) return false;
    // A query must not run on an engine that did not take this dialog's state over.
    bool updated = false;
    try {
      updated = m_inner->updateEngineStates();
    } catch (...) {
      m_inner->releaseEngines();
      throw;
    }
    if (!updated) {
      m_inner->releaseEngines();
      return false;
    }
  }
  m_inFlight.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

void Dialog::endQuery() noexcept {
  m_inFlight.fetch_sub(1, std::memory_order_acq_rel);
  if (m_usesSharedEngines) m_inner->releaseEngines();
}

Dialog::Stream Dialog::openStream(TevraDialog_SentenceCode_t code) noexcept {
  Stream stream;
  if (code == TEVRA_DIALOG_SENTENCE_RESUME) stream.pieces = m_inner->pausedPieces();
  return stream;
}

int32_t Dialog::finishQuery(bool succeeded, const std::shared_ptr<ProfileStat>& stat, const Stream& stream) {
  if (succeeded && stat) stat->translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY, m_inner->kpis());
  int32_t result = TEVRA_STATUS_SUCCESS;
  // A pause that came with the answer's last piece or after it stopped nothing: the query
  // is complete and there is nothing to resume.
  if (m_abort.exchange(0, std::memory_order_acq_rel) != 0) {
    result = TEVRA_STATUS_QUERY_ABORTED;
  } else if (m_pause.exchange(0, std::memory_order_acq_rel) != 0 && m_inner->isPaused()) {
    result = TEVRA_STATUS_QUERY_PAUSED;
  }
  // The held query's count stays through queries the paused dialog refuses.
  if (!m_inner->isPaused()) {
    m_inner->setPausedPieces(0);
  } else if (succeeded) {
    m_inner->setPausedPieces(stream.pieces);
  }
  return succeeded ? result : TEVRA_STATUS_ERROR_QUERY_FAILED;
}

bool Dialog::keepGoing(uint32_t pieces) const noexcept {
  return m_abort.load(std::memory_order_acquire) == 0 && pieces < m_maxNumTokens.load(std::memory_order_relaxed);
}

int32_t Dialog::query(const char* text, TevraDialog_SentenceCode_t code, TevraDialog_QueryCallback_t callback,
                      const void* userData, const std::shared_ptr<ProfileStat>& stat) {
  if (!beginQuery()) return TEVRA_STATUS_ERROR_QUERY_FAILED;
  OnExit done{[this] { endQuery(); }};

  const std::string input = text != nullptr ? std::string(text) : std::string(1, '\0');
  Stream stream = openStream(code);
  const dunmar::Dialog::TextCallback streamFn = textStream(callback, userData, stream);
  const bool succeeded = m_inner->query(input, static_cast<Sentence::Code>(code), streamFn);
  if (succeeded && m_inner->isHarmonyJsonOutput()) {
    try {
      const std::string messages = m_inner->getHarmonyMessages();
      if (!messages.empty()) callback(messages.c_str(), TEVRA_DIALOG_SENTENCE_END, userData);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Warning: Failed to get Harmony messages: %s\n", e.what());
    }
  }
  return finishQuery(succeeded, stat, stream);
}

int32_t Dialog::tokenQuery(const uint32_t* tokens, uint32_t count, TevraDialog_SentenceCode_t code,
                           TevraDialog_TokenQueryCallback_t callback, const void* userData,
                           const std::shared_ptr<ProfileStat>& stat) {
  // Token queries run on the same engines as text queries, so they take the same marks.
  if (!beginQuery()) return TEVRA_STATUS_ERROR_QUERY_FAILED;
  OnExit done{[this] {
    *m_response.tokenCallback = nullptr;
    endQuery();
  }};

  std::vector<int32_t> ids;
  if (tokens != nullptr) ids.assign(tokens, tokens + count);
  Stream stream = openStream(code);
  useTokenStream(callback, userData, stream);
  const bool succeeded = m_inner->query(ids, static_cast<Sentence::Code>(code), m_response);
  return finishQuery(succeeded, stat, stream);
}

void Dialog::takeEmbeddings(const void* embeddings, uint32_t size) {
  const uint64_t vector = m_inner->getEngineEmbeddings();
  if (size != 0 && (vector == 0 || size % vector != 0)) {
    throw std::runtime_error(
        "The embeddings buffer size must be an integer multiple of the embedding vector size in bytes.");
  }
  const auto* bytes = static_cast<const uint8_t*>(embeddings);
  if (bytes == nullptr) size = 0;
  m_embeddingInput.assign(bytes, bytes + size);
  m_noPerLayerInput.clear();
}

namespace {

// The caller's token-to-embedding callback as the inner dialog's converter; empty for null.
dunmar::T2ECallback callerConversion(TevraDialog_TokenToEmbeddingCallback_t t2e, const void* userData) {
  if (t2e == nullptr) return {};
  return [t2e, userData](dunmar::Dialog&, int32_t token, void* row, uint32_t rowBytes) {
    t2e(token, row, rowBytes, userData);
  };
}

}  // namespace

int32_t Dialog::embeddingQuery(const void* embeddings, uint32_t size, TevraDialog_SentenceCode_t code,
                               TevraDialog_TokenToEmbeddingCallback_t t2e, TevraDialog_QueryCallback_t callback,
                               const void* userData, const std::shared_ptr<ProfileStat>& stat) {
  if (!beginQuery()) return TEVRA_STATUS_ERROR_QUERY_FAILED;
  OnExit done{[this] { endQuery(); }};
  takeEmbeddings(embeddings, size);
  Stream stream = openStream(code);
  const dunmar::Dialog::TextCallback streamFn = textStream(callback, userData, stream);
  const bool succeeded = m_inner->query(m_embeddingInput, m_noPerLayerInput, static_cast<Sentence::Code>(code),
                                        callerConversion(t2e, userData), dunmar::T2ECallback(), streamFn);
  return finishQuery(succeeded, stat, stream);
}

int32_t Dialog::embeddingQuery(const void* embeddings, uint32_t size, TevraDialog_SentenceCode_t code,
                               TevraDialog_TokenToEmbeddingCallback_t t2e, TevraDialog_TokenQueryCallback_t callback,
                               const void* userData, const std::shared_ptr<ProfileStat>& stat) {
  if (!beginQuery()) return TEVRA_STATUS_ERROR_QUERY_FAILED;
  OnExit done{[this] {
    *m_response.tokenCallback = nullptr;
    endQuery();
  }};
  takeEmbeddings(embeddings, size);
  Stream stream = openStream(code);
  useTokenStream(callback, userData, stream);
  const bool succeeded = m_inner->query(m_embeddingInput, m_noPerLayerInput, static_cast<Sentence::Code>(code),
                                        callerConversion(t2e, userData), dunmar::T2ECallback(), m_response);
  return finishQuery(succeeded, stat, stream);
}

int32_t Dialog::getInputQuantParam(std::string& dataType, double& scale, int32_t& offset, uint64_t& elementBytes,
                                   bool floatRequested) {
  m_inner->getInputQuantParam(dataType, scale, offset, elementBytes, floatRequested);
  return 0;
}

int32_t Dialog::getTensorDimensions(uint32_t kind, std::vector<uint32_t>& dims) {
  if (!m_inner) return -1;
  try {
    m_inner->getTensorDimensions(dims, kind);
  } catch (const std::exception&) {
    return -1;
  }
  return 0;
}

std::vector<float> Dialog::train(dunmar::TrainingData& data) { return m_inner->train(data); }

bool Dialog::inVocabulary(const uint32_t* tokens, uint32_t count) const {
  const uint64_t size = m_inner->context() ? m_inner->context()->nVocab() : 0;
  if (size == 0 || tokens == nullptr) return true;
  return std::all_of(tokens, tokens + count, [size](uint32_t id) { return id < size; });
}

int32_t Dialog::query(const std::vector<const char*>& prompts, TevraDialog_SentenceCode_t code,
                      TevraDialog_QueryCallback_t callback, const void** userData,
                      const std::shared_ptr<ProfileStat>& stat) {
  if (!beginQuery()) return TEVRA_STATUS_ERROR_QUERY_FAILED;
  OnExit done{[this] { endQuery(); }};

  std::vector<std::string> texts;
  texts.reserve(prompts.size());
  for (const char* prompt : prompts) texts.emplace_back(prompt != nullptr ? prompt : "");
  const void* first = userData != nullptr && !prompts.empty() ? userData[0] : nullptr;

  Stream stream = openStream(code);
  const dunmar::ResponseCallback::BatchFn streamFn = [&](const std::vector<std::string>& out,
                                                         const std::vector<bool>& finished, Sentence::Code c) {
    if (stream.closed) return false;
    for (size_t i = 0; i < out.size(); ++i) {
      if (i < finished.size() && finished[i]) continue;
      callback(out[i].c_str(), static_cast<TevraDialog_SentenceCode_t>(c), userData != nullptr ? userData[i] : nullptr);
    }
    // The batch stream's own END follows every end, its rows' or the wrapper's.
    bool sendEnd = false;
    const bool go = countPiece(stream, c, sendEnd);
    if (sendEnd || c == Sentence::END) callback("", TEVRA_DIALOG_SENTENCE_END, first);
    return go;
  };
  const bool succeeded = m_inner->query(texts, static_cast<Sentence::Code>(code), streamFn);
  return finishQuery(succeeded, stat, stream);
}

int32_t Dialog::signal(int32_t action) {
  if (action == TEVRA_DIALOG_SIGNAL_ABORT) {
    if (m_inFlight.load(std::memory_order_acquire) != 0) m_abort.store(1, std::memory_order_release);
    return TEVRA_STATUS_SUCCESS;
  }
  if (action == TEVRA_DIALOG_SIGNAL_PAUSE) {
    // A pause the kind cannot carry out is refused and leaves nothing behind.
    if (!m_inner->supportsPauseResume()) return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
    m_pause.store(1, std::memory_order_release);
    m_inner->pauseQuery();
    return TEVRA_STATUS_SUCCESS;
  }
  return TEVRA_STATUS_ERROR_INVALID_ARGUMENT;
}

// ---------------------------------------------------------------------------------------------
// Controls and settings

int32_t Dialog::save(const std::string& path) {
  return m_inner->save(path) ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_QUERY_FAILED;
}

int32_t Dialog::restore(const std::string& path) {
  return m_inner->restore(path) ? TEVRA_STATUS_SUCCESS : TEVRA_STATUS_ERROR_QUERY_FAILED;
}

void Dialog::reset() { m_inner->reset(); }

void Dialog::setPerformancePolicy(int32_t policy) {
  m_inner->setPerformancePolicy(static_cast<dunmar::PerformanceProfile>(policy));
}

const int32_t& Dialog::getPerformancePolicy() {
  m_performancePolicy = static_cast<int32_t>(*m_inner->getPerformancePolicy());
  return m_performancePolicy;
}

bool Dialog::setVisionParam(const std::vector<int32_t>& params) { return m_inner->setVisionParam(params); }

bool Dialog::setCrossAttentionHiddenStates(const void* bytes, size_t length) {
  std::vector<float> states;
  if (bytes != nullptr && length >= sizeof(float)) {
    states.resize(length / sizeof(float));
    std::memcpy(states.data(), bytes, states.size() * sizeof(float));
  }
  return m_inner->setCrossAttentionHiddenStates(states);
}

bool Dialog::registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) {
  return m_inner->registerModelAdaptor(std::move(adaptor));
}

int32_t Dialog::applyLora(const std::string& adapterName, const std::string& role,
                          const std::shared_ptr<ProfileStat>& stat) {
  if (!m_inner->applyLoraAdapter(adapterName, mapEngineRole(role))) return TEVRA_STATUS_ERROR_GENERAL;
  const dunmar::DialogKpis kpis = m_inner->kpis();
  if (stat) stat->translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_APPLY_LORA, kpis);
  return TEVRA_STATUS_SUCCESS;
}

int32_t Dialog::setLoraStrength(const std::string& tensorName, const std::string& role, float strength) {
  return m_inner->applyLoraStrength(tensorName, mapEngineRole(role), strength) ? TEVRA_STATUS_SUCCESS
                                                                                : TEVRA_STATUS_ERROR_GENERAL;
}

int32_t Dialog::releaseLoraMemory(const std::string& adapterName, const std::string& role) {
  return m_inner->releaseLoraAdapter(adapterName, mapEngineRole(role)) ? TEVRA_STATUS_SUCCESS
                                                                        : TEVRA_STATUS_ERROR_GENERAL;
}

std::string Dialog::getAppliedLoraAdapter(const std::string& role) {
  return m_inner->getAppliedLoraAdapter(mapEngineRole(role));
}

int32_t Dialog::setPriority(const std::string& role, uint32_t priority) {
  return m_inner->setExecutionPriority(mapEngineRole(role), priority) ? TEVRA_STATUS_SUCCESS
                                                                       : TEVRA_STATUS_ERROR_GENERAL;
}

int32_t Dialog::bindEngine(const std::string& role, const std::shared_ptr<Engine>& engine,
                           const std::shared_ptr<ProfileStat>& stat) {
  const std::string mapped = mapEngineRole(role);
  if (mapped != "secondary") {
    throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
                    "specified " + mapped +
                        " engine can't be bound to a dialog. Currently only draft binding and switching is allowed.");
  }
  if (!m_inner->bindEngine(mapped, engine ? engine->getEngine() : nullptr)) return TEVRA_STATUS_ERROR_GENERAL;
  const dunmar::DialogKpis kpis = m_inner->kpis();
  if (stat) stat->translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_DIALOG_BIND_ENGINE, kpis);
  return TEVRA_STATUS_SUCCESS;
}

uint64_t Dialog::getEngine(const std::string& role, const std::shared_ptr<ProfileStat>& stat) {
  const std::string mapped = mapEngineRole(role);
  std::shared_ptr<dunmar::Engine> inner = m_inner->getEngine(mapped);
  if (!inner) {
    throw Exception(TEVRA_STATUS_ERROR_GET_HANDLE_FAILED,
                    "Specified " + mapped + " engine is not associated with dialog.");
  }
  const uint64_t handle = Engine::add(std::make_shared<Engine>(std::move(inner), "engine_" + m_name));
  if (handle != 0) {
    const dunmar::DialogKpis kpis = m_inner->kpis();
    if (stat) stat->translateDialogKpis(TEVRA_PROFILE_EVENTTYPE_DIALOG_GET_ENGINE, kpis);
  }
  return handle;
}

void Dialog::setStopSequence(const char* json) {
  nlohmann::json document;
  util::getJsonFromStr(json, document);
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it.key() != "stop-sequence") continue;
    if (!it->is_array()) {
      config::failType(config::SchemaNames{"stop-sequence"}, "stop-sequence", config::ValueType::Array);
    }
    for (const nlohmann::json& element : *it) {
      if (!element.is_string()) {
        throw Exception(TEVRA_STATUS_ERROR_JSON_VALUE, "stop-sequence must be an array of strings");
      }
    }
  }
  m_inner->setStopSequence(document);
}

uint32_t Dialog::getNPast() const noexcept { return m_inner->counters().nPast; }

}  // namespace tevra
