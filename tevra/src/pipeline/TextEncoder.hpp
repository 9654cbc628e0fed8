// The "text-encoder" (or "lut-encoder") node: encodes each text at once and routes the
// embedding to the pipeline's data loader, or through a primary connection into the
// accumulator; execute hands the last output to the embedding callback.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/Node.hpp"

namespace tevra {
class Embedding;
}

namespace tevra::pipeline {

class TextEncoder : public Node {
 public:
  // `config` is {key: embedding object}. Throws the validator's, the JSON library's and the
  // embedding's errors.
  TextEncoder(const nlohmann::json& config, const Context& context);
  ~TextEncoder() override;

  int32_t execute(const void* userData, const std::shared_ptr<ProfileStat>& stat,
                  const nlohmann::json& options) override;
  int32_t applyLora(const std::string& adapterName, const std::string& role,
                    const std::shared_ptr<ProfileStat>& stat) override;
  int32_t applyLoraStrength(const std::string& tensorName, const std::string& role, float strength) override;
  // A connected node outside a pipeline with an accumulator refuses the text (-1) before it
  // encodes; a failed encoding is -10 "TextEncoder::setTextInputData failed".
  int32_t setTextInputData(int32_t name, const char* text, const std::shared_ptr<ProfileStat>& stat) override;
  int32_t setEmbeddingOutputCallback(int32_t name, TevraNode_EmbeddingOutputCallback_t callback) override;

  const std::vector<uint8_t>& output() const noexcept { return m_output; }
  Embedding& embedding() noexcept { return *m_embedding; }

 private:
  std::shared_ptr<Embedding> m_embedding;
  std::vector<uint8_t> m_output;
  std::vector<uint32_t> m_dimensions;
  TevraNode_EmbeddingOutputCallback_t m_callback = nullptr;
};

}  // namespace tevra::pipeline
