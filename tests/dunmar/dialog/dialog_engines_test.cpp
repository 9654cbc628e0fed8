// A dialog's engines by role over scripted engines: fetching and replacing an engine, sharing
// engines with other dialogs (claims, engine states, the KV prefix reset), and the checks over
// every engine (KV resynchronisation, long context).
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace dialog_engines_test {

using dunmar::Dialog;
using nlohmann::json;
using Line = CapturingLogger::Line;

// Expected log lines pair one of these levels with the exact text.
constexpr int32_t kError = 1;
constexpr int32_t kWarn = 2;

// The tests build a dialog with make(), get unowned engines from loose() and then compare three
// things: the dialog's maps and counters, the captured log, and the call record that the scripted
// engines share.
class DialogEngines : public ::testing::Test {
 protected:
  // The logger joins the environment before a dialog exists, so the dialogs built from that
  // environment report into log.
  void SetUp() override { fixture.env()->addLogger(log.logger()); }

  // A null argument keeps the fixture's engine section. json::array() is not null, so it replaces
  // that section with an empty list, which the sharing tests use to start without a configured
  // engine.
  std::unique_ptr<Dialog> make(json engines = json()) {
    json config = fixture.config();
    if (!engines.is_null()) config["engine"] = std::move(engines);
    auto dialog = Dialog::create(fixture.env(), "dialog0", config);
    // Creation itself may log and call engines. Clearing here leaves the tests with only what they
    // cause, but a second make() also wipes what the first dialog has recorded so far.
    log.clear();
    ScriptedEngine::clearCalls();
    return dialog;
  }
  // An engine no dialog owns, over the dialog's context.
  std::shared_ptr<ScriptedEngine> loose(Dialog& dialog, const std::string& role, json extra = json::object()) {
    // Entries of extra win over type and role if they use the same key. The cast below relies on
    // the type staying "scripted".
    json config = {{"type", "scripted"}, {"role", role}};
    config.update(extra);
    return std::static_pointer_cast<ScriptedEngine>(
        dunmar::Engine::create(*dunmar::DialogTestAccess::ctx(dialog), config));
  }
  // The map's at() throws for a role the dialog lacks, so a wrong role fails the test instead of
  // adding an empty entry.
  static ScriptedEngine& scripted(Dialog& dialog, const std::string& role) {
    return static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(dialog).at(role));
  }

  DialogFixture fixture;
  CapturingLogger log{kWarn};
};

TEST_F(DialogEngines, GetEngineByRole) {
  auto dialog = make();
  EXPECT_EQ(dialog->getEngine("primary"), dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).getEngine.count, 1u);
  EXPECT_TRUE(log.lines().empty());

  // An unknown role gives null and one error line. The count after it is still 1, so a failed
  // lookup is not counted.
  EXPECT_EQ(dialog->getEngine("secondary"), nullptr);
  EXPECT_EQ(log.lines(), (std::vector<Line>{{kError, "Dialog::getEngine: specified secondary engine type is invalid."}}));
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).getEngine.count, 1u);
}

TEST_F(DialogEngines, BindEngineRefusals) {
  auto dialog = make();
  auto other = make();
  // Kept to prove by pointer identity that a refusal leaves the bound engine in place.
  const auto original = dunmar::DialogTestAccess::engines(*dialog).at("primary");
  struct Case {
    const char* name;
    std::string role;
    std::shared_ptr<dunmar::Engine> engine;
    const char* line;
  };
  // The second case offers an engine that the other dialog has already bound. The third offers a
  // free engine under a role this dialog does not have: binding replaces the engine of a known
  // role and does not add a role.
  const Case cases[] = {
      {"null engine", "primary", nullptr, "Dialog::bindEngine: cannot bind a null engine"},
      {"bound elsewhere", "primary", dunmar::DialogTestAccess::engines(*other).at("primary"),
       "Dialog::bindEngine: failed to bind already bounded engine"},
      {"new role", "secondary", loose(*dialog, "secondary"),
       "Dialog::bindEngine: specified secondary engine type is invalid for binding."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each case with an empty log makes the comparison below mean exactly one error line
    // per refusal.
    log.clear();
    EXPECT_FALSE(dialog->bindEngine(c.role, c.engine));
    EXPECT_EQ(log.lines(), (std::vector<Line>{{kError, c.line}}));
    EXPECT_EQ(dunmar::DialogTestAccess::engines(*dialog).size(), 1u);
    EXPECT_EQ(dunmar::DialogTestAccess::engines(*dialog).at("primary"), original);
  }
  // Checked after the loop, so it covers the three refusals together: none of them counts as a
  // bind.
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).bindEngine.count, 0u);
}

TEST_F(DialogEngines, BindEngineMovesTheBoundFlag) {
  auto dialog = make();
  // This shared pointer keeps the old engine alive after the dialog lets go of it, so its flag can
  // be read and the engine bound again.
  const auto replaced = dunmar::DialogTestAccess::engines(*dialog).at("primary");
  const auto fresh = loose(*dialog, "primary");
  ASSERT_TRUE(dialog->bindEngine("primary", fresh));
  EXPECT_EQ(dunmar::DialogTestAccess::engines(*dialog).at("primary"), fresh);
  EXPECT_TRUE(fresh->m_bound.load());
  EXPECT_FALSE(replaced->m_bound.load());
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).bindEngine.count, 1u);

  // The replaced engine can be bound elsewhere now.
  auto other = make();
  EXPECT_TRUE(other->bindEngine("primary", replaced));
}

TEST_F(DialogEngines, SharingAClaimedEngineChangesNothing) {
  auto dialog = make();
  const auto engine = loose(*dialog, "primary");
  // Stands in for a claim by another dialog.
  engine->m_busy.store(true);
  // A busy engine is refused quietly: no log line and no entry in the three maps. The flag must
  // still be set at the end, because the claim belongs to someone else.
  EXPECT_FALSE(dialog->shareEngine("secondary", engine));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(dunmar::DialogTestAccess::engines(*dialog).count("secondary"), 0u);
  EXPECT_TRUE(dunmar::DialogTestAccess::sharedEngines(*dialog).empty());
  EXPECT_TRUE(dunmar::DialogTestAccess::engineStates(*dialog).empty());
  EXPECT_TRUE(engine->m_busy.load());
}

TEST_F(DialogEngines, SharedPrimaryStartsWithoutKvPrefixReuse) {
  auto dialog = make(json::array());
  // The prefix values 5 and 7 must come back as 0, while the unrelated n keeps its 1. That shows
  // the settings are read, changed and written back whole.
  const auto engine = loose(*dialog, "primary", {{"settings", {{"kv-prefix-skip", 5}, {"kv-prefix-offset", 7}, {"n", 1}}}});
  dialog->bindSharedEngines({{"primary", engine}});
  EXPECT_EQ(dunmar::DialogTestAccess::engines(*dialog).at("primary"), engine);
  EXPECT_EQ(dunmar::DialogTestAccess::sharedEngines(*dialog).at("primary"), engine);
  ASSERT_EQ(dunmar::DialogTestAccess::engineStates(*dialog).count("primary"), 1u);
  EXPECT_EQ(engine->getEngineState(), dunmar::DialogTestAccess::engineStates(*dialog).at("primary"));
  // The claim needed for sharing is given up again before bindSharedEngines returns.
  EXPECT_FALSE(engine->m_busy.load());
  // The order matters: the state is applied first, then the settings are read and written back
  // with the prefix keys at 0. The keys appear sorted because the JSON object stores them that
  // way.
  EXPECT_EQ(ScriptedEngine::calls(), (std::vector<std::string>{
                                         "primary.applyEngineState", "primary.get",
                                         R"(primary.set({"kv-prefix-offset":0,"kv-prefix-skip":0,"n":1}))"}));
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).bindEngine.count, 1u);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).applyEngineState.count, 1u);
  // The primary became ready through completeInit.
  EXPECT_TRUE(dunmar::DialogTestAccess::primaryReady(*dialog));
}

TEST_F(DialogEngines, RefusedEngineStateFailsTheShare) {
  auto dialog = make(json::array());
  const auto engine = loose(*dialog, "primary", {{"refuse", {"applyEngineState"}}});
  // The inner catch checks the message and rethrows, so that the outer macro can check the type as
  // well.
  EXPECT_THROW(
      {
        try {
          dialog->bindSharedEngines({{"primary", engine}});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Error: Failed to bind engine.");
          throw;
        }
      },
      std::runtime_error);
  // The cause is logged before its consequence, and the exception carries a third text.
  EXPECT_EQ(log.lines(), (std::vector<Line>{{kError, "Error: Failed to update engine states"},
                                            {kError, "Error: Failed to share the engine."}}));
  // The failure path also gives up the claim; otherwise no dialog could use the engine again.
  EXPECT_FALSE(engine->m_busy.load());
  // The entries stay.
  EXPECT_EQ(dunmar::DialogTestAccess::sharedEngines(*dialog).count("primary"), 1u);
}

TEST_F(DialogEngines, StateCountMismatchThrows) {
  auto dialog = make(json::array());
  dialog->bindSharedEngines({{"primary", loose(*dialog, "primary")}});
  // Writing into the map directly adds an engine without an engine state, which gives two engines
  // against one state.
  dunmar::DialogTestAccess::sharedEngines(*dialog)["secondary"] = loose(*dialog, "secondary");
  try {
    dialog->updateEngineStates();
    // Reached only if nothing was thrown; without it the test would pass silently.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error: expected same number of engine States as engine, but found 1engine states, for 2engines");
  }
}

TEST_F(DialogEngines, ClaimsAreAllOrNothing) {
  auto dialog = make(json::array());
  const auto e1 = loose(*dialog, "primary");
  const auto e2 = loose(*dialog, "secondary");
  dialog->bindSharedEngines({{"primary", e1}, {"secondary", e2}});
  log.clear();

  // Despite its name, areEnginesFree() also claims: when it returns true both busy flags are set,
  // and releaseEngines() has to follow.
  ASSERT_TRUE(dialog->areEnginesFree());
  EXPECT_TRUE(e1->m_busy.load());
  EXPECT_TRUE(e2->m_busy.load());
  dialog->releaseEngines();
  EXPECT_FALSE(e1->m_busy.load());
  EXPECT_FALSE(e2->m_busy.load());

  // Another dialog holds one: this dialog claims nothing and leaves the other's claim.
  for (const auto& held : {e1, e2}) {
    log.clear();
    // Holding each engine in turn covers both claim orders. When the held engine is met last, a
    // claim already made on the other one has to be undone.
    held->m_busy.store(true);
    EXPECT_FALSE(dialog->areEnginesFree());
    EXPECT_EQ(log.lines(), (std::vector<Line>{{kWarn, "All engines are not free."}}));
    EXPECT_TRUE(held->m_busy.load());
    EXPECT_FALSE((held == e1 ? e2 : e1)->m_busy.load());
    // Cleared by hand, since the dialog never owned this claim.
    held->m_busy.store(false);
  }
}

TEST_F(DialogEngines, SyncEnginesKvStopsAtTheFirstRefusal) {
  auto dialog = make({{{"type", "scripted"}, {"role", "primary"}}, {{"type", "scripted"}, {"role", "secondary"}}});
  // The past length is what the engines are told to synchronise to, hence updateKV(9) in the
  // expected calls.
  dunmar::DialogTestAccess::counters(*dialog).nPast = 9;
  EXPECT_TRUE(dialog->syncEnginesKV());
  std::vector<std::string> all;
  // Built by walking the dialog's own map, so the expectation follows its order without assuming
  // which role comes first.
  for (const auto& [role, engine] : dunmar::DialogTestAccess::engines(*dialog)) all.push_back(role + ".updateKV(9)");
  EXPECT_EQ(ScriptedEngine::calls(), all);

  ScriptedEngine::clearCalls();
  ScriptedEngine& first = static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).begin()->second);
  // failKvCall is the index of the call to fail. Setting it to the number of calls made so far
  // picks the next one.
  first.failKvCall = first.updateKvCalls;
  EXPECT_FALSE(dialog->syncEnginesKV());
  // Only the first engine's call is recorded, so the second engine is not reached after a refusal.
  EXPECT_EQ(ScriptedEngine::calls(), std::vector<std::string>{all.front()});
}

// The basic kind without long-context support.
class ShortDialog : public dunmar::BasicDialog {
 public:
  using dunmar::BasicDialog::BasicDialog;
  bool supportsLongContext() override { return false; }
};

TEST_F(DialogEngines, LongContextNeedsAKindThatSupportsIt) {
  json config = fixture.config();
  config["engine"]["long-context"] = true;
  // Built directly because ShortDialog is local to this test. Construction accepts the setting;
  // the refusal comes from validateLongContext().
  ShortDialog refusing(fixture.env(), "dialog0", config);
  try {
    refusing.validateLongContext();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot enable Long Context on this dialog.");
  }
  auto basic = Dialog::create(fixture.env(), "dialog1", config);
  EXPECT_NO_THROW(basic->validateLongContext());

  // With the setting off, the same unsupporting kind passes, so the check needs both conditions to
  // throw.
  config["engine"]["long-context"] = false;
  ShortDialog quiet(fixture.env(), "dialog2", config);
  EXPECT_NO_THROW(quiet.validateLongContext());
}

}  // namespace dialog_engines_test
}  // namespace
}  // namespace tevra::test
