// Translation of validated dialog configurations into engine-level configurations, and the
// shared-engine normalisation before it.
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ConfigExpect.hpp"
#include "Dialog.hpp"
#include "Engine.hpp"
#include "Sampler.hpp"
#include "config/Translate.hpp"
#include "support/Capture.hpp"
#include "support/Exception.hpp"
#include "support/Paths.hpp"

namespace {
namespace config_translation_test {

using nlohmann::json;
using tevra::test::throwsTevra;
namespace fs = std::filesystem;
namespace config = tevra::config;

constexpr int kSchema = TEVRA_STATUS_ERROR_JSON_SCHEMA;
constexpr int kValue = TEVRA_STATUS_ERROR_JSON_VALUE;

// A missing file is recorded as a failure with its path, but an EXPECT does not stop the helper.
// The parse of the unreadable stream then throws and ends the test.
json readJson(const fs::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return json::parse(in);
}

fs::path translationFixture(const std::string& name) {
  return fs::path(::tevra::test::sourceDir()) / "tests/fixtures/config/translation" / name;
}

// The whole creation-time path: validation, normalisation of a copy, translation.
json createTranslated(const json& document, json* sharedEngines = nullptr) {
  // The constructor is the validation step, so a document that is refused throws here. The next
  // two steps then work on a copy of the accepted document.
  tevra::Dialog::Config config(document.dump().c_str());
  json working = config.getJson();
  json shared;
  config::normalizeSharedEngines(working, shared);
  json out;
  config::translateDialog(working, out);
  // Normalisation writes this array even when no engine is shared, which lets callers compare it
  // with an empty array.
  if (sharedEngines != nullptr) *sharedEngines = shared["shared-engines"];
  return out;
}

// The extra count is added to the engine's longcontext reserved-tokens. In a whole dialog it comes
// from the ssd-q1 forecast-prefix. The output starts as null, so tests can compare it in full.
json engineOut(const json& engine, uint64_t extra = 0) {
  json out;
  config::translateEngine(engine, out, extra);
  return out;
}

json loraOut(const json& lora) {
  json out;
  config::translateLora(lora, out);
  return out;
}

// The temporary stream is closed at the end of the statement, so the file is complete before a
// translation reads it. Opening it truncates, and calling this again with the same path replaces
// the content.
json writeFile(const fs::path& path, const json& document) {
  std::ofstream(path) << document.dump();
  return document;
}

// ---- golden pairs, one per dialog kind ---------------------------------------------------

class TranslationGolden : public ::testing::TestWithParam<const char*> {};

// Runs the full creation path on a stored input and compares the whole output, so an added or lost
// key fails as surely as a changed value. The inputs must not share an engine, because the shared
// list is expected to be empty.
TEST_P(TranslationGolden, MatchesExpectedDocument) {
  const std::string kind = GetParam();
  const json input = readJson(translationFixture(kind + ".in.json"));
  const fs::path expectedPath = translationFixture(kind + ".out.json");
  // Without a stored result the expectation is null. The test then fails and writes out the actual
  // document, which can be looked over when a new kind is added.
  const json expected = fs::exists(expectedPath) ? readJson(expectedPath) : json();
  json shared;
  const json actual = createTranslated(input, &shared);
  EXPECT_EQ(shared, json::array());
  if (actual != expected) {
    // Leave the actual output beside the build for inspection.
    const fs::path dir = fs::path(::tevra::test::outputDir()) / "translation-actual";
    fs::create_directories(dir);
    std::ofstream(dir / (kind + ".out.json")) << actual.dump(2) << '\n';
    // The diff is a JSON Patch that leads from the expected document to the actual one, so "add"
    // marks a key that the expectation lacks.
    ADD_FAILURE() << kind << " differs:\n" << json::diff(expected, actual).dump(2);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TranslationGolden,
                         ::testing::Values("basic", "spd", "lade", "ssd-q1", "eaglet", "multistream", "kv-share",
                                           "locateanything-mtp"),
                         [](const auto& info) {
                           // GoogleTest allows letters, digits and underscores in parameter names,
                           // so "ssd-q1" has to become "ssd_q1". The file names in the test still
                           // use the parameter with its hyphen.
                           std::string name = info.param;
                           for (char& c : name) {
                             if (c == '-') c = '_';
                           }
                           return name;
                         });

// ---- dialog level ------------------------------------------------------------------------

json basicDialog() { return tevra::test::validDialog("basic"); }

// The fields of a kind's block are lifted to the top level and the block itself disappears. Some
// names change on the way: type spd becomes spec-dec, lade becomes lhd-dec, and lade's update-mode
// becomes lhd-update-mode.
TEST(DialogTranslation, KindsAndTheirBlocks) {
  struct Case {
    const char* type;
    json block;
    json expected;  // top-level keys the block must give
  };
  const std::vector<Case> cases{
      {"spd", {{"version", 1}, {"draft-len", 4}}, {{"type", "spec-dec"}, {"draft-len", 4}}},
      {"lade", {{"version", 1}, {"update-mode", "FWD_LEVEL"}}, {{"type", "lhd-dec"}, {"lhd-update-mode", "FWD_LEVEL"}}},
      {"locateanything-mtp", {{"enable-mtp", true}, {"mtp-block", 2}},
       {{"type", "locateanything-mtp"}, {"enable-mtp", true}, {"mtp-block", 2}}},
      {"multistream", {{"version", 1}, {"n-streams", 2}}, {{"type", "multistream"}, {"n-streams", 2}}},
  };
  for (const auto& c : cases) {
    json root{{"dialog", tevra::test::validDialog(c.type)}};
    // Replaces the fixture's block as a whole, so the expected keys can come from this case alone.
    root["dialog"][c.type] = c.block;
    const json out = createTranslated(root);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(out.at(key), value) << c.type << " " << key;
    EXPECT_FALSE(out.contains(c.type)) << c.type;
  }
}

// With top-1 each count turns into a list: the first stands alone and the later ones are followed
// by a 0, so [3, 2, 2] gives [[3], [2, 0], [2, 0]]. With all-expand, or with no mode given, the
// array is copied as it is. The mode shows in the shape of branches and is not written out.
TEST(DialogTranslation, SsdQ1BranchesFollowBranchMode) {
  for (const char* mode : {"top-1", "all-expand", ""}) {
    json root{{"dialog", tevra::test::validDialog("ssd-q1")}};
    json& block = root["dialog"]["ssd-q1"];
    block["branches"] = {3, 2, 2};
    // Validation refuses more branches than this count, and the test uses three.
    block["forecast-token-count"] = 4;
    // The empty string in the loop stands for a document without the key.
    if (*mode != '\0') block["branch-mode"] = mode;
    const json out = createTranslated(root);
    const json expected = std::string(mode) == "top-1" ? json::parse("[[3],[2,0],[2,0]]") : json{3, 2, 2};
    EXPECT_EQ(out["branches"], expected) << mode;
    EXPECT_FALSE(out.contains("branch-mode")) << mode;
  }
}

TEST(DialogTranslation, VersionAcceptedByValidationKeepsTypeAndKindKeys) {
  // Validation reads 1.9 as version 1, so the translation must as well.
  json root{{"dialog", tevra::test::validDialog("spd")}};
  root["dialog"]["version"] = 1.9;
  const json out = createTranslated(root);
  EXPECT_EQ(out["type"], "spec-dec");
  EXPECT_EQ(out["draft-len"], 4);
  ASSERT_EQ(out["engine"].size(), 2u);
  EXPECT_EQ(out["engine"][0]["type"], "qnn-htp");

  // An engine's version is read with the same cut, so 1.5 counts as 1. For a version that is not
  // accepted translateEngine writes nothing, so finding the type in the output shows that the
  // version was taken.
  json engine = tevra::test::engineObject();
  engine["version"] = 1.5;
  EXPECT_EQ(engineOut(engine)["type"], "qnn-htp");
}

TEST(DialogTranslation, DebugSettingsReachEveryEngine) {
  json root{{"dialog", tevra::test::validDialog("spd")}};
  EXPECT_FALSE(createTranslated(root)["engine"][0].contains("debug-path"));

  // An empty debug object is enough to switch debugging on: each engine gets the default path. The
  // three dump flags have no default and stay out of the output until the dialog names them.
  root["dialog"]["debug"] = json::object();
  const json translated = createTranslated(root);
  for (const json& engine : translated["engine"]) {
    EXPECT_EQ(engine["debug-path"], "tevra_debug");
    EXPECT_FALSE(engine.contains("debug-tensors") || engine.contains("debug-specs") ||
                 engine.contains("debug-outputs"));
  }

  // The second engine is looked at here, to show that the settings are not just given to the
  // first. A flag set to false is copied as false and not dropped.
  root["dialog"]["debug"] = {{"path", "dumps"}, {"dump-tensors", true}, {"dump-specs", false}, {"dump-outputs", true}};
  const json engine = createTranslated(root)["engine"][1];
  EXPECT_EQ(engine["debug-path"], "dumps");
  EXPECT_EQ(engine["debug-tensors"], true);
  EXPECT_EQ(engine["debug-specs"], false);
  EXPECT_EQ(engine["debug-outputs"], true);
}

// A chat-format alone brings in the default reasoning-format "none". The whole object is compared,
// so a type or a vocabulary path appearing in it would fail.
TEST(DialogTranslation, HarmonyWithoutTypeGivesOnlyTheFormats) {
  json root{{"dialog", basicDialog()}};
  root["dialog"]["harmony"] = {{"chat-format", "harmony-gpt-oss"}};
  EXPECT_EQ(createTranslated(root)["harmony"], json::parse(R"({"chat-format":"harmony-gpt-oss","reasoning-format":"none"})"));
}

// Type and role are filled in as "basic" and "primary" when the source has none, and versions are
// dropped. A token-penalty that holds nothing but its version would end up empty, so it is left
// out; with a presence-penalty it is kept.
TEST(DialogTranslation, SamplerTranslation) {
  json out;
  tevra::Sampler::translateConfig(
      json::parse(R"({"sampler": {"version": 1, "temp": 0.5, "token-penalty": {"version": 1}}})"), out);
  EXPECT_EQ(out, json::parse(R"({"sampler": {"type": "basic", "role": "primary", "temp": 0.5}})"));

  out = json::object();
  tevra::Sampler::translateConfig(json::parse(R"({"sampler": {"version": 1, "type": "custom", "callback-name": "cb",
      "token-penalty": {"version": 1, "presence-penalty": 0.5}}})"), out);
  EXPECT_EQ(out, json::parse(R"({"sampler": {"type": "custom", "role": "primary", "callback-name": "cb",
      "token-penalty": {"presence-penalty": 0.5}}})"));

  // A document without a sampler, or one that is not an object, is passed over without an error
  // and without adding a key to the output.
  out = json::object();
  tevra::Sampler::translateConfig(json::parse(R"({"temp": 1})"), out);
  tevra::Sampler::translateConfig(json(5), out);
  EXPECT_EQ(out, json::object());
}

TEST(DialogTranslation, NegativeCountsFromUnvalidatedDocumentsAreRefused) {
  // Nested generator configurations are not validated; counts that would wrap are refused.
  json dialog = basicDialog();
  dialog["type"] = "ssd-q1";
  dialog["ssd-q1"] = {{"forecast-prefix", -1}};
  json out;
  EXPECT_TRUE(throwsTevra([&] { config::translateDialog(json{{"dialog", dialog}}, out); }, kValue,
                          "forecast-prefix must be a non-negative integer"));
  // 1e30 does not fit into 64 bits. It is refused with the same message and not clamped to the
  // largest count.
  dialog["ssd-q1"] = {{"forecast-prefix", 1e30}};
  EXPECT_TRUE(throwsTevra([&] { config::translateDialog(json{{"dialog", dialog}}, out); }, kValue,
                          "forecast-prefix must be a non-negative integer"));

  // Both numbers are cut before they are added: 4.7 gives 4, 10.9 gives 10, and the engine
  // reserves 14 tokens. Adding first would give 15.6 and so 15.
  dialog["ssd-q1"] = {{"forecast-prefix", 4.7}};
  dialog["engine"]["longcontext"] = {{"type", "keydiff"}, {"reserved-tokens", 10.9}};
  json translated;
  config::translateDialog(json{{"dialog", dialog}}, translated);
  EXPECT_EQ(translated["forecast-prefix"], 4u);
  EXPECT_EQ(translated["engine"]["longcontext"]["reserved-tokens"], 14u);
}

// ---- engine ------------------------------------------------------------------------------

TEST(EngineTranslation, BackendTable) {
  struct Case {
    const char* name;
    json backend;
    json expected;  // the whole output with "role" "primary" and "n-threads" 2 added
  };
  // For QnnHtp, shared-engine and use-async-Init are written even when absent from the source, as
  // false, while other keys appear just when given; zeros are kept. A transformer without
  // n-kv-heads takes the value of n-heads, so 32 gives 32 for both, and a given 8 stays 8. QnnGpu
  // yields its type and nothing else, even with shared-engine set. The libtorch device goes under
  // training_config.
  const std::vector<Case> cases{
      {"htp defaults",
       json::parse(R"({"version": 1, "type": "QnnHtp", "QnnHtp": {"version": 1, "spill-fill-bufsize": 0,
           "mmap-budget": 0, "use-mmap": true, "cpu-mask": "0xe0", "poll": true}})"),
       json::parse(R"({"type": "qnn-htp", "backend-lib": "libQnnHtp.so", "shared-engine": false,
           "use-async-Init": false, "spill-fill-bufsize": 0, "mmap-budget": 0, "use-mmap": true,
           "cpumask": "0xe0", "poll": true})")},
      {"htp copies",
       json::parse(R"({"version": 1, "type": "QnnHtp", "extensions": "ext.json", "QnnHtp": {"version": 1,
           "allow-async-init": true, "shared-engine": true, "kv-dim": 64, "pos-id-dim": 32, "rope-theta": 10000,
           "kv-update-method": "SHIFT_CONCAT", "weight-shared-lora": true}})"),
       json::parse(R"({"type": "qnn-htp", "backend-lib": "libQnnHtp.so", "backend-ext-conf": "ext.json",
           "shared-engine": true, "use-async-Init": true, "kv-dim": 64, "pos-id-dim": 32, "rope-theta": 10000,
           "kv-update-method": "SHIFT_CONCAT", "weight-shared-lora": true})")},
      {"transformer heads",
       json::parse(R"({"version": 1, "type": "QnnGenAiTransformer",
           "QnnGenAiTransformer": {"version": 1, "n-heads": 32, "n-layer": 2, "n-logits": 1, "n-embd": 64}})"),
       json::parse(R"({"type": "qnn-cpu", "backend-lib": "libQnnGenAiTransformer.so", "shared-engine": false,
           "n_heads": 32, "n_kv_heads": 32, "n_layer": 2, "n_logits": 1, "n_embd": 64})")},
      {"transformer kv heads",
       json::parse(R"({"version": 1, "type": "QnnGenAiTransformer",
           "QnnGenAiTransformer": {"version": 1, "n-heads": 32, "n-kv-heads": 8}})"),
       json::parse(R"({"type": "qnn-cpu", "backend-lib": "libQnnGenAiTransformer.so", "shared-engine": false,
           "n_heads": 32, "n_kv_heads": 8})")},
      {"gpu", json::parse(R"({"version": 1, "type": "QnnGpu", "QnnGpu": {"version": 1, "shared-engine": true}})"),
       json::parse(R"({"type": "qnn-gpu"})")},
      {"libtorch", json::parse(R"({"version": 1, "type": "libtorch", "device": "cpu"})"),
       json::parse(R"({"type": "libtorch", "training_config": {"device": "cpu"}})")},
  };
  // The source engine has no role, so each case also shows that a missing role becomes "primary".
  for (const auto& c : cases) {
    json engine{{"version", 1}, {"n-threads", 2}, {"backend", c.backend}};
    json expected = c.expected;
    expected["role"] = "primary";
    expected["n-threads"] = 2;
    EXPECT_EQ(engineOut(engine), expected) << c.name;
  }
}

// The dialog's four role names come down to two inner ones: target reads as primary and draft as
// secondary. An unknown name is refused with a schema status, while a role that is not a string
// surfaces as the JSON library's own type error, so callers can meet both kinds of exception.
TEST(EngineTranslation, RolesAreMapped) {
  EXPECT_EQ(tevra::getLibraryFileName("QnnHtp"), "libQnnHtp.so");
  EXPECT_EQ(tevra::getLibraryFileName(""), "lib.so");
  for (const auto& [role, inner] : std::vector<std::pair<std::string, std::string>>{
           {"", "primary"}, {"primary", "primary"}, {"target", "primary"}, {"draft", "secondary"},
           {"secondary", "secondary"}}) {
    json engine = tevra::test::engineObject(role);
    EXPECT_EQ(engineOut(engine)["role"], inner) << role;
  }
  EXPECT_TRUE(throwsTevra([] { engineOut(tevra::test::engineObject("helper")); }, kSchema,
                          "Unrecognized engine role: helper"));
  EXPECT_THROW(engineOut(json{{"version", 1}, {"role", 3}}), json::type_error);
}

TEST(EngineTranslation, ModelKinds) {
  json engine = tevra::test::engineObject();
  // Blanks, tabs and line ends around a file name are trimmed on both sides, since they would
  // otherwise become part of the path that is opened.
  engine["model"]["binary"]["ctx-bins"] = {" a.bin\n", "b.bin", "\t c.bin \r"};
  engine["model"]["binary"]["prefix_kvcache"] = "prefix.bin";
  engine["model"]["cross-attention"] = true;
  json out = engineOut(engine);
  EXPECT_EQ(out["model-list"], json({"a.bin", "b.bin", "c.bin"}));
  EXPECT_EQ(out["prefix_kvcache"], "prefix.bin");
  EXPECT_EQ(out["cross-attention"], true);
  EXPECT_FALSE(out.contains("loraConfig") || out.contains("positional-encoding"));

  // The model library's name does not follow the backend: this engine is still the QnnHtp fixture
  // and yet gets the transformer model library. Just the model-bin path comes from the document.
  engine["model"] = json::parse(R"({"version": 1, "type": "library", "library": {"version": 1, "model-bin": "m.bin"}})");
  out = engineOut(engine);
  EXPECT_EQ(out["model"], "libQnnGenAiTransformerModel.so");
  EXPECT_EQ(out["model-bin-path"], "m.bin");
  EXPECT_FALSE(out.contains("model-list"));

  engine["model"] = json::parse(R"({"version": 1, "type": "checkpoint", "checkpoint": {"version": 1,
      "model-basedir": "base", "output-dir": "out", "data-type": "fp32",
      "lora": {"version": 1, "adapters": [{"version": 1, "name": "x", "bin-sections": ["x.bin"]}]}}})");
  // The output's training_config is put together from two places, the model's checkpoint block and
  // the engine's training-config. Hyphens in the key names turn into underscores and data-type
  // becomes dtype. LoRA inside the checkpoint still goes to loraConfig, as it does for other
  // models.
  engine["training-config"] = {{"random-seed", 3}, {"loss-type", "ce"}};
  engine["optimizer-config"] = {{"opt-name", "adam"}};
  out = engineOut(engine);
  EXPECT_EQ(out["training_config"],
            json::parse(R"({"model_basedir": "base", "output_dir": "out", "dtype": "fp32", "random_seed": 3,
                            "loss_type": "ce"})"));
  EXPECT_EQ(out["optimizer_config"], json::parse(R"({"opt_name": "adam"})"));
  EXPECT_EQ(out["loraConfig"]["lora"][0]["bin-sections"], json({"x.bin"}));

  // Empty configuration objects come out as keys holding null, not as empty objects and not as
  // missing keys. Code that reads the output has to cope with a null there.
  engine = tevra::test::engineObject();
  engine["training-config"] = json::object();
  engine["optimizer-config"] = json::object();
  out = engineOut(engine);
  ASSERT_TRUE(out.contains("training_config") && out.contains("optimizer_config"));
  EXPECT_TRUE(out["training_config"].is_null());
  EXPECT_TRUE(out["optimizer_config"].is_null());
}

TEST(EngineTranslation, OtherVersionLeavesOutputUntouched) {
  json engine = tevra::test::engineObject();
  engine["version"] = 2;
  // The output is filled beforehand to show that an engine of another version is skipped silently:
  // nothing is added, nothing is cleared and nothing is thrown.
  json out{{"kept", 1}};
  config::translateEngine(engine, out, 0);
  EXPECT_EQ(out, json({{"kept", 1}}));

  // In a dialog, such an engine carries only the debug keys.
  json dialog = basicDialog();
  dialog["engine"] = engine;
  json translated;
  config::translateDialog(json{{"dialog", dialog}}, translated);
  // On a non-const document operator[] creates a null for a missing key, so this check holds both
  // for an engine written as null and for one that was not written.
  EXPECT_TRUE(translated["engine"].is_null());
  dialog["debug"] = json::object();
  translated = json();
  config::translateDialog(json{{"dialog", dialog}}, translated);
  EXPECT_EQ(translated["engine"], json({{"debug-path", "tevra_debug"}}));
}

TEST(EngineTranslation, LongContext) {
  // The extra count stands for tokens that the engine must reserve in addition to those its own
  // document asks for.
  struct Case {
    const char* name;
    json source;
    uint64_t extra;
    json expected;
  };
  // The nested blocks are flattened into one object and copied because they are present, not
  // because of the type: the keydiff case also gets window-size from its sliding-window block.
  // Without reserved-tokens the output still carries the count, 0 or the extra alone. An absent
  // anchor-alpha stays absent.
  const std::vector<Case> cases{
      {"both blocks",
       json::parse(R"({"version": 1, "type": "keydiff", "reserved-tokens": 10,
           "sliding-window": {"version": 1, "window-size": 64},
           "keydiff": {"version": 1, "update-frequency": 8, "scoring-network": "s.bin", "anchor-alpha": 0.1}})"),
       0,
       json::parse(R"({"type": "keydiff", "reserved-tokens": 10, "window-size": 64, "update-frequency": 8,
           "scoring-network": "s.bin", "anchor-alpha": 0.1})")},
      {"keydiff without alpha",
       json::parse(R"({"version": 1, "type": "keydiff",
           "keydiff": {"version": 1, "update-frequency": 8, "scoring-network": "s.bin"}})"),
       0, json::parse(R"({"type": "keydiff", "reserved-tokens": 0, "update-frequency": 8, "scoring-network": "s.bin"})")},
      {"extra added", json::parse(R"({"version": 1, "type": "sliding-window", "reserved-tokens": 10})"), 4,
       json::parse(R"({"type": "sliding-window", "reserved-tokens": 14})")},
      {"extra alone", json::parse(R"({"version": 1, "type": "sliding-window"})"), 4,
       json::parse(R"({"type": "sliding-window", "reserved-tokens": 4})")},
      {"fraction cut", json::parse(R"({"reserved-tokens": 7.9})"), 0, json::parse(R"({"reserved-tokens": 7})")},
  };
  for (const auto& c : cases) {
    json out;
    config::translateLongContext(c.source, out, c.extra);
    EXPECT_EQ(out, c.expected) << c.name;
  }

  const std::string message = "Invalid longcontext config: reserved-tokens must be a non-negative integer";
  // The first two are negative and 1e20 is above the 64-bit range. The last value, 2^64 - 1, does
  // fit, but adding the extra 1 would wrap it to 0, so the sum must be checked as well as the
  // number itself.
  for (const json& reserved : {json(-1), json(-2.5), json(1e20), json(18446744073709551615ull)}) {
    json out;
    EXPECT_TRUE(throwsTevra([&] { config::translateLongContext({{"reserved-tokens", reserved}}, out, 1); }, kValue,
                            message))
        << reserved;
  }
  json out;
  // A string here is the JSON library's type error and carries no tevra status, unlike the numbers
  // refused above.
  EXPECT_THROW(config::translateLongContext({{"reserved-tokens", "ten"}}, out, 0), json::type_error);
}

// ---- LoRA --------------------------------------------------------------------------------

TEST(LoraTranslation, Table) {
  struct Case {
    const char* name;
    json source;
    json expected;
  };
  // The output version is either 1 or 2: 257 counts as 1 because its low 8 bits are 1, and 3, a
  // string or no version at all gives 2. The version picks what is copied from an adapter: its
  // path under 1, its bin-sections under 2. An adapter without alphas takes the outer
  // alpha-tensor-name as its single entry, while "b" keeps its own. An empty adapters array leaves
  // out the "lora" key.
  const std::vector<Case> cases{
      {"version 1",
       json::parse(R"({"version": 1, "lora-version": 1, "adapters": [{"version": 1, "name": "a", "path": "a.bin"}]})"),
       json::parse(R"({"lora-version": 1, "lora": [{"adapter-name": "a", "path": "a.bin", "alpha-tensor-name": "",
           "alphas": [], "alpha-tensor-value": [], "binsection-basedir": ""}]})")},
      {"version 257 reads as 1",
       json::parse(R"({"version": 1, "lora-version": 257, "adapters": [{"version": 1, "name": "a", "path": "a.bin"}]})"),
       json::parse(R"({"lora-version": 1, "lora": [{"adapter-name": "a", "path": "a.bin", "alpha-tensor-name": "",
           "alphas": [], "alpha-tensor-value": [], "binsection-basedir": ""}]})")},
      {"version 3",
       json::parse(R"({"version": 1, "lora-version": 3, "adapters": [{"version": 1, "name": "a",
           "bin-sections": ["s.bin"], "path": "ignored"}]})"),
       json::parse(R"({"lora-version": 2, "lora": [{"adapter-name": "a", "bin-sections": ["s.bin"],
           "alpha-tensor-name": "", "alphas": [], "alpha-tensor-value": [], "binsection-basedir": ""}]})")},
      {"version absent, tensor name fallback",
       json::parse(R"({"version": 1, "alpha-tensor-name": "alpha", "adapters": [
           {"version": 1, "name": "a", "bin-sections": ["s.bin"]},
           {"version": 1, "name": "b", "alphas": ["own"]}]})"),
       json::parse(R"({"lora-version": 2, "lora": [
           {"adapter-name": "a", "bin-sections": ["s.bin"], "alpha-tensor-name": "alpha", "alphas": ["alpha"],
            "alpha-tensor-value": [], "binsection-basedir": ""},
           {"adapter-name": "b", "alpha-tensor-name": "alpha", "alphas": ["own"], "alpha-tensor-value": [],
            "binsection-basedir": ""}]})")},
      {"empty adapters, groups and role",
       json::parse(R"({"version": 1, "role": "draft", "adapters": [], "groups": [
           {"version": 1, "name": "g", "members": ["a"], "quant-bin-sections": ["q.bin"]}]})"),
       json::parse(R"({"role": "secondary", "lora-version": 2, "group": [{"name": "g", "members": ["a"],
           "quant-bin-sections": ["q.bin"], "binsection-basedir": ""}]})")},
      {"version 1.0 is 1",
       json::parse(R"({"lora-version": 1.0, "adapters": []})"), json::parse(R"({"lora-version": 1})")},
      {"string version is 2", json::parse(R"({"lora-version": "1"})"), json::parse(R"({"lora-version": 2})")},
  };
  for (const auto& c : cases) EXPECT_EQ(loraOut(c.source), c.expected) << c.name;

  // An object in place of the adapters array throws and is not treated as an empty list. The role
  // goes through the same mapping as an engine's role, with the same message for an unknown name.
  EXPECT_THROW(loraOut(json::parse(R"({"adapters": {}})")), json::type_error);
  EXPECT_TRUE(throwsTevra([] { loraOut(json::parse(R"({"role": "other"})")); }, kSchema,
                          "Unrecognized engine role: other"));
}

// Runs 257 through validation as well as translation. Both have to read it as version 1: if the
// translation took it for 2, it would look for bin-sections and the adapter's path would be lost
// without an error.
TEST(LoraTranslation, ValidatedVersion257KeepsAdapterPaths) {
  json root{{"dialog", basicDialog()}};
  root["dialog"]["engine"]["model"]["binary"]["lora"] =
      json::parse(R"({"version": 1, "lora-version": 257, "adapters": [{"version": 1, "name": "a", "path": "a.bin"}]})");
  const json lora = createTranslated(root)["engine"]["loraConfig"];
  EXPECT_EQ(lora["lora-version"], 1);
  EXPECT_EQ(lora["lora"][0]["path"], "a.bin");
}

// ---- positional encoding and embeddings ----------------------------------------------------

TEST(PositionalEncodingTranslation, RopeTypes) {
  struct Case {
    const char* name;
    json source;
    json expected;
  };
  // Each rope-type has its own list of keys, and keys that belong to another are dropped silently:
  // llama3 loses time-step, the mrope type loses factor, and proportional loses dim. A scaling
  // block without a rope-type vanishes altogether. For a type other than rope the rope keys are
  // left out, and prefix is kept.
  const std::vector<Case> cases{
      {"llama3",
       json::parse(R"({"type": "rope", "rope-dim": 64, "rope-theta": 10000, "rope-freqs-type": "default",
           "rope-scaling": {"rope-type": "llama3", "factor": 8, "low-freq-factor": 1, "high-freq-factor": 4,
           "original-max-position-embeddings": 8192, "time-step": 2}})"),
       json::parse(R"({"type": "rope", "rope-dim": 64, "rope-theta": 10000, "rope-freqs-type": "default",
           "rope-scaling": {"rope-type": "llama3", "factor": 8, "low-freq-factor": 1, "high-freq-factor": 4,
           "original-max-position-embeddings": 8192}})")},
      {"mrope",
       json::parse(R"({"type": "rope", "rope-scaling": {"rope-type": "qwen3vl-mrope", "time-step": 2,
           "spatial-merge-size": 2, "mrope-section": [1, 2], "factor": 3}})"),
       json::parse(R"({"type": "rope", "rope-scaling": {"rope-type": "qwen3vl-mrope", "time-step": 2,
           "spatial-merge-size": 2, "mrope-section": [1, 2]}})")},
      {"proportional",
       json::parse(R"({"type": "rope", "rope-scaling": {"rope-type": "proportional", "factor": 2,
           "partial-rotary-factor": 0.5, "dim": 3}})"),
       json::parse(R"({"type": "rope", "rope-scaling": {"rope-type": "proportional", "factor": 2,
           "partial-rotary-factor": 0.5}})")},
      {"default keeps only its type",
       json::parse(R"({"type": "rope", "rope-scaling": {"rope-type": "default", "factor": 2}})"),
       json::parse(R"({"type": "rope", "rope-scaling": {"rope-type": "default"}})")},
      {"scaling without rope-type", json::parse(R"({"type": "rope", "rope-scaling": {"factor": 2}})"),
       json::parse(R"({"type": "rope"})")},
      {"other type", json::parse(R"({"type": "alibi", "rope-dim": 64, "prefix": "p_", "rope-scaling": {"rope-type": "linear"}})"),
       json::parse(R"({"type": "alibi", "prefix": "p_"})")},
  };
  for (const auto& c : cases) {
    json out;
    tevra::Engine::translatePositionalEncoding(c.source, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// Besides "native", a name the table does not know and even a number give the undefined datatype.
// Translation does not throw here; refusing a bad name is the validator's task.
TEST(EmbeddingTranslation, DatatypeTable) {
  const std::vector<std::pair<json, std::string>> table{
      {"float32", "QNN_DATATYPE_FLOAT_32"},       {"native", "QNN_DATATYPE_UNDEFINED"},
      {"ufixed4", "QNN_DATATYPE_UFIXED_POINT_4"}, {"ufixed8", "QNN_DATATYPE_UFIXED_POINT_8"},
      {"ufixed16", "QNN_DATATYPE_UFIXED_POINT_16"}, {"sfixed8", "QNN_DATATYPE_SFIXED_POINT_8"},
      {"sfixed16", "QNN_DATATYPE_SFIXED_POINT_16"}, {"int8", "QNN_DATATYPE_UNDEFINED"},
      {7, "QNN_DATATYPE_UNDEFINED"}};
  for (const auto& [datatype, name] : table) {
    json out;
    config::translateEmbedding(json{{"dialog", {{"embedding", {{"size", 8}, {"datatype", datatype}}}}}}, out);
    EXPECT_EQ(out["context"]["embedding-datatype"], name) << datatype;
  }
}

TEST(EmbeddingTranslation, CallbackEncoderAndPartialQuantParam) {
  // The tokenizer is already in the output because the encoder takes its tokenizer from there and
  // not from the source. When a whole dialog is translated, the tokenizer must therefore be
  // written before the embedding. The quant-param block is copied with just the scale it has, and
  // no offset is made up.
  json out{{"tokenizer", "t.json"}};
  config::translateEmbedding(
      json{{"dialog", {{"embedding", {{"size", 8}, {"type", "callback"}, {"quant-param", {{"scale", 2}}}}}}}}, out);
  EXPECT_EQ(out["encoder"], json::parse(R"({"type": "callback", "tokenizer": "t.json",
      "context": {"n-embd": 8, "quant-param": {"scale": 2}}})"));
}

// The per-layer size also goes into the main context, as n-per-layer-embd, so it has to be known
// before the main embedding is finished. The encoder's context must equal the main one, this key
// included. The per-layer embedding gets a context of its own but no encoder.
TEST(EmbeddingTranslation, PerLayerFirst) {
  json dialog = basicDialog();
  dialog["embedding"] = {{"version", 1}, {"size", 64}, {"datatype", "ufixed8"}, {"type", "lut"}, {"lut-path", "e.bin"}};
  dialog["perlayer-embedding"] = {{"version", 1}, {"size", 16}, {"datatype", "sfixed16"}};
  const json out = createTranslated(json{{"dialog", dialog}});
  EXPECT_EQ(out["perlayer-context"]["n-embd"], 16);
  EXPECT_EQ(out["perlayer-context"]["embedding-datatype"], "QNN_DATATYPE_SFIXED_POINT_16");
  EXPECT_FALSE(out["perlayer-context"].contains("n-per-layer-embd"));
  EXPECT_EQ(out["context"]["n-embd"], 64);
  EXPECT_EQ(out["context"]["n-per-layer-embd"], 16);
  EXPECT_EQ(out["context"]["embedding-datatype"], "QNN_DATATYPE_UFIXED_POINT_8");
  EXPECT_EQ(out["encoder"]["context"], out["context"]);
  EXPECT_FALSE(out.contains("perlayer-encoder"));
}

// ---- shared engines ----------------------------------------------------------------------

json sharedHtp(json engine) {
  // The engine was taken by value, so a dialog changes just where a test assigns the result back
  // to it.
  engine["backend"]["QnnHtp"]["shared-engine"] = true;
  engine["backend"]["QnnHtp"]["allow-async-init"] = true;
  return engine;
}

// Has no role on purpose: normalisation has to add one, taken from the engine the block was found
// in.
const json kLora = json::parse(R"({"version": 1, "lora-version": 2,
    "adapters": [{"version": 1, "name": "a", "bin-sections": ["a.bin"]}]})");

// Follows one shared engine through both steps. Normalisation moves it out of the dialog into a
// standalone document and gathers its LoRA block at the root; translation then has to manage
// without an engine and pick up the gathered block.
TEST(SharedEngines, BasicDialogEngineMovesOut) {
  json dialog = basicDialog();
  dialog["embedding"] = {{"version", 1}, {"size", 64}};
  dialog["engine"] = sharedHtp(dialog["engine"]);
  dialog["engine"]["model"]["binary"]["lora"] = kLora;
  tevra::Dialog::Config config(json{{"dialog", dialog}}.dump().c_str());

  json working = config.getJson();
  json out;
  config::normalizeSharedEngines(working, out);

  // The engine moves without its LoRA block, which stays with the dialog. The standalone document
  // gets its own version and copies of the dialog's context and embedding, and the dialog keeps
  // the originals.
  json expectedEngine = dialog["engine"];
  expectedEngine["model"]["binary"].erase("lora");
  const json expected{{"standalone-engine",
                       {{"version", 1}, {"context", dialog["context"]}, {"embedding", dialog["embedding"]},
                        {"engine", expectedEngine}}}};
  EXPECT_EQ(out, json({{"shared-engines", json::array({expected})}}));
  EXPECT_FALSE(working["dialog"].contains("engine"));
  // The gathered list sits beside "dialog" at the root and not inside it. The role is the mapped
  // inner name, so a later step can tell which engine a block belongs to after the engine has
  // gone.
  json gathered = kLora;
  gathered["role"] = "primary";
  EXPECT_EQ(working["loraConfig"], json::array({gathered}));
  EXPECT_EQ(config.getJson()["dialog"], dialog) << "the configuration's own document is unchanged";

  // Translation has to turn the gathered list into the engine-level form as well, although no
  // engine is left to carry it.
  json translated;
  config::translateDialog(working, translated);
  EXPECT_FALSE(translated.contains("engine"));
  EXPECT_EQ(translated["loraConfig"][0]["role"], "primary");
  EXPECT_EQ(translated["loraConfig"][0]["lora"][0]["bin-sections"], json({"a.bin"}));
}

// The draft engine keeps its role "draft" in the standalone document, but its LoRA block is
// gathered under the inner name "secondary". The target engine is not shared and stays behind,
// still inside an array.
TEST(SharedEngines, SpeculativeDraftMovesAloneWithSecondaryLora) {
  json dialog = tevra::test::validDialog("spd");
  dialog["engine"][1] = sharedHtp(dialog["engine"][1]);
  dialog["engine"][1]["model"]["binary"]["lora"] = kLora;
  json root{{"dialog", dialog}};
  tevra::Dialog::Config config(root.dump().c_str());
  json working = config.getJson();
  json out;
  config::normalizeSharedEngines(working, out);
  ASSERT_EQ(out["shared-engines"].size(), 1u);
  EXPECT_EQ(out["shared-engines"][0]["standalone-engine"]["engine"]["role"], "draft");
  EXPECT_FALSE(out["shared-engines"][0]["standalone-engine"].contains("embedding"));
  EXPECT_EQ(working["dialog"]["engine"], json::array({dialog["engine"][0]}));
  EXPECT_EQ(working["loraConfig"][0]["role"], "secondary");

  // Both shared: both move in order and the array is left empty.
  dialog["engine"][0] = sharedHtp(dialog["engine"][0]);
  // Built from the dialog directly, without a Config, as normalisation does not depend on
  // validation having run. There is one gathered LoRA block for two moved engines, because the
  // target carries none.
  working = json{{"dialog", dialog}};
  out = json();
  config::normalizeSharedEngines(working, out);
  ASSERT_EQ(out["shared-engines"].size(), 2u);
  EXPECT_EQ(out["shared-engines"][0]["standalone-engine"]["engine"]["role"], "target");
  // An engine array is emptied but kept, whereas a single engine object is removed together with
  // its key.
  EXPECT_EQ(working["dialog"]["engine"], json::array());
  EXPECT_EQ(working["loraConfig"].size(), 1u);
}

TEST(SharedEngines, GpuTransformerAndNone) {
  // A single shared QnnGpu engine: no embedding, LoRA left in.
  json dialog = basicDialog();
  dialog["embedding"] = {{"version", 1}, {"size", 64}};
  dialog["engine"]["backend"] = {{"version", 1}, {"type", "QnnGpu"}, {"QnnGpu", {{"shared-engine", true}}}};
  dialog["engine"]["model"]["binary"]["lora"] = kLora;
  json root{{"dialog", dialog}};
  json out;
  config::normalizeSharedEngines(root, out);
  ASSERT_EQ(out["shared-engines"].size(), 1u);
  // Refers into out, so it must not be used after out is reassigned further down.
  const json& standalone = out["shared-engines"][0]["standalone-engine"];
  EXPECT_FALSE(standalone.contains("embedding"));
  EXPECT_EQ(standalone["engine"], dialog["engine"]);
  EXPECT_FALSE(root.contains("loraConfig"));

  // A shared QnnGenAiTransformer engine gives up its library's LoRA block.
  dialog["engine"]["backend"] = {{"version", 1}, {"type", "QnnGenAiTransformer"},
                                 {"QnnGenAiTransformer", {{"version", 1}, {"shared-engine", true}}}};
  // The LoRA block sits under model.library here and not under model.binary, so normalisation has
  // to look for it in the place that fits the model.
  dialog["engine"]["model"] = {{"version", 1}, {"type", "library"},
                               {"library", {{"version", 1}, {"model-bin", "m.bin"}, {"lora", kLora}}}};
  root = json{{"dialog", dialog}};
  out = json();
  config::normalizeSharedEngines(root, out);
  EXPECT_FALSE(out["shared-engines"][0]["standalone-engine"]["engine"]["model"]["library"].contains("lora"));
  EXPECT_EQ(root["loraConfig"][0]["role"], "primary");

  // Nothing shared: the document stays as it was.
  for (const json& unshared : {tevra::test::validDialog("basic"), tevra::test::validDialog("spd")}) {
    json document{{"dialog", unshared}};
    const json before = document;
    out = json();
    config::normalizeSharedEngines(document, out);
    EXPECT_EQ(document, before);
    EXPECT_EQ(out, json({{"shared-engines", json::array()}}));
  }

  // A shared-engine that is not a boolean throws and is not read as false, which would quietly
  // leave the engine unshared.
  json faulty{{"dialog", basicDialog()}};
  faulty["dialog"]["engine"]["backend"]["QnnHtp"]["shared-engine"] = "yes";
  EXPECT_THROW(config::normalizeSharedEngines(faulty, out), json::type_error);
}

// ---- nested generator ---------------------------------------------------------------------

json nestedDialog(const std::string& path) {
  // The extra "mode" key has no part in finding the file. It is there to show that the policy is
  // copied to the output as a whole.
  json dialog = basicDialog();
  dialog["nested-policy"] = {{"nested-generator-config-path", path}, {"mode", "x"}};
  return dialog;
}

TEST(NestedGenerator, FileIsTranslatedInline) {
  tevra::test::TempDir dir;
  const fs::path file = dir.path() / "inner.json";
  json inner = tevra::test::validDialog("spd");
  writeFile(file, json{{"text-generator", inner}});

  // The LoRA list belongs to the outer document. The checks below make sure that it stays there
  // and is not handed on to the nested generator.
  json root{{"dialog", nestedDialog(file.string())}, {"loraConfig", json::array({kLora})}};
  json out;
  config::translateDialog(root, out);
  EXPECT_EQ(out["nested-policy"], root["dialog"]["nested-policy"]);
  ASSERT_TRUE(out.contains("nested-generator"));
  EXPECT_EQ(out["nested-generator"]["type"], "spec-dec");
  EXPECT_FALSE(out["nested-generator"].contains("loraConfig"));
  EXPECT_EQ(out["loraConfig"].size(), 1u);

  // The nested result has to equal a direct translation of the same dialog, so reading it from a
  // file may neither add nor lose anything.
  json expected;
  config::translateDialog(json{{"dialog", inner}}, expected);
  EXPECT_EQ(out["nested-generator"], expected);

  // A policy without a path is copied and nothing is read.
  root["dialog"]["nested-policy"] = {{"mode", "x"}};
  out = json();
  config::translateDialog(root, out);
  EXPECT_EQ(out["nested-policy"], json({{"mode", "x"}}));
  EXPECT_FALSE(out.contains("nested-generator"));
}

TEST(NestedGenerator, Failures) {
  tevra::test::TempDir dir;
  // Turns the outcome into text for comparison. The "json: " prefix sets errors of the JSON
  // library apart from the translation's own refusals. An exception of another type is not caught
  // and fails the test.
  const auto failure = [](const json& dialog) -> std::string {
    json out;
    try {
      config::translateDialog(json{{"dialog", dialog}}, out);
    } catch (const json::exception& e) {
      return std::string("json: ") + e.what();
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no failure";
  };

  EXPECT_EQ(failure(nestedDialog("/no/such")), "Failed to open nested-generator-config-path: /no/such");

  // The file names itself, so without a stop the translation would read it without end. Cycles and
  // chains that are too deep share one message, which quotes the path at which reading stopped.
  const fs::path self = dir.path() / "self.json";
  writeFile(self, json{{"text-generator", nestedDialog(self.string())}});
  EXPECT_EQ(failure(nestedDialog(self.string())), "Nested generator configuration too deep or cyclic: " + self.string());

  // a.json -> b.json -> a.json, the second naming the first through another spelling.
  const fs::path a = dir.path() / "a.json";
  const fs::path b = dir.path() / "b.json";
  writeFile(a, json{{"text-generator", nestedDialog(b.string())}});
  // The "." in the path gives the same file a different text, so comparing strings would not
  // recognise it. The message quotes the path as b.json spells it, not in a resolved form.
  const std::string again = (dir.path() / "." / "a.json").string();
  writeFile(b, json{{"text-generator", nestedDialog(again)}});
  EXPECT_EQ(failure(nestedDialog(a.string())), "Nested generator configuration too deep or cyclic: " + again);

  // A chain of eight files is fine; a ninth level is refused.
  std::vector<fs::path> chain;
  // There are nine files, and the dialog that starts the chain is not counted. Starting at
  // chain[1] reads files 1 to 8, which is eight and passes. Starting at chain[0] makes chain[8]
  // the ninth, and that is the one the message names.
  for (int i = 0; i < 9; ++i) chain.push_back(dir.path() / ("level" + std::to_string(i) + ".json"));
  for (int i = 0; i < 9; ++i) {
    json next = i + 1 < 9 ? nestedDialog(chain[i + 1].string()) : basicDialog();
    writeFile(chain[i], json{{"text-generator", next}});
  }
  EXPECT_EQ(failure(nestedDialog(chain[1].string())), "no failure");
  EXPECT_EQ(failure(nestedDialog(chain[0].string())),
            "Nested generator configuration too deep or cyclic: " + chain[8].string());

  const fs::path big = dir.path() / "big.json";
  {
    // The padding alone has the length of the limit, so with the JSON around it the file is too
    // large whatever the constant's value. The enclosing block closes the stream, so the content
    // is written out before the file is read. "pad" is not a dialog key either, yet the size is
    // what gets reported, so that check comes first.
    std::ofstream out(big);
    out << R"({"text-generator": {"version": 1, "pad": ")" << std::string(config::kMaxNestedFileBytes, 'x')
        << "\"}}";
  }
  EXPECT_EQ(failure(nestedDialog(big.string())),
            "Nested generator configuration file is larger than 1 MiB: " + big.string());

  // The same file is rewritten with three contents: text after a complete document, a root that is
  // an array, and an object without "text-generator". Just the start of the message is compared,
  // since rfind with position 0 tests for a prefix and the rest is the JSON library's wording.
  const fs::path broken = dir.path() / "broken.json";
  std::ofstream(broken) << R"({"text-generator": {}} trailing)";
  EXPECT_EQ(failure(nestedDialog(broken.string())).rfind("json: ", 0), 0u);
  std::ofstream(broken, std::ios::trunc) << "[1, 2]";
  EXPECT_EQ(failure(nestedDialog(broken.string())).rfind("json: ", 0), 0u);
  std::ofstream(broken, std::ios::trunc) << R"({"other": {}})";
  EXPECT_EQ(failure(nestedDialog(broken.string())).rfind("json: ", 0), 0u);

  // A path that is not a string is an error; it is not treated like a policy without a path, which
  // would be copied and skipped.
  json dialog = basicDialog();
  dialog["nested-policy"] = {{"nested-generator-config-path", 5}};
  EXPECT_EQ(failure(dialog).rfind("json: ", 0), 0u);
}

// A file's generator is a dialog configuration from outside: the validator's refusals.
TEST(NestedGenerator, FileGeneratorIsValidatedFirst) {
  tevra::test::TempDir dir;
  const fs::path file = dir.path() / "inner.json";
  struct Case {
    const char* name;
    json generator;
    int status;
    std::string message;
  };
  // Each case has one fault in a dialog that is otherwise accepted. The expected statuses and
  // texts name the dialog, not the file, as the validator does not know where the document came
  // from.
  json unknownKey = basicDialog();
  unknownKey["bogus"] = 1;
  json badVersion = basicDialog();
  badVersion["version"] = 2;
  const std::vector<Case> cases = {
      {"unknown key", unknownKey, kSchema, "Unknown dialog config key: bogus"},
      {"not an object", json::array(), kSchema, "Dialog config is not an object"},
      {"unsupported version", badVersion, kValue, "Invalid dialog config: unsupported version: 2"},
  };
  for (const Case& c : cases) {
    // The cases share one path, so the file has to be read anew for each translation; a cached
    // first document would fail the later cases.
    writeFile(file, json{{"text-generator", c.generator}});
    json out;
    EXPECT_TRUE(throwsTevra([&] { config::translateDialog(json{{"dialog", nestedDialog(file.string())}}, out); },
                            c.status, c.message))
        << c.name;
  }
}

// ---- configurations from a container -------------------------------------------------------

TEST(ContainerPaths, RecordPathsMustStayRelative) {
  tevra::test::TempDir dir;
  // Relative paths are resolved against the working directory, which belongs to the whole process.
  // It is therefore remembered here and put back at the end, while the temporary directory still
  // exists.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  writeFile("inner.json", json{{"text-generator", basicDialog()}});

  // Returns the refusal's message, or an empty string when the translation went through, so both
  // outcomes can be checked with one comparison.
  const auto refusal = [](const json& dialog, const config::TranslateOptions& options) -> std::string {
    json out;
    try {
      config::translateDialog(json{{"dialog", dialog}}, out, options);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  config::TranslateOptions container;
  container.fromContainer = true;

  json debug = basicDialog();
  // Plain names, subdirectories and a leading "./" all stay below the working directory and are
  // accepted.
  for (const char* path : {"dumps", "a/b", "./x"}) {
    debug["debug"] = {{"path", path}};
    EXPECT_EQ(refusal(debug, container), "") << path;
  }
  // One path is absolute, one climbs at its start, and "a/../../x" climbs further along, so
  // looking at the first component alone is not enough.
  for (const char* path : {"/tmp/x", "../x", "a/../../x"}) {
    debug["debug"] = {{"path", path}};
    EXPECT_EQ(refusal(debug, container),
              std::string("debug.path of a configuration from a DLC must be a relative path without \"..\": ") + path);
    EXPECT_EQ(refusal(debug, {}), "") << "a configuration from text is not limited";
    config::TranslateOptions override = container;
    // Lifts the rule for debug.path when the caller has set it, although the rest of the document
    // still comes from a container. The nested path has a flag of its own, used further down.
    override.debugPathFromCaller = true;
    EXPECT_EQ(refusal(debug, override), "") << "the caller's override is exempt";
  }

  // The file was written under this relative name after the change of directory, so this
  // translation really opens it. Its absolute path, tried next, names the same file and is refused
  // because of its form alone.
  EXPECT_EQ(refusal(nestedDialog("inner.json"), container), "");
  const std::string absolute = (dir.path() / "inner.json").string();
  EXPECT_EQ(refusal(nestedDialog(absolute), container),
            "nested-policy.nested-generator-config-path of a configuration from a DLC must be a relative path "
            "without \"..\": " + absolute);
  config::TranslateOptions override = container;
  override.nestedPathFromCaller = true;
  EXPECT_EQ(refusal(nestedDialog(absolute), override), "");

  // The file a record named is held to the same rule; one the caller named is not.
  json inner = basicDialog();
  // An absolute debug path inside the nested file shows which rule that file falls under. The
  // file's content is the same in both checks below; the difference is who named it.
  inner["debug"] = {{"path", "/abs"}};
  writeFile("inner.json", json{{"text-generator", inner}});
  EXPECT_NE(refusal(nestedDialog("inner.json"), container), "");
  EXPECT_EQ(refusal(nestedDialog("inner.json"), override), "");

  fs::current_path(previous);
}

}  // namespace config_translation_test
}  // namespace
