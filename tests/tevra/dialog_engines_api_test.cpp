// The dialog's engines and LoRA through the C interface over scripted engines: fetching an
// engine as a handle of its own, binding a standalone engine as the draft, LoRA calls with
// their records, and shared engines refusing a query whose take-over failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Dialog.hpp"
#include "Engine.hpp"
#include "Profiler.hpp"
#include "TevraProfile.h"
#include "dunmar/common/Context.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/InjectiveProducer.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace dialog_engines_api_test {

using nlohmann::json;

// Checks the engine and LoRA calls of the C interface by their returned status, by the text they
// leave on stderr or in a captured log, and by the records a profiler receives. A C handle carries
// the number under which Dialog, Engine and Profiler find their objects, so the tests turn handles
// into numbers to look behind the interface. The fixture creates dialogs from a scripted backend
// and collects dialog and engine handles, which are released when a test ends. A test that frees a
// dialog itself must therefore take it off the list. The test clock is global and keeps its value
// from one test to the next.
uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// The basic kind with a second scripted engine in the secondary role, and without long context.
class TwoEngineDialog : public dunmar::BasicDialog {
 public:
  TwoEngineDialog(const std::shared_ptr<dunmar::Env>& env, const std::string& name, const json& config)
      : dunmar::BasicDialog(env, name, config) {
    registerScriptedEngine();
    auto draft = dunmar::Engine::create(*m_ctx, json{{"type", "scripted"}, {"role", "secondary"}});
    // The engine is put into the map by hand, so it is marked as bound by hand too.
    // BindEngineAsTheDraft later expects this flag to be false on the replaced engine, which
    // proves something only because it starts out true.
    draft->m_bound.store(true);
    // The map knows the draft as "secondary"; callers of the C interface may also say "draft".
    m_engines["secondary"] = std::move(draft);
  }
  // Makes creation fail when the config asks for long context, which
  // LongContextOnAKindWithoutItFailsCreation relies on.
  bool supportsLongContext() override { return false; }
};

// Time stands still unless a test moves it. It is a global because the dialog's clock is set to a
// plain function, which can't carry a fixture with it.
std::atomic<uint64_t> g_now{0};
uint64_t testClock() { return g_now.load(); }

class DialogEnginesApi : public ::testing::Test {
 protected:
  // A dialog of the stub kind (two engines) or the basic kind, with a profiler.
  TevraDialog_Handle_t make(bool twoEngines, json overlay = json::object()) {
    overlay["script"] = spell("ab");
    setScriptedBackend(overlay);
    const auto config = m_fixture.makeConfig(m_fixture.config());
    // One profiler serves every dialog that make() creates in a test, so records() counts the
    // calls on all of them together.
    if (m_profile == nullptr) {
      EXPECT_EQ(TevraProfile_create(nullptr, &m_profile), TEVRA_STATUS_SUCCESS);
    }
    EXPECT_EQ(TevraDialogConfig_bindProfiler(config, m_profile), TEVRA_STATUS_SUCCESS);
    if (twoEngines) useTestKind(config, "two-engines", constructorOf<TwoEngineDialog>());
    TevraDialog_Handle_t handle = nullptr;
    const Tevra_Status_t status = TevraDialog_create(config, &handle);
    // Freed before the status is looked at, so that a failed creation doesn't leak the config.
    TevraDialogConfig_free(config);
    if (status != TEVRA_STATUS_SUCCESS) return nullptr;
    m_dialogs.push_back(handle);
    // The logger is bound only once the dialog exists, so m_log has no messages from its creation;
    // a test of a failed creation reads stderr instead.
    Dialog::get(key(handle))->bindLoggers({m_log.logger()});
    return handle;
  }
  // The profiler goes last, after the dialogs that were bound to it.
  void TearDown() override {
    for (const auto handle : m_dialogs) TevraDialog_free(handle);
    for (const uint64_t handle : m_engines) Engine::remove(handle);
    if (m_profile != nullptr) TevraProfile_free(m_profile);
  }
  static dunmar::Dialog& inner(TevraDialog_Handle_t handle) { return Dialog::get(key(handle))->inner(); }
  // The events of the last record the profiler received, by name; its event type first.
  std::vector<std::string> lastRecord() const {
    const auto stats = Profiler::get(key(m_profile))->getProfileStats();
    if (stats.empty()) return {};
    std::vector<std::string> names{std::to_string(stats.back()->eventType())};
    for (const auto& event : stats.back()->events()) names.push_back(event->name);
    return names;
  }
  size_t records() const { return Profiler::get(key(m_profile))->getProfileStats().size(); }
  // Queues the fetched handle for removal in TearDown, since an engine handle lives on after its
  // dialog is freed.
  TevraEngine_Handle_t fetch(TevraDialog_Handle_t dialog, const char* role) {
    TevraEngine_Handle_t engine = nullptr;
    EXPECT_EQ(TevraDialog_getEngine(dialog, role, &engine), TEVRA_STATUS_SUCCESS);
    m_engines.push_back(key(engine));
    return engine;
  }

  DialogApiFixture m_fixture;
  CapturingLogger m_log{2};
  // Null until the first make(), so records() and lastRecord() may be called only after it.
  TevraProfile_Handle_t m_profile = nullptr;
  std::vector<TevraDialog_Handle_t> m_dialogs;
  std::vector<uint64_t> m_engines;
};

TEST_F(DialogEnginesApi, GetEngineChecksAndRefusals) {
  const auto dialog = make(false);
  TevraEngine_Handle_t engine = nullptr;
  EXPECT_EQ(TevraDialog_getEngine(nullptr, "primary", &engine), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialog_getEngine(dialog, nullptr, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_getEngine(dialog, nullptr, &engine), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // Counted after the argument checks above, so the comparison at the end covers just the two role
  // refusals: neither may append a record.
  const size_t before = records();
  // "draft" is a valid role that this one-engine dialog can't fill, and the message calls it
  // secondary; "foo" is no role at all. Both end in the same status, so only the text tells them
  // apart.
  const struct {
    const char* role;
    const char* error;
  } refusals[] = {{"draft", "Specified secondary engine is not associated with dialog.\n"},
                  {"foo", "Unrecognized engine role: foo\n"}};
  for (const auto& r : refusals) {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_getEngine(dialog, r.role, &engine), TEVRA_STATUS_ERROR_GET_HANDLE_FAILED);
    EXPECT_EQ(err.take(), r.error);
  }
  EXPECT_EQ(engine, nullptr);
  EXPECT_EQ(records(), before);
}

TEST_F(DialogEnginesApi, FetchedEnginesShareTheDialogsEngineAndOutliveIt) {
  const auto dialog = make(false);
  const auto first = fetch(dialog, "primary");
  EXPECT_EQ(lastRecord(), (std::vector<std::string>{"14", "getEngine-time"}));
  const auto second = fetch(dialog, "target");
  ASSERT_NE(first, nullptr);
  // Two fetches give two handles, though "primary" and "target" name the same role and both
  // objects hold the same inner engine.
  EXPECT_NE(first, second);
  const auto a = Engine::get(key(first));
  const auto b = Engine::get(key(second));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->getEngine(), dunmar::DialogTestAccess::engines(inner(dialog)).at("primary"));
  EXPECT_EQ(a->getEngine(), b->getEngine());
  EXPECT_EQ(a->getName(), "engine_" + Dialog::get(key(dialog))->getName());

  ASSERT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  // The dialog is already freed; left in the list, it would be freed again by TearDown.
  m_dialogs.clear();
  // The engine and its model context live on with the engine objects.
  std::vector<float> logits;
  EXPECT_EQ(a->getEngine()->process({1, 2}, logits, false), 1u);
  EXPECT_EQ(a->getEngine()->getContext().nVocab(), 97u);
}

TEST_F(DialogEnginesApi, BindEngineAsTheDraft) {
  const auto dialog = make(true);
  ASSERT_NE(dialog, nullptr);
  // Built over the dialog's own context but not marked as bound, unlike the draft in
  // TwoEngineDialog, so the dialog can take it.
  auto standalone = std::make_shared<Engine>(dunmar::Engine::create(*dunmar::DialogTestAccess::ctx(inner(dialog)),
                                                                    json{{"type", "scripted"}, {"role", "secondary"}}),
                                             "engine9");
  const uint64_t handle = Engine::add(standalone);
  m_engines.push_back(handle);
  const auto engine = reinterpret_cast<TevraEngine_Handle_t>(handle);

  EXPECT_EQ(TevraDialog_bindEngine(dialog, "draft", nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  // Flipping the lowest bit gives a handle that isn't null but differs from the registered one, so
  // the lookup itself has to refuse it.
  EXPECT_EQ(TevraDialog_bindEngine(dialog, "draft", reinterpret_cast<TevraEngine_Handle_t>(handle ^ 1)),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialog_bindEngine(dialog, nullptr, engine), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_bindEngine(dialog, "target", engine), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_EQ(err.take(),
              "specified primary engine can't be bound to a dialog. Currently only draft binding and switching is "
              "allowed.\n");
  }

  // Copies the pointer before the bind overwrites the map entry, so the old draft can still be
  // examined afterwards.
  const auto replaced = dunmar::DialogTestAccess::engines(inner(dialog)).at("secondary");
  EXPECT_EQ(TevraDialog_bindEngine(dialog, "draft", engine), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(lastRecord(), (std::vector<std::string>{"15", "bindEngine-time"}));
  EXPECT_EQ(dunmar::DialogTestAccess::engines(inner(dialog)).at("secondary"), standalone->getEngine());
  EXPECT_TRUE(standalone->getEngine()->m_bound.load());
  EXPECT_FALSE(replaced->m_bound.load());

  // An engine that another dialog owns is refused.
  const auto other = make(false);
  const auto owned = fetch(other, "primary");
  // Both dialogs log to m_log, so it is emptied to leave the refusal as its only text.
  m_log.clear();
  // The role is acceptable here, so the refusal comes from the engine's being bound already. It
  // goes to the logger, whereas the refused "target" role above was reported on stderr.
  EXPECT_EQ(TevraDialog_bindEngine(dialog, "secondary", owned), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(m_log.texts(), std::vector<std::string>{"Dialog::bindEngine: failed to bind already bounded engine"});
}

TEST_F(DialogEnginesApi, LoraCalls) {
  const auto dialog = make(false, {{"lora-adapters", {"style"}}});
  dunmar::DialogTestAccess::clock(inner(dialog)) = &testClock;
  // Moves the clock from within the switch, by 25 for each adapter applied, so the time taken
  // doesn't depend on the machine.
  lastScriptedEngine()->onApplyLora = [] { g_now += 25; };

  EXPECT_EQ(TevraDialog_applyLora(dialog, nullptr, "style"), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_applyLora(dialog, "primary", nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // Taken after the null arguments were refused, so the two calls that follow, one accepted and
  // one refused, must account for exactly two more records.
  const size_t before = records();
  EXPECT_EQ(TevraDialog_applyLora(dialog, "primary", "style"), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(lastRecord(), (std::vector<std::string>{"18", "lora-adapter-switching-time"}));
  // A refusal is still a call that ran: its record is appended.
  EXPECT_EQ(TevraDialog_applyLora(dialog, "primary", "unknown"), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(lastRecord(), std::vector<std::string>{"18"});
  EXPECT_EQ(records(), before + 2);
  {
    FdCapture err(2);
    // An unknown or empty role fails without a word on stderr, while getEngine and
    // releaseLoraMemory name the unrecognized role there.
    EXPECT_EQ(TevraDialog_applyLora(dialog, "x", "style"), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_EQ(TevraDialog_setLoraStrength(dialog, "", "alpha", 1.0f), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_EQ(err.take(), "");
  }
  EXPECT_EQ(TevraDialog_setLoraStrength(dialog, "primary", "", 1.0f), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_setLoraStrength(dialog, "primary", nullptr, 1.0f), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_setLoraStrength(dialog, nullptr, "alpha", 1.0f), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_setLoraStrength(dialog, "primary", "alpha", 0.5f), TEVRA_STATUS_SUCCESS);
  // 0.5 is exact in binary floating point, so the strength can be compared as text.
  EXPECT_EQ(ScriptedEngine::calls().back(), "primary.setLoraStrength(alpha,0.5)");
}


// The pipeline's wildcard connection learns from the dialog whether its engines took an adaptor.
TEST_F(DialogEnginesApi, AnEnginesRefusalOfAModelAdaptorReachesTheCaller) {
  const auto dialog = make(true);
  Dialog& outer = *Dialog::get(key(dialog));
  // Any adaptor: the scripted engine only keeps it.
  const auto adaptor = std::make_shared<dunmar::InjectiveProducer>(nullptr, nullptr);
  EXPECT_TRUE(outer.registerModelAdaptor(adaptor));
  // With the primary still accepting, one refusal from the secondary is enough to turn the
  // dialog's answer to false. The reference cast throws if the engine isn't a scripted one.
  dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(inner(dialog)).at("secondary"))
      .refused.insert("registerModelAdaptor");
  EXPECT_FALSE(outer.registerModelAdaptor(adaptor));
}

TEST_F(DialogEnginesApi, ReleaseLoraMemoryChecksItsTextsFirst) {
  const auto dialog = make(false);
  // Not null, yet unknown to the registry. It shows the order of the checks: a null handle is
  // refused first, then null texts, and only then is the handle looked up.
  const auto unregistered = reinterpret_cast<TevraDialog_Handle_t>(key(dialog) ^ 1);
  EXPECT_EQ(TevraDialog_releaseLoraMemory(nullptr, nullptr, "style"), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDialog_releaseLoraMemory(unregistered, nullptr, "style"), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_releaseLoraMemory(unregistered, "primary", nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraDialog_releaseLoraMemory(unregistered, "primary", "style"), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_releaseLoraMemory(dialog, "x", "style"), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_EQ(err.take(), "Unrecognized engine role: x\n");
  }
  EXPECT_EQ(TevraDialog_releaseLoraMemory(dialog, "primary", "style"), TEVRA_STATUS_SUCCESS);
  lastScriptedEngine()->refused.insert("releaseLoraAdapter");
  EXPECT_EQ(TevraDialog_releaseLoraMemory(dialog, "primary", "style"), TEVRA_STATUS_ERROR_GENERAL);
}

TEST_F(DialogEnginesApi, LongContextOnAKindWithoutItFailsCreation) {
  // Opened before make(), because the message is written during creation.
  FdCapture err(2);
  EXPECT_EQ(make(true, {{"long-context", true}}), nullptr);
  EXPECT_EQ(err.take(), "Cannot enable Long Context on this dialog.\n");
  EXPECT_EQ(make(false, {{"long-context", true}}) != nullptr, true);
}

void countCalls(const char*, TevraDialog_SentenceCode_t, const void* user) {
  // The interface hands the user pointer back as const; the cast is valid because the caller
  // passes the address of a non-const int.
  ++*static_cast<int*>(const_cast<void*>(user));
}

// A shared engine that did not take this dialog's state over runs no query.
TEST_F(DialogEnginesApi, FailedTakeOverRefusesTheQueryAndReleasesTheEngine) {
  setScriptedBackend({{"script", spell("ab")}});
  // Both dialogs come from this one config, which is what lets them share an engine. make() isn't
  // used here, so no profiler or m_log is attached.
  const auto config = m_fixture.makeConfig(m_fixture.config(json::object(), {{"shared-engine", true}}));
  TevraDialog_Handle_t a = nullptr;
  TevraDialog_Handle_t b = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &a), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_create(config, &b), TEVRA_STATUS_SUCCESS);
  m_dialogs = {a, b};
  TevraDialogConfig_free(config);
  ScriptedEngine& engine =
      static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::sharedEngines(inner(a)).at("primary"));

  engine.refused.insert("applyEngineState");
  int calls = 0;
  EXPECT_EQ(TevraDialog_query(a, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, countCalls, &calls), TEVRA_STATUS_ERROR_QUERY_FAILED);
  EXPECT_EQ(calls, 0);
  // The failed query has to let go of the engine, or it would stay busy for the other dialog's
  // query below.
  EXPECT_FALSE(engine.m_busy.load());

  engine.refused.clear();
  // Drops the calls of creation and of a's failed query, so the list starts with b's take-over.
  ScriptedEngine::clearCalls();
  TextStream stream;
  EXPECT_EQ(TevraDialog_query(b, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, &TextStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.text(), "ab");
  // The take-over of b's state came first, then the KV prefix reset.
  const auto log = ScriptedEngine::calls();
  // Must stop the test on a shorter list, since begin() + 3 would then run past its end.
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 3),
            (std::vector<std::string>{"primary.applyEngineState", "primary.get", "primary.set({})"}));
  EXPECT_EQ(engine.getEngineState(), dunmar::DialogTestAccess::engineStates(inner(b)).at("primary"));
}

}  // namespace dialog_engines_api_test
}  // namespace
}  // namespace tevra::test
