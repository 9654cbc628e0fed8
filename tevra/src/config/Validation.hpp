// Validators of the configuration objects and the helpers every reader of a validated
// configuration shares. Each validator returns or throws one tevra::Exception (-8 for
// structure and JSON types, -9 for values).
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "support/JsonNumber.hpp"

namespace tevra::config {

// State of one validation run (the construction of one configuration object). Passed by
// reference to the validators of that run and never shared between runs, so configurations
// can be validated on several threads at once.
struct ValidationRun {
  bool posIdDimMark = false;   // a QnnHtp object of this run holds "pos-id-dim"
  bool ropeThetaMark = false;  // a QnnHtp object of this run holds "rope-theta"
};

// The one test of a "version" value: numeric and equal to 1 as a signed 32-bit integer.
bool versionIsOne(const nlohmann::json& version) noexcept;

// Root of a dialog configuration: requires "dialog", normalises kv-share, validates the dialog.
void validateDialogConfig(nlohmann::json& root, ValidationRun& run);
void validateDialogConfig(nlohmann::json& root);
// Moves a kv-share dialog's secondary-engine "enable-in-memory-kv-share" into "kv-share".
void normalizeKvShare(nlohmann::json& root);

// The "dialog" object. The one-argument form is a run of its own.
void validateDialog(const nlohmann::json& dialog, ValidationRun& run);
void validateDialog(const nlohmann::json& dialog);
void validateDebug(const nlohmann::json& debug);

void validateContext(const nlohmann::json& context);
// Copies the keys the engine-level context reads from source["context"] into dest["context"].
void normalizeContext(const nlohmann::json& source, nlohmann::json& dest);

void validateTokenizer(const nlohmann::json& tokenizer);
void validateEmbedding(const nlohmann::json& embedding);
void validateHarmony(const nlohmann::json& harmony);

void validateLade(const nlohmann::json& lade);
void validateSpd(const nlohmann::json& spd);
void validateMultistream(const nlohmann::json& multistream);
void validateEaglet(const nlohmann::json& eaglet);
void validateSsdQ1(const nlohmann::json& ssdQ1);

// The dialog's "engine" value (one engine object, or two told apart by "role"), given the
// dialog type.
void validateEngines(const nlohmann::json& engines, std::string_view dialogType,
                     ValidationRun& run);
// One engine object of a dialog with its "cache-groups" entries and sub-objects.
void validateEngine(const nlohmann::json& engine, std::string_view dialogType, ValidationRun& run);
// An engine's "backend" object with its QnnHtp, QnnGenAiTransformer or QnnGpu object.
void validateBackend(const nlohmann::json& backend, ValidationRun& run);
// Sets the run's marks for "pos-id-dim" and "rope-theta".
void validateQnnHtp(const nlohmann::json& qnnHtp, ValidationRun& run);
void validateQnnGenAiTransformer(const nlohmann::json& transformer);

// A "model" object with its binary, library, checkpoint and positional-encoding objects;
// reads the run's marks.
void validateModel(const nlohmann::json& model, ValidationRun& run);
void validateBinary(const nlohmann::json& binary);
void validateLibrary(const nlohmann::json& library);
void validateCheckpoint(const nlohmann::json& checkpoint);
// One positional-encoding value with its "rope-scaling" object; a non-object passes.
void validatePositionalEncoding(const nlohmann::json& encoding);

// The lora version of a "lora" object: 1, 2 or 3, or kUnsupportedLoraVersion. An absent
// "lora-version" is 2; an integer counts by its low eight bits, a floating-point value is cut
// toward zero (negatives to 0, clamped) first, a boolean is 1 or unsupported; any other JSON
// type throws the JSON library's type error. Validation and translation both read it here.
inline constexpr uint8_t kUnsupportedLoraVersion = 0;
uint8_t loraVersionOf(const nlohmann::json& lora);
void validateLora(const nlohmann::json& lora);
// One element of "adapters", given the lora version of its "lora" object.
void validateLoraAdapter(const nlohmann::json& adapter, uint8_t loraVersion);

// A "longcontext" value with its "keydiff" and "sliding-window" blocks.
void validateLongcontext(const nlohmann::json& longcontext);

// The root of a standalone-engine configuration text: the one key "standalone-engine".
void validateStandaloneEngineRoot(const nlohmann::json& root);

void validateTrainingConfig(const nlohmann::json& training);
void validateOptimizerConfig(const nlohmann::json& optimizer);

}  // namespace tevra::config
