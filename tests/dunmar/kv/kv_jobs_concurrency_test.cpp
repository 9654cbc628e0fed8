// KV update jobs under load: many hand-overs over several splits on a pool of workers, with
// idle workers polling or sleeping. Every tensor must see its split's jobs in hand-over order,
// none lost, and every block must return.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>

#include "KVFixture.hpp"

namespace {
namespace kv_jobs_concurrency_test {

using dunmar::CacheGroup;
using dunmar::KVTensor;

constexpr uint32_t kSplits = 4;
constexpr uint32_t kPairs = 5;
constexpr int kHandOvers = 10000;

void handOvers(bool poll) {
  tevra::test::KVFixture f;
  for (uint32_t i = 0; i < kSplits * kPairs; ++i)
    f.graph.addKVPair("past_", i, 0, 1, 2, 16, 4, QNN_DATATYPE_UFIXED_POINT_8);
  f.graph.build();
  f.startPool(4, poll);
  f.make();
  f.kv->registerVariant(4, 16, dunmar::DECODER);
  f.addGroup("past_", false, kSplits, kPairs);
  f.kv->initialize(16, "past_");
  ASSERT_FALSE(f.kv->failed()) << f.kv->m_lastError;

  // Stamps per tensor, written only by the tasks that touch that tensor.
  std::map<const KVTensor*, std::vector<int>> stamps;
  for (auto& [split, pairs] : f.kv->getSplitTensors())
    for (auto& [g, t] : pairs) stamps[t].reserve(kHandOvers / kSplits + 1);
  std::vector<std::vector<int>> expected(kSplits);

  std::mt19937 rng(poll ? 7 : 11);
  for (int i = 0; i < kHandOvers; ++i) {
    const int split = static_cast<int>(rng() % kSplits);
    if (rng() % 3 == 0) {
      ASSERT_TRUE(f.kv->block({true, split}));
    }
    f.kv->prepareJob({true, split}, {"stamp", [&stamps, i](CacheGroup&, KVTensor& t) { stamps.at(&t).push_back(i); }});
    expected[split].push_back(i);
  }
  ASSERT_TRUE(f.kv->block({false, -1}));
  for (uint32_t s = 0; s < kSplits; ++s) {
    EXPECT_EQ(f.kv->pendingCount(static_cast<int32_t>(s)), 0);
    for (auto& [g, t] : f.kv->getSplitTensors().at(static_cast<int32_t>(s))) {
      ASSERT_EQ(stamps.at(t), expected[s]) << "split " << s << " tensor " << (t->id >> 16);
    }
  }
}

// A hang must fail the test, not stall the run.
void withDeadline(bool poll) {
  auto run = std::async(std::launch::async, [poll] { handOvers(poll); });
  if (run.wait_for(std::chrono::seconds(240)) != std::future_status::ready) {
    std::fprintf(stderr, "KV job hand-overs did not finish\n");
    std::abort();
  }
  run.get();
}

TEST(KVJobsConcurrency, HandOversWithIdleWorkersSleeping) { withDeadline(false); }
TEST(KVJobsConcurrency, HandOversWithIdleWorkersPolling) { withDeadline(true); }

}  // namespace kv_jobs_concurrency_test
}  // namespace
