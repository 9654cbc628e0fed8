// The blocks of the dialog kinds: "lade", "spd", "multistream", "eaglet" and "ssd-q1".
#include <array>
#include <cfloat>
#include <limits>
#include <string_view>

#include "config/Schema.hpp"

namespace tevra::config {

namespace {

// Checks each dialog-kind block against its own key table and stops at the first broken rule.
// Validators share no state: each call builds a fresh state and a ValidationRun that is dropped
// afterwards. The lade, spd and multistream blocks are judged key by key through run, while eaglet
// and ssd-q1 collect values in a struct and compare them after the walk. Those comparisons must
// stay after runSchema, because an optional key may be absent and the struct's default then
// decides.
constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// ---- lade -------------------------------------------------------------------------------

void checkUpdateMode(const json& value, NoState&, ValidationRun&) {
  const auto& mode = value.get_ref<const std::string&>();
  // The match is exact and case-sensitive, so "fwd_level" is refused.
  if (mode != "ALWAYS_FWD_ONE" && mode != "FWD_MAX_HIT" && mode != "FWD_LEVEL") {
    failWithValue(kValue, "Invalid lade config: unsupported update-mode: ", value);
  }
}

// A lade block may consist of its version alone; the other four keys are optional.
constexpr std::array<std::string_view, 1> kLadeRequired{"version"};
constexpr std::array<KeyRule<NoState>, 5> kLadeRules{{
    {"gcap", ValueType::Number},
    {"ngram", ValueType::Number},
    {"update-mode", ValueType::String, &checkUpdateMode},
    {"version", ValueType::Version},
    {"window", ValueType::Number},
}};
static_assert(isSortedRules(kLadeRules));
constexpr Schema<NoState> kLade{{"lade"}, kLadeRequired, kLadeRules};

// ---- spd --------------------------------------------------------------------------------

constexpr std::array<std::string_view, 2> kSpdRequired{"draft-len", "version"};
// Both known keys are also required, so a valid spd block holds exactly these two.
constexpr std::array<KeyRule<NoState>, 2> kSpdRules{{
    {"draft-len", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kSpdRules));
constexpr Schema<NoState> kSpd{{"spd"}, kSpdRequired, kSpdRules};

// ---- multistream ------------------------------------------------------------------------

constexpr std::array<std::string_view, 2> kMultistreamRequired{"n-streams", "version"};
constexpr std::array<KeyRule<NoState>, 3> kMultistreamRules{{
    {"n-streams", ValueType::Number},
    {"p-threshold", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kMultistreamRules));
constexpr Schema<NoState> kMultistream{{"multistream"}, kMultistreamRequired, kMultistreamRules};

// ---- eaglet -----------------------------------------------------------------------------

struct EagletState {
  // Stays false when enable-early-stop is missing, so leaving the switch out has the same effect
  // as turning it off.
  bool earlyStop = false;
  bool earlyStopTuning = false;  // "entropy-threshold" or "min-draft-levels" given
};

void checkDraftLen(const json& value, EagletState&, ValidationRun&) {
  // The converted number is what counts: 1 is the smallest accepted, while 0 and negative numbers
  // are refused. The next two checks keep the same limit with messages of their own.
  if (toI32(value) <= 0) failWithValue(kValue, "Invalid eaglet draft-len config: unsupported value: ", value);
}

void checkBranches(const json& value, EagletState&, ValidationRun&) {
  if (toI32(value) <= 0) failWithValue(kValue, "Invalid eaglet n-branch config: unsupported value: ", value);
}

void checkTargetTokens(const json& value, EagletState&, ValidationRun&) {
  if (toI32(value) <= 0) {
    failWithValue(kValue, "Invalid eaglet max-tokens-target-can-evaluate config: unsupported value ", value);
  }
}

void noteEarlyStop(const json& value, EagletState& state, ValidationRun&) {
  state.earlyStop = value.get<bool>();
}

// Only the presence of the key matters: an entropy-threshold of 0 sets the mark just as 0.5 does.
void noteEarlyStopTuning(const json&, EagletState& state, ValidationRun&) { state.earlyStopTuning = true; }

constexpr std::array<std::string_view, 6> kEagletRequired{
    "draft-kv-cache", "draft-len", "eaglet-version", "max-tokens-target-can-evaluate", "n-branches", "version"};
static_assert(isSortedKeys(kEagletRequired));
constexpr std::array<KeyRule<EagletState>, 9> kEagletRules{{
    {"draft-kv-cache", ValueType::Boolean},
    {"draft-len", ValueType::Number, &checkDraftLen},
    {"eaglet-version", ValueType::Number},
    {"enable-early-stop", ValueType::Boolean, &noteEarlyStop},
    {"entropy-threshold", ValueType::Number, &noteEarlyStopTuning},
    {"max-tokens-target-can-evaluate", ValueType::Number, &checkTargetTokens},
    {"min-draft-levels", ValueType::Number, &noteEarlyStopTuning},
    {"n-branches", ValueType::Number, &checkBranches},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kEagletRules));
constexpr Schema<EagletState> kEaglet{{"eaglet"}, kEagletRequired, kEagletRules};

// ---- ssd-q1 -----------------------------------------------------------------------------

struct SsdQ1State {
  int32_t forecastTokenCount = 0;
  // The length of the branches array, not the sum of its elements.
  int32_t branchCount = 0;
  // One stream unless n-streams says otherwise, so a positive p-threshold without n-streams fails
  // in validateSsdQ1.
  int32_t streams = 1;
  float pThreshold = 0.0f;
};

void checkBranchMode(const json& value, SsdQ1State&, ValidationRun&) {
  const auto& mode = value.get_ref<const std::string&>();
  if (mode != "top-1" && mode != "all-expand") fail(kValue, {"branch-mode must be either top-1 or all-expand"});
}

// Branch counts: the "top-1" rewrite writes them as unsigned, so a negative one is refused
// rather than wrapped to an enormous count.
void checkSsdBranches(const json& value, SsdQ1State& state, ValidationRun&) {
  for (const auto& element : value) {
    // is_number_integer is true for signed and unsigned integers alike. Unsigned ones are kept
    // away from get<int64_t>, where a value above the signed maximum could turn negative. So 3
    // passes, -1 is refused as negative, and 2.0 is refused because it is stored as floating
    // point.
    const bool negative = element.is_number_integer() && !element.is_number_unsigned() && element.get<int64_t>() < 0;
    if (!element.is_number_integer() || negative) fail(kValue, {"branches must be an array of integers"});
  }
  // The length is capped before the narrowing cast, so an array of more than 2147483647 elements
  // cannot give a negative count.
  constexpr size_t highest = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  state.branchCount = static_cast<int32_t>(std::min(value.size(), highest));
}

// The translation reads "forecast-prefix" as an unsigned 64-bit count of reserved tokens, so
// a negative value would become an enormous reservation.
void checkForecastPrefix(const json& value, SsdQ1State&, ValidationRun&) {
  if (toI64(value) < 0) fail(kValue, {"forecast-prefix must be a non-negative integer"});
}

void checkPrefixQuant(const json& value, SsdQ1State&, ValidationRun&) {
  // Zero is accepted, and -1 is refused.
  if (toI32(value) < 0) fail(kValue, {"prefix-quant must be a non-negative integer"});
}

void noteForecastTokenCount(const json& value, SsdQ1State& state, ValidationRun&) {
  state.forecastTokenCount = toI32(value);
}

void noteStreams(const json& value, SsdQ1State& state, ValidationRun&) { state.streams = toI32(value); }

void notePThreshold(const json& value, SsdQ1State& state, ValidationRun&) {
  // Clamped so that the narrowing of a huge double stays defined.
  const double threshold = std::clamp(value.get<double>(), -static_cast<double>(FLT_MAX),
                                      static_cast<double>(FLT_MAX));
  // A value such as 1e300 arrives here as FLT_MAX and so still counts as positive in the stream
  // test of validateSsdQ1.
  state.pThreshold = static_cast<float>(threshold);
}

constexpr std::array<std::string_view, 6> kSsdQ1Required{
    "branches", "forecast-prefix", "forecast-prefix-name", "forecast-token-count", "ssd-version", "version"};
static_assert(isSortedKeys(kSsdQ1Required));
constexpr std::array<KeyRule<SsdQ1State>, 10> kSsdQ1Rules{{
    {"branch-mode", ValueType::String, &checkBranchMode},
    {"branches", ValueType::Array, &checkSsdBranches},
    {"forecast-prefix", ValueType::Number, &checkForecastPrefix},
    {"forecast-prefix-name", ValueType::String},
    {"forecast-token-count", ValueType::Number, &noteForecastTokenCount},
    {"n-streams", ValueType::Number, &noteStreams},
    {"p-threshold", ValueType::Number, &notePThreshold},
    {"prefix-quant", ValueType::Number, &checkPrefixQuant},
    {"ssd-version", ValueType::Number},
    {"version", ValueType::Version},
}};
// A key that is the beginning of another sorts first, so "forecast-prefix" has to stand before
// "forecast-prefix-name".
static_assert(isSortedRules(kSsdQ1Rules));
constexpr Schema<SsdQ1State> kSsdQ1{{"ssd-q1"}, kSsdQ1Required, kSsdQ1Rules};

template <class State>
void run(const Schema<State>& schema, const json& block) {
  // This helper suits blocks whose rules look at one key at a time. The state is gone when it
  // returns, so a rule across keys needs a function of its own, like validateEaglet or
  // validateSsdQ1.
  ValidationRun unused;
  State state;
  runSchema(schema, block, state, unused);
}

}  // namespace

void validateLade(const json& lade) { run(kLade, lade); }
void validateSpd(const json& spd) { run(kSpd, spd); }
void validateMultistream(const json& multistream) { run(kMultistream, multistream); }

void validateEaglet(const json& eaglet) {
  ValidationRun unused;
  EagletState state;
  runSchema(kEaglet, eaglet, state, unused);
  // min-draft-levels with enable-early-stop false or absent fails. The switch alone passes, since
  // the tuning keys are optional.
  if (!state.earlyStop && state.earlyStopTuning) {
    fail(kValue, {"eaglet config: 'entropy-threshold' and 'min-draft-levels' require 'enable-early-stop' to be true"});
  }
}

void validateSsdQ1(const json& ssdQ1) {
  ValidationRun unused;
  SsdQ1State state;
  runSchema(kSsdQ1, ssdQ1, state, unused);
  // A threshold of 0.3 without n-streams fails, because streams is then 1; with 2 streams it
  // passes. A threshold of 0 passes with any number of streams.
  if (state.pThreshold > 0.0f && state.streams <= 1) {
    fail(kValue, {"p-threshold can only be used with multistream (n-streams > 1)"});
  }
  // A forecast-token-count of 4 goes with up to 4 branches, and a fifth fails. When the stream
  // rule above is broken too, that error is the one reported.
  if (state.forecastTokenCount < state.branchCount) {
    fail(kSchema, {"Size of branches array must be less than forecast-token-count"});
  }
}

}  // namespace tevra::config
