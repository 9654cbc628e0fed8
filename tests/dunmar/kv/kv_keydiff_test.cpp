// Scored eviction: scorer cadence and budget, per-head selection, feasibility on the caller's
// thread, moves, anchors, and the KV manager's answers around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <numeric>
#include <set>
#include <stdexcept>

#include "KVFixture.hpp"
#include "dunmar/kv/KeyDiff.hpp"
#include "dunmar/kv/SmartMask.hpp"

namespace {
namespace kv_keydiff_test {

using dunmar::CacheGroup;
using dunmar::InferenceStep;
using dunmar::KeyDiff;
using dunmar::KVTensor;
using dunmar::Range;
using dunmar::UpdateStrategy;

constexpr int32_t kCL = 4096;
constexpr uint32_t kHeads = 2;

// Distinct per head and position; heads rank positions differently. Positions below `low`
// score lowest of all (to show that reserved slots are never taken).
uint16_t scoreOf(uint32_t head, int32_t p, int32_t low) {
  if (p < low) return static_cast<uint16_t>(p);
  return static_cast<uint16_t>(100 + (static_cast<uint32_t>(p) * (head == 0 ? 7919u : 104729u)) % 65000u);
}

// One concat group of one tensor with kHeads heads: the capacity of (AR, CL) is CL - AR.
struct KeyDiffFixture {
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  std::unique_ptr<CacheGroup> group;
  std::vector<uint16_t> scores;

  KeyDiffFixture(int32_t updateFrequency, int32_t reserved, int32_t lowScored = 0) {
    dunmar::ContextManagementConfig config;
    config.type = dunmar::ContextManagementConfig::KEYDIFF;
    config.updateFrequency = updateFrequency;
    config.reservedTokens = reserved;
    group = std::make_unique<CacheGroup>(env, "past_", false, config);
    group->cacheManager = std::make_unique<dunmar::SmartMask>(env, false);
    group->bindContextManager();
    KVTensor& t = group->tensors[0].emplace_back(nullptr, dunmar::makeKVId(0, 0), nullptr, nullptr);
    t.n_heads = kHeads;
    t.headQueues.resize(kHeads);
    scores.resize(kHeads * kCL);
    for (uint32_t h = 0; h < kHeads; ++h)
      for (int32_t p = 0; p < kCL; ++p) scores[h * kCL + p] = scoreOf(h, p, lowScored);
    t.scores = scores.data();
    group->tensorsById[t.id] = &t;
  }
  KeyDiff& policy() { return dynamic_cast<KeyDiff&>(*group->contextManager); }
  KVTensor& tensor() { return group->tensors[0][0]; }

  // What the workers do: the runs of every head, as (source row, destination slot) pairs.
  std::vector<std::vector<std::pair<int32_t, int32_t>>> apply(const UpdateStrategy& s) {
    std::vector<std::vector<std::pair<int32_t, int32_t>>> pairs(kHeads);
    for (uint32_t h = 0; h < kHeads; ++h)
      for (const Range& r : s.rangesFor(tensor(), static_cast<int>(h)))
        for (uint64_t i = 0; i < r.count; ++i)
          pairs[h].emplace_back(r.source + static_cast<int32_t>(i), r.destination + static_cast<int32_t>(i));
    return pairs;
  }
  // The k lowest-scored positions of a head among [from, to), lowest first (ties: the lower
  // position first).
  std::vector<int32_t> lowest(uint32_t head, int32_t from, int32_t to, size_t k) const {
    std::vector<int32_t> p(static_cast<size_t>(to - from));
    std::iota(p.begin(), p.end(), from);
    std::stable_sort(p.begin(), p.end(),
                     [&](int32_t a, int32_t b) { return scores[head * kCL + a] < scores[head * kCL + b]; });
    p.resize(std::min(k, p.size()));
    return p;
  }
};

std::vector<int32_t> rows(int32_t n) {
  std::vector<int32_t> r(static_cast<size_t>(n));
  std::iota(r.begin(), r.end(), 0);
  return r;
}

const InferenceStep kDecode{1, kCL, 0, 0, 1, 0, 0};  // capacity 4095

// update-frequency 128 on a full cache, one token per step: one scoring run serves 128
// evictions, each head overwriting its own lowest-scored slots in score order.
TEST(KeyDiffPolicy, OneScoringRunServesUpdateFrequencyEvictions) {
  KeyDiffFixture f(128, 0);
  f.group->n_kv = 4095;
  std::vector<std::vector<int32_t>> overwritten(kHeads);
  for (int step = 1; step <= 129; ++step) {
    const UpdateStrategy s = f.policy().processUpdate(kDecode, rows(1));
    ASSERT_EQ(s.kind, UpdateStrategy::PER_HEAD);
    EXPECT_EQ(static_cast<bool>(s.prepare), step == 1 || step == 129) << step;
    if (step == 1) {
      EXPECT_EQ(f.policy().budget, 127);
    }
    if (step == 129) break;
    const auto pairs = f.apply(s);
    for (uint32_t h = 0; h < kHeads; ++h) {
      ASSERT_EQ(pairs[h].size(), 1u);
      EXPECT_EQ(pairs[h][0].first, 0);
      overwritten[h].push_back(pairs[h][0].second);
    }
    EXPECT_EQ(f.group->n_kv, 4095);
  }
  EXPECT_EQ(f.policy().budget, 127);
  for (uint32_t h = 0; h < kHeads; ++h) EXPECT_EQ(overwritten[h], f.lowest(h, 0, 4095, 128)) << "head " << h;
  EXPECT_NE(overwritten[0], overwritten[1]);
}

// Budget, queue length and feasibility for one update, decided on the caller's thread.
TEST(KeyDiffPolicy, UpdateBudgetNeverPromisesMoreThanTheQueuesHold) {
  struct Case {
    const char* what;
    int32_t reserved, count, kept;
    uint32_t kind;
    bool scores;
    int32_t budget, fit;  // after the update; rows placed at count, count + 1, ...
  } cases[] = {
      {"one eviction", 0, 4095, 1, UpdateStrategy::PER_HEAD, true, 127, 0},
      {"200 evictions: queues of 200, budget 0", 0, 4095, 200, UpdateStrategy::PER_HEAD, true, 0, 0},
      {"rows that fit, then evictions", 0, 4000, 100, UpdateStrategy::PER_HEAD, true, 123, 95},
      {"rows that all fit: no scoring", 0, 4000, 95, UpdateStrategy::PER_HEAD, false, 0, 95},
      {"few candidates: the budget is their number", 4090, 4095, 1, UpdateStrategy::PER_HEAD, true, 4, 0},
      {"more evictions than candidates", 4090, 4095, 6, UpdateStrategy::OVER_BUDGET, false, 0, 0},
      {"only reserved slots", 4095, 4095, 1, UpdateStrategy::OVER_BUDGET, false, 0, 0},
      {"reserved beyond the count", 4200, 4095, 1, UpdateStrategy::OVER_BUDGET, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeyDiffFixture f(128, c.reserved, 64);
    f.group->n_kv = c.count;
    const UpdateStrategy s = f.policy().processUpdate(kDecode, rows(c.kept));
    ASSERT_EQ(s.kind, c.kind);
    EXPECT_EQ(static_cast<bool>(s.prepare), c.scores);
    EXPECT_EQ(f.policy().budget, c.budget);
    if (c.kind == UpdateStrategy::OVER_BUDGET) {
      EXPECT_EQ(f.group->n_kv, c.count);  // nothing changed
      continue;
    }
    EXPECT_EQ(f.group->n_kv, std::min(4095, c.count + c.kept));
    const auto pairs = f.apply(s);
    const int32_t evict = c.kept - c.fit;
    for (uint32_t h = 0; h < kHeads; ++h) {
      ASSERT_EQ(pairs[h].size(), static_cast<size_t>(c.kept));
      std::vector<int32_t> evicted;
      for (int32_t i = 0; i < c.kept; ++i) {
        EXPECT_EQ(pairs[h][i].first, i);
        if (i < c.fit) {
          EXPECT_EQ(pairs[h][i].second, c.count + i);
        } else {
          evicted.push_back(pairs[h][i].second);
        }
      }
      EXPECT_EQ(evicted, f.lowest(h, c.reserved, c.count, static_cast<size_t>(evict)));
      // What the queue still holds is exactly what the budget promises.
      EXPECT_EQ(f.tensor().headQueues[h].size(), static_cast<size_t>(c.budget));
    }
  }
}

// With few candidates the budget runs out with the queues: every pop finds a position.
TEST(KeyDiffPolicy, StepsAfterASmallSelectionScoreAgainInTime) {
  KeyDiffFixture f(128, 4090);
  f.group->n_kv = 4095;
  int runs = 0;
  for (int step = 0; step < 20; ++step) {
    const UpdateStrategy s = f.policy().processUpdate(kDecode, rows(1));
    ASSERT_EQ(s.kind, UpdateStrategy::PER_HEAD);
    runs += s.prepare ? 1 : 0;
    ASSERT_NO_THROW(f.apply(s)) << step;
  }
  EXPECT_EQ(runs, 4);  // every 5 evictions
}

TEST(KeyDiffPolicy, SelectionTakesTheLowestScoredNonReservedSlots) {
  KeyDiffFixture f(128, 16, 64);
  KVTensor& t = f.tensor();
  f.policy().selectEvictions(t, 1, 4095, 200, kCL);
  EXPECT_EQ(std::vector<int32_t>(t.headQueues[1].begin(), t.headQueues[1].end()), f.lowest(1, 16, 4095, 200));
  EXPECT_TRUE(t.headQueues[0].empty());
  f.policy().selectEvictions(t, 0, 40, 1, kCL);  // fewer candidates than update-frequency
  EXPECT_EQ(t.headQueues[0].size(), 24u);
  f.policy().selectEvictions(t, 0, 16, 1, kCL);  // none
  EXPECT_TRUE(t.headQueues[0].empty());
  EXPECT_THROW(f.policy().selectEvictions(t, 2, 100, 1, kCL), std::out_of_range);
}

// A move below the count: the entries beyond the new capacity survive, each head placing
// them in its own lowest-scored slots below it; the queues are spent and the budget is 0.
// Scores are rows of the scoring network's context length (4096 here) also when the
// cache moves to a shorter one.
TEST(KeyDiffPolicy, MoveRelocatesTheNewestEntriesIntoEachHeadsLowestSlots) {
  KeyDiffFixture f(128, 0);
  f.policy().scoresPerHead = kCL;
  f.group->n_kv = 3000;
  const UpdateStrategy s = f.policy().processMove(1, 2048);  // capacity 2047
  ASSERT_EQ(s.kind, UpdateStrategy::PER_HEAD);
  EXPECT_TRUE(s.prepare);
  EXPECT_EQ(f.group->n_kv, 2047);
  EXPECT_EQ(f.group->activeVariant, (dunmar::Variant{1, 2048}));
  EXPECT_EQ(f.policy().budget, 0);
  const auto pairs = f.apply(s);
  for (uint32_t h = 0; h < kHeads; ++h) {
    // 953 evicted below 2047 take the sources 2047..2999, in ascending order of both.
    std::vector<int32_t> slots = f.lowest(h, 0, 2047, 953);
    std::sort(slots.begin(), slots.end());
    ASSERT_EQ(pairs[h].size(), 953u);
    for (size_t i = 0; i < pairs[h].size(); ++i) {
      EXPECT_EQ(pairs[h][i].first, 2047 + static_cast<int32_t>(i));
      EXPECT_EQ(pairs[h][i].second, slots[i]);
    }
    EXPECT_TRUE(f.tensor().headQueues[h].empty());
  }
  EXPECT_NE(pairs[0], pairs[1]);
}

TEST(KeyDiffPolicy, MoveFeasibilityAndQueuedPositions) {
  {
    SCOPED_TRACE("the newest entries alone exceed the room");
    KeyDiffFixture f(128, 8);
    f.group->n_kv = 3000;
    EXPECT_EQ(f.policy().processMove(1, 1500).kind, UpdateStrategy::OVER_BUDGET);  // 1501 > 1499 - 8
    EXPECT_EQ(f.group->n_kv, 3000);
  }
  {
    SCOPED_TRACE("a small move served by the queues of an earlier scoring run");
    KeyDiffFixture f(128, 0);
    f.group->n_kv = 4095;
    f.apply(f.policy().processUpdate(kDecode, rows(1)));  // scores; 127 queued
    const std::vector<int32_t> queued(f.tensor().headQueues[0].begin(), f.tensor().headQueues[0].begin() + 15);
    f.group->n_kv = 4095;
    const UpdateStrategy s = f.policy().processMove(16, 4096);  // capacity 4080: 15 evicted
    ASSERT_EQ(s.kind, UpdateStrategy::PER_HEAD);
    EXPECT_FALSE(s.prepare);
    EXPECT_EQ(f.policy().budget, 0);
    const auto pairs = f.apply(s);
    std::set<int32_t> evicted(queued.begin(), queued.end());
    std::vector<int32_t> below;
    for (int32_t p : evicted)
      if (p < 4080) below.push_back(p);
    size_t next = 0;
    for (const auto& [source, destination] : pairs[0]) {
      EXPECT_GE(source, 4080);
      EXPECT_EQ(evicted.count(source), 0u);
      EXPECT_EQ(destination, below.at(next++));
    }
    EXPECT_EQ(next, below.size());
    EXPECT_TRUE(f.tensor().headQueues[0].empty());
  }
  {
    SCOPED_TRACE("a move that fits");
    KeyDiffFixture f(128, 0);
    f.group->n_kv = 100;
    EXPECT_EQ(f.policy().processMove(1, 2048).kind, UpdateStrategy::NONE);
    EXPECT_EQ(f.group->activeVariant, (dunmar::Variant{1, 2048}));
    EXPECT_TRUE(f.policy().checkBudget(1, 64));
  }
}

TEST(KeyDiffPolicy, ResetAndRefreshAnchors) {
  KeyDiffFixture f(128, 0);
  KVTensor& t = f.tensor();
  std::vector<uint16_t> in(6, 7), out = {1, 2, 3, 4, 5, 6};
  t.anchorInBuffer = in.data();
  t.anchorOutBuffer = out.data();
  t.anchorZeroPoint = 0x1234;
  f.policy().anchorWidth = 2;
  f.policy().anchorCount = 6;
  EXPECT_TRUE(f.policy().refreshAnchors(0, {}));
  EXPECT_EQ(in, out);
  EXPECT_THROW(f.policy().refreshAnchors(1, {}), std::out_of_range);

  f.group->n_kv = 4095;
  f.policy().processUpdate(kDecode, rows(1)).rangesFor(t, 0);
  EXPECT_EQ(f.policy().budget, 127);
  f.policy().reset();
  EXPECT_EQ(f.policy().budget, 0);
  EXPECT_TRUE(t.headQueues[0].empty());
  EXPECT_EQ(in, std::vector<uint16_t>(6, 0x1234));
}

TEST(KeyDiffPolicy, ScoringRunNeedsTheInterface) {
  KeyDiffFixture f(128, 0);
  f.group->n_kv = 4095;
  const UpdateStrategy s = f.policy().processUpdate(kDecode, rows(1));
  try {
    s.prepare();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Qnn API not registered for scoring network");
  }
}

// The KV manager around the policy, with workers: an infeasible eviction and a failing
// scoring run are both answered on the caller's thread, and nothing is left pending.
TEST(KeyDiffUpdates, InfeasibleAndFailedScoringFailOnTheCallersThread) {
  struct Case {
    int32_t reserved;
    const char* error;
  } cases[] = {{60, "Error executing scorer network"},
               {63, "KV$ exceeded budget, but longcontext is not enabled for CacheGroup past_"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reserved);
    tevra::test::KVFixture f;
    for (uint32_t layer = 0; layer < 2; ++layer)
      f.graph.addKVPair("past_", layer, 0, 1, 2, 64, 4, QNN_DATATYPE_UFIXED_POINT_8, 1, 1024);
    f.graph.build();
    f.startPool(2);
    f.make();
    f.kv->registerVariant(4, 64, dunmar::DECODER);
    f.kv->registerVariant(1, 64, dunmar::DECODER);
    dunmar::ContextManagementConfig config;
    config.type = dunmar::ContextManagementConfig::KEYDIFF;
    config.reservedTokens = c.reserved;
    config.updateFrequency = 4;
    CacheGroup& g = f.addGroup("past_", false, 1, 2, config);
    f.kv->initialize(64, "past_");
    ASSERT_FALSE(f.kv->failed()) << f.kv->m_lastError;
    g.n_kv = 63;
    g.activeVariant = {1, 64};
    dunmar::KVManagerTestAccess::setNPast(*f.kv, 63);
    InferenceStep step{1, 64, 63, 63, 1, 0, 63};
    try {
      f.kv->processUpdate(step, 64, -1, -1, {});
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("Context Size was exceeded") == 0 ? f.kv->m_lastError : e.what(),
                c.error);
    }
    EXPECT_TRUE(f.kv->block({false, -1}));
    EXPECT_EQ(dynamic_cast<KeyDiff&>(*g.contextManager).budget, 0);
  }
}

// A load replaces the entries the queues and the budget were selected from: the loaded cache
// starts with neither, so its first eviction scores its own entries.
TEST(KeyDiffUpdates, ALoadDropsTheQueuesOfTheCacheBefore) {
  tevra::test::KVFixture f;
  for (uint32_t layer = 0; layer < 2; ++layer)
    f.graph.addKVPair("past_", layer, 0, 2, 2, 64, 4, QNN_DATATYPE_UFIXED_POINT_8, 1, 1024);
  f.graph.build();
  f.make();
  f.kv->registerVariant(4, 64, dunmar::DECODER);
  f.kv->registerVariant(1, 64, dunmar::DECODER);
  dunmar::ContextManagementConfig config;
  config.type = dunmar::ContextManagementConfig::KEYDIFF;
  config.updateFrequency = 4;
  CacheGroup& g = f.addGroup("past_", false, 1, 2, config);
  f.kv->initialize(64, "past_");
  ASSERT_FALSE(f.kv->failed()) << f.kv->m_lastError;
  g.n_kv = 10;
  g.activeVariant = {1, 64};
  dunmar::KVManagerTestAccess::setNPast(*f.kv, 10);
  dunmar::CacheFileSpec spec;
  ASSERT_TRUE(f.kv->getCacheSpec(spec));
  std::vector<uint8_t> saved(f.kv->getDumpSize(spec));
  dunmar::KVCacheBuffer buffer{saved.data(), saved.size(), 0};
  ASSERT_TRUE(f.kv->dumpKVCache(buffer)) << f.kv->m_lastError;

  // The cache before the load had evicted: its scoring run left positions queued per head.
  KeyDiff& policy = dynamic_cast<KeyDiff&>(*g.contextManager);
  g.n_kv = 63;
  policy.budget = 3;
  for (KVTensor& t : g.tensors.at(0)) t.headQueues.assign(t.n_heads, std::deque<int32_t>{40, 41, 42});

  ASSERT_EQ(f.kv->loadKVCache(saved), 10u) << f.kv->m_lastError;
  EXPECT_EQ(g.n_kv, 10);
  EXPECT_EQ(policy.budget, 0);
  for (KVTensor& t : g.tensors.at(0))
    for (const std::deque<int32_t>& q : t.headQueues) EXPECT_TRUE(q.empty());
  // Grown to its capacity, the loaded cache's first eviction runs the scorer first.
  g.n_kv = 63;
  const UpdateStrategy s = policy.processUpdate(InferenceStep{1, 64, 63, 63, 1, 0, 63}, {0});
  EXPECT_EQ(s.kind, UpdateStrategy::PER_HEAD);
  EXPECT_TRUE(s.prepare);
}

// Every KV tensor has one score row and one eviction queue per head, which the rows of a
// batched model would share and drain: with more than one batch row, planning refuses a model
// holding a KeyDiff group (whichever group it is) before anything changes, and plans again
// for one row. A sliding window on the default group is refused alike (the batched mask does
// not follow its slots); on another group it is not refused here.
TEST(KeyDiffUpdates, PlanningRefusesKeyDiffOrADefaultWindowOnMoreThanOneBatchRow) {
  using Config = dunmar::ContextManagementConfig;
  struct Case {
    const char* what;
    uint8_t pastType;
    uint8_t otherType;  // of a second group "swa_"
    uint64_t batch;
    const char* refusal;  // null: planned
  } cases[] = {
      {"KeyDiff default group, two rows", Config::KEYDIFF, Config::DISABLED, 2,
       "KeyDiff eviction is not supported in multi-batch queries: CacheGroup past_ would share its eviction queues "
       "between 2 batch rows"},
      {"KeyDiff second group, four rows", Config::DISABLED, Config::KEYDIFF, 4,
       "KeyDiff eviction is not supported in multi-batch queries: CacheGroup swa_ would share its eviction queues "
       "between 4 batch rows"},
      {"KeyDiff, one row", Config::KEYDIFF, Config::KEYDIFF, 1, nullptr},
      {"sliding window default group, two rows", Config::SLIDING_WINDOW, Config::SLIDING_WINDOW, 2,
       "Sliding window attention is not supported in multi-batch queries: CacheGroup past_ would move the entries "
       "of 2 batch rows under a mask that does not follow them"},
      {"sliding window, one row", Config::SLIDING_WINDOW, Config::SLIDING_WINDOW, 1, nullptr},
      {"sliding window second group, two rows", Config::DISABLED, Config::SLIDING_WINDOW, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tevra::test::KVFixture f(static_cast<uint32_t>(c.batch));
    for (const char* prefix : {"past_", "swa_"})
      for (uint32_t layer = 0; layer < 2; ++layer)
        f.graph.addKVPair(prefix, layer, 0, 2, 2, 64, 4, QNN_DATATYPE_UFIXED_POINT_8,
                          static_cast<uint32_t>(c.batch), 2048);
    f.graph.build();
    f.make();
    f.kv->registerVariant(4, 64, dunmar::DECODER);
    f.kv->registerVariant(1, 64, dunmar::DECODER);
    Config past, other;
    past.type = c.pastType;
    other.type = c.otherType;
    past.updateFrequency = other.updateFrequency = 4;
    CacheGroup& g = f.addGroup("past_", false, 1, 2, past);
    f.addGroup("swa_", false, 1, 2, other);
    f.kv->initialize(4096, "past_");
    ASSERT_FALSE(f.kv->failed()) << f.kv->m_lastError;
    ASSERT_TRUE(f.kv->dispatchUpdate(0));
    // A full cache: the next token evicts.
    for (auto& [prefix, group] : f.kv->getCacheGroups()) {
      group.n_kv = 63;
      group.activeVariant = {1, 64};
    }
    dunmar::KVManagerTestAccess::setNPast(*f.kv, 63);
    f.kv->setBatchCount(c.batch);
    const bool planned = f.kv->prepareInferenceStrategy(1, false);
    InferenceStep step;
    if (!c.refusal) {
      EXPECT_TRUE(planned) << f.kv->m_lastError;
      EXPECT_TRUE(f.kv->nextInferenceStep(step));
      continue;
    }
    EXPECT_FALSE(planned);
    EXPECT_EQ(f.kv->m_lastError, c.refusal);
    EXPECT_FALSE(f.kv->nextInferenceStep(step));
    EXPECT_EQ(f.kv->getNPast(), 63);
    EXPECT_EQ(g.n_kv, 63);
    EXPECT_EQ(g.activeVariant, (dunmar::Variant{1, 64}));
    f.kv->setBatchCount(1);
    EXPECT_TRUE(f.kv->prepareInferenceStrategy(1, false)) << f.kv->m_lastError;
  }
}

}  // namespace kv_keydiff_test
}  // namespace
