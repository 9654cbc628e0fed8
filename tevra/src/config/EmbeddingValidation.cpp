// The embedding configuration: its root, the "embedding" object with its "lut", "context",
// "tokenizer" and "prompt" objects. The "engine" subtree has its validator beside this one.
#include <array>
#include <string_view>

#include "config/EmbeddingValidation.hpp"
#include "config/Schema.hpp"

namespace tevra::config {

namespace {

// Every failure raised directly in these tables concerns a value whose JSON type was already
// right, so this one code serves them all.
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// ---- context, tokenizer, prompt -------------------------------------------------------------

constexpr std::array<std::string_view, 5> kContextRequired{"ctx-size", "embed-size", "n-vocab", "pad-token",
                                                           "version"};
static_assert(isSortedKeys(kContextRequired));
constexpr std::array<KeyRule<NoState>, 5> kContextRules{{
    {"ctx-size", ValueType::Number},
    {"embed-size", ValueType::Number},
    {"n-vocab", ValueType::Number},
    {"pad-token", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kContextRules));
constexpr Schema<NoState> kContext{{"context"}, kContextRequired, kContextRules};

// The Array rule covers only the container, so the elements are tested here. An empty array
// passes; ["a", 3] fails at the 3, with the value code rather than a type code.
void checkPromptTags(const json& value, NoState&, ValidationRun&) {
  for (const auto& tag : value) {
    if (!tag.is_string()) fail(kValue, {"prompt tags must be an array of strings"});
  }
}

constexpr std::array<std::string_view, 2> kPromptRequired{"prompt-template", "version"};
constexpr std::array<KeyRule<NoState>, 2> kPromptRules{{
    {"prompt-template", ValueType::Array, &checkPromptTags},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kPromptRules));
constexpr Schema<NoState> kPrompt{{"prompt"}, kPromptRequired, kPromptRules};

// ---- lut --------------------------------------------------------------------------------

constexpr std::array<std::string_view, 7> kDatatypes{"float32", "native",  "ufixed4", "ufixed8",
                                                     "ufixed16", "sfixed8", "sfixed16"};

// get_ref throws the JSON library's type error on anything but a string, so this check must stay
// paired with ValueType::String in its rule. It binds to the stored string without copying it.
void checkDatatype(const json& value, NoState&, ValidationRun&) {
  const auto& datatype = value.get_ref<const std::string&>();
  if (!isOneOf(datatype, kDatatypes)) fail(kValue, {"Unknown embedding datatype: ", datatype});
}

// Only these two are compulsory; the paths, the datatype and "quant-param" may be left out. The
// members of "quant-param" are not looked at, since its rule has no check function.
constexpr std::array<std::string_view, 2> kLutRequired{"size", "version"};
constexpr std::array<KeyRule<NoState>, 6> kLutRules{{
    {"datatype", ValueType::String, &checkDatatype},
    {"dlc-path", ValueType::String},
    {"lut-path", ValueType::String},
    {"quant-param", ValueType::Object},
    {"size", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kLutRules));
// The lut names itself only in its type messages; the rest are the embedding object's.
constexpr Schema<NoState> kLut{{"embedding", /*typeName=*/"lut"}, kLutRequired, kLutRules};

// ---- embedding --------------------------------------------------------------------------

template <const Schema<NoState>& Object>
void runObject(const json& value, NoState& state, ValidationRun& run) {
  // The schema is a template argument, so each instance is a plain function whose address fits in
  // a rule. The caller's `run` carries on into the nested object, unlike in the engine and
  // tokenizer adapters below, which pass on the value alone.
  runSchema(Object, value, state, run);
}

void runEngine(const json& value, NoState&, ValidationRun&) { validateEmbeddingEngineConfig(value); }
// The dialog's tokenizer rules.
void runTokenizer(const json& value, NoState&, ValidationRun&) { validateTokenizer(value); }

constexpr std::array<std::string_view, 4> kEmbeddingRequiredParts{"context", "engine", "tokenizer", "version"};
static_assert(isSortedKeys(kEmbeddingRequiredParts));
// Four keys less the three named ones leave "version" alone, hence the size argument of 1. A key
// added to the full list must change that size or the list of removed keys.
constexpr auto kEmbeddingRequired = withoutKeys<1>(kEmbeddingRequiredParts, {"context", "engine", "tokenizer"});
// Both embedding schemas share these rules, so a "context", "engine" or "tokenizer" that is
// optional is still validated in full when it is present.
constexpr std::array<KeyRule<NoState>, 9> kEmbeddingRules{{
    {"context", ValueType::Object, &runObject<kContext>},
    {"dlc-path", ValueType::String},
    {"engine", ValueType::Object, &runEngine},
    {"lut", ValueType::Object, &runObject<kLut>},
    {"prompt", ValueType::Object, &runObject<kPrompt>},
    {"tokenizer", ValueType::Object, &runTokenizer},
    {"truncate-input", ValueType::Boolean},
    {"type", ValueType::String},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kEmbeddingRules));
constexpr SchemaNames kEmbeddingNames{"embedding", {}, {}, /*notObject=*/"Embedding config is not an object"};
constexpr Schema<NoState> kEmbeddingWithParts{kEmbeddingNames, kEmbeddingRequiredParts, kEmbeddingRules};
constexpr Schema<NoState> kEmbedding{kEmbeddingNames, kEmbeddingRequired, kEmbeddingRules};

// ---- root -------------------------------------------------------------------------------

// Encoders that need no model of their own may leave out its parts.
bool requiresParts(const json& embedding) {
  // This runs before the embedding object has been validated, so "type" may be absent or of the
  // wrong JSON type. Both cases choose the stricter schema, and a "type" of 5 is left for the
  // String rule to refuse.
  const auto type = embedding.find("type");
  if (type == embedding.end() || !type->is_string()) return true;
  const auto& text = type->get_ref<const std::string&>();
  // "lut-encoder" gives false and only "version" is then required; any other text, even an unknown
  // one, gives true.
  return text != "image-encoder" && text != "lut-encoder";
}

// The embedding is validated through the public function, which starts a run of its own, so the
// root and a direct caller get the same checks.
void runEmbedding(const json& value, NoState&, ValidationRun&) {
  validateEmbeddingConfig(value, requiresParts(value));
}

constexpr std::array<std::string_view, 1> kRootRequired{"embedding"};
constexpr std::array<KeyRule<NoState>, 1> kRootRules{{
    {"embedding", ValueType::Object, &runEmbedding},
}};
constexpr Schema<NoState> kRoot{{"embedding", {}, {}, /*notObject=*/"Missing embedding field: embedding"},
                                kRootRequired,
                                kRootRules};

// Each call gets a fresh run and an empty state, so nothing is carried from one validation to the
// next.
void validateWith(const Schema<NoState>& schema, const json& value) {
  ValidationRun run;
  NoState none;
  runSchema(schema, value, none, run);
}

}  // namespace

void validateEmbeddingRootConfig(const json& root) { validateWith(kRoot, root); }

// A direct caller decides about the parts itself; "type" is consulted for that only on the way
// down from the root.
void validateEmbeddingConfig(const json& embedding, bool requireParts) {
  validateWith(requireParts ? kEmbeddingWithParts : kEmbedding, embedding);
}

void validateEmbeddingContextConfig(const json& context) { validateWith(kContext, context); }
void validateEmbeddingTokenizerConfig(const json& tokenizer) { validateTokenizer(tokenizer); }
void validateEmbeddingPromptConfig(const json& prompt) { validateWith(kPrompt, prompt); }

}  // namespace tevra::config
