// The "engine" object of an embedding configuration: backend with its QnnHtp and
// QnnGenAiTransformer objects, model with its binary, library, checkpoint, positional-encoding
// (and rope-scaling) and vision-param objects. Binary, library and LoRA objects take the
// standalone engine's rules.
#include <array>
#include <string>
#include <string_view>

#include "config/EmbeddingValidation.hpp"
#include "config/EngineFlavours.hpp"
#include "config/Schema.hpp"

namespace tevra::config {

namespace {

constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// For schemas whose members can be judged one at a time: nothing is collected, and each call
// starts a fresh run.
void validateWith(const Schema<NoState>& schema, const json& value) {
  ValidationRun run;
  NoState none;
  runSchema(schema, value, none, run);
}

// ---- QnnHtp, QnnGenAiTransformer ------------------------------------------------------------

constexpr std::array<std::string_view, 5> kQnnHtpRequired{"allow-async-init", "pooled-output",
                                                          "spill-fill-bufsize", "use-mmap", "version"};
static_assert(isSortedKeys(kQnnHtpRequired));
// "data-alignment-size" and "disable-kv-cache" are the optional members; the other five also
// appear in the required list above.
constexpr std::array<KeyRule<NoState>, 7> kQnnHtpRules{{
    {"allow-async-init", ValueType::Boolean},
    {"data-alignment-size", ValueType::Number},
    {"disable-kv-cache", ValueType::Boolean},
    {"pooled-output", ValueType::Boolean},
    {"spill-fill-bufsize", ValueType::Number},
    {"use-mmap", ValueType::Boolean},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kQnnHtpRules));
constexpr Schema<NoState> kQnnHtp{{"QnnHtp"}, kQnnHtpRequired, kQnnHtpRules};

constexpr std::array<std::string_view, 1> kVersionOnly{"version"};
constexpr std::array<KeyRule<NoState>, 5> kTransformerRules{{
    {"n-embd", ValueType::Number},
    {"n-heads", ValueType::Number},
    {"n-layer", ValueType::Number},
    {"n-logits", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kTransformerRules));
constexpr Schema<NoState> kTransformer{{"QnnGenAiTransformer"}, kVersionOnly, kTransformerRules};

// ---- backend ----------------------------------------------------------------------------

struct BackendState {
  // The schema pass fills these fields and validateEmbeddingBackendConfig compares them
  // afterwards, since whether an object is allowed depends on the type. They point into the
  // checked document and own nothing.
  std::string_view type = {};
  const json* qnnHtp = nullptr;
  const json* transformer = nullptr;
};

// "libtorch" has no object of its own among the backend rules, so with that type both a QnnHtp and
// a QnnGenAiTransformer object are refused.
constexpr std::array<std::string_view, 3> kBackendTypes{"QnnHtp", "QnnGenAiTransformer", "libtorch"};

void checkBackendType(const json& value, BackendState& state, ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  // The rule has already established that the value is a string; only the name itself is judged
  // here, with an exact match.
  if (!isOneOf(type, kBackendTypes)) failWithValue(kValue, "Invalid backend config: unsupported type: ", value);
  state.type = type;
}

// The member pointer is a template argument, so one function body serves both objects and each
// instance still fits the plain handler pointer of a rule.
template <const json* BackendState::*Object>
void keepBackendObject(const json& value, BackendState& state, ValidationRun&) {
  state.*Object = &value;
}

constexpr std::array<std::string_view, 2> kBackendRequired{"type", "version"};
// The order is by character code, in which capitals precede small letters: "QnnHtp" stands before
// "device". A new key has to be placed by the same order.
constexpr std::array<KeyRule<BackendState>, 6> kBackendRules{{
    {"QnnGenAiTransformer", ValueType::Object, &keepBackendObject<&BackendState::transformer>},
    {"QnnHtp", ValueType::Object, &keepBackendObject<&BackendState::qnnHtp>},
    {"device", ValueType::String},
    {"extensions", ValueType::String},
    {"type", ValueType::String, &checkBackendType},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kBackendRules));
constexpr Schema<BackendState> kBackend{{"backend"}, kBackendRequired, kBackendRules};

// The object of the backend's own type is required; one of another type is refused.
void checkBackendObject(std::string_view type, std::string_view kind, const json* object,
                        const Schema<NoState>& schema) {
  // With type "QnnHtp", a missing QnnHtp object fails and a present one is validated. In the call
  // for the other kind, a QnnGenAiTransformer object is refused without its contents being looked
  // at, and its absence is fine.
  if (type == kind) {
    if (object == nullptr) fail(kSchema, {"Missing ", kind, " embedding config"});
    validateWith(schema, *object);
  } else if (object != nullptr) {
    failIncorrectBackendType(kind, type);
  }
}

// ---- checkpoint (binary and library take the standalone engine's rules) ----------------------

constexpr std::array<KeyRule<NoState>, 6> kCheckpointRules{{
    {"cache-dir", ValueType::String},
    {"data-type", ValueType::String},
    {"model-basedir", ValueType::String},
    {"model-json-path", ValueType::String},
    {"output-dir", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kCheckpointRules));
// The required list is empty, so a checkpoint object without members passes, even without
// "version".
constexpr Schema<NoState> kCheckpoint{{"checkpoint"}, {}, kCheckpointRules};

// ---- positional-encoding, rope-scaling, vision-param -----------------------------------------

struct EncodingState {
  // Held back until the schema pass is over, because checking it needs the vision-param flag,
  // which a rule handler does not receive.
  const json* ropeScaling = nullptr;
};

// "type" is read as a string before any type test: another JSON type raises the JSON
// library's own type error.
void checkEncodingType(const json& value, EncodingState&, ValidationRun&) {
  if (!value.is_string()) (void)value.get<std::string>();
  // Reached only with a string, as the conversion above throws for every other JSON type.
  const auto& type = value.get_ref<const std::string&>();
  if (type != "rope" && type != "none") fail(kSchema, {"positional-encoding type not supported"});
}

void keepRopeScaling(const json& value, EncodingState& state, ValidationRun&) { state.ropeScaling = &value; }

constexpr std::array<KeyRule<EncodingState>, 4> kEncodingRules{{
    {"rope-dim", ValueType::Number},
    {"rope-scaling", ValueType::Object, &keepRopeScaling},
    {"rope-theta", ValueType::Number},
    {"type", ValueType::Any, &checkEncodingType},
}};
static_assert(isSortedRules(kEncodingRules));
constexpr Schema<EncodingState> kEncoding{{"positional-encoding", {}, /*unknownName=*/"positional encoding"},
                                          {},
                                          kEncodingRules};

// checkRopeScaling walks the members by hand instead of through a schema; these names let it raise
// the same kind of type error as the schemas do.
constexpr SchemaNames kRopeScalingNames{"rope-scaling"};

// The rope type first, whatever else the object holds; then every other member.
void checkRopeScaling(const json& scaling, bool visionParam) {
  // Taking the object reference relies on the "rope-scaling" rule, which lets only an object
  // through to this point.
  const auto& members = scaling.get_ref<const json::object_t&>();
  const auto ropeType = members.find("rope-type");
  if (ropeType == members.end()) fail(kSchema, {"Missing parameter rope-type in Rope scaling"});
  if (!ropeType->second.is_string()) failType(kRopeScalingNames, "rope-type", ValueType::String);
  const auto& type = ropeType->second.get_ref<const std::string&>();
  // The match is exact, and this is the only type accepted, so the member names tested below are
  // those of qwen2vl alone.
  if (type != "qwen2vl") fail(kSchema, {"Rope type not supported", type});

  // Each member is tested by name first and by type second, so an unknown name is reported as such
  // whatever its value. The members are all optional: an object with just "rope-type" passes.
  for (const auto& [key, value] : members) {
    if (key == "rope-type") continue;
    if (key == "height" || key == "width") {
      // The size may be given in one place only. If the model has a vision-param object, a
      // "height" of 336 here is refused even when both places agree.
      if (visionParam) fail(kSchema, {"height/width already be set from vision-param."});
    } else if (key != "patch-size" && key != "spatial-merge-size" && key != "window-size") {
      fail(kSchema, {"Rope scaling parameter not supported with qwen2vl: ", key});
    }
    // Shared by every name that got this far, height and width included.
    if (!value.is_number()) failType(kRopeScalingNames, key, ValueType::Number);
  }
}

constexpr std::array<KeyRule<NoState>, 2> kVisionParamRules{{
    {"height", ValueType::Number},
    {"width", ValueType::Number},
}};
static_assert(isSortedRules(kVisionParamRules));
constexpr Schema<NoState> kVisionParam{{"vision-param"}, {}, kVisionParamRules};

// ---- model ------------------------------------------------------------------------------

struct ModelState {
  // Gathers the type and the nested objects during the schema pass, so that validateModel can
  // judge them together whatever order the keys come in. The pointers stay null for objects the
  // model does not have.
  std::string_view type = {};
  const json* binary = nullptr;
  const json* library = nullptr;
  const json* checkpoint = nullptr;
  const json* encoding = nullptr;
  const json* visionParam = nullptr;
};

constexpr std::array<std::string_view, 3> kModelTypes{"binary", "library", "checkpoint"};

void checkModelType(const json& value, ModelState& state, ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  // Names outside the three types stop the check here, so the later comparisons by type work with
  // a known name.
  if (!isOneOf(type, kModelTypes)) failWithValue(kValue, "Invalid model config: unsupported type: ", value);
  state.type = type;
}

template <const json* ModelState::*Object>
void keepModelObject(const json& value, ModelState& state, ValidationRun&) {
  state.*Object = &value;
}

constexpr std::array<std::string_view, 2> kModelRequired{"type", "version"};
// "cross-attention", "linear-attention" and "mask-type" get a type test and nothing more; the five
// object members are only stored by their handlers.
constexpr std::array<KeyRule<ModelState>, 10> kModelRules{{
    {"binary", ValueType::Object, &keepModelObject<&ModelState::binary>},
    {"checkpoint", ValueType::Object, &keepModelObject<&ModelState::checkpoint>},
    {"cross-attention", ValueType::Boolean},
    {"library", ValueType::Object, &keepModelObject<&ModelState::library>},
    {"linear-attention", ValueType::Boolean},
    {"mask-type", ValueType::String},
    {"positional-encoding", ValueType::Object, &keepModelObject<&ModelState::encoding>},
    {"type", ValueType::String, &checkModelType},
    {"version", ValueType::Version},
    {"vision-param", ValueType::Object, &keepModelObject<&ModelState::visionParam>},
}};
static_assert(isSortedRules(kModelRules));
constexpr Schema<ModelState> kModel{{"model"}, kModelRequired, kModelRules};

void checkModelObject(const ModelState& state, std::string_view kind, const json* object,
                      void (*validate)(const json&)) {
  // modelTypeObject decides from the model type whether this object is to be checked; a null
  // result means there is nothing to validate for this kind.
  if (const json* own = modelTypeObject(state.type, kind, object)) validate(*own);
}

// Runs the schema first, since all later steps read the state it fills. The object tied to the
// model type comes next, then the positional encoding, and vision-param last.
void validateModel(const json& model) {
  ValidationRun run;
  ModelState state;
  runSchema(kModel, model, state, run);
  checkModelObject(state, "binary", state.binary, &validateEmbeddingBinaryConfig);
  checkModelObject(state, "checkpoint", state.checkpoint, &validateEmbeddingCheckpointConfig);
  checkModelObject(state, "library", state.library, &validateEmbeddingLibraryConfig);
  if (state.encoding != nullptr) {
    // Only the presence of vision-param is passed on. Even an empty one therefore rules out height
    // and width in the rope scaling.
    validateEmbeddingPositionalEncodingConfig(*state.encoding, state.visionParam != nullptr);
  }
  // Coming after the encoding, this means a size given twice is reported before a wrongly typed
  // member of vision-param itself.
  if (state.visionParam != nullptr) validateWith(kVisionParam, *state.visionParam);
}

// ---- engine -----------------------------------------------------------------------------

void runBackend(const json& value, NoState&, ValidationRun&) { validateEmbeddingBackendConfig(value); }
// Adapts validateModel to the handler signature; the nested check starts its own run instead of
// continuing the engine's.
void runModel(const json& value, NoState&, ValidationRun&) { validateModel(value); }

constexpr std::array<std::string_view, 3> kEngineRequired{"backend", "model", "version"};
// Backend and model are checked in depth through their handlers. "mode", "type" and "dlc-path" may
// hold any string as far as these rules go.
constexpr std::array<KeyRule<NoState>, 7> kEngineRules{{
    {"backend", ValueType::Object, &runBackend},
    {"dlc-path", ValueType::String},
    {"mode", ValueType::String},
    {"model", ValueType::Object, &runModel},
    {"n-threads", ValueType::Number},
    {"type", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kEngineRules));
constexpr Schema<NoState> kEngine{{"engine"}, kEngineRequired, kEngineRules};

}  // namespace

void validateEmbeddingEngineConfig(const json& engine) { validateWith(kEngine, engine); }

// Two passes: the schema checks each member and collects the state, then each backend kind is
// compared with the type. "type" is required, so it is set by the time the comparisons run.
void validateEmbeddingBackendConfig(const json& backend) {
  ValidationRun run;
  BackendState state;
  runSchema(kBackend, backend, state, run);
  checkBackendObject(state.type, "QnnHtp", state.qnnHtp, kQnnHtp);
  checkBackendObject(state.type, "QnnGenAiTransformer", state.transformer, kTransformer);
}

void validateEmbeddingQnnHtpConfig(const json& qnnHtp) { validateWith(kQnnHtp, qnnHtp); }
// Binary and library share their validators with the standalone engine, so a change to the
// Standalone flavour's rules also changes what an embedding configuration accepts.
void validateEmbeddingBinaryConfig(const json& binary) { validateBinary(binary, Flavour::Standalone); }
void validateEmbeddingLibraryConfig(const json& library) { validateLibrary(library, Flavour::Standalone); }
void validateEmbeddingCheckpointConfig(const json& checkpoint) { validateWith(kCheckpoint, checkpoint); }

// The caller says through visionParam whether the surrounding model has a vision-param object, as
// the encoding alone does not show it. The flag matters only when a rope-scaling object is
// present.
void validateEmbeddingPositionalEncodingConfig(const json& encoding, bool visionParam) {
  ValidationRun run;
  EncodingState state;
  runSchema(kEncoding, encoding, state, run);
  // Done after the schema pass, so an unsupported encoding type is reported before any fault in
  // the rope scaling. The scaling is checked for type "none" as well as "rope".
  if (state.ropeScaling != nullptr) checkRopeScaling(*state.ropeScaling, visionParam);
}

// The standalone engine's LoRA rules are the embedding's: no groups, no role.
void validateEmbeddingLoraConfig(const json& lora) { validateLora(lora, Flavour::Standalone); }

}  // namespace tevra::config
