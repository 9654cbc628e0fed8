// Validators of the dialog's sub-objects and kind blocks, the sampler validator, the context
// normaliser and the number conversions they share.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Engine.hpp"
#include "Sampler.hpp"
#include "config/Validation.hpp"
#include "support/Numeric.hpp"
#include "tevra/ConfigExpect.hpp"

namespace {
namespace config_objects_test {

using nlohmann::json;
using tevra::test::throwsTevra;

// The two statuses mostly part shape from content: a missing field, an unknown key or a wrong JSON
// type gives kSchema, and a well-typed value that is not accepted gives kValue. Two cross-field
// rules below also give kSchema: lut-path without type lut (or the reverse), and more branches
// than forecast-token-count allows.
constexpr int kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr int kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// Pairs a document with the outcome its validator must give. With status 0 the message is not
// looked at, so passing rows leave it empty.
struct Row {
  json value;
  int status;  // 0: passes
  std::string message;
};

// Runs one validator over a whole table. The checks are EXPECT, so a failing row does not hide the
// rows after it, and since rows have no names the document is dumped to show which one failed.
void expectRows(const std::function<void(const json&)>& validate, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // Zero marks a passing row, so a row that expects a refusal needs a nonzero status. A row with
    // 0 and a message would still check just that nothing is thrown.
    if (row.status == 0) {
      EXPECT_NO_THROW(validate(row.value)) << row.value.dump();
    } else {
      EXPECT_TRUE(throwsTevra([&] { validate(row.value); }, row.status, row.message)) << row.value.dump();
    }
  }
}

// Takes base by value, so the caller's document stays as it was. merge_patch follows JSON Merge
// Patch: objects merge key by key, arrays and scalars are replaced whole, and a null deletes the
// key, so this helper cannot set a key to null.
json with(json base, const json& patch) {
  base.merge_patch(patch);
  return base;
}

// Pins the number conversion for input where a plain static_cast from double would be undefined
// behaviour: NaN, infinities and values outside the target range. The fraction is cut, not
// floored, so -1.9 gives -1 and not -2.
TEST(SaturatingCast, ClampsAndCutsTowardZero) {
  using tevra::config::saturatingCast;
  EXPECT_EQ(saturatingCast<int32_t>(1.9), 1);
  EXPECT_EQ(saturatingCast<int32_t>(-1.9), -1);
  EXPECT_EQ(saturatingCast<int32_t>(1e12), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(saturatingCast<int32_t>(-1e12), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(saturatingCast<int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturatingCast<int32_t>(INFINITY), std::numeric_limits<int32_t>::max());
  // For an unsigned target the lower limit is 0, so a negative number becomes 0 and does not wrap
  // to a huge count.
  EXPECT_EQ(saturatingCast<uint32_t>(-3.5), 0u);
  // The input lies above the largest uint32_t, 4294967295, yet its whole part still fits, so
  // cutting and clamping must agree on the same result.
  EXPECT_EQ(saturatingCast<uint32_t>(4294967295.5), 0xFFFFFFFFu);
  // 9.3e18 is above 2^63 - 1 (about 9.22e18), and 1.9e19 on the next line is above 2^64 - 1 (about
  // 1.84e19). Neither limit can be held exactly in a double, which makes the upper comparison in a
  // conversion easy to get wrong by one step.
  EXPECT_EQ(saturatingCast<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(saturatingCast<uint64_t>(1.9e19), std::numeric_limits<uint64_t>::max());
}

// A fractional version is cut before the comparison, so 1.9 counts as 1 while 0.5 counts as 0 and
// is refused. The integer 4294967297 is 2^32 + 1 and passes, because it becomes 1 once narrowed to
// 32 bits. Doubles far out of range, such as 1e12 and -1e300, are refused. The messages print the
// value as JSON, hence "2" for an integer but "2.0" for a double.
TEST(VersionRule, OnTheTokenizer) {
  // Holds the required path, so that the version alone decides each row.
  const json base = {{"path", "t.json"}};
  std::vector<Row> rows = {
      {with(base, {{"version", 1}}), 0, ""},
      {with(base, {{"version", 1.9}}), 0, ""},
      {with(base, {{"version", 4294967297LL}}), 0, ""},
      {with(base, {{"version", 2}}), kValue, "Invalid tokenizer config: unsupported version: 2"},
      {with(base, {{"version", 2.0}}), kValue, "Invalid tokenizer config: unsupported version: 2.0"},
      {with(base, {{"version", 0.5}}), kValue, "Invalid tokenizer config: unsupported version: 0.5"},
      {with(base, {{"version", true}}), kSchema, "Invalid tokenizer config: version is not numeric"},
      {with(base, {{"version", 1e12}}), kValue, "Invalid tokenizer config: unsupported version: 1000000000000.0"},
      {with(base, {{"version", -1e300}}), kValue, "Invalid tokenizer config: unsupported version: -1e+300"},
  };
  expectRows(tevra::config::validateTokenizer, rows);
  // The predicate answers false for a value that is not a number and does not throw. The type has
  // to be looked at before converting, since the JSON library would turn true into 1.
  EXPECT_TRUE(tevra::config::versionIsOne(json(1.0)));
  EXPECT_FALSE(tevra::config::versionIsOne(json(true)));
  EXPECT_FALSE(tevra::config::versionIsOne(json("1")));
}

// The path is required and must be a string, and keys outside the known set are refused. The last
// row has a valid version and path, so the extra key is the sole reason for its refusal.
TEST(TokenizerValidation, Rows) {
  expectRows(tevra::config::validateTokenizer,
             {
                 {json::object(), kSchema, "Missing tokenizer field: path"},
                 {{{"version", 1}}, kSchema, "Missing tokenizer field: path"},
                 {{{"version", 1}, {"path", 3}}, kSchema, "Invalid tokenizer config: path is not a string"},
                 {{{"version", 1}, {"path", "p"}, {"extra", 1}}, kSchema, "Unknown tokenizer config key: extra"},
             });
}

TEST(ContextValidation, Rows) {
  // Base for the rows below, which change one thing at a time through with(). It passes both the
  // dialog's context validator and the stricter one of the standalone engine.
  const json valid = {{"version", 1}, {"size", 4096}, {"n-vocab", 32000}, {"bos-token", 1}, {"eos-token", 2}};
  // Two required keys are removed to fix which one gets reported. It is bos-token, which sorts
  // before size, and the validator stops there, so a document with several gaps reports one of
  // them at a time.
  json lacking = valid;
  lacking.erase("bos-token");
  lacking.erase("size");
  // The eos-token check stops at the outer type: a number or an array passes, and the array's
  // elements are not looked at, so ["x"] passes too. Inside grammar an empty backend is accepted
  // while an empty type is refused, and grammar has a closed key set of its own in which version
  // is unknown.
  expectRows(tevra::config::validateContext,
             {
                 {valid, 0, ""},
                 {7, kSchema, "context config is not an object"},
                 {lacking, kSchema, "Missing context field: bos-token"},
                 {with(valid, {{"eos-token", {2, 3}}}), 0, ""},
                 {with(valid, {{"eos-token", {"x"}}}), 0, ""},
                 {with(valid, {{"eos-token", "2"}}), kSchema,
                  "Invalid context config: eos-token is not an array or numeric"},
                 {with(valid, {{"version", 1.5}}), 0, ""},
                 {with(valid, {{"version", 2}}), kValue, "Invalid context config: unsupported version: 2"},
                 {with(valid, {{"pad-token", "0"}}), kSchema, "Invalid context config: pad-token is not numeric"},
                 {with(valid, {{"img-token", 5}, {"draft-n-vocab", 100}, {"eot-token", 3}, {"n-embd", 64}}), 0, ""},
                 {with(valid, {{"embedding-length", 64}}), kSchema,
                  "Unknown context config key: embedding-length"},
                 {with(valid, {{"grammar", json::object()}}), 0, ""},
                 {with(valid, {{"grammar", {{"backend", ""}, {"type", "regex"}, {"file", "g"}, {"tokenizer-json", "t"}}}}),
                  0, ""},
                 {with(valid, {{"grammar", {{"backend", "foo"}}}}), kValue,
                  "context.grammar.backend: unsupported value 'foo' (supported: \"xgrammar\")"},
                 {with(valid, {{"grammar", {{"backend", 1}}}}), kSchema, "context.grammar.backend must be a string"},
                 {with(valid, {{"grammar", {{"type", ""}}}}), kValue,
                  "context.grammar.type: unsupported value '' (supported: \"json-schema\", \"regex\", \"ebnf\")"},
                 {with(valid, {{"grammar", {{"type", 1}}}}), kSchema, "context.grammar.type must be a string"},
                 {with(valid, {{"grammar", {{"file", 1}}}}), kSchema, "context.grammar.file must be a string"},
                 {with(valid, {{"grammar", {{"tokenizer-json", false}}}}), kSchema,
                  "context.grammar.tokenizer-json must be a string"},
                 {with(valid, {{"grammar", "x"}}), kSchema, "context.grammar must be an object"},
                 {with(valid, {{"grammar", {{"version", 1}}}}), kSchema, "Unknown context.grammar config key: version"},
             });

  // The standalone engine's flavour refuses the two dialog-only keys.
  expectRows(tevra::Engine::EngineConfig::validateContext,
             {
                 {valid, 0, ""},
                 {with(valid, {{"img-token", 5}}), kSchema, "Unknown context config key: img-token"},
                 {with(valid, {{"grammar", json::object()}}), kSchema, "Unknown context config key: grammar"},
                 {with(valid, {{"version", 3}}), kValue, "Invalid context config: unsupported version: 3"},
                 {with(valid, {{"eos-token", true}}), kSchema,
                  "Invalid context config: eos-token is not an array or numeric"},
             });
}

// The destination is a root document, so the copied keys land under its "context" and not at its
// top. The version has done its work in validation and is dropped, as is the sibling key "other".
TEST(ContextNormalization, CopiesOnlyEngineLevelKeys) {
  const json source = {{"context",
                        {{"version", 1}, {"size", 4096}, {"n-vocab", 32000}, {"bos-token", 1}, {"eos-token", {2, 3}},
                         {"n-embd", 2048}}},
                       {"other", 1}};
  json dest;
  tevra::config::normalizeContext(source, dest);
  EXPECT_EQ(dest, json({{"context",
                         {{"size", 4096}, {"n-vocab", 32000}, {"bos-token", 1}, {"eos-token", {2, 3}},
                          {"n-embd", 2048}}}}));

  // One document goes through four calls that have nothing to copy: no context, a context that is
  // a number, a root that is an array, and a context holding just a version. None may add even an
  // empty "context" object, so the document must come out equal.
  json untouched = {{"keep", true}};
  tevra::config::normalizeContext(json{{"sampler", json::object()}}, untouched);
  tevra::config::normalizeContext(json{{"context", 5}}, untouched);
  tevra::config::normalizeContext(json::array(), untouched);
  tevra::config::normalizeContext(json{{"context", {{"version", 1}}}}, untouched);
  EXPECT_EQ(untouched, json({{"keep", true}}));
}

// The type lut and the key lut-path need each other: either one without the other is refused, also
// when type is left out. Datatype names are case sensitive, so "FLOAT32" is unknown, and
// quant-param may be an empty object.
TEST(EmbeddingValidation, Rows) {
  const json valid = {{"version", 1}, {"size", 2048}};
  // Shared by both directions of the rule, a lut type without a path and a path without the lut
  // type.
  const std::string lutMessage = "lut-path config option should be used with type lut";
  expectRows(tevra::config::validateEmbedding,
             {
                 {valid, 0, ""},
                 {with(valid, {{"type", "lut"}, {"lut-path", "e.bin"}}), 0, ""},
                 {with(valid, {{"type", "lut"}}), kSchema, lutMessage},
                 {with(valid, {{"type", "callback"}, {"lut-path", "e.bin"}}), kSchema, lutMessage},
                 {with(valid, {{"lut-path", "e.bin"}}), kSchema, lutMessage},
                 {with(valid, {{"type", "table"}}), kValue, "Unknown embedding type: table"},
                 {with(valid, {{"datatype", "native"}}), 0, ""},
                 {with(valid, {{"datatype", "ufixed4"}}), 0, ""},
                 {with(valid, {{"datatype", "FLOAT32"}}), kValue, "Unknown embedding datatype: FLOAT32"},
                 {with(valid, {{"quant-param", json::object()}}), 0, ""},
                 {with(valid, {{"quant-param", 1}}), kSchema, "Invalid embedding config: quant-param is not an object"},
                 {{{"version", 1}}, kSchema, "Missing embedding field: size"},
                 {with(valid, {{"size", "1"}}), kSchema, "Invalid embedding config: size is not numeric"},
             });
}

// The type may be any string and "gpt-oss" alone adds a requirement, the vocabulary path. By
// contrast chat-format and reasoning-format are checked against known names. This block has no
// version key, so giving one is refused as unknown.
TEST(HarmonyValidation, Rows) {
  expectRows(tevra::config::validateHarmony,
             {
                 {json::object(), 0, ""},
                 {{{"type", "gpt-oss"}}, kSchema,
                  "harmony config: \"tokenizer-vocab-path\" is required when type is \"gpt-oss\""},
                 {{{"type", "gpt-oss"}, {"tokenizer-vocab-path", "/v"}}, 0, ""},
                 {{{"type", "anything"}}, 0, ""},
                 {{{"chat-format", "chatml"}}, kValue, "Invalid chat-format: chatml"},
                 {{{"chat-format", "harmony-gpt-oss"}, {"reasoning-format", "json-formatted"}}, 0, ""},
                 {{{"reasoning-format", "xml"}}, kValue, "Unknown reasoning-format: xml"},
                 {{{"version", 1}}, kSchema, "Unknown harmony config key: version"},
                 {{{"type", 1}}, kSchema, "Invalid harmony config: type is not a string"},
             });
}

// These three blocks carry a version of their own and have separate key sets: window is fine in
// lade but unknown in multistream. Mode names in lade are case sensitive. A draft-len of 0 passes
// in spd, whereas the eaglet block refuses it.
TEST(KindBlockValidation, LadeSpdMultistream) {
  expectRows(tevra::config::validateLade,
             {
                 {{{"version", 1}, {"update-mode", "FWD_LEVEL"}, {"window", 8}, {"ngram", 4}, {"gcap", 8}}, 0, ""},
                 {{{"version", 1}, {"update-mode", "fwd_level"}}, kValue,
                  "Invalid lade config: unsupported update-mode: \"fwd_level\""},
                 {{{"version", 1}, {"window", "8"}}, kSchema, "Invalid lade config: window is not numeric"},
             });
  expectRows(tevra::config::validateSpd,
             {
                 {{{"version", 1}}, kSchema, "Missing spd field: draft-len"},
                 {{{"version", 1}, {"draft-len", 0}}, 0, ""},
                 {{{"version", 2}, {"draft-len", 4}}, kValue, "Invalid spd config: unsupported version: 2"},
             });
  expectRows(tevra::config::validateMultistream,
             {
                 {{{"version", 1}, {"n-streams", 2}, {"p-threshold", 0.5}}, 0, ""},
                 {{{"version", 1}}, kSchema, "Missing multistream field: n-streams"},
                 {{{"version", 1}, {"n-streams", 2}, {"window", 8}}, kSchema, "Unknown multistream config key: window"},
             });
}

TEST(KindBlockValidation, Eaglet) {
  // Base for the rows below. Reduced to its version alone, the block is refused for
  // draft-kv-cache, the missing key that sorts first.
  const json valid = {{"version", 1},  {"eaglet-version", 1}, {"draft-len", 4}, {"n-branches", 2},
                      {"max-tokens-target-can-evaluate", 16}, {"draft-kv-cache", true}};
  // Either of the two keys triggers this refusal by itself, and an enable-early-stop of false
  // counts the same as leaving it out.
  const std::string earlyStop =
      "eaglet config: 'entropy-threshold' and 'min-draft-levels' require 'enable-early-stop' to be true";
  // The counts are compared after the fraction is cut: a draft-len of 0.5 becomes 0 and is
  // refused, 1.9 becomes 1 and passes. 1e12 is too large for 32 bits and still passes, so a value
  // that is too big must not turn into zero or a negative number on the way to the check.
  expectRows(tevra::config::validateEaglet,
             {
                 {valid, 0, ""},
                 {5, kSchema, "eaglet config is not an object"},
                 {{{"version", 1}}, kSchema, "Missing eaglet field: draft-kv-cache"},
                 {with(valid, {{"draft-len", 0}}), kValue, "Invalid eaglet draft-len config: unsupported value: 0"},
                 {with(valid, {{"draft-len", 0.5}}), kValue, "Invalid eaglet draft-len config: unsupported value: 0.5"},
                 {with(valid, {{"draft-len", 1.9}}), 0, ""},
                 {with(valid, {{"draft-len", 1e12}}), 0, ""},
                 {with(valid, {{"n-branches", -1}}), kValue, "Invalid eaglet n-branch config: unsupported value: -1"},
                 {with(valid, {{"max-tokens-target-can-evaluate", 0}}), kValue,
                  "Invalid eaglet max-tokens-target-can-evaluate config: unsupported value 0"},
                 {with(valid, {{"draft-kv-cache", 1}}), kSchema, "Invalid eaglet config: draft-kv-cache is not boolean"},
                 {with(valid, {{"entropy-threshold", 0.5}}), kValue, earlyStop},
                 {with(valid, {{"min-draft-levels", 2}, {"enable-early-stop", false}}), kValue, earlyStop},
                 {with(valid, {{"entropy-threshold", 0.5}, {"min-draft-levels", 2}, {"enable-early-stop", true}}), 0,
                  ""},
             });
}

TEST(KindBlockValidation, SsdQ1) {
  // Two branches with a forecast-token-count of 2 sit exactly on the limit, so lowering the count
  // by one in a row below is enough to break the size rule.
  const json valid = {{"version", 1},         {"ssd-version", 1},
                      {"forecast-token-count", 2}, {"branches", {3, 3}},
                      {"forecast-prefix", 16}, {"forecast-prefix-name", "fp"}};
  // The limit is inclusive: 2 branches with a count of 2 pass and with a count of 1 fail. An empty
  // array passes with 0 and fails with -1, so the comparison has to be signed; read as unsigned,
  // -1 would be a huge limit.
  const std::string sizeMessage = "Size of branches array must be less than forecast-token-count";
  // Raised when p-threshold is above zero and n-streams is absent. Zero and negative thresholds
  // pass without several streams. This check comes before the branch size check, as the row that
  // breaks both rules expects this message.
  const std::string pMessage = "p-threshold can only be used with multistream (n-streams > 1)";
  // Branch counts must be JSON integers, so 2.0 is refused, while the largest unsigned 64-bit
  // number passes. For prefix-quant the fraction is cut first, which lets -0.5 through as 0. A
  // forecast-prefix of -4294967296 is -2^32, whose low 32 bits are zero, so a check made after
  // narrowing to 32 bits would take it for 0 and let it pass.
  expectRows(tevra::config::validateSsdQ1,
             {
                 {valid, 0, ""},
                 {{{"version", 1}}, kSchema, "Missing ssd-q1 field: branches"},
                 {with(valid, {{"branches", {3, 2.0}}}), kValue, "branches must be an array of integers"},
                 {with(valid, {{"branches", "3"}}), kSchema, "Invalid ssd-q1 config: branches is not an array"},
                 // A negative count would wrap to about 1.8e19 when "top-1" rewrites it unsigned.
                 {with(valid, {{"branches", {3, -1}}}), kValue, "branches must be an array of integers"},
                 {with(valid, {{"branches", {-2}}, {"branch-mode", "top-1"}}), kValue,
                  "branches must be an array of integers"},
                 {with(valid, {{"branches", {0, 18446744073709551615ULL}}}), 0, ""},
                 {with(valid, {{"forecast-token-count", 1}}), kSchema, sizeMessage},
                 {with(valid, {{"forecast-token-count", 0}, {"branches", json::array()}}), 0, ""},
                 {with(valid, {{"forecast-token-count", -1}, {"branches", json::array()}}), kSchema, sizeMessage},
                 {with(valid, {{"p-threshold", 0.3}}), kValue, pMessage},
                 {with(valid, {{"p-threshold", 0.3}, {"n-streams", 2}}), 0, ""},
                 {with(valid, {{"p-threshold", 0}}), 0, ""},
                 {with(valid, {{"p-threshold", -0.5}, {"n-streams", 1}}), 0, ""},
                 {with(valid, {{"p-threshold", 1e300}, {"n-streams", 2}}), 0, ""},
                 {with(valid, {{"p-threshold", 0.3}, {"forecast-token-count", 1}}), kValue, pMessage},
                 {with(valid, {{"prefix-quant", -1}}), kValue, "prefix-quant must be a non-negative integer"},
                 {with(valid, {{"prefix-quant", -0.5}}), 0, ""},
                 {with(valid, {{"prefix-quant", 2.7}}), 0, ""},
                 {with(valid, {{"branch-mode", "top-2"}}), kValue, "branch-mode must be either top-1 or all-expand"},
                 {with(valid, {{"branch-mode", "top-1"}}), 0, ""},
                 // A negative count of reserved prefix tokens would wrap to about 1.8e19.
                 {with(valid, {{"forecast-prefix", -4}}), kValue, "forecast-prefix must be a non-negative integer"},
                 {with(valid, {{"forecast-prefix", -4294967296LL}}), kValue,
                  "forecast-prefix must be a non-negative integer"},
                 {with(valid, {{"forecast-prefix", 0}}), 0, ""},
                 {with(valid, {{"forecast-prefix", "16"}}), kSchema, "Invalid ssd-q1 config: forecast-prefix is not numeric"},
             });
}

// Unknown keys are reported before the version is judged: version 3 together with "abc" gives the
// message about the key. The version is required here, and token-penalty is a nested object with a
// required version and key set of its own.
TEST(SamplerValidation, Rows) {
  // A custom sampler needs callback-name and may also carry a seed, but a temp is refused. With
  // type "basic" a callback-name is refused, yet with no type at all it passes. The type itself is
  // not held to a list, so "mirostat" passes.
  expectRows(tevra::Sampler::SamplerConfig::validate,
             {
                 {{{"version", 1}}, 0, ""},
                 {json::object(), kSchema, "Missing sampler field: version"},
                 {"x", kSchema, "sampler config is not an object"},
                 {{{"version", true}}, kSchema, "Invalid sampler config: version is not numeric"},
                 {{{"version", 2}}, kValue, "Invalid sampler config: unsupported version: 2"},
                 {{{"version", 3}, {"abc", 1}}, kSchema, "Unknown sampler config key: abc"},
                 {{{"version", 1}, {"greedy", 1}}, kSchema, "Invalid sampler config: greedy is not boolean"},
                 {{{"version", 1}, {"temp", "hot"}}, kSchema, "Invalid sampler config: temp is not numeric"},
                 {{{"version", 1}, {"type", "custom"}, {"callback-name", "cb"}}, 0, ""},
                 {{{"version", 1}, {"type", "custom"}, {"callback-name", "cb"}, {"seed", 1}}, 0, ""},
                 {{{"version", 1}, {"type", "custom"}, {"callback-name", "cb"}, {"temp", 0.5}}, kValue,
                  "Provided keys are not compatible with custom sampler type."},
                 {{{"version", 1}, {"type", "basic"}, {"callback-name", "cb"}}, kValue,
                  "callback-name specified but type is set to: \"basic\" Type must be custom"},
                 {{{"version", 1}, {"type", "custom"}}, kValue, "callback-name not specified but type is set to custom"},
                 {{{"version", 1}, {"callback-name", "cb"}}, 0, ""},
                 {{{"version", 1}, {"type", "mirostat"}}, 0, ""},
                 {{{"version", 1}, {"token-penalty", {{"version", 1}, {"repetition-penalty", 1.1}}}}, 0, ""},
                 {{{"version", 1}, {"token-penalty", json::object()}}, kSchema, "Missing token-penalty field: version"},
                 {{{"version", 1}, {"token-penalty", 1}}, kSchema, "Invalid sampler config: token-penalty is not an object"},
                 {{{"version", 1}, {"token-penalty", {{"version", 2}}}}, kValue,
                  "Invalid token-penalty config: unsupported version: 2"},
                 {{{"version", 1}, {"token-penalty", {{"version", 1}, {"top-k", 1}}}}, kSchema,
                  "Unknown token-penalty config key: top-k"},
             });
}

}  // namespace config_objects_test
}  // namespace
