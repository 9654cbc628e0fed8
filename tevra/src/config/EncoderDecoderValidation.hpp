// Validators of the encoder-decoder configuration: the "encoder-decoder" object with its engine
// (a training backend, a checkpoint model with optional LoRA adapters, training and optimizer
// parameters) and its noise-scheduler object. They follow their own rules, not those of the
// dialog's objects of the same names. Each throws tevra::Exception on the first fault: -8 for
// structure and JSON types, -9 for values; the LoRA validator also lets the JSON library's
// type error 302 through for a "lora-version" that is not a number.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tevra {

// The value of the "encoder-decoder" key, its engine object included.
void validateEncoderDecoderConfig(const nlohmann::json& encoderDecoder);
void validateEncoderDecoderSchedulerConfig(const nlohmann::json& scheduler);
void validateEncoderDecoderBackendConfig(const nlohmann::json& backend);
// The model object and its "checkpoint" object.
void validateEncoderDecoderModelConfig(const nlohmann::json& model);
void validateEncoderDecoderLoraConfig(const nlohmann::json& lora);
void validateEncoderDecoderTrainingConfig(const nlohmann::json& training);
void validateEncoderDecoderOptimizerConfig(const nlohmann::json& optimizer);

// The whole document of an encoder-decoder configuration text: an object holding only
// "encoder-decoder".
void validateEncoderDecoderDocument(const nlohmann::json& document);

}  // namespace tevra
