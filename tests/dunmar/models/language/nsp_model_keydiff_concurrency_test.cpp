// Scored eviction with background KV jobs: a conversation of three times the cache, with
// evictions, a move by eviction and selection on the workers, then a clear and evictions
// again, gives the same tokens and the same cache bytes with 0, 1 and 4 KV workers.
#include <gtest/gtest.h>

#include "KeyDiffFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_keydiff_concurrency_test {

TEST_F(KeyDiffRun, CachesAreTheSameWithAnyWorkerCount) {
  struct Run {
    std::vector<int32_t> tokens;
    std::vector<std::vector<uint8_t>> caches;
  };
  std::vector<Run> runs;
  for (const uint32_t workers : {0u, 1u, 4u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    setUpKeyDiff();
    params.nThreads = workers;
    committed = 0;
    auto model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
    Run run;
    const auto append = [&run](const std::vector<int32_t>& t) { run.tokens.insert(run.tokens.end(), t.begin(), t.end()); };
    const std::string tag = std::to_string(workers);
    append(decode(*model, step(*model, prompt(40)), 120));
    run.caches.push_back(cacheBytes(*model, "a" + tag));
    append(decode(*model, step(*model, prompt(10, 1)), 250));
    run.caches.push_back(cacheBytes(*model, "b" + tag));
    ASSERT_EQ(committed, 420u) << error;
    ASSERT_FALSE(run.caches.back().empty()) << model->getKVManager()->m_lastError;
    // A clear right after a step, its jobs possibly still running, then evictions again.
    ASSERT_TRUE(model->setKVCacheNPast(0, {})) << model->m_lastError;
    committed = 0;
    append(decode(*model, step(*model, prompt(40, 2)), 140));
    run.caches.push_back(cacheBytes(*model, "c" + tag));
    ASSERT_EQ(committed, 180u) << error;
    runs.push_back(std::move(run));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].tokens, runs[0].tokens) << i;
    EXPECT_EQ(runs[i].caches, runs[0].caches) << i;
  }
}

}  // namespace nsp_model_keydiff_concurrency_test
}  // namespace
}  // namespace tevra::test
