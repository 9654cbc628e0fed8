// The dialog factory: the kind table and its refusals (before anything is built), stub rows
// through the test hook, the nested-generator branch and the parsing forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/DialogFactory.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/dialogs/kv-share/KvShareDialog.hpp"
#include "dunmar/dialogs/multistream/MultiStreamDialog.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_factory_test {

using nlohmann::json;
using tevra::test::ScriptedEngine;

// A kind of the table whose class is not built yet.
class StubKind : public dunmar::BasicDialog {
 public:
  using BasicDialog::BasicDialog;
  // The tests tell a stub from a built-in dialog by this name alone: StubRows and outcome()
  // compare it with "Dialog::Stub".
  const char* getTraceName() const override { return "Dialog::Stub"; }
};

// The nested dialog: records what it was given.
class StubNested : public dunmar::BasicDialog {
 public:
  // The BasicDialog base is built before the generator is moved into the member. If the base
  // throws, the generator still belongs to the parameter and is destroyed while the exception
  // unwinds, which FailedOuterConstructionDestroysTheNestedGenerator counts on.
  StubNested(const std::shared_ptr<dunmar::Env>& env, const std::string& name, const json& config,
             std::unique_ptr<dunmar::Dialog> generator)
      : BasicDialog(env, name, config), nested(std::move(generator)) {}
  std::unique_ptr<dunmar::Dialog> nested;
};

// Filled in by the hooks that registerNested installs. The defaults describe a run in which the
// outer dialog's hook was never reached: -1 can't be mistaken for a count of 0 engines.
struct NestedProbe {
  bool generatorComplete = false;
  int enginesBeforeOuter = -1;
  json parameters;
  bool policyGiven = false;
};

class Factory : public ::testing::Test {
 protected:
  // The engine counters are shared by all tests in the process, so each test starts them from
  // zero.
  void SetUp() override { ScriptedEngine::resetCounters(); }
  // Registrations outlive the fixture object, and the nested hooks hold a reference to a probe
  // local to the test body. Passing nullptr for each name drops them, so that no later test meets
  // a stub or calls into a dead probe.
  void TearDown() override {
    dunmar::detail::registerTestDialogKind("eaglet", nullptr);
    dunmar::detail::registerTestDialogKind("stub-only", nullptr);
    dunmar::detail::registerTestNestedPolicy("qwen3-omni", nullptr);
    dunmar::detail::registerTestNestedDialog(nullptr);
  }

  std::unique_ptr<dunmar::Dialog> make(const json& config) {
    return dunmar::Dialog::create(fixture.env(), "dialog0", config);
  }
  // Gives the message of the refusal, or "no exception" when the dialog was built. In that case
  // the returned pointer is discarded, so the dialog is destroyed at once.
  std::string failure(const json& config) {
    try {
      make(config);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no exception";
  }
  // The outer and the nested part are two separate full copies of the same config, so a test can
  // break one and leave the other usable.
  json nestedConfig() {
    json config = fixture.config();
    config["nested-generator"] = fixture.config();
    config["nested-policy"] = {{"type", "qwen3-omni"}};
    return config;
  }
  // The probe is captured by reference and must stay alive for as long as the hooks can be called.
  void registerNested(NestedProbe& probe) {
    // The policy's own type stays opaque here: an owning pointer without an object is enough.
    dunmar::detail::registerTestNestedPolicy(
        "qwen3-omni", [&probe](const std::shared_ptr<dunmar::Env>&, const json& parameters) {
          probe.parameters = parameters;
          return std::shared_ptr<dunmar::NestedDialogExecutionPolicy>(
              std::make_shared<int>(0), nullptr);
        });
    dunmar::detail::registerTestNestedDialog(
        [&probe](const std::shared_ptr<dunmar::Env>& env, const std::string& name, const json& config,
                 std::unique_ptr<dunmar::Dialog> generator,
                 std::shared_ptr<dunmar::NestedDialogExecutionPolicy> policy) -> std::unique_ptr<dunmar::Dialog> {
          // The generator is inspected before the move below empties it; the first operand keeps a
          // null generator from being dereferenced.
          probe.generatorComplete = generator && dunmar::DialogTestAccess::tokenizer(*generator) &&
                                    dunmar::DialogTestAccess::primaryReady(*generator);
          // Read before StubNested is constructed, so the count covers the generator's engine and
          // not yet the outer dialog's.
          probe.enginesBeforeOuter = ScriptedEngine::built();
          // The policy made above holds a null pointer, so testing the pointer itself would give
          // false. Its use count shows that the owner was handed through.
          probe.policyGiven = policy.use_count() > 0;
          return std::make_unique<StubNested>(env, name, config, std::move(generator));
        });
  }

  tevra::test::DialogFixture fixture;
};

TEST_F(Factory, KindsAndRefusals) {
  EXPECT_EQ(dunmar::Dialog::list(),
            (std::vector<std::string>{"basic", "eaglet", "kv-share", "lhd-dec",
                                      "locateanything-mtp", "multistream", "spec-dec", "ssd-q1"}));

  auto basic = make(fixture.config());
  EXPECT_NE(dynamic_cast<dunmar::BasicDialog*>(basic.get()), nullptr);
  json named = fixture.config();
  named["type"] = "basic";
  // The temporary returned by make lives until the end of the full expression, so the raw pointer
  // is still valid during the cast.
  EXPECT_NE(dynamic_cast<dunmar::BasicDialog*>(make(named).get()), nullptr);
  // The dialogs made above have built engines; without this reset the check for 0 after the
  // refusals would count them too.
  ScriptedEngine::resetCounters();

  struct Case {
    const char* name;
    // Merged over the fixture's config one top-level key at a time; a key given here replaces the
    // whole earlier value.
    json changes;
    std::string message;
  };
  json nestedDefault = fixture.config();
  const std::vector<Case> cases = {
      {"interface-level name", {{"type", "spd"}}, "spd: dialog not found"},
      {"interface-level name", {{"type", "lade"}}, "lade: dialog not found"},
      {"nested under another kind",
       {{"type", "eaglet"}, {"nested-generator", nestedDefault}},
       "Dialog: eaglet dialog with nested basic dialog is not supported"},
      {"nested of another kind",
       {{"nested-generator", {{"type", "spec-dec"}}}},
       "Dialog: basic dialog with nested spec-dec dialog is not supported"},
      {"nested without policy",
       {{"nested-generator", nestedDefault}},
       "The type of the nested-policy is not provided."},
      {"nested with a policy without type",
       {{"nested-generator", nestedDefault}, {"nested-policy", {{"parameters", 1}}}},
       "The type of the nested-policy is not provided."},
      {"unknown policy",
       {{"nested-generator", nestedDefault}, {"nested-policy", {{"type", "x"}}}},
       "nested-policy: x is not found."},
      {"built-in policy without its parameters",
       {{"nested-generator", nestedDefault}, {"nested-policy", {{"type", "qwen3-omni"}}}},
       "dunmar: mandatory config key : (embedding-weight-paths) not found in : null\n"},
  };
  for (const Case& c : cases) {
    json config = fixture.config();
    // For the "nested of another kind" row this leaves a nested generator with nothing but a type.
    // The expected message still names the two kinds, so the pair is judged before the rest of the
    // nested config is needed.
    config.update(c.changes);
    EXPECT_EQ(failure(config), c.message) << c.name;
  }
  // Several rows carry a complete nested generator, yet no engine was built for it: the kinds and
  // the policy are checked first.
  EXPECT_EQ(ScriptedEngine::built(), 0);
  // The two kinds of the type table built last: a kv-share dialog over one engine is made but
  // left failed.
  json kvShare = fixture.config();
  kvShare["type"] = "kv-share";
  auto kv = make(kvShare);
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(dynamic_cast<dunmar::KvShareDialog*>(kv.get()), nullptr);
  EXPECT_EQ(kv->m_lastError, "\"secondary\" engine not present in config!");
  json multistream = fixture.config();
  multistream["type"] = "multistream";
  EXPECT_NE(dynamic_cast<dunmar::MultiStreamDialog*>(make(multistream).get()), nullptr);
  json wrongType = fixture.config();
  wrongType["type"] = 3;
  // The JSON library's own exception leaves create unchanged, so its type is checked instead of a
  // message.
  EXPECT_THROW(make(wrongType), json::type_error);
}

TEST_F(Factory, StubRows) {
  json config = fixture.config();
  config["type"] = "eaglet";
  dunmar::detail::registerTestDialogKind(
      "eaglet", [](const std::shared_ptr<dunmar::Env>& env, const std::string& name,
                   const json& c) { return std::make_unique<StubKind>(env, name, c); });
  // A registered constructor takes precedence over the built-in one of the same name.
  EXPECT_STREQ(make(config)->getTraceName(), "Dialog::Stub");

  config["type"] = "stub-only";
  EXPECT_EQ(failure(config), "stub-only: dialog not found");
  dunmar::detail::registerTestDialogKind(
      "stub-only", [](const std::shared_ptr<dunmar::Env>& env, const std::string& name,
                      const json& c) { return std::make_unique<StubKind>(env, name, c); });
  EXPECT_STREQ(make(config)->getTraceName(), "Dialog::Stub");
  // "stub-only" can be built now, but it does not become a ninth listed kind.
  EXPECT_EQ(dunmar::Dialog::list().size(), 8u);

  // Ending an override gives the built-in constructor back, or none.
  dunmar::detail::registerTestDialogKind("stub-only", nullptr);
  EXPECT_EQ(failure(config), "stub-only: dialog not found");
  dunmar::detail::registerTestDialogKind("eaglet", nullptr);
  config["type"] = "eaglet";
  EXPECT_STREQ(make(config)->getTraceName(), "Dialog::Eaglet");
  // No override was set for "basic" here; ending one anyway must leave the built-in constructor in
  // place.
  dunmar::detail::registerTestDialogKind("basic", nullptr);
  EXPECT_NE(make(fixture.config()), nullptr);
}

// What building a kind gives with the fixture's config: the dialog's trace name, or the refusal.
std::string outcome(const std::function<std::unique_ptr<dunmar::Dialog>()>& build) {
  // The build is passed in as a callable so that it runs inside this try block and a refusal
  // becomes text that can be compared.
  try {
    const std::unique_ptr<dunmar::Dialog> dialog = build();
    // The name is copied into the returned string before the dialog is destroyed at the end of the
    // scope.
    return dialog ? dialog->getTraceName() : "null";
  } catch (const std::exception& e) {
    return std::string("refused: ") + e.what();
  }
}

TEST_F(Factory, EndingAnOverrideRestoresEveryKind) {
  const std::vector<std::string> kinds = dunmar::Dialog::list();
  for (const std::string& kind : kinds) {
    json config = fixture.config();
    config["type"] = kind;
    // Captures config by reference and is run three times per kind: before, during and after the
    // override.
    const auto build = [&] { return make(config); };
    // Some kinds may be refused with this config. That does not matter, since the text serves only
    // as the baseline for the comparison after the override ends.
    const std::string before = outcome(build);
    // An override left over from elsewhere would make the baseline itself a stub and the later
    // comparison meaningless.
    EXPECT_NE(before, "Dialog::Stub") << kind;

    dunmar::detail::registerTestDialogKind(
        kind, [](const std::shared_ptr<dunmar::Env>& env, const std::string& name, const json& c) {
          return std::make_unique<StubKind>(env, name, c);
        });
    EXPECT_EQ(outcome(build), "Dialog::Stub") << kind;
    EXPECT_EQ(dunmar::Dialog::list(), kinds) << kind;

    dunmar::detail::registerTestDialogKind(kind, nullptr);
    EXPECT_EQ(outcome(build), before) << kind;
    EXPECT_EQ(dunmar::Dialog::list(), kinds) << kind;
  }

  // The built-in nested policy likewise.
  json config = nestedConfig();
  const auto build = [&] { return make(config); };
  const std::string before = outcome(build);
  EXPECT_NE(before.find("(embedding-weight-paths) not found"), std::string::npos) << before;
  dunmar::detail::registerTestNestedPolicy(
      "qwen3-omni",
      [](const std::shared_ptr<dunmar::Env>&, const json&) -> std::shared_ptr<dunmar::NestedDialogExecutionPolicy> {
        // Throwing gives the override a result of its own without a nested dialog hook having to
        // be registered.
        throw std::runtime_error("test policy");
      });
  EXPECT_EQ(outcome(build), "refused: test policy");
  dunmar::detail::registerTestNestedPolicy("qwen3-omni", nullptr);
  EXPECT_EQ(outcome(build), before);
}

TEST_F(Factory, NestedGeneratorIsCompleteBeforeTheOuterDialog) {
  NestedProbe probe;
  registerNested(probe);
  json config = nestedConfig();
  config["nested-policy"]["parameters"] = {{"k", 1}};
  auto d = make(config);
  auto* nested = dynamic_cast<StubNested*>(d.get());
  ASSERT_NE(nested, nullptr);
  EXPECT_TRUE(probe.generatorComplete);
  EXPECT_EQ(probe.enginesBeforeOuter, 1);
  // One engine for the generator, then one for the outer StubNested, whose base is built from the
  // outer config.
  EXPECT_EQ(ScriptedEngine::built(), 2);
  EXPECT_TRUE(probe.policyGiven);
  EXPECT_EQ(probe.parameters, (json{{"k", 1}}));
  ASSERT_NE(nested->nested, nullptr);
  EXPECT_NE(dynamic_cast<dunmar::BasicDialog*>(nested->nested.get()), nullptr);

  // Without parameters the policy receives null.
  make(nestedConfig());
  // The probe still held {"k": 1} from the first run, so null shows that the policy hook ran again
  // and overwrote it.
  EXPECT_TRUE(probe.parameters.is_null());
}

TEST_F(Factory, FailedOuterConstructionDestroysTheNestedGenerator) {
  NestedProbe probe;
  registerNested(probe);
  json config = nestedConfig();
  // Set on the outer engine only; the nested config has its own copy and builds normally.
  config["engine"]["throw"] = "outer engine refused";
  EXPECT_EQ(failure(config), "outer engine refused");
  EXPECT_TRUE(probe.generatorComplete);
  EXPECT_EQ(ScriptedEngine::built(), 1);
  // The one engine counted is the generator's, and it went away with the generator when the outer
  // constructor threw.
  EXPECT_EQ(ScriptedEngine::destroyed(), 1);

  // A failing generator stops before the outer dialog.
  ScriptedEngine::resetCounters();
  // Assigning keeps the same object, which the registered hooks still refer to, and restores the
  // -1 checked below.
  probe = NestedProbe{};
  config = nestedConfig();
  config["nested-generator"]["type"] = "basic";
  config["nested-generator"].erase("sampler");
  EXPECT_NE(failure(config).find("mandatory config key : (sampler)"), std::string::npos);
  EXPECT_EQ(probe.enginesBeforeOuter, -1);
  EXPECT_EQ(ScriptedEngine::built(), 0);
}

TEST_F(Factory, ParsingForms) {
  std::istringstream good(fixture.config().dump());
  EXPECT_NE(dunmar::Dialog::create(fixture.env(), "dialog0", good), nullptr);
  // The whole input must be one JSON value: a second one after it is a parse error, not ignored.
  std::istringstream trailing(fixture.config().dump() + " {}");
  EXPECT_THROW(dunmar::Dialog::create(fixture.env(), "dialog0", trailing), json::parse_error);
  std::istringstream comment("/* c */ " + fixture.config().dump());
  EXPECT_THROW(dunmar::Dialog::create(fixture.env(), "dialog0", comment), json::parse_error);

  const std::filesystem::path missing = fixture.dir() / "absent.json";
  try {
    dunmar::Dialog::create(fixture.env(), "dialog0", missing);
    // Reached only if create returns without throwing.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), missing.string() + ": file does not exist");
  }
  const std::filesystem::path file = fixture.dir() / "dialog.json";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // create opens the file.
  std::ofstream(file) << fixture.config().dump();
  EXPECT_NE(dunmar::Dialog::create(fixture.env(), "dialog0", file), nullptr);
}

}  // namespace dialog_factory_test
}  // namespace
