// The engine of type "libtorch": the work is done by the outside training library
// libTevraTraining.so, which the constructor loads (by name, never closed) and whose
// interface object it creates and initializes. The engine forwards on-device training,
// adapter saving, snapshots, training-parameter saving, the input/output form of `process`
// and the tensor queries to that object, with logging and timing around the calls, and runs
// no model of its own. The engine factory does not build it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/engines/Engine.hpp"

class TevraTrainingInterface;

namespace dunmar {

class LoraConfig;

class LibTorchEngine : public Engine {
 public:
  // Throws std::runtime_error "Error in parsing params - <text>" for a "loraConfig" that
  // cannot be read (the State then reports it), "Unable to open libTevraTraining library.",
  // "Unable to resolve createTevraTrainingInterface.", "Unable to resolve
  // destroyTevraTrainingInterface.", "Unable to create TevraTraining interface.", and
  // whatever the interface's initialize throws (the interface is destroyed first).
  LibTorchEngine(Context& ctx, const nlohmann::json& config);
  // Destroys the interface through the library, once.
  ~LibTorchEngine() override;

  using Engine::process;
  // Refused: "libtorch: process not implemented for training engine", 0.
  size_t process(const std::vector<int32_t>& tokens, std::vector<float>& logits, bool logits_all) override;
  size_t process(const std::vector<int32_t>& tokens, Tensor& logits, bool logits_all) override;
  // Forwarded to the interface; its count passes on unchanged.
  size_t process(const std::unordered_map<std::string, std::vector<uint8_t>>& inputs,
                 std::vector<uint8_t>& output) override;
  // The three queries go straight to the interface.
  void getTensorParam(int32_t kind, std::string& dataType, double& scale, int32_t& offset,
                      uint64_t& byteWidth) override;
  void getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) override;
  void getInputTensorNames(std::unordered_set<std::string>& names) override;
  std::vector<float> run_on_device_training(TrainingData& data) override;
  // With a LoRA configuration the adapter must be configured; its "bin-sections" and
  // "metadata-dlc" go to the interface (empty without a LoRA configuration).
  bool saveLoraAdapter(const std::string& name) override;
  bool save_snapshot(const std::string& path) override;
  bool load_snapshot(const std::string& path) override;
  bool save_training_parameters(const std::string& path) override;

  // 0 without a "loraConfig", else the configuration's version (1 or 2; 0 when it names none).
  uint8_t getLoraVersion() const noexcept { return m_loraVersion; }

 private:
  // Logs "libtorch: Training interface not initialized" and returns false when there is no
  // interface.
  bool haveInterface() const;

  TevraTrainingInterface* m_interface = nullptr;
  void (*m_destroy)(TevraTrainingInterface*) = nullptr;
  uint8_t m_loraVersion = 0;
  std::shared_ptr<LoraConfig> m_loraConfig;
};

}  // namespace dunmar
