// The "diffuser" node: one encoder-decoder built for a diffusion U-Net, trained on tensors
// staged in the pipeline's data loader under its four input names. Executing it does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pipeline/Node.hpp"

namespace tevra {
class EncoderDecoder;
}

namespace tevra::pipeline {

class Unet : public Node {
 public:
  // `config` is {"diffuser": encoder-decoder object}; its "type" becomes "unet". Its engine's
  // "type" is the node's mode, its "training-config" gives the batch size and iterations.
  // Throws the validator's and the encoder-decoder's errors.
  Unet(const nlohmann::json& config, const Context& context);
  ~Unet() override;

  int32_t execute(const void* userData, const std::shared_ptr<ProfileStat>& stat,
                  const nlohmann::json& options) override;
  // Completes the required tensors (batches repeated up to the batch size, iterations up to
  // the iteration count), checks every staged name and runs one training pass. -1 without a
  // data loader or for data that does not fit; repetitions already made stay.
  int32_t train() override;
  int32_t saveLora(const std::string& adapterName, const std::string& role,
                   const std::shared_ptr<ProfileStat>& stat) override;
  // Names 300 to 303: the tensor goes to the data loader in the model input's shape and
  // quantisation; without a loader nothing is stored.
  int32_t setEmbeddingInputData(int32_t name, const void* data, uint64_t size,
                                const std::shared_ptr<ProfileStat>& stat) override;

  const std::shared_ptr<EncoderDecoder>& encoderDecoder() const noexcept { return m_encoderDecoder; }

 private:
  void prepareTrainingData(DataLoader& loader) const;
  void checkTrainingData(DataLoader& loader, const std::string& name) const;

  std::shared_ptr<EncoderDecoder> m_encoderDecoder;
};

}  // namespace tevra::pipeline
