// What the text and image encoder nodes share: the wrapped embedding, the output buffer of
// the last encoding with its dimensions, the embedding callback that execute delivers it to,
// the LoRA forwarders, and the output's quantisation as the embedding reports it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/Node.hpp"

namespace tevra {
class Embedding;
}

namespace tevra::pipeline {

struct OutputQuantization {
  std::string dataType = "QNN_DATATYPE_FLOAT_32";
  double scale = 1.0;
  int32_t offset = 0;
  float bytesPerElement = 4.0f;

  // Elements in `bytes` output bytes, in exact arithmetic (0 for an element size of 0).
  uint64_t elements(uint64_t bytes) const noexcept;
};

class EncoderNode : public Node {
 public:
  ~EncoderNode() override;

  // Hands the output to the callback (also when empty) and empties it; returns 0.
  int32_t execute(const void* userData, const std::shared_ptr<ProfileStat>& stat,
                  const nlohmann::json& options) override;
  int32_t applyLora(const std::string& adapterName, const std::string& role,
                    const std::shared_ptr<ProfileStat>& stat) override;
  int32_t applyLoraStrength(const std::string& tensorName, const std::string& role, float strength) override;
  // Only the kind's output name; any other: tevra::Exception -1 naming it.
  int32_t setEmbeddingOutputCallback(int32_t name, TevraNode_EmbeddingOutputCallback_t callback) override;

  const std::vector<uint8_t>& output() const noexcept { return m_output; }
  Embedding& embedding() noexcept { return *m_embedding; }

 protected:
  // `outputName` is the kind's embedding output, `outputRefusal` the message for others.
  EncoderNode(const nlohmann::json& config, int32_t outputName, const char* outputRefusal);

  OutputQuantization outputQuantization();

  std::shared_ptr<Embedding> m_embedding;
  std::vector<uint8_t> m_output;
  std::vector<uint32_t> m_dimensions;

 private:
  TevraNode_EmbeddingOutputCallback_t m_callback = nullptr;
  int32_t m_outputName;
  const char* m_outputRefusal;
};

}  // namespace tevra::pipeline
