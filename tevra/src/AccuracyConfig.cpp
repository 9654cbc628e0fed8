// The accuracy configuration: its rule tables and its handle registry.
#include <array>
#include <string>
#include <string_view>

#include "Accuracy.hpp"
#include "config/Schema.hpp"
#include "support/JsonDepth.hpp"
#include "support/Registry.hpp"

namespace tevra {

namespace {

using config::json;
using config::KeyRule;
using config::NoState;
using config::Schema;
using config::SchemaNames;
using config::ValueType;

constexpr std::string_view kUnknownKey = "Unknown config key: ";

// Refuses false, so in a validated configuration the key can only stand with the value true.
// Accuracy's constructor relies on this: it tests only that the key is present and does not read
// its value.
void checkConvertToBasic(const json& value, NoState&, config::ValidationRun&) {
  if (!value.get<bool>()) {
    config::fail(TEVRA_STATUS_ERROR_JSON_VALUE, {"Invalid accuracy engine config: convert-to-basic needs to be true"});
  }
}

constexpr std::array<KeyRule<NoState>, 2> kEngineRules{{
    {"convert-to-basic", ValueType::Boolean, &checkConvertToBasic},
    {"role", ValueType::String},
}};
static_assert(config::isSortedRules(kEngineRules));
constexpr SchemaNames kEngineNames{"engine", {}, {}, {}, {}, kUnknownKey};
constexpr Schema<NoState> kEngine{kEngineNames, {}, kEngineRules};

// Descends into the nested object with its own rules, handing on the same run and state as the
// outer schema.
void checkEngine(const json& value, NoState& none, config::ValidationRun& run) {
  config::runSchema(kEngine, value, none, run);
}

void checkType(const json& value, NoState&, config::ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  if (type != "perplexity") config::fail(TEVRA_STATUS_ERROR_JSON_VALUE, {"Unknown accuracy type: ", type});
}

constexpr std::array<KeyRule<NoState>, 3> kRules{{
    {"dataset", ValueType::String},
    {"engine", ValueType::Object, &checkEngine},
    {"type", ValueType::String, &checkType},
}};
static_assert(config::isSortedRules(kRules));
constexpr SchemaNames kNames{"accuracy", {}, {}, {}, {}, kUnknownKey};
constexpr Schema<NoState> kAccuracy{kNames, {}, kRules};

// Ascending byte order; their message names no object.
constexpr std::array<std::string_view, 2> kRequired{"dataset", "type"};
static_assert(config::isSortedKeys(kRequired));

// Looks for the required keys before any rule runs, so a missing "type" is reported even when
// "engine" is also wrong. A root that is no object, such as [], fails on the first key with
// "Missing field: dataset".
void validate(const json& root) {
  for (std::string_view key : kRequired) {
    if (!root.is_object() || root.find(key) == root.end()) {
      config::fail(TEVRA_STATUS_ERROR_JSON_SCHEMA, {"Missing field: ", key});
    }
  }
  config::ValidationRun run;
  NoState none;
  config::runSchema(kAccuracy, root, none, run);
}

}  // namespace

// The nesting check takes the raw text, ahead of the parse. m_json is set only once validate has
// returned, so getJson can dereference it without a null test.
Accuracy::Config::Config(const char* text) {
  checkJsonNesting(text);
  auto parsed = std::make_unique<json>(json::parse(text));
  validate(*parsed);
  m_json = std::move(parsed);
}

Accuracy::Config::~Config() = default;

uint64_t Accuracy::Config::add(std::shared_ptr<Config> config) {
  return HandleRegistry<Config>::instance().add(std::move(config));
}

std::shared_ptr<Accuracy::Config> Accuracy::Config::get(uint64_t handle) {
  return HandleRegistry<Config>::instance().get(handle);
}

// Drops the registry's entry; a share handed out earlier by get keeps its configuration alive.
void Accuracy::Config::remove(uint64_t handle) { HandleRegistry<Config>::instance().remove(handle); }

}  // namespace tevra
