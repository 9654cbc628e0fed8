// The "spec-dec" prompt with "parallel": both engines run the prompt on threads of their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/dialog/Dialog.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_spec_dec_concurrency_test {

using nlohmann::json;
using tevra::test::ScriptedEngine;

// The tests find the prompt step in the engines' call log by this vector's printed form, "[30, 31,
// 32, 33]".
const std::vector<int32_t> kPrompt{30, 31, 32, 33};

// Flattens an answer into "text:code" strings, so that two runs compare with a single ==. The
// result is written only when process returns: if it throws, the caller's value stays as it was.
std::vector<std::string> answer(dunmar::Dialog& dialog, bool& result) {
  std::vector<std::string> pieces;
  std::vector<int32_t> tokens = kPrompt;
  result = dialog.process(tokens, [&](const std::string& text, dunmar::Sentence::Code code) {
    pieces.push_back(fmt::format("{}:{}", text, static_cast<int>(code)));
    return true;
  });
  return pieces;
}

TEST(SpecDecParallel, PromptStepsRunOnTwoThreads) {
  tevra::test::DialogFixture fixture;
  const json model{{"seed", 21}, {"eos-at", {24}}};
  // The draft is the same model made to differ on about half of the contexts, so the answer also
  // depends on drafts being rejected properly.
  json draft = model;
  draft["differ"] = 0.5;
  json cfg = fixture.sequenceConfig("spec-dec", model, draft);
  std::vector<std::vector<std::string>> answers;
  for (const bool parallel : {false, true}) {
    cfg["parallel"] = parallel;
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", cfg);
    // Clearing after the creation leaves only this query's calls in the log.
    ScriptedEngine::clearCalls();
    bool result = false;
    answers.push_back(answer(*dialog, result));
    EXPECT_TRUE(result);
    const std::vector<std::string> calls = ScriptedEngine::calls();
    const std::vector<std::thread::id> threads = ScriptedEngine::callThreads();
    const std::string prompt = fmt::format("{}", kPrompt);
    // The call list and the thread list run in step: entry i of one belongs to entry i of the
    // other. A missing call gives a default thread id, which differs from every running thread's
    // and would satisfy the inequalities below, so the expectation inside is what reports it.
    const auto threadOf = [&](const std::string& role) {
      const auto it = std::find(calls.begin(), calls.end(), role + ".process(" + prompt + ")");
      EXPECT_NE(it, calls.end()) << role;
      return it == calls.end() ? std::thread::id() : threads[static_cast<size_t>(it - calls.begin())];
    };
    const std::thread::id draftThread = threadOf("secondary");
    const std::thread::id targetThread = threadOf("primary");
    if (parallel) {
      // Three inequalities are needed: the two prompts could differ from each other while one of
      // them still ran on the caller's thread.
      EXPECT_NE(draftThread, targetThread);
      EXPECT_NE(draftThread, std::this_thread::get_id());
      EXPECT_NE(targetThread, std::this_thread::get_id());
    } else {
      EXPECT_EQ(draftThread, std::this_thread::get_id());
      EXPECT_EQ(targetThread, std::this_thread::get_id());
    }
  }
  // Threads may change where the prompt runs, but not one piece or code of the answer.
  EXPECT_EQ(answers[0], answers[1]);
}

// An engine that throws in its prompt thread fails the query like one that returns nothing.
TEST(SpecDecParallel, ThrowInAPromptThreadAborts) {
  tevra::test::DialogFixture fixture;
  const json model{{"seed", 22}};
  json cfg = fixture.sequenceConfig("spec-dec", model, model);
  cfg["parallel"] = true;
  for (const auto& [role, message] : std::vector<std::pair<std::string, std::string>>{
           {"secondary", "draft engine prompt processing failed"},
           {"primary", "target engine prompt processing failed"}}) {
    SCOPED_TRACE(role);
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", cfg);
    auto& engine = dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at(role));
    // Calls are counted from 0, and an engine's call 0 is its prompt step.
    engine.failCall = 0;
    engine.failThrows = true;
    // Starts as true so that the false below must come from process.
    bool result = true;
    const std::vector<std::string> pieces = answer(*dialog, result);
    EXPECT_FALSE(result);
    // The only piece is the abort: empty text with code 4. No token is delivered before both
    // prompts have succeeded.
    EXPECT_EQ(pieces, std::vector<std::string>{":4"});
    EXPECT_EQ(dialog->m_lastError, message);
  }
}

// A full context met inside either engine's prompt thread is the query's status (the context
// exception), not a failure: the engine that went on is taken back to the committed past, and
// the next query is answered as by a fresh dialog.
TEST(SpecDecParallel, FullContextInAPromptThreadIsTheContextLimit) {
  tevra::test::DialogFixture fixture;
  const json model{{"seed", 22}, {"eos-at", {24}}};
  json cfg = fixture.sequenceConfig("spec-dec", model, model);
  cfg["parallel"] = true;
  // The answer of an untouched dialog is the yardstick for the query that follows the exception.
  bool fresh = false;
  const std::vector<std::string> expected = answer(*dunmar::Dialog::create(fixture.env(), "spd", cfg), fresh);
  ASSERT_TRUE(fresh);
  for (const auto& [role, other] : std::vector<std::pair<std::string, std::string>>{{"secondary", "primary"},
                                                                                     {"primary", "secondary"}}) {
    SCOPED_TRACE(role);
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", cfg);
    auto& engine = dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at(role));
    engine.failCall = 0;
    engine.failContextLimit = true;
    ScriptedEngine::clearCalls();
    bool result = true;
    EXPECT_THROW(answer(*dialog, result), tevra::ContextLimitException);
    EXPECT_FALSE(dialog->failed());
    // Neither engine's prompt counts as committed, although one of them processed it in full.
    EXPECT_EQ(dialog->counters().nPast, 0u);
    const std::vector<std::string> calls = ScriptedEngine::calls();
    // The other engine finished its prompt and holds 4 tokens. Without the step back to 0 the next
    // query would start on a cache longer than the dialog's past.
    EXPECT_NE(std::find(calls.begin(), calls.end(), other + ".updateKV(0)"), calls.end()) << fmt::format("{}", calls);
    // The injected limit strikes call 0 only, so the same dialog can now answer.
    EXPECT_EQ(answer(*dialog, result), expected);
    EXPECT_TRUE(result);
  }
}

}  // namespace dialog_spec_dec_concurrency_test
}  // namespace
