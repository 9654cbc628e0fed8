// Jump-forward of the "eaglet" dialog over tokens a grammar forces: both engines take them in
// one prefill each, they are streamed, and a failed prefill leaves both engines and the grammar
// as they were.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EagletFixture.hpp"
#include "dunmar/dialog/GrammarMatcher.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "support/DialogTestAccess.hpp"

namespace {
namespace eaglet_jump_forward_test {

using nlohmann::json;
using tevra::test::charToken;
using tevra::test::EagletFixture;

// Accepts every token; forces `text` once, after `after` tokens.
class ForcingGrammar : public dunmar::GrammarMatcher {
 public:
  bool acceptToken(int32_t token) override {
    accepted.push_back(token);
    return true;
  }
  bool acceptTokens(const std::vector<int32_t>& tokens) override {
    if (rejectForced) return false;
    accepted.insert(accepted.end(), tokens.begin(), tokens.end());
    return true;
  }
  void rollback(uint32_t count) override {
    rolledBack.push_back(count);
    accepted.resize(accepted.size() - count);
  }
  bool maskLogits(dunmar::Tensor&) override { return true; }
  std::string forcedText() override {
    if (forced || accepted.size() < after) return "";
    forced = true;
    return text;
  }
  bool isTerminated() override { return false; }

  std::string text = "abc";
  size_t after = 1;
  bool forced = false;
  bool rejectForced = false;
  std::vector<int32_t> accepted;
  std::vector<uint32_t> rolledBack;
};

class EagletJumpForward : public ::testing::Test {
 protected:
  std::unique_ptr<dunmar::EagletDialog> make() {
    const json model{{"seed", 4}, {"eos-at", {30}}};
    json draftModel = model;
    draftModel["differ"] = 0.3;
    auto dialog = f.make(f.config({{"n-branches", 2}, {"draft-len", 3}}, {{"sequence", model}}, {{"sequence", draftModel}}));
    auto grammar = std::make_unique<ForcingGrammar>();
    this->grammar = grammar.get();
    dunmar::DialogTestAccess::grammarMatcher(*dialog) = std::move(grammar);
    return dialog;
  }

  const std::vector<int32_t> p{3, 9, 14, 20, 33, 41};
  EagletFixture f;
  ForcingGrammar* grammar = nullptr;
};

TEST_F(EagletJumpForward, ForcedTokensArePrefilledOnBothEnginesAndStreamed) {
  auto dialog = make();
  const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, p);
  EXPECT_TRUE(answer.result);
  ASSERT_GE(answer.pieces.size(), 6u);
  EXPECT_EQ(answer.pieces[2].first, "a");
  EXPECT_EQ(answer.pieces[3].first, "b");
  EXPECT_EQ(answer.pieces[4].first, "c");
  EXPECT_EQ(dunmar::DialogTestAccess::jumpForwardTokens(*dialog), 3u);

  auto& target = EagletFixture::engine(*dialog, "primary");
  auto& draft = EagletFixture::engine(*dialog, "secondary");
  EXPECT_TRUE(target.violations.empty());
  EXPECT_TRUE(draft.violations.empty());
  // The first token streamed had not reached the target yet: it goes first, then the forced
  // ones, each recorded at its position.
  const int32_t first = draft.featureSteps.at(1).tokens.at(0);
  const int32_t pos = static_cast<int32_t>(p.size());
  const std::vector<std::pair<int32_t, int32_t>> expected{
      {first, pos}, {charToken('a'), pos + 1}, {charToken('b'), pos + 2}, {charToken('c'), pos + 3}};
  ASSERT_GE(target.checkpoint.size(), 4u);
  const std::vector<std::pair<int32_t, int32_t>> recorded(target.checkpoint.begin(), target.checkpoint.begin() + 4);
  EXPECT_EQ(recorded, expected);
  std::vector<int32_t> fed = p;
  fed.insert(fed.end(), {first, charToken('a'), charToken('b'), charToken('c')});
  ASSERT_GE(target.cache.size(), fed.size());
  EXPECT_EQ(std::vector<int32_t>(target.cache.begin(), target.cache.begin() + static_cast<std::ptrdiff_t>(fed.size())), fed);
  // The draft took them as tokens; the acceptance after it reads the row of the prefill's last
  // position (4 positions in steps of 4).
  bool tokenStep = false;
  for (const std::string& call : tevra::test::ScriptedEngine::calls()) {
    tokenStep = tokenStep || call == fmt::format("secondary.process([{}, {}, {}])", charToken('a'), charToken('b'), charToken('c'));
  }
  EXPECT_TRUE(tokenStep);
  EXPECT_EQ(draft.featureSteps.at(2).rows, (std::vector<int32_t>{3}));
  // The grammar holds every token streamed.
  EXPECT_EQ(grammar->accepted.size(), dialog->counters().nGenerated);
}

TEST_F(EagletJumpForward, OneForcedTokenIsNoJump) {
  auto dialog = make();
  grammar->text = "a";
  const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, p);
  EXPECT_TRUE(answer.result);
  EXPECT_TRUE(grammar->forced);
  EXPECT_EQ(dunmar::DialogTestAccess::jumpForwardTokens(*dialog), 0u);
  EXPECT_TRUE(EagletFixture::engine(*dialog, "primary").checkpoint.empty());
}

TEST_F(EagletJumpForward, FailuresRollBack) {
  {
    auto dialog = make();
    auto& target = EagletFixture::engine(*dialog, "primary");
    EagletFixture::engine(*dialog, "secondary").refuseTokenSteps = true;
    const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, p);
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(answer.pieces.back().second, dunmar::Sentence::ABORT);
    EXPECT_EQ(dialog->m_lastError, "jump-forward prefill failed");
    // The target is back where it was: its position, its checkpoints and its cache.
    EXPECT_EQ(dialog->targetPast, p.size());
    EXPECT_TRUE(target.checkpoint.empty());
    EXPECT_EQ(target.cache, p);
    EXPECT_EQ(grammar->rolledBack.back(), 3u);
    EXPECT_EQ(grammar->accepted.size(), 1u);
  }
  {
    auto dialog = make();
    grammar->rejectForced = true;
    const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, p);
    EXPECT_FALSE(answer.result);
    EXPECT_EQ(dialog->m_lastError, "Grammar rejected jump-forward sequence");
    EXPECT_TRUE(EagletFixture::engine(*dialog, "primary").checkpoint.empty());
  }
}

}  // namespace eaglet_jump_forward_test
}  // namespace
