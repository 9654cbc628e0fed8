// Acceptance of the "eaglet" dialog over an evaluated tree: the path followed, the token the
// target adds, the target's keep mask, the draft's run over the accepted tokens, and the ways
// the walk ends early or fails.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EagletFixture.hpp"
#include "RowsEngine.hpp"
#include "dunmar/dialog/GrammarMatcher.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "support/DialogTestAccess.hpp"

namespace {
namespace eaglet_acceptance_test {

using nlohmann::json;
using tevra::test::EagletFixture;
using tevra::test::kEagletRowBytes;
using tevra::test::RowsEngine;

enum : int32_t { kRoot = 50, a = 10, b, c, d, e, z, q };

// A grammar that accepts everything and reports its end after `terminateAfter` tokens.
class FakeGrammar : public dunmar::GrammarMatcher {
 public:
  bool acceptToken(int32_t) override { return ++accepted, true; }
  bool acceptTokens(const std::vector<int32_t>& tokens) override { return accepted += static_cast<int>(tokens.size()), true; }
  void rollback(uint32_t count) override {
    rolledBack.push_back(count);
    accepted -= static_cast<int>(count);
  }
  bool maskLogits(dunmar::Tensor&) override { return maskResult; }
  std::string forcedText() override { return ""; }
  bool isTerminated() override { return terminateAfter >= 0 && accepted >= terminateAfter; }
  int accepted = 0;
  int terminateAfter = -1;
  bool maskResult = true;
  std::vector<uint32_t> rolledBack;
};

class EagletAcceptance : public ::testing::Test {
 public:
  void SetUp() override {
    dialog = f.make(f.config());
    dunmar::DialogTestAccess::tokenToEmbedding(*dialog) = EagletFixture::t2e();
    dialog->embeddingByteSize = static_cast<int32_t>(kEagletRowBytes);
    draft = std::make_unique<RowsEngine>(*dunmar::DialogTestAccess::ctx(*dialog));
    target = std::make_unique<RowsEngine>(*dunmar::DialogTestAccess::ctx(*dialog));
    draft->anyRows = true;
    // Node 0 the root; two branches spell a, b, c (nodes 1, 3, 5 then d at 7; nodes 2, 4, 6);
    // the target's rows pick a, b, b, c, c, e, z, q.
    dialog->beginDraftTree(kRoot);
    dialog->treeTokens = {kRoot, a, a, b, b, c, c, d};
    dialog->treeParents = {-1, 0, 0, 1, 2, 3, 4, 5};
    dialog->treeProbs.assign(8, 0.5f);
    auto& s = dialog->sequences;
    s[0].valid = true;
    s[0].tokens = {a, b, c, d};
    s[0].nodes = {0, 1, 3, 5, 7};
    s[1].valid = true;
    s[1].tokens = {q};
    s[1].nodes = {0, 1};
    s[3].valid = true;
    s[3].tokens = {a, b, c};
    s[3].nodes = {0, 2, 4, 6};
    dialog->treeEvaluated = true;
    const std::vector<int32_t> picks{a, b, b, c, c, e, z, q};
    logits.assign(picks.size() * 97, 0.0f);
    for (size_t r = 0; r < picks.size(); ++r) logits[r * 97 + static_cast<size_t>(picks[r])] = 5.0f;
    dialog->targetLogits.data = logits.data();
    dialog->targetLogits.type = dunmar::Tensor::FLOAT_32;
    dialog->targetLogits.count = logits.size();
    dialog->targetLogits.borrowed = true;
    for (size_t k = 0; k < dialog->treeTokens.size(); ++k) {
      tevra::test::embeddingRow(dialog->treeTokens[k], target->inputs.data() + k * kEagletRowBytes, kEagletRowBytes);
    }
    dialog->targetPast = 20;
    dialog->draftPast = 20;
  }

  std::vector<int32_t> accept() { return dialog->acceptFromTree(*draft, *target); }

  EagletFixture f;
  std::unique_ptr<dunmar::EagletDialog> dialog;
  std::unique_ptr<RowsEngine> draft;
  std::unique_ptr<RowsEngine> target;
  std::vector<float> logits;
};

TEST_F(EagletAcceptance, TheHigherRecordOfTwoAgreeingPathsIsFollowed) {
  EXPECT_EQ(accept(), (std::vector<int32_t>{a, b, c, z}));
  // The target keeps the root and the path of record 3, the draft runs the three accepted
  // tokens (the target's input rows of that path) and the target's own token, with the
  // target's hidden rows of the path.
  ASSERT_EQ(target->keeps.size(), 1u);
  EXPECT_EQ(target->keeps[0], (std::vector<bool>{true, false, true, false, true, false, true, false}));
  EXPECT_EQ(target->commits, (std::vector<size_t>{23}));
  ASSERT_EQ(draft->calls.size(), 1u);
  EXPECT_EQ(draft->calls[0].tokens, (std::vector<int32_t>{a, b, c, z}));
  EXPECT_EQ(draft->calls[0].rows, (std::vector<int32_t>{0, 2, 4, 6}));
  EXPECT_EQ(draft->calls[0].start, 0);
  EXPECT_TRUE(draft->calls[0].attention.empty());
  EXPECT_EQ(draft->commits, (std::vector<size_t>{24}));
  EXPECT_EQ(dialog->draftPast, 24u);
  EXPECT_FALSE(dialog->sequences[3].valid);
  // The next tree begins at the target's token.
  EXPECT_EQ(dialog->treeTokens, (std::vector<int32_t>{z}));
  EXPECT_EQ(dialog->sequences[0].tokens, (std::vector<int32_t>{z}));
  EXPECT_FALSE(dialog->failed());
}

TEST_F(EagletAcceptance, WalksEndedEarly) {
  // A row beyond the budget ends the walk at the token sampled last; it is not added twice.
  dialog->settings.targetBudget = 4;
  EXPECT_EQ(accept(), (std::vector<int32_t>{a, b}));
  EXPECT_EQ(target->keeps.at(0), (std::vector<bool>{true, false, true, false, false, false, false, false}));
  EXPECT_EQ(target->commits, (std::vector<size_t>{21}));
  EXPECT_EQ(draft->calls.at(0).tokens, (std::vector<int32_t>{a, b}));
  EXPECT_EQ(draft->calls.at(0).rows, (std::vector<int32_t>{0, 2}));

  // A grammar that ends after two tokens: the same, and the grammar is rolled back.
  SetUp();
  auto grammar = std::make_unique<FakeGrammar>();
  FakeGrammar& g = *grammar;
  g.terminateAfter = 2;
  dunmar::DialogTestAccess::grammarMatcher(*dialog) = std::move(grammar);
  EXPECT_EQ(accept(), (std::vector<int32_t>{a, b}));
  EXPECT_EQ(g.rolledBack, (std::vector<uint32_t>{2}));
  EXPECT_EQ(target->commits, (std::vector<size_t>{21}));
  dunmar::DialogTestAccess::grammarMatcher(*dialog).reset();
}

TEST_F(EagletAcceptance, FailuresGiveMinusOne) {
  struct Case {
    const char* name;
    std::function<void(EagletAcceptance&)> arrange;
    std::string error;
  };
  const std::vector<Case> cases{
      {"target commit", [](EagletAcceptance& t) { t.target->refuseCommit = 1; }, "error in updateKV"},
      {"draft commit", [](EagletAcceptance& t) { t.draft->refuseCommit = 1; }, "updateKV failed for draft model"},
      {"no token", [](EagletAcceptance& t) { t.dialog->targetLogits = dunmar::Tensor(); },
       "Sampling failed: the sampler returned no token."},
      {"no row at depth 0", [](EagletAcceptance& t) { t.dialog->settings.targetBudget = 0; }, ""},
      {"grammar mask",
       [](EagletAcceptance& t) {
         auto grammar = std::make_unique<FakeGrammar>();
         grammar->maskResult = false;
         dunmar::DialogTestAccess::grammarMatcher(*t.dialog) = std::move(grammar);
       },
       "Grammar maskLogits failed in sampleFromTargetModel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*this);
    EXPECT_EQ(accept(), (std::vector<int32_t>{-1}));
    if (!c.error.empty()) {
      EXPECT_TRUE(dialog->m_error.load());
      EXPECT_EQ(dialog->m_lastError, c.error);
    }
  }
}

TEST_F(EagletAcceptance, WithoutATreeOnlyTheTargetsTokenIsTaken) {
  // After the prompt: no record is valid and the target's rows are its prompt run's.
  dialog->beginEmptyDraftTree(kRoot);
  dialog->treeEvaluated = false;
  dialog->lastRunRow = 43;
  EXPECT_EQ(accept(), (std::vector<int32_t>{a}));
  EXPECT_TRUE(target->commits.empty());  // the prompt is committed already
  EXPECT_EQ(draft->calls.at(0).rows, (std::vector<int32_t>{43}));
  EXPECT_EQ(draft->calls.at(0).tokens, (std::vector<int32_t>{a}));
  EXPECT_EQ(dialog->draftPast, 21u);
}

}  // namespace eaglet_acceptance_test
}  // namespace
