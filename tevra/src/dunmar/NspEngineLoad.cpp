// Loading, unloading and destruction of the NPU engine's model.
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Trace.hpp"
#include "dunmar/EngineState.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/Log.hpp"
#include "dunmar/NspEngine.hpp"
#include "dunmar/QnnNspBaseModel.hpp"
#include "dunmar/QnnNspImageModel.hpp"
#include "dunmar/QnnNspModel.hpp"
#include "dunmar/detail/NspModelFactory.hpp"

namespace dunmar {

namespace {

// The mutex guards make, which can be set from one thread while another is building a model.
struct TestModelConstructor {
  std::mutex mutex;
  detail::NspModelConstructor make;
};

// A function-local static is created on first use and its initialisation is thread-safe, so the
// hook does not depend on the initialisation order of other globals.
TestModelConstructor& testModelConstructor() {
  static TestModelConstructor hook;
  return hook;
}

// The steady clock keeps durations unaffected by changes to the system time. Fractions of a
// microsecond are cut off.
uint64_t elapsedUs(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

}  // namespace

namespace detail {

// Affects models made afterwards; one already loaded stays. An empty function restores the regular
// construction in makeModel.
void setTestNspModelConstructor(NspModelConstructor make) {
  TestModelConstructor& hook = testModelConstructor();
  std::lock_guard<std::mutex> lock(hook.mutex);
  hook.make = std::move(make);
}

}  // namespace detail

const std::shared_ptr<tevra::log::Logger>& NspEngine::logger() const noexcept {
  // The function returns a reference, so the "no logger" result needs an object that outlives the
  // call.
  static const std::shared_ptr<tevra::log::Logger> none;
  if (!m_env) return none;
  const auto& loggers = m_env->getLoggers();
  return loggers.empty() ? none : *loggers.begin();
}

// Unloading explicitly in the body runs the teardown while the members it uses, such as the KPIs
// and the environment, still exist.
NspEngine::~NspEngine() {
  tevra::logf(logger(), kVerbose, "qnn-htp: destroyed");
  unloadModel();
}

// Failure arrives as an exception from loadModel, not as false.
bool NspEngine::load() { return loadModel(); }

bool NspEngine::unload() { return unloadModel(); }

std::unique_ptr<QnnNspBaseModel> NspEngine::makeModel() {
  // Every model type other than "image" is treated as a language model.
  const detail::NspModelKind kind =
      m_modelType == "image" ? detail::NspModelKind::IMAGE : detail::NspModelKind::LANGUAGE;
  detail::NspModelConstructor make;
  {
    TestModelConstructor& hook = testModelConstructor();
    std::lock_guard<std::mutex> lock(hook.mutex);
    // The hook is copied under the lock and called after its release, so it may run for long, or
    // replace itself, without deadlock.
    make = hook.make;
  }
  if (make) {
    // A null result declines the request, and the regular model is built instead.
    if (auto model = make(kind, m_env, m_params)) return model;
  }
  if (kind == detail::NspModelKind::IMAGE) return std::make_unique<QnnNspImageModel>(m_env, m_params);
  return std::make_unique<QnnNspModel>(m_env, m_params);
}

// Runs the bring-up steps in a fixed order and throws at the first one that reports failure,
// mostly with the model's last error attached. Cleaning up the partly prepared model is left to
// loadModel.
void NspEngine::setUpModel(QnnNspBaseModel& model) {
  const auto& log = logger();
  if (!model.initializeModel()) {
    throw std::runtime_error("Failure to initialize model. " + model.m_lastError);
  }
  if (!model.validateModel()) {
    throw std::runtime_error("Error validating model. Please check your I/O. " + model.m_lastError);
  }
  if (!model.initializeIOTensors()) {
    throw std::runtime_error("Error in setting up IO Tensors. " + model.m_lastError);
  }
  tevra::logf(log, kInfo, "qnn-htp: model has been validated!");
  // Optional inputs: a model without them still runs.
  model.initializeUnconnectedInputs();
  if (!model.initializeKVManager()) {
    throw std::runtime_error("Error initializing KVCache managers: " + model.m_lastError);
  }
  if (!model.initializeTensorPointers()) {
    throw std::runtime_error("Error : Could not find I/O tensors in loaded graphs. " +
                             model.m_lastError);
  }
  if (!model.calculate_rope_embeddings()) {
    throw std::runtime_error("Error : Could not load precomputed position ids");
  }
  // Weight-file adapters start from zeroed LoRA inputs; binary sections need no flush.
  if (model.loraVersion == 1 && !model.flushLoraWeights()) {
    throw std::runtime_error("Error : Failed to flush the lora buffers");
  }
  if (!model.loadLmHeadWeights()) {
    throw std::runtime_error("Error : Could not load lmhead weight input");
  }
}

bool NspEngine::loadModel() {
  tevra::profiling::TraceScope scope(this, "load");
  // Loading twice is harmless: an installed model is kept, and no second load time is recorded.
  if (m_model) return true;

  const auto start = std::chrono::steady_clock::now();
  tevra::logf(logger(), kInfo, "qnn-htp: loading model");

  m_model = makeModel();
  try {
    setUpModel(*m_model);
  } catch (...) {
    // A half set-up model is never left installed: the next load starts again.
    m_model.reset();
    throw;
  }
  // One checkpoint per cached position: no growth while tokens are processed.
  if (m_params.contextSize > 0) {
    m_tokenCheckpoints.reserve(static_cast<size_t>(m_params.contextSize));
  }
  // Reached after a successful set-up, so failed loads add no sample.
  m_kpis.load.add(elapsedUs(start));
  return true;
}

// Also succeeds with no model installed, and still records a time sample then.
bool NspEngine::unloadModel() {
  const auto start = std::chrono::steady_clock::now();
  tevra::logf(logger(), kVerbose, "qnn-htp: unloading model");
  // The engine holds no model from here on, also while the old one is torn down.
  std::unique_ptr<QnnNspBaseModel> model = std::move(m_model);
  // Destroying the model here, not at the end of the scope, includes its teardown in the measured
  // time.
  model.reset();
  m_kpis.unload.add(elapsedUs(start));
  return true;
}

}  // namespace dunmar
