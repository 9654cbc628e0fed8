/*
 * Runs token inference on a QnnGpuModel that the engine owns. The constructor turns the config
 * into m_params, and loadModel builds the model from them, either at once or, with "dynamic-load",
 * on first use. The process overloads go through runStep, which loads if needed, times the step
 * and records a failure that lasts until reset. Save and restore share one role-based file name,
 * and applyEngineState hands the model a state shared with other engines.
 */
#include "dunmar/engines/GpuEngine.hpp"

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "support/Elapsed.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

}  // namespace

GpuEngine::GpuEngine(Context& ctx, const nlohmann::json& config) : Engine(ctx, "qnn-gpu", config) {
  tevra::profiling::TraceScope scope(this, "GpuEngine");
  m_features = 13;
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "Qnn-Gpu : init start");
  const std::string prefix = m_type + "-engine:";
  if (config.is_object() && config.contains("longcontext"))
    throw std::runtime_error("Long Context is not supported on GPU.");
  std::filesystem::path base = optionalConfig<std::string>(config, "model-basedir", "");
  // A path with a root directory is kept; a relative one goes under the environment's models path.
  // With models path "/data/models", "gpu/a" becomes "/data/models/gpu/a". Without an environment
  // it stays relative.
  if (!base.has_root_directory()) base = (m_env ? m_env->getModelsPath() : std::filesystem::path()) / base;
  m_params.modelDir = base;
  const json* list = findConfig(config, "model-list");
  if (list == nullptr)
    throw std::runtime_error(prefix + " mandatory config key : (model-list) not found in : " + compactJson(config) +
                             "\n");
  m_params.modelList = list->get<std::vector<std::string>>();
  m_params.contextSize = static_cast<uint32_t>(ctx.nCtx());
  m_params.kvHeads = static_cast<uint32_t>(optionalConfig<double>(config, "num-heads", 0));
  m_params.headDim = static_cast<uint32_t>(optionalConfig<double>(config, "head-dim", 0));
  m_params.vocabSize = static_cast<uint32_t>(ctx.nVocab());
  m_params.sharedEngine = optionalConfig<bool>(config, "shared-engine", false);
  // The qualified call makes plain that no override in a further derived class runs during
  // construction. A failed load throws out of the constructor.
  if (!optionalConfig<bool>(config, "dynamic-load", false)) (void)GpuEngine::loadModel();
}

GpuEngine::~GpuEngine() {
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kVerbose, "qnn-gpu: destroyed");
  // Drops this engine's hold on the shared state before the model is torn down.
  m_engineState.reset();
  (void)GpuEngine::unloadModel();
}

bool GpuEngine::load() { return loadModel(); }
bool GpuEngine::unload() { return unloadModel(); }

// Returns true at once when a model is already loaded, without adding a timing sample. Otherwise
// it returns true or throws; it does not report failure as false.
bool GpuEngine::loadModel() {
  tevra::profiling::TraceScope scope(this, "load");
  if (m_model) return true;
  const auto start = Clock::now();
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kInfo, "Qnn-Gpu : Loading Model");
  // Built whole before the engine takes it: a failed step leaves the engine unloaded.
  auto model = std::make_unique<QnnGpuModel>(m_env, m_params);
  if (!model->initializeModel()) throw std::runtime_error("Qnn-Gpu :Failure to initialize model");
  if (!model->initializeIOTensors()) throw std::runtime_error("Qnn-Gpu :Error in setting up IO Tensors");
  if (!m_params.sharedEngine && !model->initializeTensorPointers())
    throw std::runtime_error("Qnn-Gpu :Error in setting up IO Tensor Pointers");
  m_model = std::move(model);
  m_kpis.load.add(microsecondsSince(start));
  return true;
}

// Works with no model loaded too: the reset then does nothing, but the unload time is still
// recorded.
bool GpuEngine::unloadModel() {
  const auto start = Clock::now();
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kVerbose, "Qnn-Gpu : Unloading Model");
  m_model.reset();
  m_kpis.unload.add(microsecondsSince(start));
  return true;
}

// Zero rows from the model counts as a failed step. The clock starts after any on-demand load, so
// load time stays out of the process figure, while a failed step's time is included.
template <class Run>
size_t GpuEngine::runStep(Run&& run) {
  tevra::profiling::TraceScope scope(this, "process");
  if (!m_model && !load()) return 0;
  const auto start = Clock::now();
  const size_t rows = run();
  if (rows == 0) fail("Qnn-Gpu : RunInference Failed!");
  m_kpis.process.add(microsecondsSince(start));
  return rows;
}

void GpuEngine::fail(const char* message) {
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kError, "{}", message);
  // The message is written before the release store, so a thread that reads the flag as true with
  // acquire order also sees the message.
  m_lastError = message;
  m_error.store(true, std::memory_order_release);
}

// Passes an empty attention map and so shares the path of the overload that takes one.
size_t GpuEngine::process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool logits_all) {
  return process(tokens, std::vector<int32_t>{}, logits, logits_all);
}

size_t GpuEngine::process(const std::vector<int32_t>& tokens, Tensor& logits, bool logits_all) {
  return runStep([&] { return m_model->runInference(tokens, logits, logits_all); });
}

size_t GpuEngine::process(const std::vector<int32_t>& tokens, const std::vector<int32_t>& attention_map,
                          std::vector<float>& logits, bool logits_all) {
  return runStep([&] { return m_model->runInference(tokens, attention_map, logits, logits_all); });
}

// Does not load on demand. With no model, only position 0 matches the empty cache: 0 returns true,
// 5 returns false.
bool GpuEngine::updateKV(size_t n_past) {
  if (!m_model) return n_past == 0;
  if (m_model->setNPast(n_past)) return true;
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kError, "Qnn-Gpu : updateKV beyond the filled positions : {}",
              n_past);
  return false;
}

// The role keeps engines that share a directory from overwriting each other's cache. Directory
// "/tmp/s" and role "primary" give "/tmp/s/kv-cache.primary.qnn-gpu".
std::string GpuEngine::cacheFile(const std::string& dir) const {
  return (std::filesystem::path(dir) / ("kv-cache." + m_role + ".qnn-gpu")).string();
}

bool GpuEngine::save(const std::string& name) {
  tevra::profiling::TraceScope scope(this, "save");
  if (!m_model && !load()) return false;
  return m_model->saveKVCache(cacheFile(name));
}

// Finds the file only if the engine has the same role as the one that saved it.
size_t GpuEngine::restore(const std::string& name, bool /*flag*/) {
  tevra::profiling::TraceScope scope(this, "restore");
  if (!m_model && !load()) return 0;
  return m_model->loadKVCache(cacheFile(name));
}

void GpuEngine::reset() {
  if (!m_model && !load()) return;
  // A failed step ends with the reset; a cache the reset could not clear fails the next one.
  clearFailure();
  if (!m_model->reset()) fail("Qnn-Gpu : Reset Failed!");
}

// Does not load on demand; returns false when there is no model.
bool GpuEngine::setKVHead(const CacheFileSpec& spec, uint32_t layer, uint32_t head, void* data, double* scales) {
  return m_model && m_model->setKVHead(spec, layer, head, data, scales);
}

bool GpuEngine::applyEngineState(const std::shared_ptr<EngineState>& state) {
  tevra::profiling::TraceScope scope(this, "applyEngineState");
  if (!m_model) {
    tevra::logf(m_env ? m_env->getLogger() : nullptr, kError, "Qnn-Gpu : Cannot apply engine state, model not loaded");
    return false;
  }
  // The outgoing state must get its position before m_engineState is replaced, because that
  // assignment may release the last reference to it. The new state is kept even if the model then
  // fails to apply it.
  if (m_engineState) m_model->saveEngineStatePosition(m_engineState.get());
  m_engineState = state;
  return m_model->applyEngineState(m_engineState);
}

std::shared_ptr<EngineState> GpuEngine::getEngineState() { return m_engineState; }

}  // namespace dunmar
