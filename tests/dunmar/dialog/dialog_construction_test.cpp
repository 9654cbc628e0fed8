// Dialog construction: refusals and what was built and released by then, the role maps, the
// prefix KV-cache image, the preloaded-model cache, prompt format checks, the primary-engine
// check and the initialisation statistic.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/ConfigUtils.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"
#include "support/TestEngine.hpp"

namespace {
namespace dialog_construction_test {

using nlohmann::json;
using tevra::test::ScriptedEngine;

// Dialogs are built from small variations of the fixture's configuration, and the tests then look
// at the exception message, at the engines built and destroyed, or at the dialog's inner state
// through the test access. Engines are scripted and count themselves in static counters, which is
// how the tests tell a refusal before engine creation from one after it. The environment belongs
// to the fixture and may hold a preloaded cache, so within one test the order of preloading and
// building matters.
class Construction : public ::testing::Test {
 protected:
  // The counters are static and outlive a test, so without the reset the exact counts would
  // include engines of earlier tests.
  void SetUp() override { ScriptedEngine::resetCounters(); }

  std::unique_ptr<dunmar::Dialog> make(const json& config) {
    return dunmar::Dialog::create(fixture.env(), "dialog0", config);
  }
  // The message of the exception construction fails with.
  std::string failure(const json& config) {
    // The dialog is dropped at once, since just the message matters. A construction that
    // unexpectedly succeeds yields a text that matches no expected message, so the comparison
    // fails readably.
    try {
      make(config);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no exception";
  }
  std::shared_ptr<dunmar::Env::Cache> preload(const std::string& tokenizer,
                                              const std::string& prefix = "") {
    // The caller gets a share of the cache as well, so it can later see from the use count whether
    // the environment and the dialog have let go.
    auto cache = std::make_shared<dunmar::Env::Cache>();
    cache->tokenizer_cfg = tokenizer;
    cache->prefix_path = prefix;
    fixture.env()->setCache(cache);
    return cache;
  }
  std::string writeFile(const std::string& name, const std::string& content) {
    const auto path = fixture.dir() / name;
    // The stream is a temporary that closes at the end of the statement, so the content is on disk
    // before the path is handed out. Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  tevra::test::DialogFixture fixture;
};

TEST_F(Construction, Refusals) {
  json noSampler = fixture.config();
  noSampler.erase("sampler");
  // The message quotes the whole configuration, so the expected text is built from the same object
  // after the key was erased.
  EXPECT_EQ(failure(noSampler), "dunmar: mandatory config key : (sampler) not found in : " +
                                    dunmar::compactJson(noSampler) + "\n");
  json noTokenizer = fixture.config();
  noTokenizer.erase("tokenizer");
  EXPECT_EQ(failure(noTokenizer), "dunmar: mandatory config key : (tokenizer) not found in : " +
                                      dunmar::compactJson(noTokenizer) + "\n");
  // Both missing keys were noticed before any engine was created.
  EXPECT_EQ(ScriptedEngine::built(), 0);

  json noLogits = fixture.config();
  // The output features belong to the engine, so this refusal comes after it was built; the
  // counters below show that it was also released.
  noLogits["engine"]["features"] = dunmar::Engine::OUTPUT_EMBEDDINGS;
  EXPECT_EQ(failure(noLogits), "the engine must output Logits");
  EXPECT_EQ(ScriptedEngine::built(), 1);
  EXPECT_EQ(ScriptedEngine::destroyed(), 1);

  json prefix = fixture.config();
  const std::string missing = (fixture.dir() / "no-such-prefix").string();
  prefix["engine"]["prefix_kvcache"] = missing;
  EXPECT_EQ(failure(prefix), "Failed to open prefix_kvcache file: " + missing);

  json lut = fixture.config();
  // The table encoder's own refusal of a configuration without a table.
  lut["encoder"] = {{"type", "lut"}};
  EXPECT_EQ(failure(lut), "Embedding File not present.");
  json perLayerLut = fixture.config();
  perLayerLut["perlayer-encoder"] = {{"type", "lut"}};
  EXPECT_EQ(failure(perLayerLut), "Embedding File not present.");
}

// The grammar check runs after the engines were built: the engine is built once and released
// once.
TEST_F(Construction, GrammarBackendIsRefusedAfterTheEngines) {
  json config = fixture.config();
  config["context"]["grammar"] = {{"backend", "xgrammar"}};
  EXPECT_EQ(failure(config),
            "Grammar backend configured but dunmar was built without ENABLE_GRAMMAR; rebuild "
            "with -DENABLE_GRAMMAR=ON");
  EXPECT_EQ(ScriptedEngine::built(), 1);
  EXPECT_EQ(ScriptedEngine::destroyed(), 1);
}

// A role is refused with the same message for samplers, LoRA configurations and engines. The
// samples cover a parent path, a space, an empty name and a path separator.
TEST_F(Construction, RolesMustBeFileNameSafe) {
  for (const std::string role : {"../x", "a b", "", "p/q"}) {
    json sampler = fixture.config();
    sampler["sampler"]["role"] = role;
    EXPECT_EQ(failure(sampler), "Invalid role name: " + role);
    json lora = fixture.config();
    // The version is one that is accepted elsewhere, which leaves the role as the reason for the
    // refusal.
    lora["loraConfig"] = {{"role", role}, {"lora-version", 2}};
    EXPECT_EQ(failure(lora), "Invalid role name: " + role);
    json engine = fixture.config();
    engine["engine"]["role"] = role;
    EXPECT_EQ(failure(engine), "Invalid role name: " + role);
  }
  json ok = fixture.config();
  // Letters, digits, an underscore and a hyphen together are accepted.
  ok["sampler"]["role"] = "draft_2-b";
  EXPECT_EQ(make(ok)->samplers().count("draft_2-b"), 1u);
}

TEST_F(Construction, ShortPromptTagListsAreRefused) {
  struct Case {
    json prompt;
    const char* message;
  };
  // The required length depends on the format type: two entries by default, three for llama3. The
  // third case has enough role tags but two inst-tags; the fourth has enough inst-tags and no
  // role-tags, which counts as too short as well.
  const std::vector<Case> cases = {
      {{{"sys-tags", {"a"}}}, "Invalid prompt config: sys-tags needs at least 2 entries"},
      {{{"inst-tags", json::array()}}, "Invalid prompt config: inst-tags needs at least 2 entries"},
      {{{"type", "llama3"}, {"inst-tags", {"a", "b"}}, {"role-tags", {"a", "b", "c"}}},
       "Invalid prompt config: inst-tags needs at least 3 entries"},
      {{{"type", "llama3"}, {"inst-tags", {"a", "b", "c"}}},
       "Invalid prompt config: role-tags needs at least 3 entries"},
  };
  for (const Case& c : cases) {
    json config = fixture.config();
    config["prompt"] = c.prompt;
    EXPECT_EQ(failure(config), c.message) << c.prompt.dump();
  }
  // With three entries in both lists the same type is accepted, and the values reach the prompt
  // format unchanged.
  json llama3 = fixture.config();
  llama3["prompt"] = {{"type", "llama3"},
                      {"sys-tags", {"<s>", "</s>"}},
                      {"inst-tags", {"a", "b", "c"}},
                      {"role-tags", {"x", "y", "z"}},
                      {"sys-prompt", "be brief"}};
  auto d = make(llama3);
  EXPECT_EQ(dunmar::DialogTestAccess::promptFormat(*d).type, "llama3");
  EXPECT_EQ(dunmar::DialogTestAccess::promptFormat(*d).roleTags, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(dunmar::DialogTestAccess::promptFormat(*d).sysPrompt, "be brief");
}

TEST_F(Construction, DefaultsWithoutPromptHarmonyOrEncoder) {
  json config = fixture.config();
  // An encoder entry of this type is accepted but leaves the dialog without an encoder object, as
  // checked below.
  config["encoder"] = {{"type", "basicTextEncoder"}};
  auto d = make(config);
  EXPECT_NE(dynamic_cast<dunmar::BasicDialog*>(d.get()), nullptr);
  EXPECT_STREQ(d->getTraceName(), "Dialog::Basic");
  EXPECT_EQ(dunmar::DialogTestAccess::promptFormat(*d).type, "llama2");
  EXPECT_EQ(dunmar::DialogTestAccess::promptFormat(*d).sysTags, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(dunmar::DialogTestAccess::promptFormat(*d).instTags, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(dunmar::DialogTestAccess::promptFormat(*d).roleTags, (std::vector<std::string>{"", ""}));
  EXPECT_TRUE(dunmar::DialogTestAccess::stopSequences(*d).empty());
  EXPECT_EQ(dunmar::DialogTestAccess::harmony(*d).type, "gpt-oss");
  EXPECT_EQ(dunmar::DialogTestAccess::harmony(*d).chatFormat, "none");
  EXPECT_FALSE(dunmar::DialogTestAccess::harmony(*d).useHarmonyResponse);
  EXPECT_EQ(dunmar::DialogTestAccess::encoder(*d), nullptr);
  EXPECT_FLOAT_EQ(d->embeddingQuant().elementSize, 4.0f);
  EXPECT_FALSE(dunmar::DialogTestAccess::lutTokenToEmbedding(*d));
  // The input type is the engine's; a dialog without engines reports 255 instead, as the role map
  // test shows.
  EXPECT_EQ(dunmar::DialogTestAccess::inputType(*d), 1u);
  EXPECT_TRUE(dunmar::DialogTestAccess::primaryReady(*d));
  EXPECT_FALSE(d->failed());
  EXPECT_NE(dunmar::DialogTestAccess::tokenizer(*d), nullptr);
  EXPECT_EQ(dunmar::DialogTestAccess::jumpForwardTokens(*d), 0u);
  EXPECT_EQ(dunmar::DialogTestAccess::grammarMatcher(*d), nullptr);
  EXPECT_TRUE(dunmar::DialogTestAccess::engines(*d).at("primary")->m_bound.load());
  EXPECT_TRUE(d->supportsPauseResume());
  EXPECT_TRUE(d->supportsGrammar());
}

TEST_F(Construction, RoleMaps) {
  // No engine at all: nothing to check, nothing failed.
  json none = fixture.config();
  none.erase("engine");
  auto noEngine = make(none);
  EXPECT_EQ(dunmar::DialogTestAccess::inputType(*noEngine), 255u);
  EXPECT_EQ(dunmar::DialogTestAccess::defaultPerformancePolicy(*noEngine), 0u);
  EXPECT_FALSE(noEngine->failed());
  EXPECT_FALSE(dunmar::DialogTestAccess::primaryReady(*noEngine));
  // An empty object, an empty array and null all mean that there are no engines, rather than being
  // errors.
  for (const json& empty : {json::object(), json::array(), json()}) {
    json c = fixture.config();
    c["engine"] = empty;
    EXPECT_TRUE(dunmar::DialogTestAccess::engines(*make(c)).empty()) << empty.dump();
  }

  // The later entry of a role replaces the earlier one.
  json twice = fixture.config();
  // The first entry has no role and falls under "primary", the same key the second one names. The
  // differing input types, 1 and 2, tell which of them stayed.
  twice["engine"] = {{{"type", "scripted"}, {"input-type", 1}},
                     {{"type", "scripted"}, {"role", "primary"}, {"input-type", 2}, {"policy", 30}}};
  twice["sampler"] = {{{"temp", 0.0}}, {{"role", "primary"}, {"temp", 0.5}}};
  // Engines of the dialogs built above are already counted, so the counts start afresh here.
  ScriptedEngine::resetCounters();
  auto d = make(twice);
  EXPECT_EQ(dunmar::DialogTestAccess::engines(*d).size(), 1u);
  EXPECT_EQ(dunmar::DialogTestAccess::inputType(*d), 2u);
  EXPECT_EQ(ScriptedEngine::built(), 2);
  // Both entries were built; the replaced engine is gone while the later one still lives in the
  // dialog.
  EXPECT_EQ(ScriptedEngine::destroyed(), 1);
  ASSERT_EQ(d->samplers().size(), 1u);
  // Samplers follow the same rule: 0.5 from the later entry wins over 0.0.
  EXPECT_FLOAT_EQ(d->samplers().at("primary")->temp, 0.5f);
  EXPECT_EQ(dunmar::DialogTestAccess::defaultPerformancePolicy(*d), 30u);
  EXPECT_EQ(dunmar::DialogTestAccess::performancePolicy(*d), 30u);

  // Without a "primary" engine a basic dialog is failed for good.
  json secondary = fixture.config();
  secondary["engine"]["role"] = "secondary";
  auto failed = make(secondary);
  EXPECT_TRUE(failed->failed());
  EXPECT_TRUE(failed->m_fatal.load());
  EXPECT_EQ(failed->m_lastError, "\"primary\" engine not present in config!");
  // Completing the initialisation must not clear a fatal failure or mark the primary engine as
  // ready.
  failed->completeInit();
  EXPECT_TRUE(failed->failed());
  EXPECT_FALSE(dunmar::DialogTestAccess::primaryReady(*failed));
}

TEST_F(Construction, LoraConfigurationsByRole) {
  const json lora = {{"lora-version", 2}};
  // The plain entry has no role and is filed under "primary"; this copy differs from it by the
  // role alone.
  json draft = lora;
  draft["role"] = "secondary";
  struct Case {
    json value;
    std::vector<std::string> roles;
  };
  // A single object and an array are both accepted, while null and an empty object add no
  // configuration.
  const std::vector<Case> cases = {
      {lora, {"primary"}},
      {json::array({lora, draft}), {"primary", "secondary"}},
      {json(), {}},
      {json::object(), {}},
  };
  for (const Case& c : cases) {
    json config = fixture.config();
    config["loraConfig"] = c.value;
    auto d = make(config);
    std::vector<std::string> roles;
    for (const auto& [role, cfg] : dunmar::DialogTestAccess::loraConfigs(*d)) {
      roles.push_back(role);
      EXPECT_EQ(cfg->getLoraVersion(), 2);
    }
    // Sorting keeps the comparison independent of the map's iteration order.
    std::sort(roles.begin(), roles.end());
    EXPECT_EQ(roles, c.roles) << c.value.dump();
  }
}

TEST_F(Construction, TrainingBasePath) {
  json config = fixture.config();
  config["engine"]["training_config"] = {{"model_basedir", "/m/b/x"}};
  // The base path is the parent of model_basedir, so "/m/b/x" gives "/m/b". The temporary dialog
  // lives until the end of the full expression, which keeps it valid during the comparison.
  EXPECT_EQ(dunmar::DialogTestAccess::trainingBasePath(*make(config)), "/m/b");
  // A number in place of the path, and below a string in place of the whole object, are both type
  // errors.
  config["engine"]["training_config"] = {{"model_basedir", 3}};
  EXPECT_THROW(make(config), json::type_error);
  config["engine"]["training_config"] = "x";
  EXPECT_THROW(make(config), json::type_error);
  config["engine"]["training_config"] = json::object();
  // An object without the key also fails; the common base class is expected, so the exact kind of
  // JSON error is left open.
  EXPECT_THROW(make(config), json::exception);
}

TEST_F(Construction, PrefixKvCacheImage) {
  json config = fixture.config();
  // An empty file is not an error and gives an empty image, unlike a missing one.
  config["engine"]["prefix_kvcache"] = writeFile("empty.bin", "");
  EXPECT_TRUE(dunmar::DialogTestAccess::prefixKvCache(*make(config)).empty());
  // The explicit length of 3 keeps the zero byte; built from the literal alone, the string would
  // end after "K". The image must carry all three bytes.
  config["engine"]["prefix_kvcache"] = writeFile("prefix.bin", std::string("K\0V", 3));
  EXPECT_EQ(dunmar::DialogTestAccess::prefixKvCache(*make(config)), (std::vector<uint8_t>{'K', 0, 'V'}));
  config["engine"]["prefix_kvcache"] = 7;
  EXPECT_THROW(make(config), json::type_error);
}

// With preloaded models the tokenizer definition and the prefix path come from the cache,
// which the dialog lets go of once its engines are built, and only then.
TEST_F(Construction, PreloadedModelCache) {
  json config = fixture.config();
  config.erase("tokenizer");
  // The configuration lacks a tokenizer and names a prefix file that does not exist. Either would
  // be refused without a cache, so success proves that both came from the preloaded one.
  config["engine"]["prefix_kvcache"] = (fixture.dir() / "no-such-prefix").string();
  auto cache = preload(tevra::test::perCharTokenizerJson(), writeFile("p.bin", "AB"));
  auto d = make(config);
  EXPECT_EQ(dunmar::DialogTestAccess::prefixKvCache(*d), (std::vector<uint8_t>{'A', 'B'}));
  EXPECT_EQ(fixture.env()->getCache(), nullptr);
  // The local pointer is the last owner: neither the environment nor the finished dialog still
  // holds the cache.
  EXPECT_EQ(cache.use_count(), 1);

  // A new cache is needed because the successful construction released the previous one.
  preload(tevra::test::kLibraryRefusedTokenizerJson);
  EXPECT_EQ(failure(config),
            std::string("The tokenizer library refused the definition: ") + tevra::test::kLibraryRefusalReason);
  // A construction that failed leaves the cache in the environment, whether the tokenizer was
  // refused, as here, or the engine threw, as below.
  EXPECT_NE(fixture.env()->getCache(), nullptr);

  config["engine"]["throw"] = "engine refused";
  preload(tevra::test::perCharTokenizerJson());
  EXPECT_EQ(failure(config), "engine refused");
  EXPECT_NE(fixture.env()->getCache(), nullptr);
}

TEST_F(Construction, InitStatisticHoldsOneSample) {
  json config = fixture.config();
  // The delay puts a known lower bound under the measured time.
  config["engine"]["delay-ms"] = 20;
  auto d = make(config);
  const dunmar::Kpi& init = dunmar::DialogTestAccess::kpis(*d).init;
  EXPECT_EQ(init.count, 1u);
  // The time is kept in microseconds: 20 ms of engine delay make at least 20000.
  EXPECT_GE(init.last, 20000u);
  // With a single sample the total, the minimum and the maximum all equal the last value.
  EXPECT_EQ(init.total, init.last);
  EXPECT_EQ(init.min, init.last);
  EXPECT_EQ(init.max, init.last);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*d).prompt.count, 0u);
  d->recordInitTime(5);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*d).init.count, 2u);
  // The first sample was at least 20000, so recording 5 as the second must lower the minimum to 5.
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*d).init.min, 5u);
}

TEST_F(Construction, LogLinesOnlyWhenAdmitted) {
  json config = fixture.config();
  // Switching the harmony response on produces the second of the two lines looked for.
  config["harmony"] = {{"use-harmony-response", true}};
  // Level 4 admits both lines, level 3 just the harmony line and level 2 neither.
  for (int level : {4, 3, 2}) {
    tevra::test::CapturingLogger capture(level);
    // Each round gets its own environment, so the logger of an earlier level is not attached to
    // this one.
    auto env = tevra::test::makeTestEnv(json{{"path", {{"models", fixture.dir().string()}}}});
    env->addLogger(capture.logger());
    dunmar::Dialog::create(env, "dialog7", config);
    std::vector<tevra::test::CapturingLogger::Line> expected;
    if (level >= 4) expected.push_back({4, "dialog-new: dialog7 config " + dunmar::compactJson(config)});
    if (level >= 3) expected.push_back({3, "Harmony parser initialized with encoding: HarmonyGptOss"});
    std::vector<tevra::test::CapturingLogger::Line> got;
    for (const auto& line : capture.lines()) {
      // Other components may log during construction too; filtering by the two prefixes keeps the
      // comparison to the lines in question.
      if (line.text.rfind("dialog-new", 0) == 0 || line.text.rfind("Harmony", 0) == 0) {
        got.push_back(line);
      }
    }
    EXPECT_EQ(got, expected) << "level " << level;
  }
}

// A kind that overrides none of the embedding forms.
class BareDialog : public dunmar::Dialog {
 public:
  using Dialog::Dialog;
  using Dialog::process;
  // The token forms return false without doing anything, which leaves the embedding calls to the
  // base class.
  bool process(std::vector<int32_t>&, TextCallback) override { return false; }
  bool process(std::vector<int32_t>&, dunmar::ResponseCallback&) override { return false; }
};

TEST_F(Construction, BaseRefusesEmbeddingPrompts) {
  // Built directly instead of through create, since this kind exists in the test alone.
  BareDialog d(fixture.env(), "dialog0", fixture.config());
  std::vector<uint8_t> bytes(8);
  std::vector<uint8_t> perLayer;
  dunmar::ResponseCallback r;
  try {
    // The callbacks are empty: the base has to refuse before it would call either of them.
    d.process(bytes, dunmar::T2ECallback(), dunmar::Dialog::TextCallback());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "embedding input type is not supported by dialog");
  }
  try {
    // The form with a response callback has its own message, which tells the two refusals apart.
    d.process(bytes, dunmar::T2ECallback(), r);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "embedding input with token ids output is not supported by dialog");
  }
  // The forms with per-layer embeddings must throw as well; their message is not compared.
  EXPECT_THROW(d.process(bytes, perLayer, {}, {}, dunmar::Dialog::TextCallback()),
               std::runtime_error);
  EXPECT_THROW(d.process(bytes, perLayer, {}, {}, r), std::runtime_error);
  // The base's answers for optional abilities: no embeddings and no support, where the basic
  // dialog reports pause and grammar support.
  EXPECT_EQ(d.getEngineEmbeddings(), 0u);
  EXPECT_FALSE(d.supportsPauseResume());
  EXPECT_FALSE(d.supportsGrammar());
  EXPECT_FALSE(d.supportsLongContext());
  EXPECT_STREQ(d.getTraceName(), "Dialog");
}

}  // namespace dialog_construction_test
}  // namespace
