// The "context" object: its two validators (dialog side and standalone engine) and the
// normaliser that extracts what the engine-level context reads.
#include <array>
#include <string_view>

#include "Engine.hpp"
#include "config/Schema.hpp"

namespace tevra::config {

namespace {

constexpr Tevra_Status_t kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr Tevra_Status_t kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// ---- context.grammar: messages of its own ------------------------------------------------

void requireGrammarString(const json& value, std::string_view key) {
  // The grammar rules use ValueType::Any, so a value of any JSON type reaches its handler and gets
  // this wording. The handlers that go on to take a string reference rely on this check having
  // thrown for anything else.
  if (!value.is_string()) fail(kSchema, {"context.grammar.", key, " must be a string"});
}

void checkGrammarBackend(const json& value, NoState&, ValidationRun&) {
  requireGrammarString(value, "backend");
  const auto& backend = value.get_ref<const std::string&>();
  // An empty backend is accepted like an absent one; "xgrammar" must match exactly, including
  // case.
  if (!backend.empty() && backend != "xgrammar") {
    fail(kValue, {"context.grammar.backend: unsupported value '", backend, "' (supported: \"xgrammar\")"});
  }
}

void checkGrammarType(const json& value, NoState&, ValidationRun&) {
  requireGrammarString(value, "type");
  const auto& type = value.get_ref<const std::string&>();
  // Here an empty string is refused, since it equals none of the three names.
  if (type != "json-schema" && type != "regex" && type != "ebnf") {
    fail(kValue, {"context.grammar.type: unsupported value '", type,
                  "' (supported: \"json-schema\", \"regex\", \"ebnf\")"});
  }
}

void checkGrammarFile(const json& value, NoState&, ValidationRun&) { requireGrammarString(value, "file"); }
void checkGrammarTokenizer(const json& value, NoState&, ValidationRun&) {
  requireGrammarString(value, "tokenizer-json");
}

constexpr std::array<KeyRule<NoState>, 4> kGrammarRules{{
    {"backend", ValueType::Any, &checkGrammarBackend},
    {"file", ValueType::Any, &checkGrammarFile},
    {"tokenizer-json", ValueType::Any, &checkGrammarTokenizer},
    {"type", ValueType::Any, &checkGrammarType},
}};
// An entry added out of key order stops the build here.
static_assert(isSortedRules(kGrammarRules));
constexpr Schema<NoState> kGrammar{
    {"context.grammar", {}, {}, /*notObject=*/"context.grammar must be an object"}, {}, kGrammarRules};

// Adapts the nested schema to the handler signature, so that grammar is checked within the same
// run as the context around it.
void checkGrammar(const json& value, NoState& state, ValidationRun& run) { runSchema(kGrammar, value, state, run); }

// ---- context ----------------------------------------------------------------------------

constexpr std::array<std::string_view, 5> kContextRequired{"bos-token", "eos-token", "n-vocab", "size",
                                                           "version"};
static_assert(isSortedKeys(kContextRequired));

// "eos-token" is the one token member that may also be an array; the others take a single number.
constexpr std::array<KeyRule<NoState>, 11> kContextRules{{
    {"bos-token", ValueType::Number},
    {"draft-n-vocab", ValueType::Number},
    {"eos-token", ValueType::ArrayOrNumber},
    {"eot-token", ValueType::Number},
    {"grammar", ValueType::Any, &checkGrammar},
    {"img-token", ValueType::Number},
    {"n-embd", ValueType::Number},
    {"n-vocab", ValueType::Number},
    {"pad-token", ValueType::Number},
    {"size", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kContextRules));
constexpr Schema<NoState> kContext{{"context"}, kContextRequired, kContextRules};

// The standalone engine's context takes neither "img-token" nor "grammar".
constexpr std::array<KeyRule<NoState>, 9> kEngineContextRules{{
    {"bos-token", ValueType::Number},
    {"draft-n-vocab", ValueType::Number},
    {"eos-token", ValueType::ArrayOrNumber},
    {"eot-token", ValueType::Number},
    {"n-embd", ValueType::Number},
    {"n-vocab", ValueType::Number},
    {"pad-token", ValueType::Number},
    {"size", ValueType::Number},
    {"version", ValueType::Version},
}};
static_assert(isSortedRules(kEngineContextRules));
constexpr Schema<NoState> kEngineContext{{"context"}, kContextRequired, kEngineContextRules};

// This list is walked from front to back and not searched, so it needs no sorting. "version" is
// absent, so it is not carried over.
constexpr std::array<std::string_view, 11> kEngineLevelContextKeys{
    "bos-token", "eos-token", "eot-token", "img-token", "size", "n-vocab",
    "draft-n-vocab", "pad-token", "n-embd", "embedding-length", "grammar"};

}  // namespace

void validateContext(const json& context) {
  ValidationRun run;
  NoState none;
  runSchema(kContext, context, none, run);
}

// Copies without validating: a source without a "context" object leaves dest as it was. The source
// is not changed.
void normalizeContext(const json& source, json& dest) {
  if (!source.is_object()) return;
  auto context = source.find("context");
  if (context == source.end() || !context->is_object()) return;
  for (std::string_view key : kEngineLevelContextKeys) {
    auto value = context->find(key);
    // dest["context"] comes into being with the first key found, so a context holding none of the
    // listed keys adds nothing. A value already in dest under the same key is replaced.
    if (value != context->end()) dest["context"][std::string(key)] = *value;
  }
}

}  // namespace tevra::config

namespace tevra {

// kEngineContext lives in an unnamed namespace inside config, so this member must be defined in
// this source file to reach it.
void Engine::EngineConfig::validateContext(const nlohmann::json& context) {
  config::ValidationRun run;
  config::NoState none;
  config::runSchema(config::kEngineContext, context, none, run);
}

}  // namespace tevra
