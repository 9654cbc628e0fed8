// Reset, abort, pause and the KPI record of a dialog.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"
#include "support/TestEngine.hpp"

namespace {
namespace dialog_controls_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::ScriptedEngine;

// Drives a dialog over two scripted engines through abort, reset and pause, and checks how the KPI
// record is computed and printed. The tests reach into the dialog's internal state, run one public
// operation and compare what is left. The engines append their calls to one static record, so a
// test clears it just before the step it wants to observe. Log lines go to a capturing logger that
// is cleared in the same way. The KPI tests at the end build their own objects and leave this
// fixture aside.
class Controls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call record is static and outlives a single test, so calls left by an earlier one would
    // otherwise show up here.
    ScriptedEngine::clearCalls();
    json config = fixture.config();
    // Policy 30 is the value reset has to bring back after a test has changed it.
    config["engine"] = {{{"type", "scripted"}, {"role", "primary"}, {"policy", 30}},
                        {{"type", "scripted"}, {"role", "secondary"}, {"policy", 30}}};
    // The fixed seed lets the reset test compare the generator with a fresh std::mt19937(7).
    config["sampler"] = {{"type", "basic"}, {"seed", 7}};
    dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
    // The logger joins after creation, so lines logged during construction do not reach the
    // capture.
    fixture.env()->addLogger(capture.logger());
  }
  // The engines' roles in the dialog's map order.
  std::vector<std::string> engineOrder() const {
    // Expected call lists are built from the map's own iteration, so they hold no assumption about
    // which role comes first.
    std::vector<std::string> roles;
    for (const auto& [role, engine] : dunmar::DialogTestAccess::engines(*dialog)) roles.push_back(role);
    return roles;
  }

  // Members are destroyed in reverse order, so the dialog goes first while the logger and the
  // fixture it was built from still exist. Keep it declared last.
  tevra::test::DialogFixture fixture;
  // Level 4 admits the level 3 line that reset writes; a logger built with 2 does not receive it.
  CapturingLogger capture{4};
  std::unique_ptr<dunmar::Dialog> dialog;
};

TEST_F(Controls, AbortThroughEachCallbackForm) {
  using Got = std::tuple<int, std::string, size_t, size_t, int>;  // form, text, texts, flags, code
  // The first field tells which kind of callback ran: 0 text, 1 batch, 2 tokens. An empty vector
  // means that none ran.
  std::vector<Got> got;
  const dunmar::Dialog::TextCallback text = [&](const std::string& t, Code code) {
    got.emplace_back(0, t, 0, 0, code);
    return true;
  };
  const dunmar::Dialog::BatchCallback batch = [&](const std::vector<std::string>& t,
                                                  const std::vector<bool>& f, Code code) {
    got.emplace_back(1, "", t.size(), f.size(), code);
    return true;
  };
  dunmar::ResponseCallback textHolder = dunmar::ResponseCallback::text(text);
  dunmar::ResponseCallback tokenHolder = dunmar::ResponseCallback::tokens(
      [&](const int32_t* ids, uint32_t n, Code code) {
        got.emplace_back(2, ids == nullptr ? "null" : "ids", n, 0, code);
        return true;
      });
  dunmar::ResponseCallback batchHolder = dunmar::ResponseCallback::batch(batch);
  // Three flags are preset in the holder. Abort hands them on with an empty list of texts, while a
  // batch function passed directly gets no flags at all.
  batchHolder.finished = {true, false, true};
  dunmar::ResponseCallback noKind;
  dunmar::ResponseCallback batchWithout;
  // The kind is set but no function is stored. Abort skips this holder quietly, unlike an empty
  // TEXT holder, which throws in the next test.
  batchWithout.kind = dunmar::ResponseCallback::BATCH;

  const std::vector<std::function<bool()>> forms = {
      [&] { return dialog->abort("m", text); },
      [&] { return dialog->abort("m", batch); },
      [&] { return dialog->abort("m", textHolder); },
      [&] { return dialog->abort("m", tokenHolder); },
      [&] { return dialog->abort("m", batchHolder); },
      [&] { return dialog->abort("m", noKind); },
      [&] { return dialog->abort("m", batchWithout); },
  };
  // Entries pair with the forms by index; the last two are empty because those holders have
  // nothing to call.
  const std::vector<std::vector<Got>> expected = {
      {{0, "", 0, 0, 4}}, {{1, "", 0, 0, 4}}, {{0, "", 0, 0, 4}}, {{2, "null", 0, 0, 4}},
      {{1, "", 0, 3, 4}}, {},                 {},
  };
  for (size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(i);
    // Reset drops the error of the previous form, so the flags below come from this form alone.
    // The capture is cleared after it because reset logs a line too.
    dialog->reset();
    capture.clear();
    got.clear();
    // Abort returns false although the callbacks return true, so their result does not decide it.
    EXPECT_FALSE(forms[i]());
    EXPECT_EQ(got, expected[i]);
    EXPECT_TRUE(dialog->m_error.load());
    EXPECT_FALSE(dialog->m_fatal.load());
    EXPECT_EQ(dialog->m_lastError, "m");
    EXPECT_EQ(capture.lines(), (std::vector<CapturingLogger::Line>{{1, "[abort] m"}}));
  }
}

// Calling an empty std::function throws std::bad_function_call. The error flag and message must be
// stored before that call, or they would be lost when the exception leaves abort.
TEST_F(Controls, AbortWithAnEmptyFunctionRecordsTheFailureFirst) {
  dunmar::ResponseCallback holder;
  holder.kind = dunmar::ResponseCallback::TEXT;
  const std::vector<std::function<void()>> forms = {
      [&] { dialog->abort("a", dunmar::Dialog::TextCallback()); },
      [&] { dialog->abort("b", dunmar::Dialog::BatchCallback()); },
      [&] { dialog->abort("c", holder); },
  };
  const char* messages[] = {"a", "b", "c"};
  for (size_t i = 0; i < forms.size(); ++i) {
    dialog->reset();
    EXPECT_THROW(forms[i](), std::bad_function_call);
    EXPECT_TRUE(dialog->failed());
    EXPECT_EQ(dialog->m_lastError, messages[i]);
  }
}

// Gives each piece of state a value that differs from its cleared one, so a field that reset
// skipped would fail the checks below.
TEST_F(Controls, ResetClearsTheConversation) {
  dunmar::DialogTestAccess::nQueries(*dialog) = 3;
  dunmar::DialogTestAccess::counters(*dialog).nPast = 40;
  dunmar::DialogTestAccess::counters(*dialog).nPrompt = 30;
  dunmar::DialogTestAccess::counters(*dialog).nGenerated = 10;
  dunmar::DialogTestAccess::counters(*dialog).decodeSteps = 9;
  dunmar::DialogTestAccess::counters(*dialog).lastToken = 17;
  dunmar::DialogTestAccess::pausedQuery(*dialog).setState(dunmar::ProcessState::kInGeneration);
  dunmar::DialogTestAccess::unprocessedTokens(*dialog) = {1, 2};
  dunmar::DialogTestAccess::unprocessedEmbedding(*dialog) = {1, 2, 3};
  dunmar::DialogTestAccess::heldStop(*dialog).pieces = {"#"};
  dunmar::DialogTestAccess::heldStop(*dialog).matchStarts = {0};
  dunmar::DialogTestAccess::performancePolicy(*dialog) = dunmar::PerformanceProfile90;
  dunmar::DialogTestAccess::kpis(*dialog).prompt.add(100);
  dunmar::DialogTestAccess::kpis(*dialog).generate.add(100);
  dunmar::DialogTestAccess::kpis(*dialog).getEngine.add(5);
  dunmar::DialogTestAccess::kpis(*dialog).promptRate = 2.0f;
  dunmar::DialogTestAccess::kpis(*dialog).promptTokens = 30;
  dialog->m_busy = true;
  dialog->m_cancel = true;
  dialog->abort("before", [](const std::string&, Code) { return true; });
  dunmar::Sampler& sampler = *dialog->samplers().at("primary");
  // Moves the generator away from its seeded state; otherwise the comparison after the reset would
  // pass without any reseeding.
  sampler.rng.discard(5);
  // The abort above has logged a line, and construction has left engine calls; both would mix with
  // those of the reset.
  capture.clear();
  ScriptedEngine::clearCalls();

  dialog->reset();

  EXPECT_EQ(capture.lines(), (std::vector<CapturingLogger::Line>{{3, "dialog-reset: dialog0"}}));
  std::vector<std::string> expectedCalls;
  for (const std::string& role : engineOrder()) {
    // Each engine gets its policy back and is then reset before the next engine is touched.
    expectedCalls.push_back(role + ".setPerformancePolicy(30)");
    expectedCalls.push_back(role + ".reset");
  }
  EXPECT_EQ(ScriptedEngine::calls(), expectedCalls);
  EXPECT_EQ(dunmar::DialogTestAccess::performancePolicy(*dialog), dunmar::PerformanceProfile30);
  EXPECT_EQ(std::make_tuple(dunmar::DialogTestAccess::nQueries(*dialog), dialog->counters().nPast,
                            dialog->counters().nPrompt, dialog->counters().nGenerated, dialog->counters().decodeSteps),
            std::make_tuple(0u, 0u, 0u, 0u, 0u));
  // The cleared last token is -1, not 0 like the counters.
  EXPECT_EQ(dialog->counters().lastToken, -1);
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
  EXPECT_TRUE(dunmar::DialogTestAccess::unprocessedTokens(*dialog).empty());
  EXPECT_TRUE(dunmar::DialogTestAccess::unprocessedEmbedding(*dialog).empty());
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*dialog).pieces.empty());
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*dialog).matchStarts.empty());
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).prompt.count, 0u);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).generate.count, 0u);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).promptRate, 0.0f);
  // The init and getEngine records and the stored token count survive; only the prompt and
  // generate records and the rate are cleared.
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).init.count, 1u);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).getEngine.count, 1u);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).promptTokens, 30u);
  EXPECT_EQ(sampler.rng, std::mt19937(7));
  EXPECT_FALSE(dialog->m_busy.load());
  EXPECT_FALSE(dialog->m_cancel.load());
  EXPECT_FALSE(dialog->failed());
  EXPECT_TRUE(dialog->m_lastError.empty());

  // A fatal failure outlives the reset.
  dialog->error("gone");
  dialog->reset();
  // The ordinary error flag is down, so failed() is true here through the fatal flag alone.
  EXPECT_TRUE(dialog->failed());
  EXPECT_TRUE(dialog->m_fatal.load());
  EXPECT_FALSE(dialog->m_error.load());
}

TEST_F(Controls, ResetLogsOnlyWhenAdmitted) {
  CapturingLogger quiet(2);
  // An environment of its own keeps the fixture's level 4 logger from taking part.
  auto env = tevra::test::makeTestEnv(json{{"path", {{"models", fixture.dir().string()}}}});
  env->addLogger(quiet.logger());
  json config = fixture.config();
  auto d = dunmar::Dialog::create(env, "dialog3", config);
  d->reset();
  EXPECT_TRUE(quiet.lines().empty());
}

TEST_F(Controls, PauseReachesEveryEngineInMapOrder) {
  ScriptedEngine::clearCalls();
  dialog->pauseQuery();
  // The dialog keeps its own flag besides passing the request to the engines.
  EXPECT_TRUE(dunmar::DialogTestAccess::pauseRequested(*dialog).load());
  std::vector<std::string> expected;
  for (const std::string& role : engineOrder()) expected.push_back(role + ".pauseQuery");
  EXPECT_EQ(ScriptedEngine::calls(), expected);
  // reset leaves a pending request for the next query.
  dialog->reset();
  EXPECT_TRUE(dunmar::DialogTestAccess::pauseRequested(*dialog).load());
}

TEST(DialogKpis, Rates) {
  tevra::test::DialogFixture fixture;
  auto d = dunmar::Dialog::create(fixture.env(), "dialog0", fixture.config());
  struct Case {
    uint32_t tokens;
    uint64_t micros;
    float rate;
  };
  // The rate is tokens x 1,000,000 / microseconds: 10 tokens in 25000 give 400 per second. A time
  // of zero gives 1.0 instead of a division by zero.
  for (const Case& c : std::vector<Case>{{10, 25000, 400.0f}, {100, 50, 2000000.0f},
                                         {3, 1000, 3000.0f}, {4, 0, 1.0f}}) {
    dunmar::DialogTestAccess::counters(*d).nPrompt = c.tokens;
    dunmar::DialogTestAccess::kpis(*d).prompt.last = c.micros;
    dunmar::DialogTestAccess::counters(*d).decodeSteps = c.tokens;
    // One more token than decode steps shows which count the rate uses: 11 tokens in 25000
    // microseconds would give 440, not 400.
    dunmar::DialogTestAccess::counters(*d).nGenerated = c.tokens + 1;
    dunmar::DialogTestAccess::kpis(*d).generate.last = c.micros;
    // The derived fields are refreshed by the kpis() call itself, so it has to follow the changes
    // to counters and times.
    const dunmar::DialogKpis& k = d->kpis();
    EXPECT_FLOAT_EQ(k.promptRate, c.rate) << c.tokens << " in " << c.micros;
    EXPECT_FLOAT_EQ(k.generateRate, c.rate) << c.tokens << " in " << c.micros;
    EXPECT_EQ(k.promptTokens, c.tokens);
    EXPECT_EQ(k.generatedTokens, c.tokens + 1);
  }
  // Zero counts keep the previous values.
  dunmar::DialogTestAccess::counters(*d).nPrompt = 0;
  dunmar::DialogTestAccess::counters(*d).decodeSteps = 0;
  // A generated token without a decode step does not refresh the record: the count stays at 5 from
  // the last case.
  dunmar::DialogTestAccess::counters(*d).nGenerated = 1;
  dunmar::DialogTestAccess::kpis(*d).prompt.last = 7;
  dunmar::DialogTestAccess::kpis(*d).generate.last = 7;
  const dunmar::DialogKpis& k = d->kpis();
  EXPECT_EQ(k.promptTokens, 4u);
  EXPECT_EQ(k.generatedTokens, 5u);
  EXPECT_FLOAT_EQ(k.promptRate, 1.0f);
  EXPECT_FLOAT_EQ(k.generateRate, 1.0f);
}

TEST(DialogKpis, SummaryLine) {
  dunmar::DialogKpis k;
  k.init.add(1500);
  k.prompt.add(2000);
  k.prompt.add(3000);
  k.promptRate = 400.0f;
  k.generateRate = 12.5f;
  // An empty record keeps its minimum at the largest 64-bit value, which divided by 1000 prints as
  // this number. Its average prints as 0.00.
  const std::string empty =
      "last:0.00 total:0.00 min:18446744073709552.00 max:0.00 avg:0.00 (msec) count:0";
  // Times are stored in microseconds and printed in milliseconds, so 2000 and 3000 give a total of
  // 5.00 and an average of 2.50. The double space before the rates is the separator followed by a
  // fixed space.
  EXPECT_EQ(dunmar::Dialog::kpisToString(k, " ", 1),
            "init:[last:1.50 total:1.50 min:1.50 max:1.50 avg:1.50 (msec) count:1] "
            "prompt:[last:3.00 total:5.00 min:2.00 max:3.00 avg:2.50 (msec) count:2] "
            "generate:[" + empty + "] save:[" + empty + "] restore:[" + empty +
                "]  tps-prompt:400.00 tps-generate:12.50");
  // With a last argument of 1, only the first character of the separator is used, so the x does
  // not appear between the records.
  const std::string line = dunmar::Dialog::kpisToString(k, "|x", 1);
  EXPECT_NE(line.find("count:1]|prompt:["), std::string::npos);
  EXPECT_NE(line.find("]| tps-prompt:400.00"), std::string::npos);
}

}  // namespace dialog_controls_test
}  // namespace
