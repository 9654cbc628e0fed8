// The standalone-engine configuration: its root, "standalone-engine", "embedding" and "engine"
// objects. The nested objects (context, backend, model, longcontext) have their validators
// beside the dialog's.
#include <array>
#include <string_view>

#include "Engine.hpp"
#include "config/Schema.hpp"

namespace tevra::config {

namespace {

// Checks a standalone-engine configuration by running tables of key rules through runSchema, from
// the root downwards. The root table's single rule hands "standalone-engine" to a second table,
// whose "engine" rule calls Engine::EngineConfig::validateEngine and so reaches the third. One
// ValidationRun goes down this path by reference, so what the backend check records is still there
// for the model check. Callers can enter at the root, at the standalone object or at a lone
// engine, and a failed check leaves through fail or failWithValue.
constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;

// Compares in place without copying; get_ref raises the library's type error for a value that is
// not a string, so the rule using this declares ValueType::String.
bool equals(const json& value, std::string_view text) { return value.get_ref<const std::string&>() == text; }

template <size_t N>
bool oneOf(const json& value, const std::array<std::string_view, N>& accepted) {
  const auto& text = value.get_ref<const std::string&>();
  for (std::string_view one : accepted) {
    if (text == one) return true;
  }
  return false;
}

// "engine"
constexpr std::array<std::string_view, 4> kRoles{"draft", "target", "primary", "secondary"};

// Passes on the caller's run, not a new one: checkModel later gives the same run to the model
// validator, which reads the marks set here.
void checkBackend(const json& value, NoState&, ValidationRun& run) {
  Engine::EngineConfig::validateBackend(value, run);
}
void checkModel(const json& value, NoState&, ValidationRun& run) { Engine::EngineConfig::validateModel(value, run); }
void checkLongcontext(const json& value, NoState&, ValidationRun&) {
  Engine::EngineConfig::validateLongcontext(value);
}
// The match is exact and case-sensitive: "primary" passes, "Primary" fails.
void checkRole(const json& value, NoState&, ValidationRun&) {
  if (!oneOf(value, kRoles)) fail(kSchema, {"Unknown value: for engine config key: role"});
}

// "longcontext" and "role" have rules below but are not listed here, so an engine may leave them
// out.
constexpr std::array<std::string_view, 4> kEngineRequired{"backend", "model", "n-threads", "version"};
static_assert(isSortedKeys(kEngineRequired));
// "backend" sorts before "model": the QnnHtp marks are set before the model reads them.
constexpr std::array<KeyRule<NoState>, 6> kEngineRules{{
    {"backend", ValueType::Object, &checkBackend},
    {"longcontext", ValueType::Any, &checkLongcontext},
    {"model", ValueType::Object, &checkModel},
    {"n-threads", ValueType::Number},
    {"role", ValueType::String, &checkRole},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kEngineRules));
constexpr Schema<NoState> kEngine{{"engine"}, kEngineRequired, kEngineRules};

// "standalone-engine"
void checkContext(const json& value, NoState&, ValidationRun&) { Engine::EngineConfig::validateContext(value); }
// The dialog's embedding rules.
void checkEmbedding(const json& value, NoState&, ValidationRun&) { validateEmbedding(value); }
void checkEngine(const json& value, NoState&, ValidationRun& run) { Engine::EngineConfig::validateEngine(value, run); }
void checkBufferType(const json& value, NoState&, ValidationRun&) {
  if (!equals(value, "persistent") && !equals(value, "regular")) {
    failWithValue(kSchema, "Unsupported buffer type: ", value);
  }
}

// "embedding" is optional, which fits makeStandalone: it writes none for a QnnGpu engine.
constexpr std::array<std::string_view, 3> kStandaloneRequired{"context", "engine", "version"};
static_assert(isSortedKeys(kStandaloneRequired));
constexpr std::array<KeyRule<NoState>, 6> kStandaloneRules{{
    {"buffer-type", ValueType::String, &checkBufferType},
    {"context", ValueType::Object, &checkContext},
    {"embedding", ValueType::Object, &checkEmbedding},
    {"engine", ValueType::Object, &checkEngine},
    {"execution-strategy", ValueType::Any},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kStandaloneRules));
constexpr Schema<NoState> kStandalone{{"standalone-engine"}, kStandaloneRequired, kStandaloneRules};

// The root of a configuration text.
void checkStandalone(const json& value, NoState& none, ValidationRun& run) { runSchema(kStandalone, value, none, run); }

constexpr std::array<std::string_view, 1> kRootRequired{"standalone-engine"};
constexpr std::array<KeyRule<NoState>, 1> kRootRules{{{"standalone-engine", ValueType::Object, &checkStandalone}}};
constexpr Schema<NoState> kRoot{{"standalone-engine"}, kRootRequired, kRootRules};

}  // namespace

void validateStandaloneEngineRoot(const json& root) {
  ValidationRun run;
  NoState none;
  runSchema(kRoot, root, none, run);
}

}  // namespace tevra::config

namespace tevra {

// Expects the value of "standalone-engine" itself, without the root object around it that
// validateStandaloneEngineRoot takes.
void Engine::EngineConfig::validate(const nlohmann::json& standalone) {
  config::ValidationRun run;
  config::NoState none;
  config::runSchema(config::kStandalone, standalone, none, run);
}

// For callers with no run of their own: the marks start empty and are dropped on return.
void Engine::EngineConfig::validateEngine(const nlohmann::json& engine) {
  config::ValidationRun run;
  validateEngine(engine, run);
}

// checkEngine comes in here with the run of the whole document, so the backend and model checks of
// one engine share it.
void Engine::EngineConfig::validateEngine(const nlohmann::json& engine, config::ValidationRun& run) {
  config::NoState none;
  config::runSchema(config::kEngine, engine, none, run);
}

}  // namespace tevra
