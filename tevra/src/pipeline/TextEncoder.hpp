// The "text-encoder" (or "lut-encoder") node: encodes each text at once and routes the
// embedding to the pipeline's data loader, or through a primary connection into the
// accumulator; execute hands the last output to the embedding callback.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "pipeline/EncoderNode.hpp"

namespace tevra::pipeline {

class TextEncoder : public EncoderNode {
 public:
  // `config` is {key: embedding object}. Throws the validator's, the JSON library's and the
  // embedding's errors.
  TextEncoder(const nlohmann::json& config, const Context& context);
  ~TextEncoder() override;

  // A connected node outside a pipeline with an accumulator refuses the text (-1) before it
  // encodes; a failed encoding is -10 "TextEncoder::setTextInputData failed".
  int32_t setTextInputData(int32_t name, const char* text, const std::shared_ptr<ProfileStat>& stat) override;
};

}  // namespace tevra::pipeline
