// Validators of the embedding configuration, from its root down to the LoRA objects of its
// engine's model. Each returns or throws one tevra::Exception (-8 for structure and JSON
// types, -9 for values); a few engine values are read before their type is tested and then
// throw the JSON library's type error.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tevra::config {

// A whole embedding configuration: the root holds "embedding" only.
void validateEmbeddingRootConfig(const nlohmann::json& root);
// One "embedding" object; `requireParts` makes "context", "engine" and "tokenizer" required.
void validateEmbeddingConfig(const nlohmann::json& embedding, bool requireParts);
void validateEmbeddingContextConfig(const nlohmann::json& context);
void validateEmbeddingTokenizerConfig(const nlohmann::json& tokenizer);
void validateEmbeddingPromptConfig(const nlohmann::json& prompt);

// The "engine" object with its backend and model subtrees.
void validateEmbeddingEngineConfig(const nlohmann::json& engine);
void validateEmbeddingBackendConfig(const nlohmann::json& backend);
void validateEmbeddingQnnHtpConfig(const nlohmann::json& qnnHtp);
void validateEmbeddingBinaryConfig(const nlohmann::json& binary);
void validateEmbeddingLibraryConfig(const nlohmann::json& library);
void validateEmbeddingCheckpointConfig(const nlohmann::json& checkpoint);
// `visionParam`: the model holding the encoding also has "vision-param".
void validateEmbeddingPositionalEncodingConfig(const nlohmann::json& encoding, bool visionParam);
void validateEmbeddingLoraConfig(const nlohmann::json& lora);

}  // namespace tevra::config
