// The image encoder ("ImageEncoder"): one engine whose model takes named image inputs and
// outputs embeddings. The output dimensions are the engine's, read once at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/encoders/Encoder.hpp"

namespace dunmar {

class ImageEncoder : public Encoder {
 public:
  // Throws the mandatory-key error for "engine", std::runtime_error "engine must output
  // embeddings", and the context's and engine factory's errors.
  ImageEncoder(const std::shared_ptr<Env>& env, const nlohmann::json& config);
  ~ImageEncoder() override;

  // The engine run: false with the State holding "engine image encoder failed".
  bool encode(const Inputs& inputs, std::vector<uint8_t>& embeddings) override;
  using Encoder::encode;

  void input_names(std::unordered_set<std::string>& names) override;
  void output_dimensions(std::vector<uint32_t>& dimensions) override { dimensions = m_dimensions; }
  // The output tensor's parameters; what the engine leaves unset keeps the caller's value.
  void outputTensorQuantParam(std::string& dataType, double& scale, int32_t& offset, float& elementBytes) override;
  // std::runtime_error "Engine not initialized" without an engine.
  void get_dimensions(std::vector<uint32_t>& dimensions, uint32_t tensor) override;
  void get_tensorQuantParam(std::string& dataType, double& scale, int32_t& offset, uint64_t& elementBytes,
                            uint32_t tensor) override;

 private:
  std::vector<uint32_t> m_dimensions;
};

}  // namespace dunmar
