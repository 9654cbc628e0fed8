// The encoder-decoder configuration's object tables. Every object is checked in the rule
// engine's order (object test, required keys, then each key in ascending order, nested objects
// depth first), except the model's "checkpoint", which is checked after the model's keys.
#include "config/EncoderDecoderValidation.hpp"

#include <array>
#include <string>
#include <string_view>

#include "config/Schema.hpp"

namespace tevra {

namespace {

using config::KeyRule;
using config::NoState;
using config::Schema;
using config::ValidationRun;
using config::ValueType;
using config::fail;
using config::failWithValue;
using config::isSortedKeys;
using config::isSortedRules;
using nlohmann::json;

// Used for faults of structure, such as a missing object or an adapter that does not fit the LoRA
// version; kValue is for content that is not allowed.
constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// The state belongs to the caller, who can read after the call what the rules recorded in it; the
// ValidationRun lasts for this one call only.
template <class State>
void run(const Schema<State>& schema, const json& value, State& state) {
  ValidationRun once;
  config::runSchema(schema, value, state, once);
}

void run(const Schema<NoState>& schema, const json& value) {
  NoState none;
  run(schema, value, none);
}

// A nested object's validator as a key rule.
template <void (*Validate)(const json&)>
void nested(const json& value, NoState&, ValidationRun&) {
  // Taking the validator as a template argument gives it the signature a rule needs. The nested
  // validator receives only the value and starts its own run.
  Validate(value);
}

// ---- scheduler ------------------------------------------------------------------------------

constexpr std::array<std::string_view, 2> kSchedulerRequired{"path", "version"};
constexpr std::array<KeyRule<NoState>, 2> kSchedulerRules{{
    {"path", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kSchedulerRules));
constexpr Schema<NoState> kScheduler{{"scheduler"}, kSchedulerRequired, kSchedulerRules};

// ---- backend --------------------------------------------------------------------------------

void checkBackendType(const json& value, NoState&, ValidationRun&) {
  // The comparison is exact, so "LibTorch" is refused. "device" gets no such check: any string
  // passes.
  if (value.get_ref<const std::string&>() != "libtorch") {
    failWithValue(kValue, "Invalid backend config: unsupported type: ", value);
  }
}

constexpr std::array<std::string_view, 2> kBackendRequired{"type", "version"};
constexpr std::array<KeyRule<NoState>, 3> kBackendRules{{
    {"device", ValueType::String},
    {"type", ValueType::String, &checkBackendType},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kBackendRules));
constexpr Schema<NoState> kBackend{{"backend"}, kBackendRequired, kBackendRules};

// ---- LoRA and its adapters --------------------------------------------------------------------

enum class AdapterKind { None, Sections, Weights };

// Filled in by the adapter's rules and read once they have all run; None means that no "alphas",
// "bin-sections" or "path" was seen.
struct AdapterState {
  AdapterKind kind = AdapterKind::None;
};

// An empty array passes, since there is no element to refuse.
void checkStrings(const json& array, const char* message) {
  for (const json& element : array) {
    if (!element.is_string()) fail(kValue, {message});
  }
}

// The kind is set by the presence of the key, not by its content: an adapter with an empty
// "alphas" and no "path" still counts as Sections.
void checkAlphas(const json& value, AdapterState& state, ValidationRun&) {
  checkStrings(value, "alphas must be an array of strings");
  state.kind = AdapterKind::Sections;
}

void checkBinSections(const json& value, AdapterState& state, ValidationRun&) {
  checkStrings(value, "bin-sections must be an array of strings");
  state.kind = AdapterKind::Sections;
}

// Visited after "alphas" and "bin-sections": a path decides the kind whenever present.
void notePath(const json&, AdapterState& state, ValidationRun&) { state.kind = AdapterKind::Weights; }

constexpr std::array<std::string_view, 2> kAdapterRequired{"name", "version"};
// The order of the entries carries meaning here, because the last rule to set the kind wins. An
// adapter with both "alphas" and "path" ends as Weights, so it fits version 1 and is refused under
// versions 2 and 3.
constexpr std::array<KeyRule<AdapterState>, 6> kAdapterRules{{
    {"alphas", ValueType::Array, &checkAlphas},
    {"bin-sections", ValueType::Array, &checkBinSections},
    {"metadata-dlc", ValueType::String},
    {"name", ValueType::String},
    {"path", ValueType::String, &notePath},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kAdapterRules));
constexpr Schema<AdapterState> kAdapter{{"lora adapter", {}, {}, {}, /*versionName=*/"lora"},
                                        kAdapterRequired,
                                        kAdapterRules};

// The schema runs first, so `kind` is final before it is compared with the version. A version
// outside 1 to 3 skips both comparisons and is left to the LoRA validator, which tests it after
// the adapters.
void validateAdapter(const json& adapter, uint8_t loraVersion) {
  AdapterState state;
  run(kAdapter, adapter, state);
  if (loraVersion == 1 && state.kind == AdapterKind::Sections) {
    fail(kSchema, {"LoRA Adapters must be used with lora version: 2 or 3"});
  }
  // An adapter with a "path" under version 2 fails here; the same adapter under version 1 passes.
  if ((loraVersion == 2 || loraVersion == 3) && state.kind == AdapterKind::Weights) {
    fail(kSchema, {"LoRA Weights must be used with lora version: 1"});
  }
  // Reached with None under any version, since neither comparison above matches that kind: a name
  // and a version alone do not make an adapter.
  if (state.kind == AdapterKind::None) fail(kSchema, {"Invalid lora config."});
}

// Must be filled before the LoRA rules run, because "adapters" is the first key visited and
// already needs the version.
struct LoraState {
  uint8_t version;
};

// The elements are not tested for being objects here; the adapter schema does that for each one.
// An empty array passes.
void checkAdapters(const json& value, LoraState& state, ValidationRun&) {
  for (const json& adapter : value) validateAdapter(adapter, state.version);
}

constexpr std::array<std::string_view, 2> kLoraRequired{"adapters", "version"};
// "lora-version" is tested only for being a number here. Whether the number is supported is
// decided by validateEncoderDecoderLoraConfig after these rules have run.
constexpr std::array<KeyRule<LoraState>, 4> kLoraRules{{
    {"adapters", ValueType::Array, &checkAdapters},
    {"alpha-tensor-name", ValueType::String},
    {"lora-version", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kLoraRules));
constexpr Schema<LoraState> kLora{{"lora"}, kLoraRequired, kLoraRules};

// ---- model and checkpoint ---------------------------------------------------------------------

constexpr std::array<KeyRule<NoState>, 9> kCheckpointRules{{
    {"cache-dir", ValueType::String},
    {"clipping-map-path", ValueType::String},
    {"data-type", ValueType::String},
    {"lora", ValueType::Object, &nested<validateEncoderDecoderLoraConfig>},
    {"model-basedir", ValueType::String},
    {"model-json-path", ValueType::String},
    {"output-dir", ValueType::String},
    {"trainable-params-path", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kCheckpointRules));
// No key is required, not even "version", so an empty checkpoint object is accepted.
constexpr Schema<NoState> kCheckpoint{{"checkpoint"}, {}, kCheckpointRules};

// Points into the JSON being validated and owns nothing, so it must not outlive that document.
struct ModelState {
  const json* checkpoint = nullptr;
};

// Only remembers the object, which puts off its validation until the model's own keys are done. An
// unsupported "type" is therefore reported before any fault inside the checkpoint.
void keepCheckpoint(const json& value, ModelState& state, ValidationRun&) { state.checkpoint = &value; }

void checkModelType(const json& value, ModelState&, ValidationRun&) {
  if (value.get_ref<const std::string&>() != "checkpoint") {
    failWithValue(kValue, "Invalid model config: unsupported type: ", value);
  }
}

constexpr std::array<std::string_view, 2> kModelRequired{"type", "version"};
constexpr std::array<KeyRule<ModelState>, 3> kModelRules{{
    {"checkpoint", ValueType::Object, &keepCheckpoint},
    {"type", ValueType::String, &checkModelType},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kModelRules));
constexpr Schema<ModelState> kModel{{"model"}, kModelRequired, kModelRules};

// ---- training and optimizer parameters ------------------------------------------------------

void checkLossType(const json& value, NoState&, ValidationRun&) {
  // The rule's String type must come first, as get_ref throws the JSON library's type error for
  // any other type.
  const auto& loss = value.get_ref<const std::string&>();
  if (loss != "mse" && loss != "cross_entropy") fail(kValue, {"Unsupported loss-type: ", loss});
}

constexpr std::array<std::string_view, 3> kTrainingRequired{"random-seed", "torch-num-inter-op-threads",
                                                            "torch-num-threads"};
static_assert(isSortedKeys(kTrainingRequired));
// Apart from "loss-type", these keys are checked for their JSON type alone; a negative
// "batch-size" is not refused here. Unlike the backend and model tables, this one has no "version"
// key.
constexpr std::array<KeyRule<NoState>, 11> kTrainingRules{{
    {"batch-size", ValueType::Number},
    {"enable-clear-torch-op-cache", ValueType::Boolean},
    {"enable-logit-masking", ValueType::Boolean},
    {"gclip-max-norm", ValueType::Number},
    {"grad-scaler", ValueType::Number},
    {"loss-type", ValueType::String, &checkLossType},
    {"max-iterations", ValueType::Number},
    {"random-seed", ValueType::Number},
    {"softmax-topk", ValueType::Number},
    {"torch-num-inter-op-threads", ValueType::Number},
    {"torch-num-threads", ValueType::Number},
}};
static_assert(isSortedRules(kTrainingRules));
constexpr Schema<NoState> kTraining{{"training-config", {}, {}, /*notObject=*/"training-config is not an object", {},
                                     /*unknownPrefix=*/"Unknown training-config key: "},
                                    kTrainingRequired,
                                    kTrainingRules};

// A bound on an optimizer value; a failure ends with the value as printf's "%f" writes it.
struct Range {
  bool positive;  // strictly above 0; otherwise within [0, 1]
  const char* message;
};

// The bounds are named constants with static storage because checkRange takes them by reference as
// template arguments. Each beta bound serves both spellings of its key, so a bad "beta-1" is also
// reported as beta_1.
constexpr Range kBeta1{false, "beta_1 must be between 0 and 1, got: "};
constexpr Range kBeta2{false, "beta_2 must be between 0 and 1, got: "};
constexpr Range kLearningRate{true, "learning-rate must be positive, got: "};
constexpr Range kMomentum{false, "momentum must be between 0 and 1, got: "};

template <const Range& Bound>
void checkRange(const json& value, NoState&, ValidationRun&) {
  // Integers are converted too, so a "momentum" of 1 is tested as 1.0 and passes, both ends being
  // included. A "learning-rate" of 0 fails and is reported as 0.000000.
  const double number = value.get<double>();
  const bool inside = Bound.positive ? number > 0.0 : (number >= 0.0 && number <= 1.0);
  // Six decimals are printed, so a tiny value loses its digits: a beta of -0.0000001 is refused
  // with the text -0.000000.
  if (!inside) fail(kValue, {Bound.message, std::to_string(number)});
}

void checkOptName(const json& value, NoState&, ValidationRun&) {
  const auto& name = value.get_ref<const std::string&>();
  if (name != "SGD" && name != "AdamW") fail(kValue, {"Unsupported optimizer opt-name: ", name});
}

// The hyphen sorts before the underscore in ASCII, which puts "beta-1" and "beta-2" ahead of
// "beta_1". Both spellings may be present together, and each is then checked on its own.
constexpr std::array<KeyRule<NoState>, 11> kOptimizerRules{{
    {"beta-1", ValueType::Number, &checkRange<kBeta1>},
    {"beta-2", ValueType::Number, &checkRange<kBeta2>},
    {"beta_1", ValueType::Number, &checkRange<kBeta1>},
    {"beta_2", ValueType::Number, &checkRange<kBeta2>},
    {"eps", ValueType::Number},
    {"epsilon", ValueType::Number},
    {"learning-rate", ValueType::Number, &checkRange<kLearningRate>},
    {"momentum", ValueType::Number, &checkRange<kMomentum>},
    {"opt-name", ValueType::String, &checkOptName},
    {"wd", ValueType::Number},
    {"weight-decay", ValueType::Number},
}};
static_assert(isSortedRules(kOptimizerRules));
// With no required keys, an empty optimizer object passes.
constexpr Schema<NoState> kOptimizer{{"optimizer-config", {}, {}, /*notObject=*/"optimizer-config is not an object", {},
                                      /*unknownPrefix=*/"Unknown optimizer-config key: "},
                                     {},
                                     kOptimizerRules};

// ---- engine, the encoder-decoder object and the document ----------------------------------------

constexpr std::array<std::string_view, 3> kEngineRequired{"backend", "model", "version"};
// "mode" and "type" may hold any string. Keys are visited in ascending order, so a fault in the
// backend is reported before one in the model, and the optimizer's before the training's.
constexpr std::array<KeyRule<NoState>, 7> kEngineRules{{
    {"backend", ValueType::Object, &nested<validateEncoderDecoderBackendConfig>},
    {"mode", ValueType::String},
    {"model", ValueType::Object, &nested<validateEncoderDecoderModelConfig>},
    {"optimizer-config", ValueType::Object, &nested<validateEncoderDecoderOptimizerConfig>},
    {"training-config", ValueType::Object, &nested<validateEncoderDecoderTrainingConfig>},
    {"type", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kEngineRules));
constexpr Schema<NoState> kEngine{{"engine"}, kEngineRequired, kEngineRules};

void validateEngine(const json& engine) { run(kEngine, engine); }

// "unet" is the only type accepted, and the translation relies on the same spelling to set the
// engine's target tensor.
void checkEncoderDecoderType(const json& value, NoState&, ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  if (type != "unet") fail(kValue, {"Unknown encoder-decoder type: ", type});
}

constexpr std::string_view kNotAnObject = "Encoder-decoder config is not an object";

// Engine and scheduler are optional, so an object with only "type" set to "unet" and a valid
// "version" passes.
constexpr std::array<std::string_view, 2> kEncoderDecoderRequired{"type", "version"};
// "engine" sorts before "type", so a fault anywhere inside the engine is reported ahead of an
// unknown encoder-decoder type.
constexpr std::array<KeyRule<NoState>, 4> kEncoderDecoderRules{{
    {"engine", ValueType::Object, &nested<validateEngine>},
    {"scheduler", ValueType::Object, &nested<validateEncoderDecoderSchedulerConfig>},
    {"type", ValueType::String, &checkEncoderDecoderType},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kEncoderDecoderRules));
constexpr Schema<NoState> kEncoderDecoder{{"encoder-decoder", {}, {}, kNotAnObject},
                                          kEncoderDecoderRequired,
                                          kEncoderDecoderRules};

constexpr std::array<std::string_view, 1> kDocumentRequired{"encoder-decoder"};
constexpr std::array<KeyRule<NoState>, 1> kDocumentRules{{
    {"encoder-decoder", ValueType::Object, &nested<validateEncoderDecoderConfig>},
}};
// Shares its name and its message with the inner object, so a failed object test reads the same at
// either level.
constexpr Schema<NoState> kDocument{{"encoder-decoder", {}, {}, kNotAnObject}, kDocumentRequired, kDocumentRules};

}  // namespace

void validateEncoderDecoderConfig(const json& encoderDecoder) { run(kEncoderDecoder, encoderDecoder); }

void validateEncoderDecoderSchedulerConfig(const json& scheduler) { run(kScheduler, scheduler); }

void validateEncoderDecoderBackendConfig(const json& backend) { run(kBackend, backend); }

void validateEncoderDecoderModelConfig(const json& model) {
  ModelState state;
  run(kModel, model, state);
  // "checkpoint" is not among the required keys, so a model with only "type" and "version" gets
  // through the schema and is stopped here, before the pointer is dereferenced.
  if (state.checkpoint == nullptr) fail(kSchema, {"Missing binary model config"});
  run(kCheckpoint, *state.checkpoint);
}

void validateEncoderDecoderLoraConfig(const json& lora) {
  // The shape is tested before loraVersionOf reads from the object. That read still comes ahead of
  // the Number rule, which is how a "lora-version" of another type surfaces as the JSON library's
  // own error.
  config::checkShape(kLora, lora);
  // Read before the keys are visited: the adapters are checked against it.
  LoraState state{config::loraVersionOf(lora)};
  run(kLora, lora, state);
  // Tested last, so a fault in an adapter or another key is reported first. at() throws when the
  // key is absent, so kUnsupportedLoraVersion must only ever stand for a version that the object
  // itself gives.
  if (state.version == config::kUnsupportedLoraVersion) {
    failWithValue(kSchema, "Unsupported lora version: ", lora.at("lora-version"));
  }
}

void validateEncoderDecoderTrainingConfig(const json& training) { run(kTraining, training); }

void validateEncoderDecoderOptimizerConfig(const json& optimizer) { run(kOptimizer, optimizer); }

// Entry point for a whole configuration: the single rule leads to validateEncoderDecoderConfig,
// and from there each nested object is validated by its own function.
void validateEncoderDecoderDocument(const json& document) { run(kDocument, document); }

}  // namespace tevra
