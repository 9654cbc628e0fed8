/*
 * Connects the Engine interface to a training library loaded at run time. The constructor parses
 * the optional LoRA config, opens the library, resolves its create and destroy functions, and
 * creates and initialises one interface object; a failure at any of these steps throws. The
 * working methods check haveInterface and then forward to that object, some adding trace scopes
 * and log lines around the call. The destructor gives the object back to the library's own destroy
 * function.
 */
#include "dunmar/engines/LibTorchEngine.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "TevraTrainingInterface.hpp"
#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "support/Elapsed.hpp"
#include "support/Trace.hpp"
#include "support/pal/DynamicLoading.hpp"

namespace dunmar {

namespace {

using Clock = std::chrono::steady_clock;

// Given without a directory, so the platform's loader searches its usual library paths.
constexpr const char* kLibrary = "libTevraTraining.so";

}  // namespace

LibTorchEngine::LibTorchEngine(Context& ctx, const nlohmann::json& config) : Engine(ctx, "libtorch", config) {
  tevra::profiling::TraceScope scope(this, "LibTorchEngine");
  const auto start = Clock::now();
  m_features = 15;
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "libtorch: init start");

  // Parsed before the library is opened, so a bad LoRA config fails with nothing to undo. Without
  // the key, m_loraConfig stays null, and saveLoraAdapter relies on that to tell the two cases
  // apart.
  if (const nlohmann::json* lora = findConfig(config, "loraConfig")) {
    try {
      m_loraConfig = std::make_shared<LoraConfig>(*lora, "loraConfig", m_env);
      m_loraVersion = m_loraConfig->getLoraVersion();
    } catch (const std::runtime_error& e) {
      // Only std::runtime_error gets this prefix. Other exceptions, such as those of the JSON
      // library, which derive directly from std::exception, leave the constructor unchanged.
      const std::string message = std::string("Error in parsing params - ") + e.what();
      error(message);
      throw std::runtime_error(message);
    }
  }

  // Never closed: the library stays loaded for the life of the process.
  void* library =
      pal::dynamicloading::dlOpen(kLibrary, pal::dynamicloading::OpenNow | pal::dynamicloading::OpenLocal);
  if (library == nullptr) {
    // The error text can be null, and formatting a null char pointer is undefined, hence the
    // fallback below.
    const char* text = pal::dynamicloading::dlError();
    tevra::logf(logger, kError, "libtorch: Unable to load libTevraTraining.so. dlerror(): [{}]",
                text != nullptr ? text : "Unknown error");
    throw std::runtime_error("Unable to open libTevraTraining library.");
  }
  // The symbol comes back untyped, so the cast must match the signature the library exports; the
  // compiler cannot check it.
  const auto create = reinterpret_cast<CreateTevraTrainingInterfaceFn_t>(
      pal::dynamicloading::dlSym(library, "createTevraTrainingInterface"));
  if (create == nullptr) {
    tevra::logf(logger, kError, "libtorch: Unable to resolve createTevraTrainingInterface symbol");
    throw std::runtime_error("Unable to resolve createTevraTrainingInterface.");
  }
  // Resolved before create() is called, so an interface object never exists without a way to
  // destroy it.
  m_destroy = reinterpret_cast<DestroyTevraTrainingInterfaceFn_t>(
      pal::dynamicloading::dlSym(library, "destroyTevraTrainingInterface"));
  if (m_destroy == nullptr) {
    tevra::logf(logger, kError, "libtorch: Unable to resolve destroyTevraTrainingInterface symbol");
    throw std::runtime_error("Unable to resolve destroyTevraTrainingInterface.");
  }
  m_interface = create();
  if (m_interface == nullptr) {
    tevra::logf(logger, kError, "libtorch: Unable to create TevraTraining interface");
    throw std::runtime_error("Unable to create TevraTraining interface.");
  }
  // No destructor runs for a throwing constructor: the interface must not be left behind.
  try {
    m_interface->initialize(ctx, config);
  } catch (...) {
    m_destroy(std::exchange(m_interface, nullptr));
    throw;
  }
  tevra::logf(logger, kVerbose, "libtorch: init complete : {} usec", microsecondsSince(start));
}

// The object was allocated inside the library, so the library's function frees it rather than
// delete. The LoRA config is released after it.
LibTorchEngine::~LibTorchEngine() {
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kVerbose, "libtorch: destroyed");
  if (m_interface != nullptr && m_destroy != nullptr) m_destroy(std::exchange(m_interface, nullptr));
  m_loraConfig.reset();
}

// Shared guard for the forwarding methods. It logs the problem, and the caller then returns its
// own empty value or leaves its outputs alone.
bool LibTorchEngine::haveInterface() const {
  if (m_interface != nullptr) return true;
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kError, "libtorch: Training interface not initialized");
  return false;
}

// Token input is refused here with this engine's own log line; the overload taking named byte
// buffers does the real work.
size_t LibTorchEngine::process(const std::vector<int32_t>&, std::vector<float>&, bool) {
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kError, "libtorch: process not implemented for training engine");
  return 0;
}

// Engine::process(tokens) also lands here, since it forwards to the Tensor overload.
size_t LibTorchEngine::process(const std::vector<int32_t>&, Tensor&, bool) {
  tevra::logf(m_env ? m_env->getLogger() : nullptr, kError, "libtorch: process not implemented for training engine");
  return 0;
}

// Returns the library's count unchanged. The elapsed time goes only to the verbose log, not to
// m_kpis as in GpuEngine, and an exception from the library passes through to the caller.
size_t LibTorchEngine::process(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                               std::vector<uint8_t>& output) {
  tevra::profiling::TraceScope scope(this, "process");
  const auto start = Clock::now();
  if (!haveInterface()) return 0;
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "libtorch: inference start");
  const size_t count = m_interface->process(inputs, output);
  tevra::logf(logger, kVerbose, "libtorch: inference complete : {} usec", microsecondsSince(start));
  return count;
}

// Without an interface the output arguments keep the values the caller gave them; the same holds
// for the two getters below.
void LibTorchEngine::getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                                    uint64_t& byteWidth) {
  if (haveInterface()) m_interface->getTensorParam(kind, dataType, scale, offset, byteWidth);
}

void LibTorchEngine::getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) {
  if (haveInterface()) m_interface->getTensorDimensions(kind, dims);
}

void LibTorchEngine::getInputTensorNames(std::unordered_set<std::string>& names) {
  if (haveInterface()) m_interface->getInputTensorNames(names);
}

// An empty result can mean a missing interface as well as whatever the library returned, so check
// the log to tell them apart. The training data is passed by non-const reference, so do not assume
// it is unchanged afterwards.
std::vector<float> LibTorchEngine::run_on_device_training(TrainingData& data) {
  tevra::profiling::TraceScope scope(this, "run_on_device_training");
  const auto start = Clock::now();
  if (!haveInterface()) return {};
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "libtorch: run_on_device_training start");
  std::vector<float> result = m_interface->run_on_device_training(data);
  tevra::logf(logger, kVerbose, "libtorch: run_on_device_training complete : {} usec", microsecondsSince(start));
  return result;
}

// With a LoRA config, the name must belong to one of its adapters, or the save stops before
// reaching the library. Without one, any name goes through with empty sections and metadata.
bool LibTorchEngine::saveLoraAdapter(const std::string& name) {
  tevra::profiling::TraceScope scope(this, "saveLoraAdapter");
  const auto start = Clock::now();
  if (!haveInterface()) return false;
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "libtorch: saveLoraAdapter start: {}", name);
  std::vector<std::string> sections;
  std::string metadata;
  if (m_loraConfig) {
    const std::shared_ptr<LoraAdapter> adapter = m_loraConfig->getAdapter(name);
    if (!adapter) {
      tevra::logf(logger, kError, "libtorch: Could not find lora adapters config to save");
      return false;
    }
    // Copied, not moved, because the adapter is held by shared pointer and must keep its own
    // values for later saves.
    sections = adapter->binSections;
    metadata = adapter->metadataDlc;
  }
  // The local copies are not used again, so they can be moved into the call.
  const bool saved = m_interface->saveLoraAdapter(name, std::move(sections), std::move(metadata));
  tevra::logf(logger, kVerbose, "libtorch: saveLoraAdapter complete : {} usec", microsecondsSince(start));
  return saved;
}

// The path goes to the library as given. The "complete" line is logged even when the result is
// false, so judge success by the return value.
bool LibTorchEngine::save_snapshot(const std::string& path) {
  tevra::profiling::TraceScope scope(this, "save_snapshot");
  if (!haveInterface()) return false;
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "libtorch: save_snapshot start: {}", path);
  const bool saved = m_interface->save_snapshot(path);
  tevra::logf(logger, kVerbose, "libtorch: save_snapshot complete");
  return saved;
}

// Follows the same pattern as save_snapshot; a false result comes either from the missing
// interface or from the library itself.
bool LibTorchEngine::load_snapshot(const std::string& path) {
  tevra::profiling::TraceScope scope(this, "load_snapshot");
  if (!haveInterface()) return false;
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "libtorch: load_snapshot start: {}", path);
  const bool loaded = m_interface->load_snapshot(path);
  tevra::logf(logger, kVerbose, "libtorch: load_snapshot complete");
  return loaded;
}

// Separate from save_snapshot: each calls its own library function, and only snapshots have a
// matching load method in this class.
bool LibTorchEngine::save_training_parameters(const std::string& path) {
  tevra::profiling::TraceScope scope(this, "save_training_parameters");
  if (!haveInterface()) return false;
  const auto logger = m_env ? m_env->getLogger() : nullptr;
  tevra::logf(logger, kVerbose, "libtorch: save_training_parameters start: {}", path);
  const bool saved = m_interface->save_training_parameters(path);
  tevra::logf(logger, kVerbose, "libtorch: save_training_parameters complete");
  return saved;
}

}  // namespace dunmar
