// Translation of a validated "embedding" object into the encoder-level configuration: the
// object the encoder factory reads ("context", "prompt", "tokenizer", "engine", "type",
// "lut-path", "truncate-input"), with the engine-level configuration under "engine".
// Pure functions of their source; a member the source lacks is not written.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tevra::config {

// `out` starts as JSON null.
void translateEmbeddingConfig(const nlohmann::json& embedding, nlohmann::json& out);
// Nothing is written unless the engine's "version" is 1.
void translateEmbeddingEngineConfig(const nlohmann::json& engine, nlohmann::json& out);
void translateEmbeddingLoraConfig(const nlohmann::json& lora, nlohmann::json& out);

}  // namespace tevra::config
