// The "image-encoder" node: collects the model's inputs, encodes when the set is complete and
// routes the embedding to the data loader, or through a primary connection into the
// accumulator (with one segment record per image); execute hands it to the callback.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pipeline/EncoderNode.hpp"

namespace tevra::pipeline {

class ImageEncoder : public EncoderNode {
 public:
  // `config` is {"image-encoder": embedding object}; the encoder is built with "pooled-output"
  // false and "disable-kv-cache" true. A model input outside the node's table throws
  // tevra::Exception -1 "ImageEncoder meet unsupported input layer of model".
  ImageEncoder(const nlohmann::json& config, const Context& context);
  ~ImageEncoder() override;

  int32_t setImageInputData(int32_t name, const void* data, uint64_t size,
                            const std::shared_ptr<ProfileStat>& stat) override;
  bool registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) override;

  size_t pendingInputs() const noexcept { return m_pending.size(); }
  int32_t visionHeight() const noexcept { return m_visionHeight; }
  int32_t visionWidth() const noexcept { return m_visionWidth; }

 private:
  // Routes a completed encoding; `accumulator` is the connected node's (checked beforehand).
  void route(Accumulator* accumulator);

  std::unordered_map<std::string, std::vector<uint8_t>> m_pending;
  std::unordered_map<int32_t, std::string> m_inputs;
  int32_t m_visionHeight = 0;
  int32_t m_visionWidth = 0;
};

}  // namespace tevra::pipeline
