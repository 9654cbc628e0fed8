// The NPU engine's small operations: forwarders to the model, model fields read or written,
// and the engine state. Operations that need the model load it on demand and give the neutral
// answer when loading returns false.
#include <exception>
#include <set>

#include <nlohmann/json.hpp>

#include "dunmar/common/Log.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "support/JsonNumber.hpp"

namespace dunmar {

namespace {

// For the operations whose refusal is a value (set, get, applyEngineState): a load that throws
// is logged and answered as a load that returned false.
bool loadOrRefuse(NspEngine& engine, const std::shared_ptr<tevra::log::Logger>& logger) {
  // Only exceptions derived from std::exception become a false here; anything else thrown by
  // load() still reaches the caller.
  try {
    return engine.load();
  } catch (const std::exception& e) {
    tevra::logf(logger, kError, "qnn-htp: on-demand load failed: {}", e.what());
    return false;
  }
}

}  // namespace

// The guard used throughout calls load() only while there is no model, since && stops at a
// non-null m_model. The line after it dereferences m_model, so it relies on load() returning true
// only once the model is set.
bool NspEngine::getCacheSpec(CacheFileSpec& spec) {
  if (!m_model && !load()) return false;
  return m_model->getCacheSpec(spec);
}

bool NspEngine::getKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data,
                          double* scales) {
  if (!m_model && !load()) return false;
  return m_model->getKVHead(spec, layer, head, data, scales);
}

bool NspEngine::cacheEosEmbedding(const std::vector<uint8_t>& embedding) {
  if (!m_model && !load()) return false;
  return m_model->cacheEosEmbedding(embedding);
}

bool NspEngine::cacheEosPerLayerEmbedding(const std::vector<uint8_t>& embedding) {
  if (!m_model && !load()) return false;
  return m_model->cacheEosPerLayerEmbedding(embedding);
}

// A result of 0 can mean a failed load as well as a model that reports 0; the caller cannot tell
// the two apart here.
size_t NspEngine::getEmbeddingVectors() {
  if (!m_model && !load()) return 0;
  return m_model->getEmbeddingVectors();
}

size_t NspEngine::getPerLayerEmbeddingVectors() {
  if (!m_model && !load()) return 0;
  return m_model->getPerLayerEmbeddingVectors();
}

// The answer without a model is 1, not the 0 used by the size getters, so 1 alone does not prove
// that a model is loaded.
uint32_t NspEngine::getModelInputType() {
  if (!m_model && !load()) return 1;
  return static_cast<uint32_t>(m_model->modelInputType);
}

// When the load fails, the four output arguments keep whatever the caller put in them, and no
// status is returned. Initialise them before the call.
void NspEngine::getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                               uint64_t& byteWidth) {
  if (!m_model && !load()) return;
  m_model->getTensorParam(static_cast<LayerType>(kind), dataType, scale, offset, byteWidth);
}

void NspEngine::getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) {
  if (!m_model && !load()) return;
  m_model->getTensorDimensions(static_cast<LayerType>(kind), dims);
}

// The model fills an ordered set while callers hold an unordered one, hence the copy. Names are
// merged in: entries already in the caller's set stay, and duplicates collapse.
void NspEngine::getInputTensorNames(std::unordered_set<std::string>& names) {
  if (!m_model && !load()) return;
  std::set<std::string> found;
  m_model->getInputTensorNames(found);
  names.insert(found.begin(), found.end());
}

// Does not load: without a model the pointer is dropped, not remembered for a later load, so call
// this once the model exists. The model is given the address only, so the atomic has to outlive
// its use there or be detached with clearSyncFlag().
void NspEngine::setSyncFlag(std::atomic<int32_t>* flag) {
  if (m_model) m_model->syncFlag = flag;
}

void NspEngine::clearSyncFlag() {
  if (m_model) m_model->syncFlag = nullptr;
}

// Unlike the sync flag setters, this one loads the model, so a setting made early is not lost
// unless the load fails.
void NspEngine::setParallelMode(bool parallel) {
  if (!m_model && !load()) return;
  m_model->engineFlag = parallel;
}

// The length becomes unsigned on the way in: -1 would arrive in the model as 4294967295.
void NspEngine::updatedEmbeddingLength(int32_t length) {
  if (m_model) m_model->updatedEmbeddingLength = static_cast<uint32_t>(length);
}

bool NspEngine::isLongContextEnabled() { return m_model ? m_model->isLongContextEnabled() : false; }

// A pause asked for before the model exists is not kept, so it does not affect a model loaded
// afterwards.
void NspEngine::pauseQuery() {
  if (m_model) m_model->pauseQuery();
}

void NspEngine::clearPauseRequest() {
  if (m_model) m_model->clearPauseRequest();
}

bool NspEngine::applyEngineState(const std::shared_ptr<EngineState>& state) {
  if (!m_model && !loadOrRefuse(*this, logger())) return false;
  // Stored before the model is asked, so getEngineState() returns the new state even after the
  // model refuses it. A failed load returns earlier and keeps the previous state.
  m_engineState = state;
  if (m_model->applyEngineState(m_engineState)) return true;
  // A refused take-over leaves the model on another dialog's state: no query may run on it.
  m_lastError = m_model->m_lastError;
  // The release store follows the write of m_lastError, so a thread that sees true through an
  // acquire load also sees the message.
  m_error.store(true, std::memory_order_release);
  return false;
}

// True means at least one known key was present, not that a value differed from the old one.
// Unknown keys are ignored, and an empty object returns false after the load has already been
// attempted.
bool NspEngine::set(const nlohmann::json& settings) {
  if (!settings.is_object()) return false;
  if (!m_model && !loadOrRefuse(*this, logger())) return false;
  bool changed = false;
  if (const auto skip = settings.find("kv-prefix-skip"); skip != settings.end()) {
    m_model->kvPrefixSkip = tevra::config::numberToU64(*skip);
    changed = true;
  }
  if (const auto offset = settings.find("kv-prefix-offset"); offset != settings.end()) {
    m_model->kvPrefixOffset = tevra::config::numberToU64(*offset);
    changed = true;
  }
  return changed;
}

nlohmann::json NspEngine::get() {
  // Failure is the JSON value false instead of an object, so callers check the type before looking
  // up the keys, which are the same two that set() reads.
  if (!m_model && !loadOrRefuse(*this, logger())) return nlohmann::json(false);
  return {{"kv-prefix-offset", m_model->kvPrefixOffset}, {"kv-prefix-skip", m_model->kvPrefixSkip}};
}

std::shared_ptr<EngineState> NspEngine::getEngineState() { return m_engineState; }

bool NspEngine::setPerformancePolicy(const PerformanceProfile& policy) {
  if (!m_model && !load()) return false;
  return m_model->setPerformancePolicy(policy);
}

bool NspEngine::getPerformancePolicy(PerformanceProfile& policy) {
  if (!m_model && !load()) return false;
  return m_model->getPerformancePolicy(policy);
}

// Returns false without loading, unlike setPerformancePolicy(), so a priority given before the
// model exists has to be given again.
bool NspEngine::setExecutionPriority(uint32_t priority) {
  return m_model ? m_model->setExecutionPriority(static_cast<Qnn_Priority_t>(priority)) : false;
}

bool NspEngine::isSharedEngine() { return m_model ? m_model->sharedEngine : false; }

bool NspEngine::setVisionParam(const std::vector<int32_t>& params) {
  return m_model ? m_model->setVisionParam(params) : false;
}

// Before the model is loaded this is 0, which then says nothing about the model's real limit.
size_t NspEngine::getMaxSingleTurnInputLength() {
  return m_model ? m_model->getMaxSingleTurnInputLength() : 0;
}

}  // namespace dunmar
