// The "model" object with its binary, library and checkpoint objects and its positional
// encoding (one object, or an array told apart by "prefix") with the rope-scaling object, for
// dialog and standalone engine configurations.
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include "Engine.hpp"
#include "config/EngineFlavours.hpp"

namespace tevra::config {

namespace {

constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

struct FlavourState {
  Flavour flavour;
};

// Runs during the key pass, so a bad lora object is reported before an unsupported version,
// because "lora" sorts ahead of "version". In a binary or library object a missing version is
// still reported first, since required keys are tested before any rule runs.
void runLora(const json& value, FlavourState& state, ValidationRun&) { validateLora(value, state.flavour); }

// Expects an array, which the rule's type test has already settled. An empty array passes; the
// first element that is not a string throws.
void checkStrings(const json& array, std::string_view message) {
  for (const auto& element : array) {
    if (!element.is_string()) fail(kValue, {message});
  }
}

// ---- binary -----------------------------------------------------------------------------

void checkCtxBins(const json& value, FlavourState&, ValidationRun&) {
  checkStrings(value, "ctx-bins must be an array of strings");
}

// The rule is declared Any so that the type test lets every value through and this function words
// the failure itself, with the value status instead of the schema status that failType would use.
void checkPrefixKvcache(const json& value, FlavourState&, ValidationRun&) {
  if (!value.is_string()) fail(kValue, {"prefix_kvcache must be an string"});
}

constexpr std::array<std::string_view, 2> kBinaryRequired{"ctx-bins", "version"};
constexpr std::array<KeyRule<FlavourState>, 4> kBinaryRules{{
    {"ctx-bins", ValueType::Array, &checkCtxBins},
    {"lora", ValueType::Object, &runLora},
    {"prefix_kvcache", ValueType::Any, &checkPrefixKvcache},
    {"version", ValueType::Version},
}};
// findRule searches by bisection, so a rule out of byte order could be missed and its key refused
// as unknown. The assertion turns that mistake into a build error.
static_assert(isSortedRules(kBinaryRules));
// The size must be the table's size minus the dropped keys, here 4 - 1 = 3. A wrong size or a
// misspelt key stops the build, because withoutKeys is consteval. Without its rule, prefix_kvcache
// is an unknown key for the standalone engine.
constexpr auto kEngineBinaryRules = withoutKeys<3>(kBinaryRules, {"prefix_kvcache"});
constexpr Schema<FlavourState> kBinary{{"binary"}, kBinaryRequired, kBinaryRules};
constexpr Schema<FlavourState> kEngineBinary{{"binary"}, kBinaryRequired, kEngineBinaryRules};

// ---- library ----------------------------------------------------------------------------

constexpr std::array<std::string_view, 2> kLibraryRequired{"model-bin", "version"};
constexpr std::array<KeyRule<FlavourState>, 3> kLibraryRules{{
    {"lora", ValueType::Object, &runLora},
    {"model-bin", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kLibraryRules));
constexpr Schema<FlavourState> kLibrary{{"library"}, kLibraryRequired, kLibraryRules};

// ---- checkpoint (dialog side only) ---------------------------------------------------------

constexpr std::array<KeyRule<FlavourState>, 9> kCheckpointRules{{
    {"cache-dir", ValueType::String},
    {"clipping-map-path", ValueType::String},
    {"data-type", ValueType::String},
    {"lora", ValueType::Object, &runLora},
    {"model-basedir", ValueType::String},
    {"model-json-path", ValueType::String},
    {"output-dir", ValueType::String},
    {"trainable-params-path", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kCheckpointRules));
// No key is required, so an empty checkpoint object passes, and version is tested only when given.
constexpr Schema<FlavourState> kCheckpoint{{"checkpoint"}, {}, kCheckpointRules};

// ---- rope-scaling -----------------------------------------------------------------------

constexpr std::array<std::string_view, 9> kRopeTypes{
    "llama3", "default", "longrope", "qwen2vl-mrope", "qwen3vl-mrope", "yarnrope", "linear", "hunyuan", "proportional"};
// The same names as kRopeTypes without "linear", which is accepted for dialogs only. A new type
// meant for both flavours has to be added to both arrays.
constexpr std::array<std::string_view, 8> kEngineRopeTypes{"llama3",        "default",  "longrope", "qwen2vl-mrope",
                                                           "qwen3vl-mrope", "yarnrope", "hunyuan",  "proportional"};

struct RopeScalingState : FlavourState {
  bool longrope = false;
  const json* originalContext = nullptr;
};

void checkRopeType(const json& value, RopeScalingState& state, ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  const bool known = state.flavour == Flavour::Dialog ? isOneOf(type, kRopeTypes) : isOneOf(type, kEngineRopeTypes);
  if (!known) fail(kSchema, {"Rope type not supported", type});
  state.longrope = type == "longrope";
}

// "original-max-position-embeddings" sorts before "rope-type", so at this point it is not yet
// known whether the type is longrope. The value is kept and judged after the pass, when both facts
// are in.
void keepOriginalContext(const json& value, RopeScalingState& state, ValidationRun&) { state.originalContext = &value; }

// longrope divides by the logarithm of its original context length (as the engine reads it,
// a whole number): below 2 the tables would fill with infinities.
void checkLongropeContext(const RopeScalingState& state) {
  // An absent length is accepted, as is any length under another rope type. For longrope, a length
  // of 1 would give log 1 = 0 as the divisor and is refused, while 2 is the smallest accepted
  // value.
  if (state.longrope && state.originalContext != nullptr && toI32(*state.originalContext) < 2) {
    failWithValue(kValue,
                  "Invalid rope-scaling config: longrope original-max-position-embeddings must be greater than 1: ",
                  *state.originalContext);
  }
}

constexpr std::array<KeyRule<RopeScalingState>, 20> kRopeScalingRules{{
    {"attn-factor", ValueType::Number},
    {"base-factor", ValueType::Number},
    {"beta-fast", ValueType::Number},
    {"beta-slow", ValueType::Number},
    {"dim", ValueType::Number},
    {"dim-factor", ValueType::Number},
    {"extrapolation-factor", ValueType::Number},
    {"factor", ValueType::Number},
    {"high-freq-factor", ValueType::Number},
    {"long-factor", ValueType::Array},
    {"low-freq-factor", ValueType::Number},
    {"max-position-embeddings", ValueType::Number},
    {"mrope-section", ValueType::Array},
    {"offset-factor", ValueType::Number},
    {"original-max-position-embeddings", ValueType::Number, &keepOriginalContext},
    {"partial-rotary-factor", ValueType::Number},
    {"rope-type", ValueType::String, &checkRopeType},
    {"short-factor", ValueType::Array},
    {"spatial-merge-size", ValueType::Number},
    {"time-step", ValueType::Number},
}};
static_assert(isSortedRules(kRopeScalingRules));
// unknownPrefix replaces the whole start of the unknown-key message, so a key "foo" gives "Rope
// scaling parameter not supported foo". The empty braces leave the names in between at their
// fallbacks.
constexpr Schema<RopeScalingState> kRopeScaling{
    {"rope-scaling", {}, {}, {}, {}, /*unknownPrefix=*/"Rope scaling parameter not supported "}, {}, kRopeScalingRules};

// ---- positional-encoding ------------------------------------------------------------------

struct EncodingState {
  Flavour flavour;
  const json* ropeScaling = nullptr;
};

// "type" is read as a string without a type test: any other JSON type raises the JSON
// library's own type error.
void checkEncodingType(const json& value, EncodingState&, ValidationRun&) {
  if (!value.is_string()) (void)value.get<std::string>();
  const auto& type = value.get_ref<const std::string&>();
  if (type != "rope" && type != "absolute" && type != "alibi" && type != "none") {
    fail(kSchema, {"positional-encoding type not supported"});
  }
}

// The object is only noted here, so faults in the outer keys that sort after it, "rope-theta" and
// "type", are reported before faults inside it.
void keepRopeScaling(const json& value, EncodingState& state, ValidationRun&) { state.ropeScaling = &value; }

constexpr std::array<KeyRule<EncodingState>, 6> kEncodingRules{{
    {"prefix", ValueType::String},
    {"rope-dim", ValueType::Number},
    {"rope-freqs-type", ValueType::String},
    {"rope-scaling", ValueType::Object, &keepRopeScaling},
    {"rope-theta", ValueType::Number},
    {"type", ValueType::Any, &checkEncodingType},
}};
static_assert(isSortedRules(kEncodingRules));
constexpr Schema<EncodingState> kEncoding{
    {"positional-encoding", {}, /*unknownName=*/"positional encoding"}, {}, kEncodingRules};

// ---- model ------------------------------------------------------------------------------

struct ModelState {
  Flavour flavour;
  // Views the string inside the caller's JSON, so this state must not outlive the document. It is
  // filled once runSchema has returned, because "type" is a required key.
  std::string_view type = {};
  const json* binary = nullptr;
  const json* library = nullptr;
  const json* checkpoint = nullptr;
  const json* encoding = nullptr;
};

// Accepts "checkpoint" for dialogs only, in step with the engine table, which has no checkpoint
// key. The refused value appears in the message as JSON text, so a string keeps its quotes.
void checkModelType(const json& value, ModelState& state, ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  const bool known =
      type == "binary" || type == "library" || (type == "checkpoint" && state.flavour == Flavour::Dialog);
  if (!known) failWithValue(kValue, "Invalid model config: unsupported type: ", value);
  state.type = type;
}

// Makes one function per ModelState field at compile time, because a rule holds a plain function
// pointer and cannot carry the field to fill. The objects are only kept: "binary" sorts before
// "type", so during the pass it is not yet known whether one belongs.
template <const json* ModelState::*Object>
void keepObject(const json& value, ModelState& state, ValidationRun&) {
  state.*Object = &value;
}

constexpr std::array<std::string_view, 2> kModelRequired{"type", "version"};
constexpr std::array<KeyRule<ModelState>, 10> kModelRules{{
    {"binary", ValueType::Object, &keepObject<&ModelState::binary>},
    {"checkpoint", ValueType::Object, &keepObject<&ModelState::checkpoint>},
    {"cross-attention", ValueType::Boolean},
    {"draft-token-map", ValueType::String},
    {"library", ValueType::Object, &keepObject<&ModelState::library>},
    {"linear-attention", ValueType::Boolean},
    {"mask-type", ValueType::String},
    {"positional-encoding", ValueType::ArrayOrObject, &keepObject<&ModelState::encoding>},
    {"type", ValueType::String, &checkModelType},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kModelRules));
// 10 rules less 4 dropped keys leaves 6. A standalone engine therefore refuses these four keys as
// unknown, whatever the model type.
constexpr auto kEngineModelRules =
    withoutKeys<6>(kModelRules, {"checkpoint", "cross-attention", "linear-attention", "mask-type"});
constexpr Schema<ModelState> kModel{{"model"}, kModelRequired, kModelRules};
constexpr Schema<ModelState> kEngineModel{{"model"}, kModelRequired, kEngineModelRules};

// Validates the object only when its kind equals the model type. modelTypeObject throws for a
// missing or misplaced object and returns null when the kind is neither chosen nor given.
void checkTypeObject(const ModelState& state, std::string_view type, const json* object,
                     void (*validate)(const json&, Flavour)) {
  if (const json* own = modelTypeObject(state.type, type, object)) validate(*own, state.flavour);
}

void validateCheckpointObject(const json& checkpoint, Flavour flavour) {
  ValidationRun run;
  FlavourState state{flavour};
  runSchema(kCheckpoint, checkpoint, state, run);
}

// The prefix an array element is told apart by.
std::string_view prefixOf(const json& element) {
  if (element.is_object()) {
    const auto prefix = element.find("prefix");
    if (prefix != element.end()) return prefix->get_ref<const std::string&>();
  }
  // Elements without a prefix share this name, so two of them in one array collide, as does one of
  // them with an explicit "default_". Elements that are not objects fall under it too.
  return "default_";
}

}  // namespace

// ---- flavoured validators ----------------------------------------------------------------

const json* modelTypeObject(std::string_view type, std::string_view kind, const json* object) {
  // With type "library", kind "library" needs an object and gets it back; kind "binary" with an
  // object throws "binary model config for incorrect model type: library"; kind "binary" without
  // one returns null.
  if (type == kind) {
    if (object == nullptr) fail(kSchema, {"Missing ", kind, " model config"});
    return object;
  }
  if (object != nullptr) fail(kSchema, {kind, " model config for incorrect model type: ", type});
  return nullptr;
}

void validateBinary(const json& binary, Flavour flavour) {
  ValidationRun run;
  FlavourState state{flavour};
  runSchema(flavour == Flavour::Dialog ? kBinary : kEngineBinary, binary, state, run);
}

void validateLibrary(const json& library, Flavour flavour) {
  ValidationRun run;
  FlavourState state{flavour};
  runSchema(kLibrary, library, state, run);
}

void validatePositionalEncoding(const json& encoding, Flavour flavour) {
  if (!encoding.is_object()) return;
  ValidationRun run;
  EncodingState state{flavour};
  runSchema(kEncoding, encoding, state, run);
  if (state.ropeScaling != nullptr) {
    RopeScalingState scaling{{flavour}};
    runSchema(kRopeScaling, *state.ropeScaling, scaling, run);
    // Must follow the key pass, which fills both facts it compares.
    checkLongropeContext(scaling);
  }
}

void validateModel(const json& model, Flavour flavour, ValidationRun& run) {
  ModelState state{flavour};
  runSchema(flavour == Flavour::Dialog ? kModel : kEngineModel, model, state, run);

  checkTypeObject(state, "binary", state.binary, &validateBinary);
  checkTypeObject(state, "library", state.library, &validateLibrary);
  // Standalone needs no such call: its table refuses the checkpoint key and checkModelType refuses
  // the type.
  if (flavour == Flavour::Dialog) checkTypeObject(state, "checkpoint", state.checkpoint, &validateCheckpointObject);

  // Everything below, the mark checks included, applies only when the key is given. An empty array
  // counts as given.
  if (state.encoding == nullptr) return;
  if (state.encoding->is_object()) {
    validatePositionalEncoding(*state.encoding, flavour);
  } else if (!state.encoding->empty()) {
    std::unordered_set<std::string_view> prefixes;
    prefixes.reserve(state.encoding->size());
    for (const auto& element : *state.encoding) {
      // Must come before prefixOf, which reads the prefix as a string without testing its type
      // first.
      validatePositionalEncoding(element, flavour);
      const std::string_view prefix = prefixOf(element);
      if (!prefixes.insert(prefix).second) fail(kSchema, {"Duplicate positional-encoding prefix: ", prefix});
    }
  }
  // The marks are read from the caller's run. No rule in the model tables sets them, so they have
  // to be set before this call to have an effect.
  if (run.posIdDimMark) fail(kSchema, {"Specify one config from pos-id-dim and positional-encoding"});
  if (run.ropeThetaMark) fail(kSchema, {"Specify one config from rope-theta and positional-encoding"});
}

// ---- dialog side -------------------------------------------------------------------------

void validateModel(const json& model, ValidationRun& run) { validateModel(model, Flavour::Dialog, run); }
void validateBinary(const json& binary) { validateBinary(binary, Flavour::Dialog); }
void validateLibrary(const json& library) { validateLibrary(library, Flavour::Dialog); }
void validateCheckpoint(const json& checkpoint) { validateCheckpointObject(checkpoint, Flavour::Dialog); }
void validatePositionalEncoding(const json& encoding) { validatePositionalEncoding(encoding, Flavour::Dialog); }

}  // namespace tevra::config

namespace tevra {

// The config:: qualifier is required: inside this member the plain name finds the member itself,
// which hides the namespace functions.
void Engine::EngineConfig::validateModel(const nlohmann::json& model, config::ValidationRun& run) {
  config::validateModel(model, config::Flavour::Standalone, run);
}

void Engine::EngineConfig::validateBinary(const nlohmann::json& binary) {
  config::validateBinary(binary, config::Flavour::Standalone);
}

void Engine::EngineConfig::validateLibrary(const nlohmann::json& library) {
  config::validateLibrary(library, config::Flavour::Standalone);
}

void Engine::EngineConfig::validatePositionalEncoding(const nlohmann::json& encoding) {
  config::validatePositionalEncoding(encoding, config::Flavour::Standalone);
}

}  // namespace tevra
