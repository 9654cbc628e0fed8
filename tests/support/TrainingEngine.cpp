/*
 * Builds engines that answer from a script and records them for the test to inspect. The hook
 * registers a creator with the factory; each build copies the current script into a new engine and
 * appends that engine to the shared list. The hook and the creator meet only in Shared, whose
 * mutex guards the script and the list. An engine's own records have no lock.
 */
#include "TrainingEngine.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "dunmar/engines/EngineFactory.hpp"

namespace tevra::test {

namespace {

constexpr const char* kType = "libtorch";

}  // namespace

ScriptedTrainingEngine::ScriptedTrainingEngine(dunmar::Context& ctx, const nlohmann::json& config,
                                               TrainingScript given)
    : dunmar::Engine(ctx, kType, config), script(std::move(given)),
      m_config(std::make_unique<nlohmann::json>(config)) {
  m_features = script.features;
}

// Defined here, where nlohmann::json is complete; the header only forward-declares it, and the
// unique_ptr needs the full type to delete it.
ScriptedTrainingEngine::~ScriptedTrainingEngine() = default;

size_t ScriptedTrainingEngine::process(const std::vector<int32_t>&, std::vector<float>&, bool) { return 0; }

size_t ScriptedTrainingEngine::process(const std::vector<int32_t>&, dunmar::Tensor&, bool) { return 0; }

void ScriptedTrainingEngine::getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                                            uint64_t& byteWidth) {
  // Recorded before the failure check, so queries that throw are listed too.
  queriedKinds.push_back(kind);
  if (script.fail) throw std::runtime_error("Engine not initialized");
  dataType = script.dataType;
  scale = script.scale;
  offset = script.offset;
  byteWidth = script.byteWidth;
}

void ScriptedTrainingEngine::getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) {
  queriedKinds.push_back(kind);
  if (script.fail) throw std::runtime_error("Engine not initialized");
  if (kind == 0) dims = script.noiseDims;
  // Kinds other than 0 and 30 leave `dims` alone. For kind 0 an empty script list does empty it.
  if (kind == 30 && !script.timestepDims.empty()) dims = script.timestepDims;
}

std::vector<float> ScriptedTrainingEngine::run_on_device_training(dunmar::TrainingData& data) {
  if (script.fail) throw std::runtime_error("Engine not initialized");
  // Unlike the tensor queries, a call that fails is not recorded.
  trained.push_back(data);
  return script.result;
}

bool ScriptedTrainingEngine::saveLoraAdapter(const std::string& path) {
  savedAdapters.push_back(path);
  return script.saveAnswer;
}

TrainingEngineHook::TrainingEngineHook(TrainingScript script) : m_shared(std::make_shared<Shared>()) {
  m_shared->script = std::move(script);
  // The creator holds only a weak reference, so it does not extend the life of the script and
  // engines beyond the hook; called later, it throws.
  std::weak_ptr<Shared> weak = m_shared;
  dunmar::detail::registerTestEngine(
      kType, [weak](dunmar::Context& ctx, const nlohmann::json& config) -> std::shared_ptr<dunmar::Engine> {
        const auto shared = weak.lock();
        if (!shared) throw std::runtime_error(std::string(kType) + ": engine not found");
        TrainingScript script;
        {
          // Locked only for the copy, leaving the mutex free while the engine is constructed. A
          // setScript() in that gap affects the next engine, not this one.
          std::lock_guard<std::mutex> lock(shared->mutex);
          script = shared->script;
        }
        auto engine = std::make_shared<ScriptedTrainingEngine>(ctx, config, std::move(script));
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->engines.push_back(engine);
        return engine;
      });
}

TrainingEngineHook::~TrainingEngineHook() { dunmar::detail::registerTestEngine(kType, nullptr); }

void TrainingEngineHook::setScript(const TrainingScript& script) {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  m_shared->script = script;
}

std::vector<std::shared_ptr<ScriptedTrainingEngine>> TrainingEngineHook::engines() const {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->engines;
}

std::shared_ptr<ScriptedTrainingEngine> TrainingEngineHook::last() const {
  std::lock_guard<std::mutex> lock(m_shared->mutex);
  return m_shared->engines.empty() ? nullptr : m_shared->engines.back();
}

}  // namespace tevra::test
