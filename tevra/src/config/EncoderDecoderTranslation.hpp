// Translation of a validated "encoder-decoder" object into the engine-level object that the
// model factory, the U-Net and the training engine read: hyphenated keys become underscored
// ones, the backend, checkpoint, training and optimizer settings move into one engine object,
// and the LoRA object takes the engine-level layout ("loraConfig"). Pure functions of their
// source: a key is written only when its source is present, its value copied unchanged; no
// "version" is carried. Nothing is checked and nothing thrown on a validated source.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tevra {

// Writes into `out` (normally null): "type", the engine's target tensor for a U-Net, "engine"
// and "scheduler"."path".
void translateEncoderDecoderConfig(const nlohmann::json& encoderDecoder, nlohmann::json& out);
// Writes only when the engine's "version" equals the number 1.
void translateEncoderDecoderEngineConfig(const nlohmann::json& engine, nlohmann::json& out);
void translateEncoderDecoderLoraConfig(const nlohmann::json& lora, nlohmann::json& out);

}  // namespace tevra
