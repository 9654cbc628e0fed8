// Pausing the "ssd-q1" dialog from a second thread in its prompt (state 1), its first step
// (state 2) and a tree step (state 3), then resuming: the answer is the uninterrupted one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_ssd_pause_concurrency_test {

namespace Sentence = dunmar::Sentence;
using dunmar::SelfSpecDecDialog;
using nlohmann::json;
using tevra::test::ScriptedEngine;
using Pieces = std::vector<std::pair<std::string, Sentence::Code>>;

constexpr uint64_t F = 16;

class SsdPause : public ::testing::Test {
 protected:
  tevra::test::DialogFixture fixture;

  std::unique_ptr<SelfSpecDecDialog> make(const json& model) {
    json c = fixture.sequenceConfig("ssd-q1", model, nullptr, 256);
    c["engine"][0]["forecast"] = {{"prefix", F}, {"accuracy", 0.5}, {"seed", 9}};
    c["engine"][0]["restore-count"] = F;
    c["branches"] = json::parse("[[3], [2, 1]]");
    std::unique_ptr<dunmar::Dialog> dialog = dunmar::Dialog::create(fixture.env(), "ssd", c);
    return std::unique_ptr<SelfSpecDecDialog>(dynamic_cast<SelfSpecDecDialog*>(dialog.release()));
  }

  static ScriptedEngine& engine(dunmar::Dialog& dialog) {
    return dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(dialog).at("primary"));
  }

  static dunmar::Dialog::TextCallback collect(Pieces& pieces) {
    return [&pieces](const std::string& text, Sentence::Code code) {
      pieces.emplace_back(text, code);
      return true;
    };
  }

  // The engine's `call`-th step over more than `pauseAt` positions asks a second thread to
  // pause the dialog and waits for it.
  static void pauseAtStep(SelfSpecDecDialog& dialog, size_t pauseAt, int call) {
    ScriptedEngine& e = engine(dialog);
    e.pauseAt = pauseAt;
    auto seen = std::make_shared<int>(0);
    e.midProcess = [&dialog, seen, call] {
      if ((*seen)++ != call) return;
      std::thread pauser([&dialog] { dialog.pauseQuery(); });
      pauser.join();
    };
  }
};

TEST_F(SsdPause, ResumedAnswersAreTheUninterruptedOne) {
  const json model{{"seed", 31}, {"eos-at", {40}}};
  const std::vector<int32_t> prompt{20, 21, 22};
  Pieces expected;
  {
    auto dialog = make(model);
    std::vector<int32_t> tokens = prompt;
    ASSERT_TRUE(dialog->process(tokens, collect(expected)));
    ASSERT_GT(expected.size(), 20u);
  }
  struct Case {
    size_t pauseAt;
    int call;  // which step over more than pauseAt positions
    uint8_t state;
  };
  // The prompt (3 positions), the first step (3), the tree steps (24 each).
  const std::vector<Case> cases{{2, 0, 1}, {2, 1, 2}, {2, 2, 3}, {2, 4, 3}, {20, 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("pause at {} in step {}", c.pauseAt, c.call));
    auto dialog = make(model);
    pauseAtStep(*dialog, c.pauseAt, c.call);
    Pieces pieces;
    std::vector<int32_t> tokens = prompt;
    const uint32_t before = dialog->counters().nPast;
    ASSERT_TRUE(dialog->process(tokens, collect(pieces)));
    ASSERT_EQ(dunmar::PausedQuery::toByte(dunmar::DialogTestAccess::pausedQuery(*dialog).state()), c.state);
    if (c.state == 1) {
      // Two of three prompt tokens are in the cache, the third waits.
      EXPECT_EQ(dialog->counters().nPast, before + 2);
      EXPECT_EQ(dialog->counters().nPrompt, 2u);
      EXPECT_EQ(dunmar::DialogTestAccess::unprocessedTokens(*dialog), std::vector<int32_t>{22});
      EXPECT_TRUE(pieces.empty());
    }
    std::vector<int32_t> held = dunmar::DialogTestAccess::unprocessedTokens(*dialog);
    if (c.state == 3) {
      EXPECT_EQ(held.size(), dialog->m_treeSize);
    }
    ScriptedEngine::clearCalls();
    // The query layer hands the held tokens back on RESUME.
    tokens = held;
    ASSERT_TRUE(dialog->process(tokens, collect(pieces)));
    EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
    EXPECT_EQ(pieces, expected);
    EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
    if (c.state == 3) {
      // The stored tree runs first; no new first token is sampled.
      for (const std::string& call : ScriptedEngine::calls()) {
        if (call.rfind("primary.process", 0) != 0) continue;
        const std::string tree = fmt::format("{}", held);
        EXPECT_EQ(call.rfind("primary.processTree(" + tree.substr(0, tree.size() - 1), 0), 0u) << call;
        break;
      }
    }
  }
}

}  // namespace dialog_ssd_pause_concurrency_test
}  // namespace
