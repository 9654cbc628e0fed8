// The kind of a model input or output: key of each NPU model's map from layer to tensor name.
// The graph layer reads three of them; the models add their own.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace dunmar {

enum LayerType : int32_t {
  LAYER_INPUT = 0,           // token ids ("input_ids") or pixel values
  LAYER_OUTPUT = 1,          // logits or image features
  LAYER_ATTENTION_MASK = 2,  // "attention_mask"
};

using LayerNameMap = std::map<LayerType, std::string>;

}  // namespace dunmar
