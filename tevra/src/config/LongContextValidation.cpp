// The "longcontext" object of an engine or cache group with its "sliding-window" and
// "keydiff" blocks, for dialog and standalone engine configurations.
#include <array>
#include <string>
#include <string_view>

#include "Engine.hpp"
#include "config/EngineFlavours.hpp"

namespace tevra::config {

namespace {

// Validates a longcontext object and its two nested blocks with one set of tables for both
// flavours. validateLongcontext puts the flavour into a FlavourState, runSchema hands that state
// to the handlers, and runKeydiff passes it on to validateKeydiff, where it picks the allowed
// range of anchor-alpha. Sliding-window rules are the same on both sides and take no flavour. Each
// validator uses a local run, as no handler here records anything in it.
constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

struct FlavourState {
  // Handlers have a fixed signature, so the state is how the flavour reaches checkAnchorAlpha.
  Flavour flavour;
};

// ---- sliding-window ---------------------------------------------------------------------

constexpr std::array<std::string_view, 2> kSlidingWindowRequired{"version", "window-size"};
constexpr std::array<KeyRule<NoState>, 2> kSlidingWindowRules{{
    {"version", ValueType::Version},
    {"window-size", ValueType::Number},
}};
static_assert(isSortedRules(kSlidingWindowRules));
constexpr Schema<NoState> kSlidingWindow{{"sliding-window"}, kSlidingWindowRequired, kSlidingWindowRules};

// ---- keydiff (extra keys pass unchecked) -------------------------------------------------

void checkAnchorAlpha(const json& value, FlavourState& state, ValidationRun&) {
  const double alpha = value.get<double>();
  if (state.flavour == Flavour::Dialog) {
    // A dialog includes the end points: 0.0 and 1.0 pass here but fail in the standalone branch
    // below, while 0.5 passes in both.
    if (alpha < 0.0 || alpha > 1.0) {
      failWithValue(kValue, "Invalid keydiff config: anchor-alpha is not in the range [0.0, 1.0]: ", value);
    }
  } else if (alpha <= 0.0 || alpha >= 1.0) {
    failWithValue(kValue, "Invalid keydiff config: anchor-alpha is not in the range (0.0, 1.0): ", value);
  }
}

constexpr std::array<std::string_view, 3> kKeydiffRequired{"scoring-network", "update-frequency", "version"};
// anchor-alpha is missing from the required list, so its range is tested only when the key is
// given.
constexpr std::array<KeyRule<FlavourState>, 4> kKeydiffRules{{
    {"anchor-alpha", ValueType::Number, &checkAnchorAlpha},
    {"scoring-network", ValueType::String},
    {"update-frequency", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kKeydiffRules));
// A key without a rule is let through, but the four listed keys are still checked.
constexpr Schema<FlavourState> kKeydiff{{"keydiff"}, kKeydiffRequired, kKeydiffRules, /*unknownKeysPass=*/true};

// ---- longcontext ------------------------------------------------------------------------

void runKeydiff(const json& value, FlavourState& state, ValidationRun&) { validateKeydiff(value, state.flavour); }
// The rule for this key says Any, so a value that is not an object is left for the schema in
// validateSlidingWindow to refuse.
void runSlidingWindow(const json& value, FlavourState&, ValidationRun&) { validateSlidingWindow(value); }

// Readers take "reserved-tokens" as an unsigned count, so a negative one would wrap to an
// enormous reservation.
void checkReservedTokens(const json& value, FlavourState&, ValidationRun&) {
  // Zero is accepted, and so is leaving the key out, as it is not required.
  if (toI64(value) < 0) fail(kValue, {"Invalid longcontext config: reserved-tokens must be a non-negative integer"});
}

void checkLongcontextType(const json& value, FlavourState&, ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  // This tests the name alone. The nested blocks have handlers of their own, which depend on their
  // key being present and not on the type given here.
  if (type != "keydiff" && type != "sliding-window") fail(kSchema, {"Unknown value: for longcontext config key: type"});
}

constexpr std::array<std::string_view, 2> kLongcontextRequired{"type", "version"};
constexpr std::array<KeyRule<FlavourState>, 5> kLongcontextRules{{
    {"keydiff", ValueType::Any, &runKeydiff},
    {"reserved-tokens", ValueType::Number, &checkReservedTokens},
    {"sliding-window", ValueType::Any, &runSlidingWindow},
    {"type", ValueType::String, &checkLongcontextType},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kLongcontextRules));
constexpr Schema<FlavourState> kLongcontext{{"longcontext"}, kLongcontextRequired, kLongcontextRules};

}  // namespace

void validateSlidingWindow(const json& slidingWindow) {
  ValidationRun run;
  NoState none;
  runSchema(kSlidingWindow, slidingWindow, none, run);
}

void validateKeydiff(const json& keydiff, Flavour flavour) {
  ValidationRun run;
  // The state is built anew from the argument, so a direct call behaves like one through
  // runKeydiff with the same flavour.
  FlavourState state{flavour};
  runSchema(kKeydiff, keydiff, state, run);
}

void validateLongcontext(const json& longcontext, Flavour flavour) {
  ValidationRun run;
  FlavourState state{flavour};
  runSchema(kLongcontext, longcontext, state, run);
}

// The short form means a dialog. A standalone caller has to name its flavour, or anchor-alpha
// would be judged by the range that includes 0.0 and 1.0.
void validateLongcontext(const json& longcontext) { validateLongcontext(longcontext, Flavour::Dialog); }

}  // namespace tevra::config

namespace tevra {

// The flavour set here reaches a nested keydiff block too, so an anchor-alpha of 1.0 is refused.
void Engine::EngineConfig::validateLongcontext(const nlohmann::json& longcontext) {
  config::validateLongcontext(longcontext, config::Flavour::Standalone);
}

void Engine::EngineConfig::validateSlidingWindow(const nlohmann::json& slidingWindow) {
  config::validateSlidingWindow(slidingWindow);
}

void Engine::EngineConfig::validateKeydiff(const nlohmann::json& keydiff) {
  config::validateKeydiff(keydiff, config::Flavour::Standalone);
}

}  // namespace tevra
