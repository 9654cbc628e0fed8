// Engine side of a configuration: the dialog's engines and their roles, engine keys and
// cache groups, backends with their QnnHtp, QnnGenAiTransformer and QnnGpu objects on both
// sides, the run's marks, the standalone parser callback and complete configurations.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "Engine.hpp"
#include "config/Validation.hpp"
#include "tevra/ConfigEngineExpect.hpp"
#include "tevra/ConfigExpect.hpp"

namespace {
namespace config_engine_test {

using nlohmann::json;
using tevra::Engine;
using tevra::test::binaryModel;
using tevra::test::engineObject;
using tevra::test::patched;
using tevra::test::qnnHtpObject;
using tevra::test::Side;
using tevra::test::throwsTevra;
using tevra::test::validDialog;

// Rows expect kSchema when the shape is wrong: a missing field, an unknown key, a wrong JSON type
// or a wrong number of engines. They expect kValue when the shape is right but the content is
// refused, such as version 2 or an empty cache prefix. The split is not fully regular: an unknown
// role or an unknown longcontext type still gives kSchema.
constexpr int kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr int kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// Wraps the dialog under the top-level "dialog" key, because Dialog::Config takes JSON text rather
// than a json value. The string is returned by value, so a caller may use c_str() only within the
// same full expression, as the constructor calls below do.
std::string rootText(const json& dialog) { return json{{"dialog", dialog}}.dump(); }

// Pins which engine shapes each dialog type takes. basic takes a single object and refuses a role,
// spd needs a target and draft pair, and kv-share needs a primary and secondary pair. eaglet takes
// either a target and draft pair or one object, whose role may be absent or target. The two roles
// of a pair may come in either order.
TEST(EngineValidation, EnginesAndRoles) {
  const json draft = engineObject("draft");
  const json target = engineObject("target");
  const json primary = engineObject("primary");
  const json secondary = engineObject("secondary");
  struct Case {
    json engines;
    const char* type;
    // Zero means the call must not throw, and the message is then ignored.
    int status;
    std::string message;
  };
  // Several rows carry more than one fault so that the expected message proves the order of the
  // checks. For example, [1, 2, 3] for kv-share has three entries, none of them an object, yet the
  // count is what gets reported. Likewise [draft, []] for spd lacks a target, but the second entry
  // is refused before pairing is looked at.
  const std::vector<Case> cases = {
      // A single object is checked before the array rule.
      {draft, "spd", kSchema, "engine config for spd is not an array"},
      {engineObject(), "spd", kSchema, "Missing engine field: role"},
      {primary, "kv-share", kSchema, "engine config for kv-share is not an array"},
      {engineObject(), "eaglet", 0, ""},
      {target, "eaglet", 0, ""},
      {engineObject("primary"), "eaglet", kSchema, "Unknown value: for engine config key: role"},
      {engineObject("draft"), "kv-share", kSchema, "Unknown value: for engine config key: role"},
      {patched(draft, {{"role", 1}}), "spd", kSchema, "Invalid engine config: role is not a string"},
      {engineObject("draft"), "basic", kSchema, "Unknown engine config key: role"},
      {json::array({engineObject()}), "basic", kSchema, "engine config is not an object or an array"},
      {json(3), "spd", kSchema, "engine config is not an object or an array"},
      // The entry count comes before any entry.
      {json::array({1, 2, 3}), "kv-share", kSchema, "engine config for kv-share contain invalid number of engines"},
      {json::array({target}), "spd", kSchema, "engine config for spd contain invalid number of engines"},
      {json::array({target}), "eaglet", kSchema, "engine config for eaglet contain invalid number of engines"},
      {json::array({target, draft, draft}), "eaglet", kSchema,
       "engine config for eaglet contain invalid number of engines"},
      // Pairing: the first role of the pair is tested first.
      {json::array({primary, primary}), "kv-share", kSchema, "engine config for kv-share does not contain secondary"},
      {json::array({secondary, secondary}), "kv-share", kSchema, "engine config for kv-share does not contain primary"},
      {json::array({target, target}), "spd", kSchema, "engine config for spd does not contain draft engine"},
      {json::array({draft, draft}), "spd", kSchema, "engine config for spd does not contain target engine"},
      {json::array({draft, draft}), "eaglet", kSchema, "engine config for eaglet does not contain target engine"},
      {json::array({target, target}), "eaglet", kSchema, "engine config for eaglet does not contain draft engine"},
      {json::array({target, engineObject()}), "eaglet", kSchema, "Missing engine field: role"},
      {json::array({secondary, primary}), "kv-share", 0, ""},
      {json::array({target, draft}), "spd", 0, ""},
      {json::array({draft, target}), "eaglet", 0, ""},
      // Entries are checked in order before the pairing.
      {json::array({patched(draft, {{"version", 2}}), json::array()}), "spd", kValue,
       "Invalid engine config: unsupported version: 2"},
      {json::array({draft, json::array()}), "spd", kSchema, "engine config is not an object"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh run, since a run keeps marks between calls and one row could otherwise
    // change the result of the next.
    tevra::config::ValidationRun run;
    const auto validate = [&] { tevra::config::validateEngines(c.engines, c.type, run); };
    if (c.status == 0) {
      EXPECT_NO_THROW(validate()) << c.type << " " << c.engines.dump();
    } else {
      EXPECT_TRUE(throwsTevra(validate, c.status, c.message)) << c.type << " " << c.engines.dump();
    }
  }
}

// Each row patches one engine object of a basic dialog.
TEST(EngineValidation, EngineKeysAndCacheGroups) {
  // The unpatched object has to be valid for a basic dialog, so that each row fails only for the
  // key it patches. Patching a key with null removes it, which is how the first row drops both
  // version and backend and shows that backend is reported first.
  const json engine = engineObject();
  const json entry = {{"version", 1}, {"prefix", "past_"}};
  // Numeric checks here look at the JSON type and not the range: n-threads of -3 passes while the
  // string "4" does not, and version 1.9 passes while 2 is refused. Mind the brace depth in the
  // cache-groups rows. {{{"prefix", "p"}}} is an array holding one object, whereas one level less
  // would be the object itself and would fail the array check instead.
  const std::vector<tevra::test::SideRow> rows = {
      {patched(engine, {{"version", nullptr}, {"backend", nullptr}}), Side::Dialog, kSchema,
       "Missing engine field: backend"},
      {patched(engine, {{"n-threads", "4"}}), Side::Dialog, kSchema, "Invalid engine config: n-threads is not numeric"},
      {patched(engine, {{"n-threads", -3}}), Side::Dialog, 0, ""},
      {patched(engine, {{"version", 1.9}}), Side::Dialog, 0, ""},
      {patched(engine, {{"version", 2}}), Side::Dialog, kValue, "Invalid engine config: unsupported version: 2"},
      {patched(engine, {{"type", 5}}), Side::Dialog, kSchema, "Invalid engine config: type is not a string"},
      {patched(engine, {{"model", 5}}), Side::Dialog, kSchema, "Invalid engine config: model is not an object"},
      {patched(engine, {{"training-config", json::array()}}), Side::Dialog, kSchema,
       "Invalid engine config: training-config is not an object"},
      {patched(engine, {{"longcontext", json::array()}}), Side::Dialog, kSchema, "longcontext config is not an object"},
      {patched(engine, {{"abc", 1}}), Side::Dialog, kSchema, "Unknown engine config key: abc"},
      {patched(engine, {{"cache-groups", json::array()}}), Side::Dialog, kValue,
       "cache-groups cannot be an empty array."},
      {patched(engine, {{"cache-groups", entry}}), Side::Dialog, kSchema,
       "Invalid engine config: cache-groups is not an array"},
      {patched(engine, {{"cache-groups", {entry, 5}}}), Side::Dialog, kSchema, "cache-groups entry is not an object"},
      {patched(engine, {{"cache-groups", {{{"prefix", ""}, {"version", 1}}}}}), Side::Dialog, kValue,
       "Invalid cache-groups entry config: cache tensor prefix cannot be an empty string."},
      {patched(engine, {{"cache-groups", {{{"prefix", "p"}}}}}), Side::Dialog, kSchema,
       "Missing cache-groups entry field: version"},
      {patched(engine, {{"cache-groups", {patched(entry, {{"n-heads", 8}})}}}), Side::Dialog, kSchema,
       "Unknown cache-group config key: n-heads"},
      {patched(engine, {{"cache-groups", {patched(entry, {{"prefix", 5}})}}}), Side::Dialog, kSchema,
       "Invalid cache-groups config: prefix is not a string"},
      {patched(engine, {{"cache-groups", {patched(entry, {{"version", 3}})}}}), Side::Dialog, kValue,
       "Invalid cache-groups entry config: unsupported version: 3"},
      {patched(engine, {{"cache-groups", {patched(entry, {{"longcontext", {{"version", 1}, {"type", "rope"}}}})}}}),
       Side::Dialog, kSchema, "Unknown value: for longcontext config key: type"},
      {patched(
           engine,
           {{"cache-groups",
             {patched(entry,
                      {{"kv-dim", 64}, {"cache-index-tensor-name", "ci"}, {"attention-mask-tensor-name", "am"}})}}}),
       Side::Dialog, 0, ""},
  };
  // The null second argument stands in place of a standalone validator, so each row in this table
  // must be marked Side::Dialog.
  tevra::test::expectSides(
      [](const json& value) {
        tevra::config::ValidationRun run;
        tevra::config::validateEngine(value, "basic", run);
      },
      nullptr, rows);
}

// Runs one table against the dialog and the standalone backend validators and marks where they
// differ. Only the dialog accepts libtorch and the device key, and the text for a missing backend
// object says "dialog config" on one side and "engine config" on the other. QnnHtp and
// QnnGenAiTransformer need their own object, while QnnGpu may go without one.
TEST(EngineValidation, Backend) {
  const json htpBackend = {{"version", 1}, {"type", "QnnHtp"}, {"QnnHtp", qnnHtpObject()}};
  // Carries a known fault, a numeric poll, used to show when the QnnHtp object is looked at.
  // Beside a foreign QnnGpu object the poll error wins, so the own object is checked first. Beside
  // backend version 2 the version error wins, so the backend's own keys come earlier still.
  const json faultyHtp = patched(qnnHtpObject(), {{"poll", 1}});
  const std::vector<tevra::test::SideRow> rows = {
      {htpBackend, Side::Both, 0, ""},
      {json::array(), Side::Both, kSchema, "backend config is not an object"},
      {{{"version", 1}}, Side::Both, kSchema, "Missing backend field: type"},
      {{{"version", 1}, {"type", "QnnCpu"}},
       Side::Both,
       kValue,
       R"(Invalid backend config: unsupported type: "QnnCpu")"},
      {{{"version", 1}, {"type", 7}}, Side::Both, kSchema, "Invalid backend config: type is not a string"},
      {{{"version", 1}, {"type", "libtorch"}}, Side::Dialog, 0, ""},
      {{{"version", 1}, {"type", "libtorch"}},
       Side::Standalone,
       kValue,
       R"(Invalid backend config: unsupported type: "libtorch")"},
      {patched(htpBackend, {{"QnnHtp", nullptr}}), Side::Dialog, kSchema, "Missing QnnHtp dialog config"},
      {patched(htpBackend, {{"QnnHtp", nullptr}}), Side::Standalone, kSchema, "Missing QnnHtp engine config"},
      {{{"version", 1}, {"type", "QnnGenAiTransformer"}},
       Side::Dialog,
       kSchema,
       "Missing QnnGenAiTransformer dialog config"},
      {{{"version", 1}, {"type", "QnnGenAiTransformer"}},
       Side::Standalone,
       kSchema,
       "Missing QnnGenAiTransformer engine config"},
      {{{"version", 1}, {"type", "QnnGpu"}}, Side::Both, 0, ""},
      {{{"version", 1}, {"type", "QnnGpu"}, {"QnnGpu", {{"shared-engine", true}}}},
       Side::Both,
       kSchema,
       "Missing QnnGpu field: version"},
      {{{"version", 1}, {"type", "QnnGpu"}, {"QnnGpu", {{"version", 1}, {"shared-engine", 1}}}},
       Side::Both,
       kSchema,
       "Invalid QnnGpu config: shared-engine is not boolean"},
      {{{"version", 1}, {"type", "QnnGpu"}, {"QnnGpu", {{"version", 1}, {"x", 1}}}},
       Side::Both,
       kSchema,
       "Unknown QnnGpu config key: x"},
      // The type's own object passes before another is refused.
      {patched(htpBackend, {{"QnnGpu", {{"version", 1}}}}), Side::Both, kSchema,
       "QnnGpu backend config for incorrect backend type: QnnHtp"},
      {patched(htpBackend, {{"QnnGpu", {{"version", 1}}}, {"QnnHtp", faultyHtp}}), Side::Both, kSchema,
       "Invalid QnnHtp config: poll is not boolean"},
      {{{"version", 1}, {"type", "libtorch"}, {"QnnHtp", qnnHtpObject()}},
       Side::Dialog,
       kSchema,
       "QnnHtp backend config for incorrect backend type: libtorch"},
      {{{"version", 1}, {"type", "QnnGpu"}, {"QnnGenAiTransformer", {{"version", 1}}}},
       Side::Both,
       kSchema,
       "QnnGenAiTransformer backend config for incorrect backend type: QnnGpu"},
      {patched(htpBackend, {{"QnnGpu", 5}}), Side::Both, kSchema, "Invalid backend config: QnnGpu is not an object"},
      // The backend's own keys come before the QnnHtp object.
      {patched(htpBackend, {{"version", 2}, {"QnnHtp", faultyHtp}}), Side::Both, kValue,
       "Invalid backend config: unsupported version: 2"},
      {patched(htpBackend, {{"device", "npu"}}), Side::Dialog, 0, ""},
      {patched(htpBackend, {{"device", "npu"}}), Side::Standalone, kSchema, "Unknown backend config key: device"},
      {patched(htpBackend, {{"extensions", 1}}), Side::Both, kSchema,
       "Invalid backend config: extensions is not a string"},
  };
  // The first callable checks the dialog side and the second the standalone side. Both build their
  // run inside the call, so no marks pass between rows or between sides.
  tevra::test::expectSides(
      [](const json& value) {
        tevra::config::ValidationRun run;
        tevra::config::validateBackend(value, run);
      },
      [](const json& value) {
        tevra::config::ValidationRun run;
        Engine::EngineConfig::validateBackend(value, run);
      },
      rows);
}

// Covers the keys of the QnnHtp object and the rules that tie several keys together. Some string
// options are free text while others are a closed set: kv-update-method accepts "anything", but
// graph-switching-lora-policy accepts only lazy or eager, in lower case.
TEST(EngineValidation, QnnHtp) {
  const json htp = qnnHtpObject();
  // Starting point for the cross rules, merged with further keys before it is laid over the valid
  // object. Lazy alone breaks the first rule, because graph switching is not enabled. The first
  // cross-rule row breaks all three rules and must report that one. With switching enabled, the
  // dialog reports the shared engine next, and once that key is gone too, lazy clashes with
  // weight-shared-lora. The standalone side has no async init rule, so shared-engine passes there
  // by itself.
  const json lazy = {{"graph-switching-lora-policy", "lazy"}};
  const std::vector<tevra::test::SideRow> rows = {
      {htp, Side::Both, 0, ""},
      {json(1), Side::Both, kSchema, "QnnHtp config is not an object"},
      {patched(htp, {{"poll", nullptr}, {"cpu-mask", nullptr}}), Side::Both, kSchema, "Missing QnnHtp field: cpu-mask"},
      {patched(htp, {{"cpu-mask", 255}}), Side::Both, kSchema, "Invalid QnnHtp config: cpu-mask is not a string"},
      {patched(htp, {{"version", 2}}), Side::Both, kValue, "Invalid QnnHtp config: unsupported version: 2"},
      {patched(htp, {{"kv-update-method", "anything"}}), Side::Both, 0, ""},
      {patched(htp, {{"batch-size", true}}), Side::Both, kSchema, "Invalid QnnHtp config: batch-size is not numeric"},
      {patched(htp, {{"rope-theta", "x"}}), Side::Both, kSchema, "Invalid QnnHtp config: rope-theta is not numeric"},
      {patched(htp, {{"graph-switching-lora-policy", "Lazy"}}), Side::Both, kValue,
       "Invalid QnnHtp config. graph-switching-lora-policy option must either be lazy or eager"},
      // The three cross rules, in order.
      {patched(htp, patched(lazy, {{"weight-shared-lora", true}, {"shared-engine", true}})), Side::Both, kValue,
       "Invalid QnnHtp config. Lazy LoRA application policy requires graph switching enabled"},
      {patched(htp, patched(lazy,
                            {{"enable-graph-switching", true}, {"weight-shared-lora", true}, {"shared-engine", true}})),
       Side::Dialog, kValue, "Invalid QnnHtp config. Engine sharing is only supported with async Init enabled"},
      {patched(htp, patched(lazy, {{"enable-graph-switching", true}, {"weight-shared-lora", true}})), Side::Both,
       kValue, "Invalid QnnHtp config. lazyLora and weightSharedLora cannot be both enabled"},
      {patched(htp, {{"graph-switching-lora-policy", "eager"}, {"weight-shared-lora", true}}), Side::Both, 0, ""},
      {patched(htp, patched(lazy, {{"enable-graph-switching", true}})), Side::Both, 0, ""},
      {patched(htp, {{"shared-engine", true}}), Side::Dialog, kValue,
       "Invalid QnnHtp config. Engine sharing is only supported with async Init enabled"},
      {patched(htp, {{"shared-engine", true}}), Side::Standalone, 0, ""},
      {patched(htp, {{"shared-engine", true}, {"allow-async-init", true}}), Side::Both, 0, ""},
      {patched(htp, {{"data-alignment-size", 4096}}), Side::Dialog, 0, ""},
      {patched(htp, {{"data-alignment-size", 4096}}), Side::Standalone, kSchema,
       "Unknown QnnHtp config key: data-alignment-size"},
      {patched(htp, {{"zeta", 1}}), Side::Both, kSchema, "Unknown QnnHtp config key: zeta"},
  };
  tevra::test::expectSides(
      [](const json& value) {
        tevra::config::ValidationRun run;
        tevra::config::validateQnnHtp(value, run);
      },
      [](const json& value) {
        tevra::config::ValidationRun run;
        Engine::EngineConfig::validateQnnHtp(value, run);
      },
      rows);
}

// The version is the only required key, and activation is matched with case: FP16 and FP32 pass
// but fp16 is a value error. These validators take no run, so this object can neither set nor read
// the marks that QnnHtp and the model share.
TEST(EngineValidation, QnnGenAiTransformer) {
  const json base = {{"version", 1}};
  const std::vector<tevra::test::SideRow> rows = {
      {base, Side::Both, 0, ""},
      {patched(base, {{"activation", "FP16"}}), Side::Both, 0, ""},
      {patched(base, {{"activation", "FP32"}}), Side::Both, 0, ""},
      {patched(base, {{"activation", "fp16"}}), Side::Both, kValue, "Unknown activation: fp16"},
      {patched(base, {{"kv-quantization", "yes"}}), Side::Both, kSchema,
       "Invalid QnnGenAiTransformer config: kv-quantization is not boolean"},
      {patched(base, {{"n-kv-heads", "2"}}), Side::Both, kSchema,
       "Invalid QnnGenAiTransformer config: n-kv-heads is not numeric"},
      {patched(base, {{"enable-in-memory-kv-share", true}}), Side::Both, kSchema,
       "Unknown QnnGenAiTransformer config key: enable-in-memory-kv-share"},
      {json::object(), Side::Both, kSchema, "Missing QnnGenAiTransformer field: version"},
      {json::array(), Side::Both, kSchema, "QnnGenAiTransformer config is not an object"},
  };
  tevra::test::expectSides([](const json& value) { tevra::config::validateQnnGenAiTransformer(value); },
                           [](const json& value) { Engine::EngineConfig::validateQnnGenAiTransformer(value); }, rows);
}

// A dialog of two engines: `first` and `second` patch the QnnHtp object or model of each.
json twoEngineDialog(const json& firstHtp, const json& secondModel) {
  json dialog = validDialog("spd");
  // The first patch goes to engine 0 and the second to engine 1, so a clash between them can only
  // come from state carried from one engine to the next. The non-const operator[] creates a
  // missing key silently, so if validDialog changes its layout this would add new objects rather
  // than fail here.
  dialog["engine"][0]["backend"]["QnnHtp"].merge_patch(firstHtp);
  dialog["engine"][1]["model"].merge_patch(secondModel);
  return dialog;
}

// The QnnHtp keys pos-id-dim and rope-theta each leave a mark in the run, and a later model with
// positional-encoding is refused if a mark is set. The tests reach this through whole dialogs
// first, then by calling the validators directly with a run they can inspect.
TEST(EngineValidation, MarksCarryOverEnginesOfOneRun) {
  const json encoding = {{"positional-encoding", {{"type", "rope"}}}};
  const auto configure = [](const json& dialog) { tevra::Dialog::Config config(rootText(dialog).c_str()); };
  EXPECT_TRUE(throwsTevra(
      [&] {
        configure(twoEngineDialog({{"pos-id-dim", 64}}, encoding));
      },
      kSchema, "Specify one config from pos-id-dim and positional-encoding"));
  EXPECT_TRUE(throwsTevra(
      [&] {
        configure(twoEngineDialog({{"rope-theta", 1e4}}, encoding));
      },
      kSchema, "Specify one config from rope-theta and positional-encoding"));
  EXPECT_TRUE(throwsTevra(
      [&] {
        // With both marks set, pos-id-dim is the one reported, so the order of the two tests in
        // the model check is fixed here.
        configure(twoEngineDialog({{"rope-theta", 1e4}, {"pos-id-dim", 64}}, encoding));
      },
      kSchema, "Specify one config from pos-id-dim and positional-encoding"));

  // Reverse order: the model is checked before the QnnHtp object that would mark.
  json reverse = validDialog("spd");
  reverse["engine"][0]["model"].merge_patch(encoding);
  // This passes because the clash is looked for only while a model is checked. Engine 0's model
  // finds no mark yet, and the QnnHtp check does not look back for an encoding seen earlier.
  reverse["engine"][1]["backend"]["QnnHtp"]["pos-id-dim"] = 64;
  EXPECT_NO_THROW(configure(reverse));

  // The mark is set before the value is tested, and stays set.
  tevra::config::ValidationRun run;
  EXPECT_TRUE(throwsTevra(
      [&] {
        tevra::config::validateQnnHtp(patched(qnnHtpObject(), {{"pos-id-dim", "x"}}), run);
      },
      kSchema, "Invalid QnnHtp config: pos-id-dim is not numeric"));
  // The call above threw on the string "x", yet the mark remains. A run that has seen a failure is
  // therefore not back in its initial state and should not be reused for an unrelated
  // configuration.
  EXPECT_TRUE(run.posIdDimMark);
  EXPECT_FALSE(run.ropeThetaMark);

  // A standalone run has its own pair.
  tevra::config::ValidationRun standalone;
  // The same model is checked twice against one run, before and after rope-theta is seen. It
  // passes now and is refused at the end, so the mark is the only thing that can make the
  // difference. Reordering these calls would defeat the test.
  EXPECT_NO_THROW(Engine::EngineConfig::validateModel(patched(binaryModel(), encoding), standalone));
  Engine::EngineConfig::validateQnnHtp(patched(qnnHtpObject(), {{"rope-theta", 1}}), standalone);
  EXPECT_TRUE(standalone.ropeThetaMark);
  EXPECT_TRUE(throwsTevra([&] { Engine::EngineConfig::validateModel(patched(binaryModel(), encoding), standalone); },
                          kSchema, "Specify one config from rope-theta and positional-encoding"));
}

TEST(EngineValidation, CheckOrderInTheDialog) {
  // Engines are checked before the kind block.
  json spd = validDialog("spd");
  // Plants two faults at once: the spd block is gone and the second engine has a string for
  // n-threads. The engine fault must be the one reported.
  spd.erase("spd");
  spd["engine"][1]["n-threads"] = "2";
  EXPECT_TRUE(throwsTevra([&] { tevra::Dialog::Config c(rootText(spd).c_str()); }, kSchema,
                          "Invalid engine config: n-threads is not numeric"));
  // Correcting only the engine brings out the missing block, which proves that it was there to be
  // found in the first attempt as well.
  spd["engine"][1]["n-threads"] = 2;
  EXPECT_TRUE(
      throwsTevra([&] { tevra::Dialog::Config c(rootText(spd).c_str()); }, kSchema, "Missing spd dialog config"));
}

TEST(EngineValidation, StandaloneTextRejectsARepeatedTopLevelKey) {
  const auto parse = [](const char* text) {
    // Holds the top-level keys met so far and must start empty for each text, or a key from an
    // earlier parse would count as a repeat. It is captured by reference because the parser calls
    // back many times during one parse.
    std::set<json> seen;
    return json::parse(text, [&seen](int depth, json::parse_event_t event, json& parsed) {
      // In nlohmann's parser the returned bool decides whether the value just read is kept, so the
      // result must be passed on. A repeated key is reported by throwing out through json::parse
      // instead.
      return Engine::EngineConfig::rejectDuplicateKey(depth, event, parsed, seen);
    });
  };
  EXPECT_TRUE(throwsTevra([&] { parse(R"({"standalone-engine": {}, "standalone-engine": {}})"); }, kSchema,
                          R"(Multiple standalone-engine config key: "standalone-engine")"));
  // Deeper keys are not watched; nothing is discarded.
  const json parsed = parse(R"({"standalone-engine": {"version": 1, "version": 2}, "other": [1, {"a": 2}]})");
  // The comparison covers the whole document, so a value dropped by the callback at any depth
  // would show. The inner version appears twice without error, and the parser keeps the last one,
  // 2.
  EXPECT_EQ(parsed, json::parse(R"({"standalone-engine": {"version": 2}, "other": [1, {"a": 2}]})"));
}

TEST(EngineValidation, CompleteConfigurationsPass) {
  for (const char* name : {"complete-basic", "complete-spd", "complete-kv-share", "complete-eaglet", "complete-ssd-q1",
                           "complete-checkpoint-training"}) {
    const std::string text = tevra::test::readFixture(std::string(name) + ".json");
    // Stops an empty text from reaching the parser, where it would look like a refused
    // configuration. ASSERT leaves the whole test, so the names after a failing one are not tried.
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_NO_THROW(tevra::Dialog::Config config(text.c_str())) << name;
  }
}

}  // namespace config_engine_test
}  // namespace
