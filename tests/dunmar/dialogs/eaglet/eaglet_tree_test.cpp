// The draft token tree of the "eaglet" dialog over a draft whose output rows are scripted:
// growth, selection, end tokens, capacity, early stop, the level masks and feature rows, and
// pruning to the target's budget.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "EagletFixture.hpp"
#include "RowsEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogTestAccess.hpp"

namespace {
namespace eaglet_tree_test {

using nlohmann::json;
using tevra::test::EagletFixture;
using tevra::test::RowsEngine;

constexpr int32_t kRoot = 50;
constexpr int32_t kEnd = tevra::test::kEosToken;
// Candidate tokens of the golden tree, named by letter.
enum : int32_t { A = 1, B, C, D, E, F, G, H, I, J, K, L };
constexpr int32_t kThird = 90;  // the third most likely token of every row

class EagletTree : public ::testing::Test {
 protected:
  void SetUp() override {
    json c = f.config({{"n-branches", 2}, {"draft-len", 4}});
    c["sampler"]["temp"] = 1.0;
    dialog = f.make(c);
    dunmar::DialogTestAccess::tokenToEmbedding(*dialog) = EagletFixture::t2e();
    draft = std::make_unique<RowsEngine>(*dunmar::DialogTestAccess::ctx(*dialog));
    target = std::make_unique<RowsEngine>(*dunmar::DialogTestAccess::ctx(*dialog));
    dialog->draftPast = 10;
  }

  // The first row comes from the acceptance's run; the script has the draft's runs.
  void grow(bool kvCache, std::vector<std::vector<std::pair<int32_t, int32_t>>> runs) {
    dialog->settings.draftKvCache = kvCache;
    dialog->beginDraftTree(kRoot);
    draft->calls.clear();
    draft->script = {{{A, B}}};
    draft->script.insert(draft->script.end(), runs.begin(), runs.end());
    // The acceptance's run leaves the row of the root's next token.
    const std::vector<uint8_t> root(tevra::test::kEagletRowBytes);
    draft->process(root, nullptr, std::vector<int32_t>{0}, 0, true, std::vector<int32_t>(), dialog->draftLogits,
                   false);
    draft->calls.clear();
    draft->script.erase(draft->script.begin());
    dialog->createDraftTokenTree(*draft, *target);
  }

  // The golden tree's runs: without the draft cache every run re-runs the whole selection.
  static std::vector<std::vector<std::pair<int32_t, int32_t>>> runs(bool kvCache, int32_t second) {
    const std::pair<int32_t, int32_t> rowA{C, D}, rowB{second, F}, rowC{G, H}, rowE{0, 0}, rowG{I, J}, rowH{K, L};
    if (kvCache) return {{rowA, rowB}, {rowC, rowE}, {rowG, rowH}};
    return {{rowA, rowB}, {rowA, rowB, rowC, rowE}, {rowA, rowB, rowC, rowE, rowG, rowH}};
  }

  EagletFixture f;
  std::unique_ptr<dunmar::EagletDialog> dialog;
  std::unique_ptr<RowsEngine> draft;
  std::unique_ptr<RowsEngine> target;
};

const std::vector<int32_t> kGoldenTokens{kRoot, A, B, C, D, kEnd, F, G, H, I, J, K, L};
const std::vector<int32_t> kGoldenParents{-1, 0, 0, 1, 1, 2, 2, 3, 3, 7, 7, 8, 8};

TEST_F(EagletTree, GoldenTreeWithAndWithoutDraftCache) {
  for (const bool kvCache : {false, true}) {
    SCOPED_TRACE(kvCache ? "draft KV cache" : "no draft KV cache");
    grow(kvCache, runs(kvCache, kEnd));
    // Level 0: A, B. Level 1: C, D under A, the end token and F under B; of the scores
    // p1 p1, p1 p2 (D), p2 p1 (the end token), p2 p2 the tie at the threshold goes to the lower
    // record, so B's branch is kept over D; it ends there. Level 2 grows C alone, level 3 (the
    // last) its two children, without a run.
    EXPECT_EQ(dialog->treeTokens, kGoldenTokens);
    EXPECT_EQ(dialog->treeParents, kGoldenParents);
    const float p1 = dialog->treeProbs[1];
    const float p2 = dialog->treeProbs[2];
    EXPECT_GT(p1, p2);
    EXPECT_FLOAT_EQ(dialog->treeProbs[3], p1 * p1);
    EXPECT_EQ(dialog->treeProbs[4], dialog->treeProbs[5]);
    EXPECT_FLOAT_EQ(dialog->treeProbs[12], p1 * p1 * p2 * p2);
    EXPECT_EQ(dialog->selectedTokens, (std::vector<int32_t>{A, B, C, kEnd, G, H}));
    EXPECT_EQ(dialog->selectedParents, (std::vector<int32_t>{-1, -1, 0, 1, 2, 2}));
    EXPECT_EQ(dialog->sequencesInUse, 7u);
    EXPECT_EQ(dialog->sequences[0].tokens, (std::vector<int32_t>{kRoot, A, C, G, I}));
    EXPECT_EQ(dialog->sequences[0].nodes, (std::vector<int32_t>{0, 1, 3, 7, 9}));
    EXPECT_EQ(dialog->sequences[1].tokens, (std::vector<int32_t>{kRoot, B, kEnd}));
    EXPECT_FALSE(dialog->sequences[1].active);
    EXPECT_FALSE(dialog->sequences[2].active);  // D lost the tie

    ASSERT_EQ(draft->calls.size(), 3u);
    if (!kvCache) {
      // Every run: the whole selection, its parents as features and relational mask.
      const std::vector<std::vector<int32_t>> parents{{-1, -1}, {-1, -1, 0, 1}, {-1, -1, 0, 1, 2, 2}};
      for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(draft->calls[k].tokens,
                  std::vector<int32_t>(dialog->selectedTokens.begin(), dialog->selectedTokens.begin() + 2 * (k + 1)));
        EXPECT_EQ(draft->calls[k].rows, parents[k]);
        EXPECT_EQ(draft->calls[k].attention, parents[k]);
        EXPECT_EQ(draft->calls[k].start, static_cast<int32_t>(2 * k));
      }
      EXPECT_TRUE(draft->commits.empty());
    } else {
      // Each level's batch alone: features in the previous batch, a full mask over the draft's
      // cache of 10 and the levels committed before.
      EXPECT_EQ(draft->calls[0].tokens, (std::vector<int32_t>{A, B}));
      EXPECT_EQ(draft->calls[1].tokens, (std::vector<int32_t>{C, kEnd}));
      EXPECT_EQ(draft->calls[2].tokens, (std::vector<int32_t>{G, H}));
      EXPECT_EQ(draft->calls[0].rows, (std::vector<int32_t>{-1, -1}));
      EXPECT_EQ(draft->calls[1].rows, (std::vector<int32_t>{0, 1}));
      EXPECT_EQ(draft->calls[2].rows, (std::vector<int32_t>{0, 0}));
      const auto maskOf = [](uint32_t width, const std::vector<std::vector<uint32_t>>& ones) {
        std::vector<int32_t> mask(ones.size() * width, 0);
        for (size_t k = 0; k < ones.size(); ++k) {
          for (uint32_t c = 0; c < 10; ++c) mask[k * width + c] = 1;
          for (const uint32_t c : ones[k]) mask[k * width + c] = 1;
        }
        return mask;
      };
      EXPECT_EQ(draft->calls[0].attention, maskOf(12, {{10}, {11}}));
      EXPECT_EQ(draft->calls[1].attention, maskOf(14, {{10, 12}, {11, 13}}));
      EXPECT_EQ(draft->calls[2].attention, maskOf(16, {{10, 12, 14}, {10, 12, 15}}));
      for (const auto& call : draft->calls) EXPECT_EQ(call.start, 0);
      EXPECT_EQ(draft->commits, (std::vector<size_t>{12, 14, 16}));
    }
    draft->commits.clear();
  }
}

TEST_F(EagletTree, CapacityBoundsTheForks) {
  dialog->sequenceCapacity = 6;
  grow(false, runs(false, E));
  // Level 2 takes the last records (G and H, then 0 and the third token under E); at level 3
  // the two live branches grow one node each, their forks dropped.
  EXPECT_EQ(dialog->sequencesInUse, 6u);
  ASSERT_EQ(dialog->treeTokens.size(), 13u);
  EXPECT_EQ(std::vector<int32_t>(dialog->treeTokens.begin() + 7, dialog->treeTokens.end()),
            (std::vector<int32_t>{G, H, 0, kThird, I, K}));
  EXPECT_EQ(dialog->treeParents[11], 7);
  EXPECT_EQ(dialog->treeParents[12], 9);
}

TEST_F(EagletTree, EarlyStopOnlyFromTheMinimumLevelAndNeverAtTheLast) {
  struct Case {
    int32_t minLevels;
    int32_t second;  // the token after B: the end token leaves one live branch at level 1
    size_t runs;
    size_t nodes;
  };
  // A threshold of 0: two live branches always exceed it, a single one (entropy 0) never.
  tevra::test::CapturingLogger log(4);
  f.dialogs.env()->addLogger(log.logger());
  for (const Case& c : {Case{2, kEnd, 2, 9}, Case{1, E, 1, 7}, Case{1, kEnd, 2, 9}, Case{3, kEnd, 3, 13}}) {
    SCOPED_TRACE(::testing::Message() << "min levels " << c.minLevels << ", token " << c.second);
    log.clear();
    dialog->settings.earlyStop = true;
    dialog->settings.entropyThreshold = 0.0f;
    dialog->settings.minDraftLevels = c.minLevels;
    grow(false, runs(false, c.second));
    EXPECT_EQ(draft->calls.size(), c.runs);
    EXPECT_EQ(dialog->treeTokens.size(), c.nodes);
    // Fewer runs than the full tree's three: the stop said so.
    EXPECT_EQ(log.logged("EagletDialog Early termination triggered"), c.runs < 3);
  }
}

TEST_F(EagletTree, PruningKeepsTheBestNodesAsATree) {
  grow(false, runs(false, kEnd));
  const std::vector<int32_t> tokens = dialog->treeTokens;
  const std::vector<float> probs = dialog->treeProbs;
  dialog->pruneDraftTokenTree(13);
  EXPECT_EQ(dialog->treeTokens, tokens);

  // Scores: 1, A p1, C p1^2, G p1^3, B p2, I p1^4, D = end p1 p2, ... A budget of 7 reaches the
  // tie of D and the end token: the lower index stays.
  dialog->pruneDraftTokenTree(7);
  EXPECT_EQ(dialog->treeTokens, (std::vector<int32_t>{kRoot, A, B, C, D, G, I}));
  EXPECT_EQ(dialog->treeParents, (std::vector<int32_t>{-1, 0, 0, 1, 1, 3, 5}));
  EXPECT_EQ(dialog->treeProbs[6], probs[9]);
  EXPECT_EQ(dialog->sequences[0].nodes, (std::vector<int32_t>{0, 1, 3, 5, 6}));
  EXPECT_EQ(dialog->sequences[0].tokens, (std::vector<int32_t>{kRoot, A, C, G, I}));
  EXPECT_EQ(dialog->sequences[1].tokens, (std::vector<int32_t>{kRoot, B}));  // cut before the end token
  EXPECT_EQ(dialog->sequences[1].nodes, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(dialog->sequences[2].nodes, (std::vector<int32_t>{0, 1, 4}));

  dialog->pruneDraftTokenTree(2);
  EXPECT_EQ(dialog->treeTokens, (std::vector<int32_t>{kRoot, A}));
  EXPECT_EQ(dialog->sequences[1].tokens, (std::vector<int32_t>{kRoot}));
}

TEST_F(EagletTree, ScoresAboveTheParentsNeverLeaveOrphans) {
  // Gumbel-perturbed scores can rank a child above its parent; the child goes with it.
  dialog->beginDraftTree(kRoot);
  dialog->treeTokens = {kRoot, A, B, C, D};
  dialog->treeParents = {-1, 0, 1, 0, 3};
  dialog->treeProbs = {1.0f, 0.1f, 0.9f, 0.5f, 0.7f};
  dialog->pruneDraftTokenTree(3);
  EXPECT_EQ(dialog->treeTokens, (std::vector<int32_t>{kRoot, C, D}));
  EXPECT_EQ(dialog->treeParents, (std::vector<int32_t>{-1, 0, 1}));

  // With "gumbel" the candidates' log scores are turned into probabilities before they
  // multiply along the path.
  dialog->candidateSampler->gumbel = true;
  grow(false, runs(false, kEnd));
  for (size_t i = 1; i < dialog->treeProbs.size(); ++i) {
    EXPECT_GT(dialog->treeProbs[i], 0.0f) << i;
    EXPECT_TRUE(std::isfinite(dialog->treeProbs[i])) << i;
  }
  dialog->pruneDraftTokenTree(6);
  ASSERT_EQ(dialog->treeTokens.size(), 6u);
  for (size_t i = 1; i < dialog->treeParents.size(); ++i) {
    EXPECT_GE(dialog->treeParents[i], 0);
    EXPECT_LT(dialog->treeParents[i], static_cast<int32_t>(i));
  }
  dialog->candidateSampler->gumbel = false;
}

}  // namespace eaglet_tree_test
}  // namespace
