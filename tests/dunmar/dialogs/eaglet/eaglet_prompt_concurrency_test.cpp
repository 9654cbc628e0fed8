// The "eaglet" prompt: the target on a worker thread and the draft on the caller's take their
// steps in turns; every failure of either run joins the worker, releases both engines and
// leaves the dialog ready for the next query.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "EagletFixture.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"

namespace {
namespace eaglet_prompt_concurrency_test {

using nlohmann::json;
using tevra::test::EagletFixture;
using tevra::test::ScriptedEngine;
using Code = dunmar::Sentence::Code;

std::vector<int32_t> prompt(size_t n) {
  std::vector<int32_t> tokens(n);
  for (size_t i = 0; i < n; ++i) tokens[i] = static_cast<int32_t>((5 + 3 * i) % 90);
  return tokens;
}

class EagletPrompt : public ::testing::Test {
 protected:
  json config() const {
    const json model{{"seed", 13}, {"eos-at", {40}}};
    json draftModel = model;
    draftModel["differ"] = 0.4;
    return f.config({{"n-branches", 2}, {"draft-len", 3}}, {{"sequence", model}, {"ar-width", 4}},
                    {{"sequence", draftModel}, {"ar-width", 4}});
  }
  EagletFixture f;
};

TEST_F(EagletPrompt, StepsAlternateTargetFirst) {
  auto dialog = f.make(config());
  ScriptedEngine::clearCalls();
  const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, prompt(11));
  EXPECT_TRUE(answer.result);
  // 11 positions are three target steps (4, 4, 3); the draft's 10 are three as well.
  std::vector<std::string> steps;
  std::vector<std::thread::id> threads;
  const std::vector<std::string> calls = ScriptedEngine::calls();
  const std::vector<std::thread::id> callThreads = ScriptedEngine::callThreads();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].find(".step(") == std::string::npos) continue;
    steps.push_back(calls[i]);
    threads.push_back(callThreads[i]);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"primary.step(0)", "secondary.step(0)", "primary.step(1)",
                                             "secondary.step(1)", "primary.step(2)", "secondary.step(2)"}));
  ASSERT_EQ(threads.size(), 6u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[1], std::this_thread::get_id());
  EXPECT_EQ(dialog->rowsPerTargetStep, 4u);
  EXPECT_TRUE(EagletFixture::engine(*dialog, "secondary").violations.empty());
}

// Each failure ends the query with false (or the draft's exception) and ABORT last; nothing
// waits for ever, and the next query gives what a fresh dialog gives.
TEST_F(EagletPrompt, FailuresReleaseTheTurnsAndTheWorker) {
  struct Case {
    const char* name;
    const char* role;
    bool throws;
    bool kv;  // a commit fails instead of a step
    int call;
    std::string error;
  };
  const std::vector<Case> cases{
      {"draft step", "secondary", false, false, 0, "draft engine prompt processing failed"},
      {"draft throw", "secondary", true, false, 0, ""},
      {"target step", "primary", false, false, 0, "target engine prompt processing failed"},
      {"target throw", "primary", true, false, 0, "target engine prompt processing failed"},
      {"target commit", "primary", false, true, 0, "target KV update failed"},
      {"draft commit", "secondary", false, true, 0, "draft KV update failed"},
      {"acceptance commit", "primary", false, true, 1, "error in accept_from_tree"},
  };
  const std::vector<int32_t> p = prompt(11);
  std::string fresh;
  {
    auto dialog = f.make(config());
    fresh = EagletFixture::query(*dialog, p).text();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = f.make(config());
    tevra::test::EagletEngine& engine = EagletFixture::engine(*dialog, c.role);
    if (c.kv) {
      engine.failKvCall = c.call;
    } else {
      engine.failCall = c.call;
      engine.failThrows = c.throws;
    }
    if (c.throws && std::string(c.role) == "secondary") {
      EXPECT_THROW(EagletFixture::query(*dialog, p), std::runtime_error);
    } else {
      const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, p);
      EXPECT_FALSE(answer.result);
      ASSERT_FALSE(answer.pieces.empty());
      EXPECT_EQ(answer.pieces.back().second, dunmar::Sentence::ABORT);
      size_t aborts = 0;
      for (const auto& piece : answer.pieces) aborts += piece.second == dunmar::Sentence::ABORT ? 1 : 0;
      EXPECT_EQ(aborts, 1u);
      EXPECT_EQ(dialog->m_lastError, c.error);
    }
    EXPECT_EQ(EagletFixture::engine(*dialog, "primary").turn, nullptr);
    EXPECT_EQ(EagletFixture::engine(*dialog, "secondary").turn, nullptr);
    EXPECT_FALSE(EagletFixture::engine(*dialog, "primary").parallelMode);
    // As the query layer does before a query: the failure belonged to the last one.
    dialog->m_error.store(false);
    engine.m_error.store(false);
    if (!c.kv || c.call == 0) {
      dialog->reset();
      const tevra::test::EagletAnswer again = EagletFixture::query(*dialog, p);
      EXPECT_TRUE(again.result);
      EXPECT_EQ(again.text(), fresh);
    }
  }
}

}  // namespace eaglet_prompt_concurrency_test
}  // namespace
