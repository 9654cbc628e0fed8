// Loading, unloading and destruction of the NPU engine's model.
#include <chrono>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/ModelLoadSteps.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/models/NspModelFactory.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "dunmar/models/QnnNspImageModel.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "support/Elapsed.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// Keeps the hook and its mutex together, so that a replacement and the copy taken in makeModel()
// lock the same object.
struct TestModelConstructor {
  std::mutex mutex;
  detail::NspModelConstructor make;
};

// The function-local static is built on the first call, and the language makes that initialization
// thread-safe. Setting the hook therefore does not depend on the initialization order of other
// files.
TestModelConstructor& testModelConstructor() {
  static TestModelConstructor hook;
  return hook;
}

}  // namespace

namespace detail {

// Replaces the hook for models made from now on; a model already installed stays as it is. An
// empty constructor brings back the built-in choice, because makeModel() tests the hook before
// calling it.
void setTestNspModelConstructor(NspModelConstructor make) {
  TestModelConstructor& hook = testModelConstructor();
  std::lock_guard<std::mutex> lock(hook.mutex);
  hook.make = std::move(make);
}

}  // namespace detail

// Returns a reference, so the cases without an environment or without loggers need an object that
// outlives the call: the static empty pointer. With several loggers the engine writes to the first
// one.
const std::shared_ptr<tevra::log::Logger>& NspEngine::logger() const noexcept {
  static const std::shared_ptr<tevra::log::Logger> none;
  if (!m_env) return none;
  const auto& loggers = m_env->getLoggers();
  return loggers.empty() ? none : *loggers.begin();
}

// Unloads in the destructor body, while the members that unloadModel() uses for logging and timing
// still exist.
NspEngine::~NspEngine() {
  tevra::logf(logger(), kVerbose, "qnn-htp: destroyed");
  unloadModel();
}

bool NspEngine::load() { return loadModel(); }

bool NspEngine::unload() { return unloadModel(); }

// Gives the test hook the first say and falls back to the built-in models, so a caller gets a
// model or an exception.
std::unique_ptr<QnnNspBaseModel> NspEngine::makeModel() {
  // Only the exact text "image" selects the image model; any other value, an empty one included,
  // means language.
  const detail::NspModelKind kind =
      m_modelType == "image" ? detail::NspModelKind::IMAGE : detail::NspModelKind::LANGUAGE;
  detail::NspModelConstructor make;
  {
    TestModelConstructor& hook = testModelConstructor();
    std::lock_guard<std::mutex> lock(hook.mutex);
    // Copied under the lock and called after it is released, so a slow constructor, or one that
    // sets the hook itself, cannot block on this mutex.
    make = hook.make;
  }
  if (make) {
    // A hook may decline by returning null; the built-in model for the same kind is then made.
    if (auto model = make(kind, m_env, m_params)) return model;
  }
  if (kind == detail::NspModelKind::IMAGE) return std::make_unique<QnnNspImageModel>(m_env, m_params);
  return std::make_unique<QnnNspModel>(m_env, m_params);
}

namespace {

// The load order. A step without an error of its own reports only the engine's text.
constexpr ModelLoadStep kModelLoadSteps[] = {
    {"initializeModel", [](QnnNspBaseModel& m) { return m.initializeModel(); },
     "Failure to initialize model. ", true, nullptr},
    {"validateModel", [](QnnNspBaseModel& m) { return m.validateModel(); },
     "Error validating model. Please check your I/O. ", true, nullptr},
    {"initializeIOTensors", [](QnnNspBaseModel& m) { return m.initializeIOTensors(); },
     "Error in setting up IO Tensors. ", true, "qnn-htp: model has been validated!"},
    // Optional inputs: a model without them still runs.
    {"initializeUnconnectedInputs", [](QnnNspBaseModel& m) { return m.initializeUnconnectedInputs(), true; },
     "", false, nullptr},
    {"initializeKVManager", [](QnnNspBaseModel& m) { return m.initializeKVManager(); },
     "Error initializing KVCache managers: ", true, nullptr},
    {"initializeTensorPointers", [](QnnNspBaseModel& m) { return m.initializeTensorPointers(); },
     "Error : Could not find I/O tensors in loaded graphs. ", true, nullptr},
    {"calculate_rope_embeddings", [](QnnNspBaseModel& m) { return m.calculate_rope_embeddings(); },
     "Error : Could not load precomputed position ids", false, nullptr},
    // Weight-file adapters start from zeroed LoRA inputs; binary sections need no flush.
    {"flushLoraWeights", [](QnnNspBaseModel& m) { return m.loraVersion != 1 || m.flushLoraWeights(); },
     "Error : Failed to flush the lora buffers", false, nullptr},
    {"loadLmHeadWeights", [](QnnNspBaseModel& m) { return m.loadLmHeadWeights(); },
     "Error : Could not load lmhead weight input", false, nullptr},
};

}  // namespace

// The span views a constant array with static lifetime, so callers may keep it and the step
// pointers taken from it.
std::span<const ModelLoadStep> modelLoadSteps() noexcept { return kModelLoadSteps; }

// Runs the steps in order and stops at the first that returns false, since later steps build on
// earlier ones. The result points into the caller's span, or is null when all steps passed; an
// exception from a step passes through.
const ModelLoadStep* runModelLoadSteps(QnnNspBaseModel& model, std::span<const ModelLoadStep> steps,
                                       const std::shared_ptr<tevra::log::Logger>& log) {
  for (const ModelLoadStep& step : steps) {
    if (!step.run(model)) return &step;
    if (step.doneInfo) tevra::logf(log, kInfo, "{}", step.doneInfo);
  }
  return nullptr;
}

// Runs the same table without log output. On success failedStep keeps its old content, so the
// return value has to be checked first. If validateModel() returns false, the result is false and
// failedStep is "validateModel".
bool runModelLoadSteps(QnnNspBaseModel& model, std::string& failedStep) {
  const ModelLoadStep* failed = runModelLoadSteps(model, modelLoadSteps(), nullptr);
  if (failed) failedStep = failed->name;
  return failed == nullptr;
}

// Turns the failed step into an exception, which loadModel() uses to drop the model.
void NspEngine::setUpModel(QnnNspBaseModel& model) {
  const ModelLoadStep* failed = runModelLoadSteps(model, modelLoadSteps(), logger());
  if (!failed) return;
  std::string message = failed->failure;
  // With m_lastError "bad shape", a failed validateModel gives "Error validating model. Please
  // check your I/O. bad shape"; a failed flushLoraWeights gives its fixed text alone.
  if (failed->withLastError) message += model.m_lastError;
  throw std::runtime_error(message);
}

// Does nothing when a model is installed. Otherwise it returns true or throws; failure is not
// reported as false.
bool NspEngine::loadModel() {
  tevra::profiling::TraceScope scope(this, "load");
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
  // Reached after a complete load only: a failed load or a call that finds a model adds no entry.
  m_kpis.load.add(microsecondsSince(start));
  return true;
}

// Also valid without a model: it still returns true and adds a timing entry, as when the
// destructor follows an explicit unload.
bool NspEngine::unloadModel() {
  const auto start = std::chrono::steady_clock::now();
  tevra::logf(logger(), kVerbose, "qnn-htp: unloading model");
  // The engine holds no model from here on, also while the old one is torn down.
  std::unique_ptr<QnnNspBaseModel> model = std::move(m_model);
  // Destroyed here rather than at the end of the scope, so that the measured time includes the
  // teardown.
  model.reset();
  m_kpis.unload.add(microsecondsSince(start));
  return true;
}

}  // namespace dunmar
