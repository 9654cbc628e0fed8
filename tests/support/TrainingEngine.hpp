// A scripted training engine of type "libtorch" for the encoder-decoder tests. While a
// TrainingEngineHook lives, dunmar::Engine::create builds it for {"type": "libtorch"} through
// the factory's test hook; without one the factory refuses the type as the shipped library
// does. Each engine follows the hook's script as it stood when the engine was built and keeps
// what it was asked.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/engines/Engine.hpp"

namespace tevra::test {

struct TrainingScript {
  uint32_t features = 15;  // the training engine's word: logits, embeddings, bit 4, dynamic load
  std::vector<uint32_t> noiseDims;     // what getTensorDimensions writes for layer kind 0
  std::vector<uint32_t> timestepDims;  // ... for kind 30; empty: the caller's list is left
  std::string dataType = "QNN_DATATYPE_FLOAT_32";  // getTensorParam's answer
  double scale = 1.0;
  int32_t offset = 0;
  uint64_t byteWidth = 4;
  std::vector<float> result;  // the training result
  bool saveAnswer = true;     // what saveLoraAdapter returns
  // The tensor queries and the training step throw std::runtime_error "Engine not initialized".
  bool fail = false;
};

class ScriptedTrainingEngine : public dunmar::Engine {
 public:
  ScriptedTrainingEngine(dunmar::Context& ctx, const nlohmann::json& config, TrainingScript script);
  ~ScriptedTrainingEngine() override;

  using dunmar::Engine::process;
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, dunmar::Tensor& logits, bool logits_all) override;
  void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& byteWidth) override;
  void getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) override;
  std::vector<float> run_on_device_training(dunmar::TrainingData& data) override;
  bool saveLoraAdapter(const std::string& path) override;

  const nlohmann::json& config() const noexcept { return *m_config; }

  const TrainingScript script;
  // A copy of the map of every training call, in order.
  std::vector<dunmar::TrainingData> trained;
  std::vector<std::string> savedAdapters;
  std::vector<int32_t> queriedKinds;

 private:
  std::unique_ptr<nlohmann::json> m_config;
};

class TrainingEngineHook {
 public:
  explicit TrainingEngineHook(TrainingScript script = {});
  ~TrainingEngineHook();
  TrainingEngineHook(const TrainingEngineHook&) = delete;
  TrainingEngineHook& operator=(const TrainingEngineHook&) = delete;

  // The script of engines built from now on.
  void setScript(const TrainingScript& script);
  std::vector<std::shared_ptr<ScriptedTrainingEngine>> engines() const;
  // The engine built last; null before any.
  std::shared_ptr<ScriptedTrainingEngine> last() const;

  struct Shared {
    std::mutex mutex;
    TrainingScript script;
    std::vector<std::shared_ptr<ScriptedTrainingEngine>> engines;
  };

 private:
  std::shared_ptr<Shared> m_shared;
};

}  // namespace tevra::test
