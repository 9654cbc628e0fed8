// The "lora" object of a binary, library or checkpoint model object, its adapters and its
// adapter groups, for dialog and standalone engine configurations.
#include <array>
#include <string>
#include <string_view>

#include "Engine.hpp"
#include "config/EngineFlavours.hpp"
#include "support/Numeric.hpp"

namespace tevra::config {

namespace {

// Validates a lora object from the outside in. validateLora settles the version first and then
// walks the keys with it: checkAdapters hands it to validateLoraAdapter, which decides between
// path and sections, and checkGroups refuses group entries for version 1. An unsupported version
// goes through the walk as kUnsupportedLoraVersion and is reported last. The standalone schema
// differs from the dialog one in having no "groups" key.
constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

bool isSupported(uint8_t version) { return version >= 1 && version <= 3; }

// Stops at the first element that is not a string; an empty array passes.
void checkStrings(const json& array, std::string_view message) {
  for (const auto& element : array) {
    if (!element.is_string()) fail(kValue, {message});
  }
}

// ---- adapter ----------------------------------------------------------------------------

struct AdapterState {
  bool weights = false;   // "path" given
  bool sections = false;  // "bin-sections" or "alphas" given
};

void checkAlphas(const json& value, AdapterState& state, ValidationRun&) {
  checkStrings(value, "alphas must be an array of strings");
  // Set for an empty array as well, so giving the key is enough to count as having sections.
  state.sections = true;
}

void checkBinSections(const json& value, AdapterState& state, ValidationRun&) {
  checkStrings(value, "bin-sections must be an array of strings");
  state.sections = true;
}

// The text of the path is not looked at; giving the key is what counts.
void notePath(const json&, AdapterState& state, ValidationRun&) { state.weights = true; }

constexpr std::array<std::string_view, 2> kAdapterRequired{"name", "version"};
constexpr std::array<KeyRule<AdapterState>, 5> kAdapterRules{{
    {"alphas", ValueType::Array, &checkAlphas},
    {"bin-sections", ValueType::Array, &checkBinSections},
    {"name", ValueType::String},
    {"path", ValueType::String, &notePath},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kAdapterRules));
constexpr Schema<AdapterState> kAdapter{
    {"lora adapter", {}, {}, {}, /*versionName=*/"lora"}, kAdapterRequired, kAdapterRules};

// ---- group (dialog side only) --------------------------------------------------------------

void checkMembers(const json& value, NoState&, ValidationRun&) {
  checkStrings(value, "members must be an array of strings");
}

void checkQuantBinSections(const json& value, NoState&, ValidationRun&) {
  checkStrings(value, "quant-bin-sections must be an array of strings");
}

constexpr std::array<std::string_view, 4> kGroupRequired{"members", "name", "quant-bin-sections", "version"};
static_assert(isSortedKeys(kGroupRequired));
constexpr std::array<KeyRule<NoState>, 4> kGroupRules{{
    {"members", ValueType::Array, &checkMembers},
    {"name", ValueType::String},
    {"quant-bin-sections", ValueType::Array, &checkQuantBinSections},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kGroupRules));
constexpr Schema<NoState> kGroup{
    {"lora group", /*typeName=*/"lora adapter group", /*unknownName=*/"lora adapter group", {}, /*versionName=*/"lora"},
    kGroupRequired,
    kGroupRules};

// ---- lora -------------------------------------------------------------------------------

struct LoraState {
  // Filled before the walk, because "adapters" sorts ahead of "lora-version" and its handler
  // already needs the answer.
  uint8_t version;
};

void checkAdapters(const json& value, LoraState& state, ValidationRun&) {
  for (const auto& adapter : value) validateLoraAdapter(adapter, state.version);
}

void checkGroups(const json& value, LoraState& state, ValidationRun& run) {
  for (const auto& group : value) {
    // The test sits inside the loop, so with version 1 an empty groups array passes and the first
    // entry fails.
    if (state.version == 1) fail(kSchema, {"LoRA Adapter Groups must be used with lora version: 2 or 3"});
    NoState none;
    runSchema(kGroup, group, none, run);
  }
}

constexpr std::array<std::string_view, 2> kLoraRequired{"adapters", "version"};
constexpr std::array<KeyRule<LoraState>, 5> kLoraRules{{
    {"adapters", ValueType::Array, &checkAdapters},
    {"alpha-tensor-name", ValueType::String},
    {"groups", ValueType::Array, &checkGroups},
    {"lora-version", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kLoraRules));
// Five rules less one give the 4. A standalone lora object with "groups" then fails on an unknown
// key.
constexpr auto kEngineLoraRules = withoutKeys<4>(kLoraRules, {"groups"});
constexpr Schema<LoraState> kLora{{"lora"}, kLoraRequired, kLoraRules};
constexpr Schema<LoraState> kEngineLora{{"lora"}, kLoraRequired, kEngineLoraRules};

}  // namespace

uint8_t loraVersionOf(const json& lora) {
  const auto it = lora.find("lora-version");
  // Without the key the version is 2, so the adapters must bring sections and no path.
  if (it == lora.end()) return 2;
  uint8_t version = 0;
  if (it->is_number_float()) {
    // A number written as 2.0 is stored as floating point and comes this way. saturatingCast goes
    // first because converting an out-of-range double directly to an integer type is undefined in
    // C++.
    version = static_cast<uint8_t>(saturatingCast<uint32_t>(it->get_ref<const json::number_float_t&>()));
  } else {
    // Integers keep their low eight bits, booleans give 1 or 0; other types throw the JSON
    // library's type error.
    version = it->get<uint8_t>();
  }
  // 3 is returned as it is, while 0 or 7 becomes kUnsupportedLoraVersion. Nothing is thrown for it
  // here, so validateLora can report errors in the keys first. The constant must lie outside 1 to
  // 3, or a supported version would be refused.
  return isSupported(version) ? version : kUnsupportedLoraVersion;
}

void validateLoraAdapter(const json& adapter, uint8_t loraVersion) {
  ValidationRun run;
  AdapterState state;
  runSchema(kAdapter, adapter, state, run);
  // With version 1, bin-sections alone fail, but bin-sections together with a path pass.
  if (loraVersion == 1 && state.sections && !state.weights) {
    fail(kSchema, {"LoRA Adapters must be used with lora version: 2 or 3"});
  }
  // With version 2 or 3 a path is refused even beside bin-sections. For kUnsupportedLoraVersion
  // neither this test nor the one above applies.
  if ((loraVersion == 2 || loraVersion == 3) && state.weights) {
    fail(kSchema, {"LoRA Weights must be used with lora version: 1"});
  }
  // An adapter with just a name and a version fails here, whatever the lora version.
  if (!state.weights && !state.sections) fail(kSchema, {"Invalid lora config."});
}

void validateLora(const json& lora, Flavour flavour) {
  const Schema<LoraState>& schema = flavour == Flavour::Dialog ? kLora : kEngineLora;
  // The shape is checked before loraVersionOf runs, so a shape error is reported ahead of the type
  // error that an odd lora-version can throw.
  checkShape(schema, lora);
  LoraState state{loraVersionOf(lora)};
  ValidationRun run;
  runSchema(schema, lora, state, run);
  if (state.version == kUnsupportedLoraVersion) {
    // operator[] on a const object needs the key to exist. It does here, because a missing key
    // gives version 2 and cannot lead to this branch.
    failWithValue(kSchema, "Unsupported lora version: ", lora["lora-version"]);
  }
}

void validateLora(const json& lora) { validateLora(lora, Flavour::Dialog); }

}  // namespace tevra::config

namespace tevra {

// With the Standalone flavour adapters are judged by the same version rules as in a dialog.
void Engine::EngineConfig::validateLora(const nlohmann::json& lora) {
  config::validateLora(lora, config::Flavour::Standalone);
}

}  // namespace tevra
