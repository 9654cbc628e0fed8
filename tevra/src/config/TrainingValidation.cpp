// The on-device training settings of a dialog engine: "training-config" and
// "optimizer-config". Neither object has a "version".
#include <array>
#include <string>
#include <string_view>

#include "config/Schema.hpp"

namespace tevra::config {

namespace {

// Checks the two training objects of an engine, each with one rule table and one call of
// runSchema. The training table gives only the value type of its keys, while the optimizer table
// adds check functions that limit some of the values. No rule links two keys, so both use NoState
// and nothing is left to test after runSchema. A value refused by a check function is reported
// with kValue and printed in the message.
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// ---- training-config --------------------------------------------------------------------

constexpr std::array<std::string_view, 3> kTrainingRequired{"random-seed", "torch-num-inter-op-threads",
                                                            "torch-num-threads"};
static_assert(isSortedKeys(kTrainingRequired));
constexpr std::array<KeyRule<NoState>, 11> kTrainingRules{{
    {"batch-size", ValueType::Number},
    {"device", ValueType::String},
    {"enable-clear-torch-op-cache", ValueType::Boolean},
    {"enable-logit-masking", ValueType::Boolean},
    {"gclip-max-norm", ValueType::Number},
    {"loss-type", ValueType::String},
    {"max-iterations", ValueType::Number},
    {"random-seed", ValueType::Number},
    {"softmax-topk", ValueType::Number},
    {"torch-num-inter-op-threads", ValueType::Number},
    {"torch-num-threads", ValueType::Number},
}};
static_assert(isSortedRules(kTrainingRules));
// The labelled strings give this object its own wording for a value that is not an object and for
// an unknown key.
constexpr Schema<NoState> kTraining{{"training-config entry",
                                     /*typeName=*/"training-config",
                                     {},
                                     /*notObject=*/"training-config entry is not an object",
                                     {},
                                     /*unknownPrefix=*/"Unknown training-config key: "},
                                    kTrainingRequired,
                                    kTrainingRules};

// ---- optimizer-config -------------------------------------------------------------------

// Values in these messages are printed as printf's "%f" does.
[[noreturn]] [[gnu::cold]] void failWithDouble(std::string_view prefix, double value) {
  // std::to_string prints six decimals, so 1.5 appears as "1.500000" and a tiny negative such as
  // -1e-9 as "-0.000000". The named local keeps the text alive while fail uses it.
  const std::string text = std::to_string(value);
  fail(kValue, {prefix, text});
}

void checkOptName(const json& value, NoState&, ValidationRun&) {
  const auto& name = value.get_ref<const std::string&>();
  if (name != "SGD" && name != "AdamW") fail(kValue, {"Unsupported optimizer opt-name: ", name});
}

// Zero is refused too, as the test is "<= 0". An integer in the JSON is accepted and converted, so
// 1 is read as 1.0.
void checkLearningRate(const json& value, NoState&, ValidationRun&) {
  const double rate = value.get<double>();
  if (rate <= 0.0) failWithDouble("learning-rate must be positive, got: ", rate);
}

template <const char* Message>
void checkUnitRange(const json& value, NoState&, ValidationRun&) {
  // Both ends are allowed: 0 and 1 pass, 1.5 and -0.1 fail. The template argument picks the
  // message, so that one function serves three keys and the error still names the right one.
  const double number = value.get<double>();
  if (number < 0.0 || number > 1.0) failWithDouble(Message, number);
}

// Named arrays are needed because a string literal cannot be a template argument, while the
// address of a constant with static storage can.
constexpr char kMomentumMessage[] = "momentum must be between 0 and 1, got: ";
constexpr char kBeta1Message[] = "beta_1 must be between 0 and 1, got: ";
constexpr char kBeta2Message[] = "beta_2 must be between 0 and 1, got: ";

// "epsilon" and "weight-decay" have no check function, so only their type is limited here.
constexpr std::array<KeyRule<NoState>, 7> kOptimizerRules{{
    {"beta-1", ValueType::Number, &checkUnitRange<kBeta1Message>},
    {"beta-2", ValueType::Number, &checkUnitRange<kBeta2Message>},
    {"epsilon", ValueType::Number},
    {"learning-rate", ValueType::Number, &checkLearningRate},
    {"momentum", ValueType::Number, &checkUnitRange<kMomentumMessage>},
    {"opt-name", ValueType::String, &checkOptName},
    {"weight-decay", ValueType::Number},
}};
// A rule added out of key order stops the build here.
static_assert(isSortedRules(kOptimizerRules));
// The empty list after the wording means no optimizer key is required; the range checks apply only
// to keys that are present.
constexpr Schema<NoState> kOptimizer{{"optimizer-config",
                                      {},
                                      {},
                                      /*notObject=*/"optimizer-config entry is not an object",
                                      {},
                                      /*unknownPrefix=*/"Unknown optimizer-config key: "},
                                     {},
                                     kOptimizerRules};

}  // namespace

void validateTrainingConfig(const json& training) {
  ValidationRun run;
  NoState none;
  runSchema(kTraining, training, none, run);
}

// Takes the "optimizer-config" object itself, not the engine that holds it.
void validateOptimizerConfig(const json& optimizer) {
  ValidationRun run;
  NoState none;
  runSchema(kOptimizer, optimizer, none, run);
}

}  // namespace tevra::config
