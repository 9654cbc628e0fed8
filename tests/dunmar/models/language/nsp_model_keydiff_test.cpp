// Scored eviction on the NPU language model: the set-up of the scoring network and its
// anchors, the scorer's cadence over a long conversation, and its failures.
#include <gtest/gtest.h>

#include "KeyDiffFixture.hpp"
#include "dunmar/kv/KeyDiff.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_keydiff_test {

TEST_F(KeyDiffRun, SetUpRefusals) {
  struct Case {
    const char* what;
    int32_t scorerLayers;
    const char* network;
    std::string error;
  } cases[] = {
      {"a layer without scores", 3, "scorer.bin", "Couldn't find anchor tensor for KV$[196608]"},
      {"a missing scoring network", 4, "missing.bin", "Failed to initialize scorer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const dunmar::NspEngineParams saved = params;
    setUpKeyDiff(c.scorerLayers, c.network);
    auto model = make();
    EXPECT_FALSE(load(*model));
    EXPECT_EQ(failedStep, "initializeKVManager");
    EXPECT_EQ(model->m_lastError, c.error);
    params = saved;
  }
}

// Every tensor gets its anchors and scores; the anchors start at their zero point.
TEST_F(KeyDiffRun, SetUpWiresAnchorsAndScores) {
  setUpKeyDiff();
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  EXPECT_TRUE(logged("Initializing KeyDiff Scorer " + (dir.path() / "scorer.bin").string()));
  EXPECT_TRUE(logged("Completed registerKeydiffBuffers"));
  dunmar::CacheGroup& g = *model->getKVManager()->getDefaultGroup();
  auto& keydiff = dynamic_cast<dunmar::KeyDiff&>(*g.contextManager);
  EXPECT_NE(keydiff.qnnApi, nullptr);
  EXPECT_EQ(keydiff.anchorWidth, 2u);
  EXPECT_EQ(keydiff.anchorCount, 32u);  // 2 heads x 16
  ASSERT_EQ(g.tensorsById.size(), 4u);
  for (const auto& [id, t] : g.tensorsById) {
    ASSERT_NE(t->anchorInBuffer, nullptr);
    ASSERT_NE(t->anchorOutBuffer, nullptr);
    ASSERT_NE(t->scores, nullptr);
    EXPECT_EQ(t->headQueues.size(), 2u);
    const auto* in = static_cast<const uint16_t*>(t->anchorInBuffer);
    for (uint64_t i = 0; i < keydiff.anchorCount; ++i) ASSERT_EQ(in[i], t->anchorZeroPoint) << id;
  }
}

// A conversation three times the capacity (127 at AR-1): the scorer runs once per 4
// evictions; a second prompt moves the cache to AR-32 (capacity 96) by eviction and its rows
// evict again; once entries were evicted a rewind is refused.
TEST_F(KeyDiffRun, LongConversationScoresOncePerUpdateFrequency) {
  setUpKeyDiff();
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  const dunmar::CacheGroup& g = *model->getKVManager()->getDefaultGroup();
  int32_t next = step(*model, prompt(40));
  ASSERT_GE(next, 0) << error;
  ASSERT_EQ(decode(*model, next, 87).size(), 88u) << error;  // 127 entries: full, nothing evicted
  EXPECT_EQ(sim.executions("scorer"), 0u);
  EXPECT_EQ(g.n_kv, 127);
  next = step(*model, {1});
  for (int i = 1; i < 20 && next >= 0; ++i) next = step(*model, {next});
  ASSERT_GE(next, 0) << error;
  EXPECT_EQ(sim.executions("scorer"), 5u);  // 20 evictions: at the 1st, 5th, 9th, 13th and 17th
  EXPECT_EQ(g.n_kv, 127);

  next = step(*model, prompt(10, 1));
  ASSERT_GE(next, 0) << error;
  EXPECT_EQ(sim.executions("scorer"), 7u);  // the move (31 evicted), then the 10 rows on a full cache
  EXPECT_EQ(g.n_kv, 96);
  ASSERT_EQ(decode(*model, next, 250).size(), 251u) << error;
  EXPECT_EQ(committed, 40u + 87u + 20u + 10u + 250u);
  EXPECT_EQ(g.n_kv, 127);
  EXPECT_EQ(sim.executions("scorer"), 7u + 55u);  // 31 rows fit, 219 evictions

  EXPECT_FALSE(model->setKVCacheNPast(committed - 5, {}));
  EXPECT_EQ(model->m_lastError, "KV$ removal is disabled after longcontext triggers for CacheGroup past_");
}

// A failing scoring run fails the step that needed it, with nothing left running; the next
// step scores again.
TEST_F(KeyDiffRun, ScorerFailureFailsTheUpdate) {
  setUpKeyDiff();
  params.nThreads = 4;
  auto model = make();
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  int32_t next = step(*model, prompt(40));
  for (int i = 0; i < 87 && next >= 0; ++i) next = step(*model, {next});
  ASSERT_GE(next, 0) << error;
  sim.failGraph("scorer", 1, 1);
  EXPECT_EQ(step(*model, {next}), -1);
  EXPECT_EQ(error, "Error executing scorer network");
  EXPECT_TRUE(model->getKVManager()->block({false, -1}));
  EXPECT_EQ(dynamic_cast<dunmar::KeyDiff&>(*model->getKVManager()->getDefaultGroup()->contextManager).budget, 0);
  EXPECT_EQ(sim.executions("scorer"), 0u);
}

}  // namespace nsp_model_keydiff_test
}  // namespace
}  // namespace tevra::test
