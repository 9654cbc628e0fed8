// The "sampler" object and its "token-penalty" object.
#include <array>
#include <string_view>

#include "Sampler.hpp"
#include "config/Schema.hpp"
#include "support/Numeric.hpp"

namespace tevra::config {

namespace {

constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

constexpr std::array<std::string_view, 1> kVersionRequired{"version"};

// Object and Key are template arguments because a rule holds a plain function pointer, so each
// key's wrapper must have its message names built in. get<double> throws on a value that is not a
// number, so this has to run behind a Number type test.
template <SamplerNumber Kind, const std::string_view& Object, const std::string_view& Key>
void checkNumeric(const json& value) {
  if (admitsSamplerNumber(Kind, value.get<double>())) return;
  fail(kValue, {"Invalid ", Object, " config: ", Key, samplerNumberRefusal(Kind)});
}

// These are named constants because a template argument of type const std::string_view& must refer
// to an object with static storage. The spelling has to match the rule key, as it is what the
// message shows.
constexpr std::string_view kSamplerName = "sampler";
constexpr std::string_view kPenaltyName = "token-penalty";
constexpr std::string_view kTemp = "temp";
constexpr std::string_view kTopK = "top-k";
constexpr std::string_view kTopP = "top-p";
constexpr std::string_view kRepetition = "repetition-penalty";
constexpr std::string_view kPresence = "presence-penalty";
constexpr std::string_view kFrequency = "frequency-penalty";

template <const std::string_view& Key>
void checkPenaltyFactor(const json& value, NoState&, ValidationRun&) {
  checkNumeric<SamplerNumber::Float32, kPenaltyName, Key>(value);
}

constexpr std::array<KeyRule<NoState>, 5> kPenaltyRules{{
    {"frequency-penalty", ValueType::Number, &checkPenaltyFactor<kFrequency>},
    {"penalize-last-n", ValueType::Number},
    {"presence-penalty", ValueType::Number, &checkPenaltyFactor<kPresence>},
    {"repetition-penalty", ValueType::Number, &checkPenaltyFactor<kRepetition>},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kPenaltyRules));
constexpr Schema<NoState> kPenalty{{"token-penalty"}, kVersionRequired, kPenaltyRules};

struct SamplerState {
  const json* type = nullptr;
  bool callbackName = false;
  bool basicOnlyKey = false;  // "temp", "top-k", "top-p" or "greedy"
};

void noteType(const json& value, SamplerState& state, ValidationRun&) { state.type = &value; }
void noteCallbackName(const json&, SamplerState& state, ValidationRun&) { state.callbackName = true; }
// Presence counts, not the value: "greedy": false conflicts with a custom sampler just as true
// does.
void noteBasicOnly(const json&, SamplerState& state, ValidationRun&) { state.basicOnlyKey = true; }
template <SamplerNumber Kind, const std::string_view& Key>
void checkBasicNumber(const json& value, SamplerState& state, ValidationRun&) {
  checkNumeric<Kind, kSamplerName, Key>(value);
  state.basicOnlyKey = true;
}
void checkPenalty(const json& value, SamplerState&, ValidationRun& run) {
  NoState none;
  runSchema(kPenalty, value, none, run);
}

// The rules of "seed" and "token-penalty" leave basicOnlyKey alone, so a custom sampler may carry
// both.
constexpr std::array<KeyRule<SamplerState>, 9> kSamplerRules{{
    {"callback-name", ValueType::String, &noteCallbackName},
    {"greedy", ValueType::Boolean, &noteBasicOnly},
    {"seed", ValueType::Number},
    {"temp", ValueType::Number, &checkBasicNumber<SamplerNumber::Float32, kTemp>},
    {"token-penalty", ValueType::Object, &checkPenalty},
    {"top-k", ValueType::Number, &checkBasicNumber<SamplerNumber::Finite, kTopK>},
    {"top-p", ValueType::Number, &checkBasicNumber<SamplerNumber::Float32, kTopP>},
    {"type", ValueType::String, &noteType},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kSamplerRules));
constexpr Schema<SamplerState> kSampler{{"sampler"}, kVersionRequired, kSamplerRules};

void checkSampler(const json& value, NoState&, ValidationRun&) { Sampler::SamplerConfig::validate(value); }
void checkContext(const json& value, NoState&, ValidationRun&) { validateContext(value); }

constexpr std::array<std::string_view, 3> kStandaloneRequired{"context", "sampler", "version"};
// checkShape reports the first missing key in array order, so sorting fixes which one is named: an
// object lacking both context and version is told about context.
static_assert(isSortedKeys(kStandaloneRequired));
constexpr std::array<KeyRule<NoState>, 3> kStandaloneRules{{
    {"context", ValueType::Object, &checkContext},
    {"sampler", ValueType::Object, &checkSampler},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kStandaloneRules));
constexpr Schema<NoState> kStandalone{{"standalone-sampler"}, kStandaloneRequired, kStandaloneRules};

void checkStandalone(const json& value, NoState& none, ValidationRun& run) { runSchema(kStandalone, value, none, run); }

// The root of a configuration text: its messages name the standalone-sampler object when the
// root holds one.
constexpr std::array<KeyRule<NoState>, 2> kRootRules{{
    {"sampler", ValueType::Object, &checkSampler},
    {"standalone-sampler", ValueType::Object, &checkStandalone},
}};
static_assert(isSortedRules(kRootRules));
constexpr SchemaNames kRootNames{"sampler", {}, {}, "config is not an object"};
// Both roots share kRootRules and differ only in the names used in messages. A root holding both
// keys has both checked, "sampler" first.
constexpr Schema<NoState> kRoot{kRootNames, {}, kRootRules};
constexpr SchemaNames kStandaloneRootNames{"standalone-sampler", {}, {}, "config is not an object"};
constexpr Schema<NoState> kStandaloneRoot{kStandaloneRootNames, {}, kRootRules};

// The root of a setParam merge text: "sampler" only.
constexpr std::array<KeyRule<NoState>, 1> kMergeRules{{{"sampler", ValueType::Object, &checkSampler}}};
// With this table "standalone-sampler" is an unknown key and is refused.
constexpr Schema<NoState> kMergeRoot{{"sampler"}, {}, kMergeRules};

// Tests presence only: a null member counts as held and is then refused by the type test in
// runSchema.
bool holds(const json& object, const char* key) { return object.find(key) != object.end(); }

// The value rule of one numeric key of a table, as the key pass runs it; other keys and values
// of another type pass (their own checks belong to the whole validation).
template <class State, size_t N>
void checkNumberRule(const std::array<KeyRule<State>, N>& rules, std::string_view key, const json& value) {
  const KeyRule<State>* rule = findRule<State>(rules, key);
  // Keys such as "seed", which has no function, and "version", whose type is Version and not
  // Number, return here unchecked.
  if (rule == nullptr || rule->type != ValueType::Number || rule->check == nullptr || !value.is_number()) return;
  // The state and run are thrown away. What the rule notes, such as basicOnlyKey, is dropped with
  // them, so conflicts with a custom type are not judged for a single key.
  State state;
  ValidationRun run;
  rule->check(value, state, run);
}

}  // namespace

}  // namespace tevra::config

namespace tevra {

void Sampler::SamplerConfig::validate(const nlohmann::json& sampler) {
  using namespace config;
  ValidationRun run;
  SamplerState state;
  runSchema(kSampler, sampler, state, run);

  // These tests wait for the whole pass because "callback-name" and "temp" sort before "type". A
  // callback-name without a type is accepted, with type "basic" it is refused, and type "custom"
  // demands it.
  const bool custom = state.type != nullptr && state.type->get_ref<const std::string&>() == "custom";
  if (state.callbackName && state.type != nullptr && !custom) {
    // Held in a local because fail takes views, which must stay valid until the message is built.
    // dump keeps the quotes, so the text reads: type is set to: "basic" Type must be custom.
    const std::string type = state.type->dump();
    fail(kValue, {"callback-name specified but type is set to: ", type, " Type must be custom"});
  }
  if (custom && !state.callbackName) fail(kValue, {"callback-name not specified but type is set to custom"});
  if (custom && state.basicOnlyKey) fail(kValue, {"Provided keys are not compatible with custom sampler type."});
}

}  // namespace tevra

namespace tevra {

// The flag picks the table, as the bare key does not tell which object it belongs to. A key that
// is not in that table passes.
void Sampler::SamplerConfig::validateSetting(std::string_view key, bool penalty, const nlohmann::json& value) {
  using namespace config;
  if (penalty) {
    checkNumberRule(kPenaltyRules, key, value);
  } else {
    checkNumberRule(kSamplerRules, key, value);
  }
}

void Sampler::SamplerConfig::validateSettings(const nlohmann::json& sampler) {
  using namespace config;
  if (!sampler.is_object()) return;
  for (const auto& [key, value] : sampler.items()) checkNumberRule(kSamplerRules, key, value);
  // The loop above skips token-penalty, whose rule type is Object, so its members need a second
  // loop over their own table.
  const auto penalty = sampler.find("token-penalty");
  if (penalty == sampler.end() || !penalty->is_object()) return;
  for (const auto& [key, value] : penalty->items()) checkNumberRule(kPenaltyRules, key, value);
}

void Sampler::SamplerConfig::validateRoot(const nlohmann::json& root) {
  using namespace config;
  if (!root.is_object()) failNotObject(kRootNames);
  const bool standalone = holds(root, "standalone-sampler");
  // Either key will do, which a schema's required list cannot express because it demands every key
  // it holds. Hence this test by hand and the empty required lists of both roots.
  if (!standalone && !holds(root, "sampler")) {
    fail(TEVRA_STATUS_ERROR_JSON_SCHEMA, {"Missing field: sampler or standalone-sampler"});
  }
  ValidationRun run;
  NoState none;
  runSchema(standalone ? kStandaloneRoot : kRoot, root, none, run);
}

void Sampler::SamplerConfig::validateMergeRoot(const nlohmann::json& root) {
  using namespace config;
  // A value that is not an object gets the same message as a missing sampler, so the object test
  // inside runSchema cannot fail here.
  if (!root.is_object() || !holds(root, "sampler")) fail(TEVRA_STATUS_ERROR_JSON_SCHEMA, {"Missing field: sampler"});
  ValidationRun run;
  NoState none;
  runSchema(kMergeRoot, root, none, run);
}

}  // namespace tevra
