// The engine side of a configuration: the dialog's "engine" value and its role pairing, each
// engine object with its "cache-groups" entries, and the backend with its QnnHtp,
// QnnGenAiTransformer and QnnGpu objects, for dialog and standalone engine configurations.
#include <array>
#include <string>
#include <string_view>

#include "Engine.hpp"
#include "config/EngineFlavours.hpp"
#include "support/Exception.hpp"

namespace tevra::config {

namespace {

// Checks engine, backend and backend-object JSON against constant tables that give each key a
// value type and, where more is needed, a handler. runSchema applies a table to one object, and
// the handlers refuse a value, pass a nested value to its own validator or note it in a small
// state struct. Rules that join several keys are tested after runSchema returns, when the whole
// object has been seen. Dialog and standalone engines share this code and differ through Flavour
// and through tables shortened by withoutKeys. A ValidationRun goes by reference from the engine
// down to QnnHtp, where marks are left in it for the caller.
constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// ---- QnnGenAiTransformer (the same on both sides) ----------------------------------------

void checkActivation(const json& value, NoState&, ValidationRun&) {
  // get_ref gives a reference to the string inside the JSON value and throws for any other type.
  // The String entry in the rule is what lets this line go without a test.
  const auto& activation = value.get_ref<const std::string&>();
  if (activation != "FP16" && activation != "FP32") fail(kValue, {"Unknown activation: ", activation});
}

constexpr std::array<std::string_view, 1> kVersionOnly{"version"};
// Only version is required; the other ten keys may be left out.
constexpr std::array<KeyRule<NoState>, 11> kTransformerRules{{
    {"activation", ValueType::String, &checkActivation},
    {"kv-quantization", ValueType::Boolean},
    {"model-input", ValueType::String},
    {"n-embd", ValueType::Number},
    {"n-heads", ValueType::Number},
    {"n-kv-heads", ValueType::Number},
    {"n-layer", ValueType::Number},
    {"n-logits", ValueType::Number},
    {"shared-engine", ValueType::Boolean},
    {"use-mmap", ValueType::Boolean},
    {"version", ValueType::Version},
}};
// A rule added out of sorted order stops the build here. The element count in the array type has
// to be raised together with the table.
static_assert(isSortedRules(kTransformerRules));
constexpr Schema<NoState> kTransformer{{"QnnGenAiTransformer"}, kVersionOnly, kTransformerRules};

// ---- QnnHtp -----------------------------------------------------------------------------

struct QnnHtpState {
  // The marks start as false, so a key that is left out counts the same as one set to false when
  // validateQnnHtp combines them.
  bool allowAsyncInit = false;
  bool enableGraphSwitching = false;
  bool sharedEngine = false;
  bool weightSharedLora = false;
  // True for "lazy" only; "eager" and a missing policy both leave it false.
  bool lazyPolicy = false;
};

constexpr SchemaNames kQnnHtpNames{"QnnHtp"};

// The marks are set when the key is reached, before its value is tested.
void markPosIdDim(const json& value, QnnHtpState&, ValidationRun& run) {
  run.posIdDimMark = true;
  // The rule lists this key as Any, so the number test has to be made here. A type test in the
  // table would come before the handler and could end the check with the mark still unset.
  if (!value.is_number()) failType(kQnnHtpNames, "pos-id-dim", ValueType::Number);
}

void markRopeTheta(const json& value, QnnHtpState&, ValidationRun& run) {
  run.ropeThetaMark = true;
  if (!value.is_number()) failType(kQnnHtpNames, "rope-theta", ValueType::Number);
}

// The member pointer is a template argument, so one body serves four keys and each instance is a
// plain function whose address fits the handler slot of a rule.
template <bool QnnHtpState::*Flag>
void noteFlag(const json& value, QnnHtpState& state, ValidationRun&) {
  state.*Flag = value.get<bool>();
}

// Accepts the two exact, lower-case words. The tie between "lazy" and graph switching waits for
// validateQnnHtp, because no handler runs for a missing enable-graph-switching key.
void checkLoraPolicy(const json& value, QnnHtpState& state, ValidationRun&) {
  const auto& policy = value.get_ref<const std::string&>();
  if (policy != "lazy" && policy != "eager") {
    fail(kValue, {"Invalid QnnHtp config. graph-switching-lora-policy option must either be lazy or eager"});
  }
  state.lazyPolicy = policy == "lazy";
}

constexpr std::array<std::string_view, 6> kQnnHtpRequired{"cpu-mask",           "mmap-budget", "poll",
                                                          "spill-fill-bufsize", "use-mmap",    "version"};
static_assert(isSortedKeys(kQnnHtpRequired));

constexpr std::array<KeyRule<QnnHtpState>, 18> kQnnHtpRules{{
    {"allow-async-init", ValueType::Boolean, &noteFlag<&QnnHtpState::allowAsyncInit>},
    {"batch-size", ValueType::Number},
    {"cpu-mask", ValueType::String},
    {"data-alignment-size", ValueType::Number},
    {"enable-graph-switching", ValueType::Boolean, &noteFlag<&QnnHtpState::enableGraphSwitching>},
    {"graph-switching-lora-policy", ValueType::String, &checkLoraPolicy},
    {"kv-dim", ValueType::Number},
    {"kv-update-method", ValueType::String},
    {"mmap-budget", ValueType::Number},
    {"poll", ValueType::Boolean},
    {"pos-id-dim", ValueType::Any, &markPosIdDim},
    {"rope-theta", ValueType::Any, &markRopeTheta},
    {"shared-engine", ValueType::Boolean, &noteFlag<&QnnHtpState::sharedEngine>},
    {"skip-lora-validation", ValueType::Boolean},
    {"spill-fill-bufsize", ValueType::Number},
    {"use-mmap", ValueType::Boolean},
    {"version", ValueType::Version},
    {"weight-shared-lora", ValueType::Boolean, &noteFlag<&QnnHtpState::weightSharedLora>},
}};
static_assert(isSortedRules(kQnnHtpRules));
// Eighteen rules less one give the 17 in the template argument, so dropping another key means
// lowering it to 16. Without its rule, data-alignment-size is an unknown key for a standalone
// engine.
constexpr auto kEngineQnnHtpRules = withoutKeys<17>(kQnnHtpRules, {"data-alignment-size"});

constexpr Schema<QnnHtpState> kQnnHtp{kQnnHtpNames, kQnnHtpRequired, kQnnHtpRules};
constexpr Schema<QnnHtpState> kEngineQnnHtp{kQnnHtpNames, kQnnHtpRequired, kEngineQnnHtpRules};

// ---- QnnGpu (inline in the backend, the same on both sides) ------------------------------

constexpr std::array<KeyRule<NoState>, 2> kQnnGpuRules{{
    {"shared-engine", ValueType::Boolean},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kQnnGpuRules));
constexpr Schema<NoState> kQnnGpu{{"QnnGpu"}, kVersionOnly, kQnnGpuRules};

// ---- backend ----------------------------------------------------------------------------

struct BackendState {
  // This has to stay the first member: validateBackend writes BackendState state{flavour} and
  // leaves the others to their defaults.
  Flavour flavour;
  // A view into the JSON string, so the backend object must outlive the state.
  std::string_view type = {};
  // Null means that the key was not given. The three pointers refer to objects inside the backend
  // JSON and own nothing.
  const json* qnnHtp = nullptr;
  const json* transformer = nullptr;
  const json* qnnGpu = nullptr;
};

// "libtorch" is known on the dialog side alone and has no object of its own, so validateBackend
// refuses a libtorch backend that carries one of the three objects.
constexpr std::array<std::string_view, 4> kBackendTypes{"QnnHtp", "QnnGenAiTransformer", "QnnGpu", "libtorch"};
constexpr std::array<std::string_view, 3> kEngineBackendTypes{"QnnHtp", "QnnGenAiTransformer", "QnnGpu"};

// Once this has passed, state.type holds a name from the flavour's list. As type is also a
// required key, validateBackend can compare it without handling an empty one.
void checkBackendType(const json& value, BackendState& state, ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  const bool known =
      state.flavour == Flavour::Dialog ? isOneOf(type, kBackendTypes) : isOneOf(type, kEngineBackendTypes);
  if (!known) failWithValue(kValue, "Invalid backend config: unsupported type: ", value);
  state.type = type;
}

// Keeps the address without looking inside. Which object is wanted depends on type, and type may
// not have been reached yet: in sorted order "QnnHtp" comes ahead of "type".
template <const json* BackendState::*Object>
void keepObject(const json& value, BackendState& state, ValidationRun&) {
  state.*Object = &value;
}

constexpr std::array<std::string_view, 2> kBackendRequired{"type", "version"};
constexpr std::array<KeyRule<BackendState>, 7> kBackendRules{{
    {"QnnGenAiTransformer", ValueType::Object, &keepObject<&BackendState::transformer>},
    {"QnnGpu", ValueType::Object, &keepObject<&BackendState::qnnGpu>},
    {"QnnHtp", ValueType::Object, &keepObject<&BackendState::qnnHtp>},
    {"device", ValueType::String},
    {"extensions", ValueType::String},
    {"type", ValueType::String, &checkBackendType},
    {"version", ValueType::Version},
}};
// Upper-case letters sort before lower-case ones, so the Qnn keys have to lead the table.
static_assert(isSortedRules(kBackendRules));
constexpr auto kEngineBackendRules = withoutKeys<6>(kBackendRules, {"device"});

constexpr Schema<BackendState> kBackend{{"backend"}, kBackendRequired, kBackendRules};
constexpr Schema<BackendState> kEngineBackend{{"backend"}, kBackendRequired, kEngineBackendRules};

// ---- engine (dialog side) ----------------------------------------------------------------

struct EngineState {
  // Kept as a view, so the caller's string must live until the engine has been checked.
  std::string_view dialogType;
};

// Role pairs of the dialog types that take two engines, in the order they are tested.
struct RolePair {
  std::string_view dialogType;
  std::string_view first;
  std::string_view second;
  // The last three members are whole messages, passed to fail as they stand by the count test and
  // the two role tests in validateEngines.
  std::string_view badCount;
  std::string_view missingFirst;
  std::string_view missingSecond;
};

// A row here allows a dialog type to take an array, names its two roles and makes "role" a known
// key. validateEngine and validateEngines also name "spd" and "kv-share" directly, so a new type
// that must not accept a single engine has to be added there too.
constexpr std::array<RolePair, 3> kRolePairs{{
    {"spd", "draft", "target", "engine config for spd contain invalid number of engines",
     "engine config for spd does not contain draft engine", "engine config for spd does not contain target engine"},
    {"kv-share", "primary", "secondary", "engine config for kv-share contain invalid number of engines",
     "engine config for kv-share does not contain primary", "engine config for kv-share does not contain secondary"},
    {"eaglet", "target", "draft", "engine config for eaglet contain invalid number of engines",
     "engine config for eaglet does not contain target engine",
     "engine config for eaglet does not contain draft engine"},
}};

// Null is a normal answer: it tells callers that the dialog type has no roles and takes no array.
// A found pointer stays valid, as it refers to the constant table.
const RolePair* rolePairOf(std::string_view dialogType) {
  for (const auto& pair : kRolePairs) {
    if (pair.dialogType == dialogType) return &pair;
  }
  return nullptr;
}

void checkRole(const json& value, EngineState& state, ValidationRun&) {
  const auto& role = value.get_ref<const std::string&>();
  // Either half of the pair is accepted, so "draft" passes for spd and "primary" does not. The
  // null test is a guard, since validateEngineObject picks the schema without "role" for types
  // that have no pair.
  const RolePair* pair = rolePairOf(state.dialogType);
  if (pair == nullptr || (role != pair->first && role != pair->second)) {
    fail(kSchema, {"Unknown value: for engine config key: role"});
  }
}

// These handlers adapt the fixed handler signature to the separate validators and set the flavour
// to Dialog where one is taken. Backend and model also get the caller's run, so marks made below
// them are not lost.
void runBackend(const json& value, EngineState&, ValidationRun& run) { validateBackend(value, Flavour::Dialog, run); }
void runModel(const json& value, EngineState&, ValidationRun& run) { validateModel(value, Flavour::Dialog, run); }
void runLongcontext(const json& value, EngineState&, ValidationRun&) { validateLongcontext(value, Flavour::Dialog); }
void runTraining(const json& value, EngineState&, ValidationRun&) { validateTrainingConfig(value); }
void runOptimizer(const json& value, EngineState&, ValidationRun&) { validateOptimizerConfig(value); }

// One "cache-groups" entry. Its messages name it three ways.
void checkPrefix(const json& value, NoState&, ValidationRun&) {
  if (value.get_ref<const std::string&>().empty()) {
    fail(kValue, {"Invalid cache-groups entry config: cache tensor prefix cannot be an empty string."});
  }
}

// Groups are checked as part of a dialog engine, hence the fixed flavour. The rule says Any, which
// leaves the type test to validateLongcontext.
void runEntryLongcontext(const json& value, NoState&, ValidationRun&) { validateLongcontext(value, Flavour::Dialog); }

constexpr std::array<std::string_view, 2> kCacheGroupRequired{"prefix", "version"};
constexpr std::array<KeyRule<NoState>, 6> kCacheGroupRules{{
    {"attention-mask-tensor-name", ValueType::String},
    {"cache-index-tensor-name", ValueType::String},
    {"kv-dim", ValueType::Number},
    {"longcontext", ValueType::Any, &runEntryLongcontext},
    {"prefix", ValueType::String, &checkPrefix},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kCacheGroupRules));
constexpr Schema<NoState> kCacheGroup{{"cache-groups entry", /*typeName=*/"cache-groups", /*unknownName=*/"cache-group",
                                       /*notObject=*/"cache-groups entry is not an object"},
                                      kCacheGroupRequired,
                                      kCacheGroupRules};

void checkCacheGroups(const json& value, EngineState&, ValidationRun& run) {
  // Without this test an empty array would pass, because the loop below would have nothing to
  // check.
  if (value.empty()) fail(kValue, {"cache-groups cannot be an empty array."});
  NoState none;
  for (const auto& entry : value) runSchema(kCacheGroup, entry, none, run);
}

constexpr std::array<std::string_view, 5> kEngineRequiredWithRole{"backend", "model", "n-threads", "role", "version"};
static_assert(isSortedKeys(kEngineRequiredWithRole));
constexpr auto kEngineRequired = withoutKeys<4>(kEngineRequiredWithRole, {"role"});

constexpr std::array<KeyRule<EngineState>, 10> kEngineRulesWithRole{{
    {"backend", ValueType::Object, &runBackend},
    {"cache-groups", ValueType::Array, &checkCacheGroups},
    {"longcontext", ValueType::Any, &runLongcontext},
    {"model", ValueType::Object, &runModel},
    {"n-threads", ValueType::Number},
    {"optimizer-config", ValueType::Object, &runOptimizer},
    {"role", ValueType::String, &checkRole},
    {"training-config", ValueType::Object, &runTraining},
    {"type", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kEngineRulesWithRole));
// Removing "role" from both the required list and the rules turns it into an unknown key; removing
// it from the required list alone makes it optional.
constexpr auto kEngineRules = withoutKeys<9>(kEngineRulesWithRole, {"role"});

constexpr SchemaNames kEngineNames{"engine"};
// "role" required (spd, kv-share, and each entry of a paired array), optional (a single
// eaglet engine) or an unknown key (every other dialog type).
constexpr Schema<EngineState> kEngineRoleRequired{kEngineNames, kEngineRequiredWithRole, kEngineRulesWithRole};
constexpr Schema<EngineState> kEngineRoleOptional{kEngineNames, kEngineRequired, kEngineRulesWithRole};
constexpr Schema<EngineState> kEngineWithoutRole{kEngineNames, kEngineRequired, kEngineRules};

// The pair lookup comes first, so roleRequired has no effect on a dialog type without a pair.
void validateEngineObject(const json& engine, std::string_view dialogType, bool roleRequired, ValidationRun& run) {
  EngineState state{dialogType};
  if (rolePairOf(dialogType) == nullptr) {
    runSchema(kEngineWithoutRole, engine, state, run);
  } else if (roleRequired) {
    runSchema(kEngineRoleRequired, engine, state, run);
  } else {
    runSchema(kEngineRoleOptional, engine, state, run);
  }
}

// Call this after each entry has passed with its role required. operator[] on a const JSON object
// needs the key to exist, and get_ref throws if the value is not a string.
bool holdsRole(const json& engines, std::string_view role) {
  for (const auto& engine : engines) {
    if (engine["role"].get_ref<const std::string&>() == role) return true;
  }
  return false;
}

}  // namespace

// ---- flavoured validators ----------------------------------------------------------------

void failIncorrectBackendType(std::string_view kind, std::string_view type) {
  // The object found comes first and the declared type second: a QnnGpu object in a QnnHtp backend
  // gives "QnnGpu backend config for incorrect backend type: QnnHtp".
  fail(kSchema, {kind, " backend config for incorrect backend type: ", type});
}

// The key rules run first, then the rules that join keys, using the marks left in the state. Their
// order decides which error is reported: a lazy policy with weight sharing but no graph switching
// fails for the graph switching.
void validateQnnHtp(const json& qnnHtp, Flavour flavour, ValidationRun& run) {
  QnnHtpState state;
  runSchema(flavour == Flavour::Dialog ? kQnnHtp : kEngineQnnHtp, qnnHtp, state, run);
  if (state.lazyPolicy && !state.enableGraphSwitching) {
    fail(kValue, {"Invalid QnnHtp config. Lazy LoRA application policy requires graph switching enabled"});
  }
  // For a standalone engine this rule does not apply, so shared-engine without allow-async-init
  // gets past this point.
  if (flavour == Flavour::Dialog && state.sharedEngine && !state.allowAsyncInit) {
    fail(kValue, {"Invalid QnnHtp config. Engine sharing is only supported with async Init enabled"});
  }
  if (state.lazyPolicy && state.weightSharedLora) {
    fail(kValue, {"Invalid QnnHtp config. lazyLora and weightSharedLora cannot be both enabled"});
  }
}

// The schema pass judges the backend's own keys and collects pointers, then three separate blocks
// match the objects against type. A surplus object is refused even beside the right one: type
// QnnHtp with both QnnHtp and QnnGpu objects gets through the first block and fails in the last.
void validateBackend(const json& backend, Flavour flavour, ValidationRun& run) {
  BackendState state{flavour};
  runSchema(flavour == Flavour::Dialog ? kBackend : kEngineBackend, backend, state, run);

  // The backend's own keys have all passed; now the object of its type.
  if (state.type == "QnnHtp") {
    // fail must not return here, because the pointer is dereferenced right after the test.
    if (state.qnnHtp == nullptr) {
      fail(kSchema, {flavour == Flavour::Dialog ? "Missing QnnHtp dialog config" : "Missing QnnHtp engine config"});
    }
    validateQnnHtp(*state.qnnHtp, flavour, run);
  } else if (state.qnnHtp != nullptr) {
    failIncorrectBackendType("QnnHtp", state.type);
  }
  if (state.type == "QnnGenAiTransformer") {
    if (state.transformer == nullptr) {
      fail(kSchema, {flavour == Flavour::Dialog ? "Missing QnnGenAiTransformer dialog config"
                                                : "Missing QnnGenAiTransformer engine config"});
    }
    validateQnnGenAiTransformer(*state.transformer);
  } else if (state.transformer != nullptr) {
    failIncorrectBackendType("QnnGenAiTransformer", state.type);
  }
  if (state.type == "QnnGpu") {
    // Unlike the other two types, QnnGpu may come without its object, and then there is nothing
    // more to check.
    if (state.qnnGpu != nullptr) {
      NoState none;
      runSchema(kQnnGpu, *state.qnnGpu, none, run);
    }
  } else if (state.qnnGpu != nullptr) {
    failIncorrectBackendType("QnnGpu", state.type);
  }
}

// ---- dialog side -------------------------------------------------------------------------

void validateQnnGenAiTransformer(const json& transformer) {
  // No transformer rule writes to the run, so a local one is enough and callers need not pass
  // theirs.
  ValidationRun run;
  NoState none;
  runSchema(kTransformer, transformer, none, run);
}

void validateQnnHtp(const json& qnnHtp, ValidationRun& run) { validateQnnHtp(qnnHtp, Flavour::Dialog, run); }

void validateBackend(const json& backend, ValidationRun& run) { validateBackend(backend, Flavour::Dialog, run); }

// A lone eaglet engine may leave out "role", but if the key is given it still has to be "target"
// or "draft".
void validateEngine(const json& engine, std::string_view dialogType, ValidationRun& run) {
  validateEngineObject(engine, dialogType, /*roleRequired=*/dialogType == "spd" || dialogType == "kv-share", run);
}

void validateEngines(const json& engines, std::string_view dialogType, ValidationRun& run) {
  // A single engine is checked before its shape is refused for spd and kv-share, so a bad key
  // inside it is reported ahead of the missing array.
  if (engines.is_object()) {
    validateEngine(engines, dialogType, run);
    if (dialogType == "spd" || dialogType == "kv-share") {
      fail(kSchema, {"engine config for ", dialogType, " is not an array"});
    }
    return;
  }
  const RolePair* pair = rolePairOf(dialogType);
  // An array needs a row in kRolePairs; for other dialog types even an array of one engine fails.
  // Past this test pair is not null.
  if (!engines.is_array() || pair == nullptr) {
    fail(kSchema, {"engine config is not an object or an array"});
  }
  if (engines.size() != 2) fail(kSchema, {pair->badCount});
  // Every entry of a pair names its role, "eaglet" ones included: the pairing reads it.
  for (const auto& engine : engines) validateEngineObject(engine, dialogType, /*roleRequired=*/true, run);
  // There are two entries and each has one of the two roles, so finding both roles proves one
  // engine of each. Two "draft" engines for spd pass this test and fail the next.
  if (!holdsRole(engines, pair->first)) fail(kSchema, {pair->missingFirst});
  if (!holdsRole(engines, pair->second)) fail(kSchema, {pair->missingSecond});
}

}  // namespace tevra::config

namespace tevra {

// These members fix the flavour to Standalone. The config:: prefix is needed, as the bare name
// would find the member itself.
void Engine::EngineConfig::validateBackend(const nlohmann::json& backend, config::ValidationRun& run) {
  config::validateBackend(backend, config::Flavour::Standalone, run);
}

void Engine::EngineConfig::validateQnnHtp(const nlohmann::json& qnnHtp, config::ValidationRun& run) {
  config::validateQnnHtp(qnnHtp, config::Flavour::Standalone, run);
}

void Engine::EngineConfig::validateQnnGenAiTransformer(const nlohmann::json& transformer) {
  config::validateQnnGenAiTransformer(transformer);
}

// A callback for the JSON parser, which has to work during parsing because the finished object
// holds one entry per key. On a key event parsed holds the key's name, and depth 1 means the
// outermost object. Deeper keys are neither tested nor inserted, so a nested "version" does not
// clash with the outer one. The set must start empty for each parse and stay the same throughout
// it.
bool Engine::EngineConfig::rejectDuplicateKey(int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed,
                                              std::set<nlohmann::json>& seen) {
  if (event == nlohmann::json::parse_event_t::key && depth == 1 && !seen.insert(parsed).second) {
    config::failWithValue(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Multiple standalone-engine config key: ", parsed);
  }
  // True tells the parser to keep what it has read; false would drop it from the result.
  return true;
}

}  // namespace tevra
