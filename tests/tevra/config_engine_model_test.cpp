// Model side of an engine on both sides: model, binary, library and checkpoint objects,
// positional encoding with rope scaling (and its keys as the NPU engine reads them), LoRA with
// adapters and groups, long context, and the training and optimizer objects.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Engine.hpp"
#include "TevraDialog.h"
#include "config/Validation.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "support/DialogTestAccess.hpp"
#include "tevra/ConfigEngineExpect.hpp"
#include "tevra/ConfigExpect.hpp"
#include "tevra/DialogEndToEnd.hpp"

namespace {
namespace config_engine_model_test {

using nlohmann::json;
using tevra::Engine;
using tevra::test::binaryModel;
using tevra::test::patched;
using tevra::test::Side;
using tevra::test::SideRow;
using tevra::test::throwsTevra;

constexpr int kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr int kValue = TEVRA_STATUS_ERROR_JSON_VALUE;
// The refused value follows as JSON text, so 1.9 appears as given and not as the 1 it is read as.
constexpr const char* kLongropeContext =
    "Invalid rope-scaling config: longrope original-max-position-embeddings must be greater than 1: ";

// Every call gets its own run, so a mark set while one row is checked cannot change the verdict on
// the next.
void dialogModel(const json& model) {
  tevra::config::ValidationRun run;
  tevra::config::validateModel(model, run);
}

// The same wrapper for the standalone engine's validator. Giving both the same signature lets
// expectSides put one table through the two.
void standaloneModel(const json& model) {
  tevra::config::ValidationRun run;
  Engine::EngineConfig::validateModel(model, run);
}

// Checks the order in which faults are found as much as the faults. The key pass runs first, in
// sorted order; then comes the object of a type other than the one named; the type's own object is
// last. A model with version 2 and a broken "binary" therefore reports the version.
TEST(ModelValidation, ModelAndItsTypeObjects) {
  // The rows start from valid objects and change them with patched, which merges nested objects
  // and drops a key whose patch value is null. {"binary": {"lora": 1}} keeps ctx-bins and adds
  // lora, while {"binary": {"ctx-bins": null}} removes the required key.
  const json binary = binaryModel();
  const json library = {{"version", 1}, {"type", "library"}, {"library", {{"version", 1}, {"model-bin", "m.so"}}}};
  // The standalone side refuses a checkpoint model in two ways. With the "checkpoint" object
  // present, that key is unknown and sorts before "type", so it is reported as a schema error;
  // without the object the walk gets as far as "type" and reports the unsupported value.
  const json checkpoint = {{"version", 1}, {"type", "checkpoint"}, {"checkpoint", json::object()}};
  // A row is a value, the side or sides it applies to, the expected status (0 when it passes) and
  // the message. Where the sides disagree there are separate rows: cross-attention, mask-type and
  // prefix_kvcache are dialog keys that the standalone engine does not know. A change to one
  // validator usually means checking its counterpart against the same row.
  const std::vector<SideRow> rows = {
      {binary, Side::Both, 0, ""},
      {library, Side::Both, 0, ""},
      {checkpoint, Side::Dialog, 0, ""},
      {{{"version", 1}, {"type", "checkpoint"}},
       Side::Standalone,
       kValue,
       R"(Invalid model config: unsupported type: "checkpoint")"},
      {checkpoint, Side::Standalone, kSchema, "Unknown model config key: checkpoint"},
      {json::array(), Side::Both, kSchema, "model config is not an object"},
      {json::object(), Side::Both, kSchema, "Missing model field: type"},
      {patched(binary, {{"binary", nullptr}}), Side::Both, kSchema, "Missing binary model config"},
      {patched(binary, {{"binary", {{"version", 1}, {"ctx-bins", json::array()}}}}), Side::Both, 0, ""},
      // The misplaced object is refused before the type's own object is looked at.
      {patched(library, {{"binary", {{"version", 2}}}, {"library", {{"version", 2}}}}), Side::Both, kSchema,
       "binary model config for incorrect model type: library"},
      {patched(binary, {{"library", {{"version", 1}, {"model-bin", "m.so"}}}}), Side::Both, kSchema,
       "library model config for incorrect model type: binary"},
      {patched(binary, {{"checkpoint", json::object()}}), Side::Dialog, kSchema,
       "checkpoint model config for incorrect model type: binary"},
      {patched(binary, {{"type", "foo"}}), Side::Both, kValue, R"(Invalid model config: unsupported type: "foo")"},
      {patched(binary, {{"version", 2}, {"abc", 1}, {"zzz", 1}}), Side::Both, kSchema, "Unknown model config key: abc"},
      // The whole key pass comes before the sub-objects.
      {patched(binary, {{"version", 2}, {"binary", {{"version", 1}}}}), Side::Both, kValue,
       "Invalid model config: unsupported version: 2"},
      {patched(binary, {{"version", 1.9}}), Side::Both, 0, ""},
      {patched(binary, {{"version", "1"}}), Side::Both, kSchema, "Invalid model config: version is not numeric"},
      {patched(binary, {{"positional-encoding", "rope"}}), Side::Both, kSchema,
       "Invalid model config: positional-encoding is not an array or object"},
      {patched(binary, {{"cross-attention", true}, {"linear-attention", false}, {"mask-type", "m"}}), Side::Dialog, 0,
       ""},
      {patched(binary, {{"cross-attention", true}}), Side::Standalone, kSchema,
       "Unknown model config key: cross-attention"},
      {patched(binary, {{"mask-type", "causal"}}), Side::Standalone, kSchema, "Unknown model config key: mask-type"},
      {patched(binary, {{"draft-token-map", 5}}), Side::Both, kSchema,
       "Invalid model config: draft-token-map is not a string"},
      // Binary object.
      {patched(binary, {{"binary", {{"version", 1}, {"ctx-bins", {"a", 1}}}}}), Side::Both, kValue,
       "ctx-bins must be an array of strings"},
      {patched(binary, {{"binary", {{"version", 1}, {"ctx-bins", "a"}}}}), Side::Both, kSchema,
       "Invalid binary config: ctx-bins is not an array"},
      {patched(binary, {{"binary", {{"ctx-bins", nullptr}}}}), Side::Both, kSchema, "Missing binary field: ctx-bins"},
      {patched(binary, {{"binary", {{"prefix_kvcache", 5}}}}), Side::Dialog, kValue,
       "prefix_kvcache must be an string"},
      {patched(binary, {{"binary", {{"prefix_kvcache", "p.bin"}}}}), Side::Dialog, 0, ""},
      {patched(binary, {{"binary", {{"prefix_kvcache", "p.bin"}}}}), Side::Standalone, kSchema,
       "Unknown binary config key: prefix_kvcache"},
      {patched(binary, {{"binary", {{"lora", 1}}}}), Side::Both, kSchema,
       "Invalid binary config: lora is not an object"},
      // Library and checkpoint objects.
      {patched(library, {{"library", {{"model-bin", nullptr}}}}), Side::Both, kSchema,
       "Missing library field: model-bin"},
      {patched(library, {{"library", {{"extra", 1}}}}), Side::Both, kSchema, "Unknown library config key: extra"},
      {patched(checkpoint, {{"checkpoint", {{"version", 2}}}}), Side::Dialog, kValue,
       "Invalid checkpoint config: unsupported version: 2"},
      {patched(checkpoint, {{"checkpoint", {{"output-dir", 1}}}}), Side::Dialog, kSchema,
       "Invalid checkpoint config: output-dir is not a string"},
      {patched(checkpoint, {{"checkpoint", nullptr}}), Side::Dialog, kSchema, "Missing checkpoint model config"},
  };
  tevra::test::expectSides(&dialogModel, &standaloneModel, rows);
}

// Covers a single encoding object, an array of encodings told apart by prefix, and the
// rope-scaling object inside an encoding. Each row is a complete model, so the path from
// validateModel down to the nested object is exercised as well.
TEST(ModelValidation, PositionalEncoding) {
  // It has no "prefix", and an encoding without one counts as "default_". Two copies in an array
  // therefore collide, while a copy with prefix "v_" can stand beside it.
  const json rope = {{"type", "rope"}, {"rope-dim", 64}};
  // The JSON library turns a braced list of string-keyed pairs into an object and other lists into
  // an array. {rope, rope} is thus an array of two encodings, while {{"type", "sinusoid"}} is one
  // encoding object.
  const auto withEncoding = [](const json& encoding) {
    return patched(binaryModel(), {{"positional-encoding", encoding}});
  };
  // Puts the scaling object into an otherwise valid rope encoding, so that a refusal comes from
  // the scaling keys.
  const auto scaling = [&](const json& ropeScaling) {
    return withEncoding(patched(rope, {{"rope-scaling", ropeScaling}}));
  };
  // The longrope limit needs two keys together, "rope-type" and
  // "original-max-position-embeddings". The latter sorts first, so its value cannot be judged by
  // the key walk alone; the type must be consulted too. The smallest accepted value is 2, and with
  // llama3 even 0 passes. A "linear" rope type is known to the dialog side only. Key names are
  // checked whatever the rope type, which is why an unknown "scale" or a non-numeric "dim-factor"
  // is refused without any rope-type being given.
  const std::vector<SideRow> rows = {
      {withEncoding(rope), Side::Both, 0, ""},
      {withEncoding(json::array()), Side::Both, 0, ""},
      {withEncoding({rope, rope}), Side::Both, kSchema, "Duplicate positional-encoding prefix: default_"},
      {withEncoding({rope, patched(rope, {{"prefix", "v_"}})}), Side::Both, 0, ""},
      {withEncoding({patched(rope, {{"prefix", "a_"}}), rope, patched(rope, {{"prefix", "a_"}})}), Side::Both, kSchema,
       "Duplicate positional-encoding prefix: a_"},
      // A non-object element is not checked and counts as "default_".
      {withEncoding({5, patched(rope, {{"prefix", "v_"}})}), Side::Both, 0, ""},
      {withEncoding({5, rope}), Side::Both, kSchema, "Duplicate positional-encoding prefix: default_"},
      {withEncoding({{"type", "sinusoid"}}), Side::Both, kSchema, "positional-encoding type not supported"},
      {withEncoding({{"rope-dim", "64"}}), Side::Both, kSchema,
       "Invalid positional-encoding config: rope-dim is not numeric"},
      {withEncoding({{"rope_dim", 64}}), Side::Both, kSchema, "Unknown positional encoding config key: rope_dim"},
      {withEncoding({{"type", "alibi"}, {"rope-scaling", 5}}), Side::Both, kSchema,
       "Invalid positional-encoding config: rope-scaling is not an object"},
      // The rope-scaling object comes after the encoding's keys.
      {withEncoding({{"type", "learned"}, {"rope-scaling", {{"rope-type", "x"}}}}), Side::Both, kSchema,
       "positional-encoding type not supported"},
      {scaling({{"rope-type", "yarnrope"}, {"factor", 4}, {"mrope-section", {1, 2}}}), Side::Both, 0, ""},
      {scaling({{"rope-type", "qwen2vl"}}), Side::Both, kSchema, "Rope type not supportedqwen2vl"},
      {scaling({{"rope-type", "linear"}}), Side::Dialog, 0, ""},
      {scaling({{"rope-type", "linear"}}), Side::Standalone, kSchema, "Rope type not supportedlinear"},
      {scaling({{"rope-type", 3}}), Side::Both, kSchema, "Invalid rope-scaling config: rope-type is not a string"},
      {scaling({{"scale", 2}}), Side::Both, kSchema, "Rope scaling parameter not supported scale"},
      {scaling({{"short-factor", 1.0}}), Side::Both, kSchema,
       "Invalid rope-scaling config: short-factor is not an array"},
      {scaling({{"beta-fast", "32"}}), Side::Both, kSchema, "Invalid rope-scaling config: beta-fast is not numeric"},
      // longrope divides by ln(original-max-position-embeddings): 0 and 1 (also 1.9, read as 1)
      // would fill the rotary tables with infinities.
      {scaling({{"rope-type", "longrope"}, {"factor", 4}, {"original-max-position-embeddings", 0}}), Side::Both, kValue,
       std::string(kLongropeContext) + "0"},
      {scaling({{"rope-type", "longrope"}, {"original-max-position-embeddings", 1.9}}), Side::Both, kValue,
       std::string(kLongropeContext) + "1.9"},
      {scaling({{"original-max-position-embeddings", -4096}, {"rope-type", "longrope"}}), Side::Both, kValue,
       std::string(kLongropeContext) + "-4096"},
      {scaling({{"rope-type", "longrope"}, {"factor", 4}, {"original-max-position-embeddings", 2}}), Side::Both, 0, ""},
      // Only longrope takes the logarithm; without the key the engine's reader asks for it.
      {scaling({{"rope-type", "llama3"}, {"original-max-position-embeddings", 0}}), Side::Both, 0, ""},
      {scaling({{"rope-type", "longrope"}, {"factor", 4}}), Side::Both, 0, ""},
      // hunyuan's own keys, and longrope's context length in place of its factor.
      {scaling({{"rope-type", "hunyuan"}, {"base-factor", 500}, {"dim-factor", 64}, {"offset-factor", 4}}), Side::Both,
       0, ""},
      {scaling({{"rope-type", "longrope"}, {"max-position-embeddings", 8192}}), Side::Both, 0, ""},
      {scaling({{"dim-factor", "64"}}), Side::Both, kSchema, "Invalid rope-scaling config: dim-factor is not numeric"},
      {scaling({{"max-position-embeddings", {8192}}}), Side::Both, kSchema,
       "Invalid rope-scaling config: max-position-embeddings is not numeric"},
  };
  tevra::test::expectSides(&dialogModel, &standaloneModel, rows);

  // A non-string "type" is read as a string all the same: the JSON library's type error.
  for (const auto& validate : {&dialogModel, &standaloneModel}) {
    // Caught by hand because the exception comes from the JSON library and carries no tevra status
    // for throwsTevra to compare.
    try {
      validate(withEncoding({{"type", 1}}));
      // Reached only if the validator accepts the value; without it, a run with no exception would
      // pass unnoticed.
      ADD_FAILURE() << "did not throw";
    } catch (const json::type_error& e) {
      // 302 is the library's id for reading a value as a type it does not have.
      EXPECT_EQ(e.id, 302);
      EXPECT_NE(std::string(e.what()).find("type must be string, but is number"), std::string::npos) << e.what();
    }
  }

  // An empty array is refused like any positional encoding when a mark is set.
  tevra::config::ValidationRun marked;
  // Set by hand here; in a full validation an engine's pos-id-dim leaves it. The empty array,
  // which passes in the table above, is now refused, since the mark and the mere presence of
  // positional-encoding exclude each other.
  marked.posIdDimMark = true;
  EXPECT_TRUE(throwsTevra([&] { tevra::config::validateModel(withEncoding(json::array()), marked); }, kSchema,
                          "Specify one config from pos-id-dim and positional-encoding"));
  // The mark alone is no fault: a model without positional-encoding still passes.
  EXPECT_NO_THROW(tevra::config::validateModel(binaryModel(), marked));
}

// Every rope-scaling key the validation admits for a rope type reaches the NPU engine that
// the dialog makes: its rope parameters are the configured ones, not the reader's defaults.
TEST(ModelValidation, RopeScalingKeysReachTheEngine) {
  tevra::test::e2e::loadStandIns();
  // An ASSERT inside a helper returns from that helper only. The test has to ask for a fatal
  // failure itself, or it would go on with a setup that did not complete.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  using Scaling = dunmar::RopeScalingConfig;
  // check receives the rope scaling that the finished engine holds, so a row tests the whole way
  // from JSON text to engine parameters and not just the validator's verdict.
  struct Case {
    const char* name;
    json ropeScaling;
    std::function<void(const Scaling&)> check;
  };
  const std::vector<Case> cases = {
      {"hunyuan",
       {{"rope-type", "hunyuan"}, {"base-factor", 500}, {"dim-factor", 64}, {"offset-factor", 4}},
       [](const Scaling& s) {
         EXPECT_EQ(s.ropeType, dunmar::RopeScalingType::HUNYUAN);
         EXPECT_EQ(s.hunyuan.baseFactor, 500.0);
         EXPECT_EQ(s.hunyuan.dimFactor, 64.0);
         EXPECT_EQ(s.hunyuan.offsetFactor, 4.0);
       }},
      {"longrope by its context length",
       {{"rope-type", "longrope"},
        {"original-max-position-embeddings", 2048},
        {"max-position-embeddings", 8192},
        {"long-factor", std::vector<double>(8, 1.0)},  // one per rotary dimension
        {"short-factor", std::vector<double>(8, 1.0)}},
       [](const Scaling& s) {
         EXPECT_EQ(s.ropeType, dunmar::RopeScalingType::LONGROPE);
         // The row gives no "factor". It follows from the two context lengths: 8192 / 2048 = 4.
         EXPECT_EQ(s.longrope.factor, 4.0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per case, because the configuration is edited in place just below.
    tevra::test::e2e::Fixture f;
    tevra::test::e2e::prepare(f, json::object());
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    // Replaces the whole rope-scaling object, so no key from the fixture or an earlier case mixes
    // with the row's own.
    f.dialogConfig["dialog"]["engine"]["model"]["positional-encoding"]["rope-scaling"] = c.ropeScaling;
    TevraDialogConfig_Handle_t config = nullptr;
    // Goes through the C interface as an application would. The dumped string is a temporary that
    // lives until the call has returned.
    ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
    TevraDialog_Handle_t dialog = nullptr;
    ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
    {
      // Walks from the handle to the engine: the handle's number finds the Dialog, inner() gives
      // the wrapped dialog, and primaryOf picks the primary from its engines. The cast yields null
      // if that engine is not an NspEngine. The shared pointer sits in its own block so that the
      // test's reference is gone before TevraDialog_free runs.
      const auto engine = std::dynamic_pointer_cast<dunmar::NspEngine>(dunmar::detail::primaryOf(
          dunmar::DialogTestAccess::engines(tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner())));
      ASSERT_NE(engine, nullptr);
      // The parameters are keyed by prefix, and this encoding is found under "default_", the name
      // used when none is given. at() throws if the key is absent, so a wrong prefix does not pass
      // silently.
      c.check(engine->getParams().positionalEncodings.at("default_").ropeScaling);
    }
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
  }
}

// One table over (lora-version, adapters and groups, side); each row is the "lora" object.
TEST(LoraValidation, VersionsAdaptersAndGroups) {
  // An adapter's keys decide its kind. One with "path" counts as weights and needs lora-version 1;
  // one without it, with "bin-sections" or "alphas", needs 2 or 3; one with none of these is an
  // invalid config.
  const json weights = {{"version", 1}, {"name", "w"}, {"path", "w.bin"}};
  const json sections = {{"version", 1}, {"name", "s"}, {"bin-sections", {"s0"}}};
  // With both kinds of key present, "path" wins: the adapter passes under version 1 and is refused
  // under 3 as weights.
  const json both = patched(weights, {{"bin-sections", {"s0"}}});
  const auto lora = [](const json& version, const json& adapters) {
    json object = {{"version", 1}, {"adapters", adapters}};
    // A null version leaves the key out altogether. An absent lora-version is treated as 2, which
    // is why plain weights are refused without it.
    if (!version.is_null()) object["lora-version"] = version;
    return object;
  };
  // Default-constructed, hence null: passed as the version, it stands for an absent key.
  const json none;
  // The version is reduced before it is compared. An integer counts by its low byte, so 257
  // (0x101) acts as 1 and 258 (0x102) as 2; a fraction is cut, so 2.7 acts as 2. What does not
  // come out as 1, 2 or 3 is unsupported, and the message prints the original value. That fault
  // comes after the adapters: version 4 with a valid adapter and a 7 in the list fails on the 7.
  // An empty "groups" array passes under version 1, a filled one does not.
  const std::vector<SideRow> rows = {
      {lora(none, json::array()), Side::Both, 0, ""},
      {{{"version", 1}}, Side::Both, kSchema, "Missing lora field: adapters"},
      {json::array(), Side::Both, kSchema, "lora config is not an object"},
      {lora(1, json::array({weights})), Side::Both, 0, ""},
      {lora(2, json::array({weights})), Side::Both, kSchema, "LoRA Weights must be used with lora version: 1"},
      {lora(none, json::array({weights})), Side::Both, kSchema, "LoRA Weights must be used with lora version: 1"},
      {lora(1, json::array({sections})), Side::Both, kSchema, "LoRA Adapters must be used with lora version: 2 or 3"},
      {lora(3, json::array({sections})), Side::Both, 0, ""},
      {lora(2, json::array({patched(sections, {{"bin-sections", nullptr}, {"alphas", json::array()}})})), Side::Both, 0,
       ""},
      {lora(1, json::array({both})), Side::Both, 0, ""},
      {lora(3, json::array({both})), Side::Both, kSchema, "LoRA Weights must be used with lora version: 1"},
      {lora(2, json::array({{{"version", 1}, {"name", "n"}}})), Side::Both, kSchema, "Invalid lora config."},
      {lora(4, json::array({{{"version", 1}, {"name", "n"}}})), Side::Both, kSchema, "Invalid lora config."},
      {lora(2, json::array({patched(sections, {{"bin-sections", {"s0", 1}}})})), Side::Both, kValue,
       "bin-sections must be an array of strings"},
      {lora(2, json::array({patched(sections, {{"alphas", {0.5}}})})), Side::Both, kValue,
       "alphas must be an array of strings"},
      {lora(2, json::array({patched(sections, {{"alpha-tensor-value", "a"}})})), Side::Both, kSchema,
       "Unknown lora adapter config key: alpha-tensor-value"},
      {lora(2, json::array({patched(sections, {{"version", 2}})})), Side::Both, kValue,
       "Invalid lora config: unsupported version: 2"},
      {lora(2, json::array({patched(sections, {{"name", nullptr}})})), Side::Both, kSchema,
       "Missing lora adapter field: name"},
      {lora(2, json::array({patched(sections, {{"path", 5}})})), Side::Both, kSchema,
       "Invalid lora adapter config: path is not a string"},
      {lora(2, json::array({7})), Side::Both, kSchema, "lora adapter config is not an object"},
      {patched(lora(2, json::array()), {{"alpha-tensor-name", "alpha"}}), Side::Both, 0, ""},
      // Unsupported versions are reported after the adapters; integers count by their low byte.
      {lora(4, json::array({weights})), Side::Both, kSchema, "Unsupported lora version: 4"},
      {lora(4, json::array({weights, 7})), Side::Both, kSchema, "lora adapter config is not an object"},
      {lora(258, json::array({sections})), Side::Both, 0, ""},
      {lora(257, json::array({weights})), Side::Both, 0, ""},
      {lora(2.7, json::array({sections})), Side::Both, 0, ""},
      {lora(-0.5, json::array()), Side::Both, kSchema, "Unsupported lora version: -0.5"},
      {lora(1e30, json::array()), Side::Both, kSchema, "Unsupported lora version: 1e+30"},
      {lora(true, json::array()), Side::Both, kSchema, "Invalid lora config: lora-version is not numeric"},
      {lora(false, json::array()), Side::Both, kSchema, "Invalid lora config: lora-version is not numeric"},
      {patched(lora(2, json::array()), {{"version", 2}}), Side::Both, kValue,
       "Invalid lora config: unsupported version: 2"},
      // Groups: dialog side only.
      {patched(lora(1, json::array()), {{"groups", json::array()}}), Side::Dialog, 0, ""},
      {patched(lora(2, json::array()), {{"groups", json::array()}}), Side::Standalone, kSchema,
       "Unknown lora config key: groups"},
      {patched(lora(1, json::array()), {{"groups", json::array({json::object()})}}), Side::Dialog, kSchema,
       "LoRA Adapter Groups must be used with lora version: 2 or 3"},
      {patched(lora(2, json::array()), {{"groups", json::array({json::object()})}}), Side::Dialog, kSchema,
       "Missing lora group field: members"},
      {patched(lora(2, json::array()), {{"groups", json::array({5})}}), Side::Dialog, kSchema,
       "lora group config is not an object"},
      {patched(lora(2, json::array()), {{"groups", 5}}), Side::Dialog, kSchema,
       "Invalid lora config: groups is not an array"},
  };
  // A valid group with the row's patch merged in; an empty patch gives the valid group itself.
  const auto group = [](const json& patch) {
    return patched({{"version", 1}, {"name", "g"}, {"members", {"a"}}, {"quant-bin-sections", json::array()}}, patch);
  };
  // These rows hold bare groups and cannot be checked as they are; the loop below wraps each into
  // a "lora" object first.
  std::vector<SideRow> groupRows = {
      {group(json::object()), Side::Dialog, 0, ""},
      {group({{"version", 2}}), Side::Dialog, kValue, "Invalid lora config: unsupported version: 2"},
      {group({{"members", {"a", 2}}}), Side::Dialog, kValue, "members must be an array of strings"},
      {group({{"members", "a"}}), Side::Dialog, kSchema, "Invalid lora adapter group config: members is not an array"},
      {group({{"quant-bin-sections", {3}}}), Side::Dialog, kValue, "quant-bin-sections must be an array of strings"},
      {group({{"extra", 1}}), Side::Dialog, kSchema, "Unknown lora adapter group config key: extra"},
  };
  // Version 3 is used because a non-empty "groups" needs 2 or 3. Under version 1 each row would
  // fail on that rule before its own fault was seen. The adapters stay empty, so they add no fault
  // either.
  for (auto& row : groupRows) row.value = patched(lora(3, json::array()), {{"groups", json::array({row.value})}});

  const auto dialogSide = [](const json& value) { tevra::config::validateLora(value); };
  const auto standaloneSide = [](const json& value) { Engine::EngineConfig::validateLora(value); };
  tevra::test::expectSides(dialogSide, standaloneSide, rows);
  tevra::test::expectSides(dialogSide, standaloneSide, groupRows);

  // A "lora" object reached through the model of either side.
  const json model = patched(binaryModel(), {{"binary", {{"lora", lora(2, json::array({weights}))}}}});
  // The nested object gets the same verdict and message as a direct validateLora call, which shows
  // that both model validators descend from "binary" into "lora".
  EXPECT_TRUE(throwsTevra([&] { dialogModel(model); }, kSchema, "LoRA Weights must be used with lora version: 1"));
  EXPECT_TRUE(throwsTevra([&] { standaloneModel(model); }, kSchema, "LoRA Weights must be used with lora version: 1"));

  // A string "lora-version" is the JSON library's type error, before any key is checked.
  for (const auto& validate :
       {std::function<void(const json&)>(dialogSide), std::function<void(const json&)>(standaloneSide)}) {
    try {
      // The 7 among the adapters is a second fault with a tevra error of its own. Getting the type
      // error instead shows that the version is read before the adapters are walked.
      validate(lora("2", json::array({7})));
      ADD_FAILURE() << "did not throw";
    } catch (const json::type_error& e) {
      EXPECT_EQ(e.id, 302);
    }
  }
}

// The translation reads the same value: an adapter validated as version 1 is translated as 1.
TEST(LoraValidation, LoraVersionOf) {
  // The expected value is a uint8_t: 1, 2 or 3, or kUnsupportedLoraVersion for everything that
  // cannot be used.
  struct Case {
    json version;  // null: absent
    uint8_t expected;
  };
  // For integers the low byte decides: 257 - 256 = 1, and -255 + 256 = 1. Fractions are cut
  // towards zero, so 3.99 gives 3, and 1e300, far outside any integer type, is reported as
  // unsupported instead of being converted. Booleans count as 1 and 0 here, although validateLora
  // refuses them earlier, so they do not arrive from a validated configuration.
  const std::vector<Case> cases = {
      {nullptr, 2},
      {1, 1},
      {2, 2},
      {3, 3},
      {257, 1},
      {258, 2},
      {-255, 1},
      {1.5, 1},
      {2.7, 2},
      {3.99, 3},
      {0, tevra::config::kUnsupportedLoraVersion},
      {4, tevra::config::kUnsupportedLoraVersion},
      {-1.5, tevra::config::kUnsupportedLoraVersion},
      {1e300, tevra::config::kUnsupportedLoraVersion},
      {true, 1},
      {false, tevra::config::kUnsupportedLoraVersion},
  };
  for (const auto& c : cases) {
    json lora = {{"version", 1}, {"adapters", json::array()}};
    if (!c.version.is_null()) lora["lora-version"] = c.version;
    EXPECT_EQ(tevra::config::loraVersionOf(lora), c.expected) << c.version.dump();
  }
  EXPECT_THROW(tevra::config::loraVersionOf({{"lora-version", "1"}}), json::type_error);
  // An explicit null is not the same as an absent key: the absent key gives 2, the null is a type
  // error.
  EXPECT_THROW(tevra::config::loraVersionOf({{"lora-version", nullptr}}), json::type_error);
}

// The sides share every rule here except the bounds of anchor-alpha, which is why those values
// have a row for each side.
TEST(LongContextValidation, ObjectAndBlocks) {
  // Valid without a "keydiff" block: naming the type does not require the block of that name.
  const json keydiff = {{"version", 1}, {"type", "keydiff"}};
  const json window = {{"version", 1}, {"window-size", 512}};
  // Merges in a complete keydiff block, so only anchor-alpha can be at fault. The value is passed
  // as json to keep the integer 1, the double 1.0 and the string "0.5" apart.
  const auto alpha = [&](const json& value) {
    return patched(
        keydiff, {{"keydiff",
                   {{"version", 1}, {"scoring-network", "s.bin"}, {"update-frequency", 8}, {"anchor-alpha", value}}}});
  };
  // The dialog side accepts both ends of the range and the standalone side neither. A value of 0.0
  // or 1.0 therefore passes in a dialog and fails for a standalone engine, while 0.5 passes in
  // both.
  const std::string closedRange = "Invalid keydiff config: anchor-alpha is not in the range [0.0, 1.0]: ";
  const std::string openRange = "Invalid keydiff config: anchor-alpha is not in the range (0.0, 1.0): ";
  // A block is checked whenever it is present, whatever "type" says: a sliding-window block
  // without its version fails under type keydiff too. Blocks are visited in key order, so a broken
  // keydiff block is reported before a wrong "type". The blocks also differ in strictness: an
  // extra key is refused in sliding-window and ignored in keydiff. The range messages print the
  // value as JSON text, so the integer 1 shows as "1" and the double as "1.0".
  const std::vector<SideRow> rows = {
      {keydiff, Side::Both, 0, ""},
      {patched(keydiff, {{"sliding-window", window}}), Side::Both, 0, ""},
      {{{"version", 1}, {"type", "sliding-window"}, {"sliding-window", window}, {"reserved-tokens", 64}},
       Side::Both,
       0,
       ""},
      {patched(keydiff, {{"type", "rope"}}), Side::Both, kSchema, "Unknown value: for longcontext config key: type"},
      {json::array(), Side::Both, kSchema, "longcontext config is not an object"},
      {{{"version", 1}}, Side::Both, kSchema, "Missing longcontext field: type"},
      {patched(keydiff, {{"version", 2}}), Side::Both, kValue, "Invalid longcontext config: unsupported version: 2"},
      {patched(keydiff, {{"extra", 1}}), Side::Both, kSchema, "Unknown longcontext config key: extra"},
      {patched(keydiff, {{"reserved-tokens", "8"}}), Side::Both, kSchema,
       "Invalid longcontext config: reserved-tokens is not numeric"},
      {patched(keydiff, {{"reserved-tokens", -1}}), Side::Both, kValue,
       "Invalid longcontext config: reserved-tokens must be a non-negative integer"},
      {patched(keydiff, {{"reserved-tokens", -1e30}}), Side::Both, kValue,
       "Invalid longcontext config: reserved-tokens must be a non-negative integer"},
      {patched(keydiff, {{"reserved-tokens", 0}}), Side::Both, 0, ""},
      // The keydiff block sorts before "type".
      {patched(keydiff, {{"type", "rope"}, {"keydiff", {{"version", 1}}}}), Side::Both, kSchema,
       "Missing keydiff field: scoring-network"},
      {patched(keydiff, {{"keydiff", 5}}), Side::Both, kSchema, "keydiff config is not an object"},
      {patched(keydiff, {{"sliding-window", {{"window-size", 128}}}}), Side::Both, kSchema,
       "Missing sliding-window field: version"},
      {patched(keydiff, {{"sliding-window", patched(window, {{"version", 2}})}}), Side::Both, kValue,
       "Invalid sliding-window config: unsupported version: 2"},
      {patched(keydiff, {{"sliding-window", patched(window, {{"reserved-tokens", 4}})}}), Side::Both, kSchema,
       "Unknown sliding-window config key: reserved-tokens"},
      // Extra keydiff keys pass unchecked.
      {patched(alpha(0.5), {{"keydiff", {{"reserved-tokens", 4}, {"anything", {1}}}}}), Side::Both, 0, ""},
      {patched(alpha(0.5), {{"keydiff", {{"scoring-network", 1}}}}), Side::Both, kSchema,
       "Invalid keydiff config: scoring-network is not a string"},
      {alpha(0.0), Side::Dialog, 0, ""},
      {alpha(1.0), Side::Dialog, 0, ""},
      {alpha(1), Side::Dialog, 0, ""},
      {alpha(0.5), Side::Both, 0, ""},
      {alpha(1.5), Side::Dialog, kValue, closedRange + "1.5"},
      {alpha(-0.1), Side::Dialog, kValue, closedRange + "-0.1"},
      {alpha(0.0), Side::Standalone, kValue, openRange + "0.0"},
      {alpha(1.0), Side::Standalone, kValue, openRange + "1.0"},
      {alpha(1), Side::Standalone, kValue, openRange + "1"},
      {alpha(1.5), Side::Standalone, kValue, openRange + "1.5"},
      {alpha(-0.1), Side::Standalone, kValue, openRange + "-0.1"},
      {alpha("0.5"), Side::Both, kSchema, "Invalid keydiff config: anchor-alpha is not numeric"},
  };
  tevra::test::expectSides([](const json& value) { tevra::config::validateLongcontext(value); },
                           [](const json& value) { Engine::EngineConfig::validateLongcontext(value); }, rows);

  // The blocks' own standalone validators.
  EXPECT_TRUE(throwsTevra(
      [&] {
        // Called directly, the block validator gives the same message as through
        // validateLongcontext, so its callers need no longcontext object around the block.
        Engine::EngineConfig::validateKeydiff({{"version", 1}});
      },
      kSchema, "Missing keydiff field: scoring-network"));
  EXPECT_TRUE(throwsTevra(
      [&] {
        Engine::EngineConfig::validateSlidingWindow(patched(window, {{"x", 1}}));
      },
      kSchema, "Unknown sliding-window config key: x"));
  EXPECT_NO_THROW(Engine::EngineConfig::validateSlidingWindow(window));
}

TEST(TrainingValidation, TrainingAndOptimizer) {
  // Exactly the three required fields. The others, such as batch-size and enable-logit-masking,
  // are optional and checked for their type when given.
  const json training = {{"random-seed", 1}, {"torch-num-threads", 4}, {"torch-num-inter-op-threads", 1}};
  // Absent fields are named in sorted order: first random-seed, then torch-num-inter-op-threads,
  // which sorts before torch-num-threads. The object has no version of its own, so "version" is an
  // unknown key.
  const std::vector<SideRow> trainingRows = {
      {training, Side::Dialog, 0, ""},
      {json::object(), Side::Dialog, kSchema, "Missing training-config entry field: random-seed"},
      {{{"random-seed", 1}}, Side::Dialog, kSchema, "Missing training-config entry field: torch-num-inter-op-threads"},
      {json::array(), Side::Dialog, kSchema, "training-config entry is not an object"},
      {patched(training, {{"version", 1}}), Side::Dialog, kSchema, "Unknown training-config key: version"},
      {patched(training, {{"batch-size", "2"}}), Side::Dialog, kSchema,
       "Invalid training-config config: batch-size is not numeric"},
      {patched(training, {{"enable-logit-masking", 1}}), Side::Dialog, kSchema,
       "Invalid training-config config: enable-logit-masking is not boolean"},
  };
  // Training objects belong to the dialog side alone, so there is no standalone validator to pass
  // and every row is marked Side::Dialog.
  tevra::test::expectSides([](const json& value) { tevra::config::validateTrainingConfig(value); }, nullptr,
                           trainingRows);

  // No key is required, so an empty object passes. The learning rate must be above 0, while
  // momentum and the betas may equal 0 or 1. Weight decay and epsilon are checked for type only,
  // so negative numbers pass. Optimizer names are case-sensitive: "AdamW" is known, "adamw" is
  // not. Messages print six decimals, so a momentum of 1.0000001 is refused but reads as 1.000000,
  // and they write beta_1 for the key beta-1. With two faults, the key that sorts first is
  // reported: beta-1 before lr, momentum before zeta.
  const std::vector<SideRow> optimizerRows = {
      {json::object(), Side::Dialog, 0, ""},
      {json(5), Side::Dialog, kSchema, "optimizer-config entry is not an object"},
      {{{"opt-name", "SGD"}, {"momentum", 0}, {"learning-rate", 1e-9}}, Side::Dialog, 0, ""},
      {{{"opt-name", "AdamW"}, {"momentum", 1}, {"beta-1", 0}, {"beta-2", 1}}, Side::Dialog, 0, ""},
      {{{"opt-name", "adamw"}}, Side::Dialog, kValue, "Unsupported optimizer opt-name: adamw"},
      {{{"opt-name", 1}}, Side::Dialog, kSchema, "Invalid optimizer-config config: opt-name is not a string"},
      {{{"learning-rate", 0}}, Side::Dialog, kValue, "learning-rate must be positive, got: 0.000000"},
      {{{"learning-rate", -2.5}}, Side::Dialog, kValue, "learning-rate must be positive, got: -2.500000"},
      {{{"momentum", 1.0000001}}, Side::Dialog, kValue, "momentum must be between 0 and 1, got: 1.000000"},
      {{{"beta-2", -0.5}}, Side::Dialog, kValue, "beta_2 must be between 0 and 1, got: -0.500000"},
      {{{"beta-1", 2}, {"lr", 1}}, Side::Dialog, kValue, "beta_1 must be between 0 and 1, got: 2.000000"},
      {{{"momentum", 2}, {"zeta", 1}}, Side::Dialog, kValue, "momentum must be between 0 and 1, got: 2.000000"},
      {{{"zeta", 1}}, Side::Dialog, kSchema, "Unknown optimizer-config key: zeta"},
      {{{"weight-decay", -1}, {"epsilon", -1e-8}}, Side::Dialog, 0, ""},
      {{{"epsilon", "1"}}, Side::Dialog, kSchema, "Invalid optimizer-config config: epsilon is not numeric"},
  };
  tevra::test::expectSides([](const json& value) { tevra::config::validateOptimizerConfig(value); }, nullptr,
                           optimizerRows);
}

}  // namespace config_engine_model_test
}  // namespace
