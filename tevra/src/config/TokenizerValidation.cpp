// The dialog's "tokenizer", "embedding" (and "perlayer-embedding") and "harmony" objects.
#include <array>
#include <string_view>

#include "config/Schema.hpp"

namespace tevra::config {

namespace {

// Checks the tokenizer, embedding and harmony objects, each with its own rule table and a call of
// runSchema. A rule about one key's value fails at once in that key's check function. A rule that
// links two keys cannot be decided there, as the other key may come later or be missing, so the
// check functions only note what they saw in a state struct and the validate function compares the
// notes after runSchema returns. Run and state are local to each call, so calls share nothing.
constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
// Used where one key's text is not an accepted one; kSchema is kept for the two rules that link
// keys, tested after runSchema.
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// ---- tokenizer --------------------------------------------------------------------------

constexpr std::array<std::string_view, 2> kTokenizerRequired{"path", "version"};
constexpr std::array<KeyRule<NoState>, 2> kTokenizerRules{{
    {"path", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kTokenizerRules));
constexpr Schema<NoState> kTokenizer{{"tokenizer"}, kTokenizerRequired, kTokenizerRules};

// ---- embedding --------------------------------------------------------------------------

struct EmbeddingState {
  // Stays false both for type "callback" and when "type" is missing.
  bool lutType = false;
  bool lutPath = false;
};

constexpr std::array<std::string_view, 7> kDatatypes{"float32", "native",  "ufixed4", "ufixed8",
                                                     "ufixed16", "sfixed8", "sfixed16"};

void checkDatatype(const json& value, EmbeddingState&, ValidationRun&) {
  const auto& datatype = value.get_ref<const std::string&>();
  if (!isOneOf(datatype, kDatatypes)) fail(kValue, {"Unknown embedding datatype: ", datatype});
}

void checkEmbeddingType(const json& value, EmbeddingState& state, ValidationRun&) {
  const auto& type = value.get_ref<const std::string&>();
  if (type == "lut") {
    state.lutType = true;
  } else if (type != "callback") {
    fail(kValue, {"Unknown embedding type: ", type});
  }
}

// Only the presence of the key counts here; its text is not looked at.
void noteLutPath(const json&, EmbeddingState& state, ValidationRun&) { state.lutPath = true; }

constexpr std::array<std::string_view, 2> kEmbeddingRequired{"size", "version"};
constexpr std::array<KeyRule<EmbeddingState>, 6> kEmbeddingRules{{
    {"datatype", ValueType::String, &checkDatatype},
    {"lut-path", ValueType::String, &noteLutPath},
    {"quant-param", ValueType::Object},
    {"size", ValueType::Number},
    {"type", ValueType::String, &checkEmbeddingType},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kEmbeddingRules));
constexpr Schema<EmbeddingState> kEmbedding{{"embedding"}, kEmbeddingRequired, kEmbeddingRules};

// ---- harmony ----------------------------------------------------------------------------

struct HarmonyState {
  // Points into the JSON document being checked and owns nothing, so it must not outlive that
  // document. Null means the object has no "type".
  const std::string* type = nullptr;
  bool vocabPath = false;
};

void checkChatFormat(const json& value, HarmonyState&, ValidationRun&) {
  const auto& format = value.get_ref<const std::string&>();
  if (format != "none" && format != "harmony-gpt-oss") fail(kValue, {"Invalid chat-format: ", format});
}

void checkReasoningFormat(const json& value, HarmonyState&, ValidationRun&) {
  const auto& format = value.get_ref<const std::string&>();
  if (format != "none" && format != "json-formatted") fail(kValue, {"Unknown reasoning-format: ", format});
}

void noteVocabPath(const json&, HarmonyState& state, ValidationRun&) { state.vocabPath = true; }
void noteHarmonyType(const json& value, HarmonyState& state, ValidationRun&) {
  state.type = &value.get_ref<const std::string&>();
}

constexpr std::array<KeyRule<HarmonyState>, 4> kHarmonyRules{{
    {"chat-format", ValueType::String, &checkChatFormat},
    {"reasoning-format", ValueType::String, &checkReasoningFormat},
    {"tokenizer-vocab-path", ValueType::String, &noteVocabPath},
    {"type", ValueType::String, &noteHarmonyType},
}};
static_assert(isSortedRules(kHarmonyRules));
// The empty second member means no key is required, so a harmony object may leave out all four.
constexpr Schema<HarmonyState> kHarmony{{"harmony"}, {}, kHarmonyRules};

}  // namespace

void validateTokenizer(const json& tokenizer) {
  ValidationRun run;
  NoState none;
  runSchema(kTokenizer, tokenizer, none, run);
}

void validateEmbedding(const json& embedding) {
  ValidationRun run;
  EmbeddingState state;
  runSchema(kEmbedding, embedding, state, run);
  // The two flags must agree. Type "lut" without "lut-path" gives true and false and fails;
  // "lut-path" with type "callback", or with no type, gives false and true and fails as well. With
  // neither, both are false and the object passes.
  if (state.lutType != state.lutPath) fail(kSchema, {"lut-path config option should be used with type lut"});
}

void validateHarmony(const json& harmony) {
  ValidationRun run;
  HarmonyState state;
  runSchema(kHarmony, harmony, state, run);
  // The null test has to come first, as "type" is optional. With another type, or none,
  // "tokenizer-vocab-path" may be missing.
  if (state.type != nullptr && *state.type == "gpt-oss" && !state.vocabPath) {
    fail(kSchema, {"harmony config: \"tokenizer-vocab-path\" is required when type is \"gpt-oss\""});
  }
}

}  // namespace tevra::config
