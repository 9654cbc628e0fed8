// The diffusion U-Net trained on the device by its engine: the one kind of encoder-decoder
// model. Its training step prepares, per iteration and batch, the noise (drawn or given), the
// timestep (drawn or given) and the noised model input (from its noise scheduler), writes the
// three lists into the training map and hands the map to the engine's on-device training.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/encoders/EncoderDecoder.hpp"

namespace dunmar {

class CPUGenerator;
class DiffusionScheduler;

class UNET final : public EncoderDecoder {
 public:
  // Reads the engine-level configuration: "context" (optional, for the engine's context),
  // "engine" (mandatory: the engine factory's configuration, whose engine must output
  // embeddings; "training_config"."random_seed" seeds the generator, 0 when absent) and
  // "scheduler"."path" (optional: the noise scheduler's settings file). Throws the
  // mandatory-key text for a missing "engine", std::runtime_error "engine must output
  // embeddings", the JSON library's type errors for wrongly typed keys, and whatever the
  // context, engine and scheduler factories throw.
  UNET(const std::shared_ptr<Env>& env, const nlohmann::json& config);
  ~UNET() override;

  bool saveLoraAdapter(const std::string& adapter, const std::string& role) override;
  // Reads "image_embeddings" (required: I iterations, B = the first iteration's batches),
  // "noise_input" and "timestep" (optional), writes "noisy_model_input", "noise_input" and
  // "timestep" (I iterations of B batches each), then returns the engine's training result.
  // Bad training data throws std::runtime_error before the map is written.
  std::vector<float> encode(TrainingData& data) override;
  void get_dimensions(std::vector<uint32_t>& dims, LayerType layer) override;
  void get_tensorQuantParam(std::string& dataType, double& scale, int32_t& offset, uint64_t& byteWidth,
                            LayerType layer) override;

  uint32_t randomSeed() const noexcept { return m_randomSeed; }
  int32_t trainTimesteps() const noexcept { return m_trainTimesteps; }
  const std::shared_ptr<DiffusionScheduler>& scheduler() const noexcept { return m_scheduler; }

 private:
  // Layer kinds of the engine's noise and timestep inputs.
  static constexpr int32_t kNoiseLayer = 0;
  static constexpr int32_t kTimestepLayer = 30;

  Tensor makeNoise(const Tensor& input, size_t iteration, size_t batch);
  Tensor makeTimestep(int32_t& timestep);
  Engine& engine() const;

  std::unique_ptr<nlohmann::json> m_config;
  std::shared_ptr<DiffusionScheduler> m_scheduler;
  std::shared_ptr<CPUGenerator> m_generator;
  uint32_t m_randomSeed = 0;
  int32_t m_trainTimesteps = 1000;
};

}  // namespace dunmar
