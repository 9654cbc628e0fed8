// Long-context policies: the plain policy and the sliding window.
#include <gtest/gtest.h>

#include "KVFixture.hpp"
#include "dunmar/kv/SlidingWindow.hpp"
#include "dunmar/kv/SmartMask.hpp"
#include "support/CountingNew.hpp"

namespace {
namespace kv_policies_test {

using dunmar::CacheGroup;
using dunmar::InferenceStep;
using dunmar::Range;
using dunmar::SlidingWindow;
using dunmar::UpdateStrategy;

// Checks the plans and the bookkeeping of both long-context policies without a model graph or
// cache data. The fixture binds the policy chosen by the config, and the tests set the row count
// by hand. Process calls return a kind plus ranges of source, destination and count, and update
// the group's count and variant. Calls within a test build on each other: a rewind or shrink
// starts from the count and age queue left before it.
struct PolicyFixture {
  std::shared_ptr<dunmar::Env> env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
  std::unique_ptr<CacheGroup> group;

  // A concat group: the capacity of (AR, CL) is CL - AR.
  explicit PolicyFixture(uint8_t type, int32_t reserved = 0) {
    dunmar::ContextManagementConfig config;
    config.type = type;
    config.reservedTokens = reserved;
    group = std::make_unique<CacheGroup>(env, "past_", false, config);
    group->cacheManager = std::make_unique<dunmar::SmartMask>(env, false);
    group->bindContextManager();
  }
  dunmar::ContextManager& policy() { return *group->contextManager; }
  // The reference cast throws std::bad_cast if the config did not select the sliding window.
  SlidingWindow& window() { return dynamic_cast<SlidingWindow&>(*group->contextManager); }
};

std::vector<int32_t> rows(int32_t n) {
  std::vector<int32_t> r;
  for (int32_t i = 0; i < n; ++i) r.push_back(i);
  return r;
}

TEST(PlainPolicy, AppendsUntilFull) {
  PolicyFixture f(0);
  const InferenceStep step{1, 512, 500, 500, 12, 0, 511};  // capacity 511
  f.group->n_kv = 500;
  // 500 + 12 = 512 exceeds 511, so the whole update is refused and the count stays; 11 rows end
  // exactly at the capacity.
  EXPECT_EQ(f.policy().processUpdate(step, rows(12)).kind, UpdateStrategy::OVER_BUDGET);
  EXPECT_EQ(f.group->n_kv, 500);
  const UpdateStrategy s = f.policy().processUpdate(step, rows(11));
  EXPECT_EQ(s.kind, UpdateStrategy::RANGES);
  EXPECT_EQ(s.ranges, (std::vector<Range>{{0, 500, 11}}));
  EXPECT_EQ(f.group->n_kv, 511);

  f.group->n_kv = 500;
  const UpdateStrategy r = f.policy().processReduce(500, 480);
  // In a reduce, source is the first slot to drop, here 480 for 20 slots.
  EXPECT_EQ(r.ranges, (std::vector<Range>{{480, 0, 20}}));
  EXPECT_EQ(f.group->n_kv, 480);
  // The group now holds 490 rows while the call claims to rewind from 500, and the mismatch is
  // refused.
  f.group->n_kv = 490;
  EXPECT_EQ(f.policy().processReduce(500, 480).kind, UpdateStrategy::OVER_BUDGET);

  // 490 rows just fit (1, 491); (4, 491) holds 487, and the plain policy evicts nothing to make
  // room.
  EXPECT_TRUE(f.policy().checkBudget(1, 491));
  EXPECT_FALSE(f.policy().checkBudget(4, 491));
  EXPECT_EQ(f.policy().processMove(4, 491).kind, UpdateStrategy::OVER_BUDGET);
  EXPECT_EQ(f.policy().processMove(1, 512).kind, UpdateStrategy::NONE);
  EXPECT_EQ(f.group->activeVariant, (dunmar::Variant{1, 512}));
  EXPECT_TRUE(f.policy().getWriteRanges(step).empty());
}

TEST(PlainPolicy, MakeRunsMergesConsecutivePairs) {
  // A run goes on while both lists step by one. Source 2 follows 1, but its destination jumps from
  // 11 to 13; destination 14 follows 13, but its source jumps from 2 to 5.
  EXPECT_EQ(dunmar::ContextManager::makeRuns({0, 1, 2, 5, 6, 7}, {10, 11, 13, 14, 15, 3}),
            (std::vector<Range>{{0, 10, 2}, {2, 13, 1}, {5, 14, 2}, {7, 3, 1}}));
  EXPECT_TRUE(dunmar::ContextManager::makeRuns({}, {}).empty());
}

TEST(SlidingWindowPolicy, OverwritesTheOldestAndReusesFreedSlots) {
  PolicyFixture f(dunmar::ContextManagementConfig::SLIDING_WINDOW, 4);
  SlidingWindow& w = f.window();
  f.group->n_kv = 16;
  const InferenceStep step{1, 17, 16, 16, 2, 0, 16};  // capacity 16

  // No kept rows: nothing changes.
  const UpdateStrategy none = w.processUpdate(step, {});
  EXPECT_EQ(none.kind, UpdateStrategy::RANGES);
  EXPECT_TRUE(none.ranges.empty());
  EXPECT_FALSE(w.isActive());

  const UpdateStrategy s = w.processUpdate(step, rows(2));
  EXPECT_EQ(s.ranges, (std::vector<Range>{{0, 4, 2}}));
  EXPECT_TRUE(w.isActive());
  // Oldest first: the rewritten slots 4 and 5 go to the back, and the reserved slots 0 to 3 are
  // absent. The count stays 16 because rows were replaced, not added.
  EXPECT_EQ(w.ageQueue(), (std::deque<int32_t>{6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 4, 5}));
  EXPECT_EQ(f.group->n_kv, 16);

  const InferenceStep next{1, 17, 18, 16, 1, 0, 16};
  // Ranges follow slot order, and source is the logical position. Slots 4 and 5 hold the newest
  // rows, positions 14 and 15; slots 6 to 15 hold positions 4 to 13.
  EXPECT_EQ(w.getWriteRanges(next),
            (std::vector<Range>{{0, 0, 4}, {14, 0, 2}, {4, 0, 10}, {16, 0, 1}}));
  // The per-step form reuses its buffers: nothing is allocated once they are warm.
  std::vector<Range> ranges;
  w.writeRanges(next, ranges);
  size_t allocations = 0;
  {
    const tevra::test::AllocationCount count;
    w.writeRanges(next, ranges);
    allocations = count.value();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(ranges, w.getWriteRanges(next));

  // Rewind two: the newest slots become free and are written first next time.
  const UpdateStrategy r = w.processReduce(16, 14);
  EXPECT_EQ(r.ranges, (std::vector<Range>{{4, 0, 2}}));
  EXPECT_EQ(w.freeIndices(), (std::set<int32_t>{4, 5}));
  EXPECT_EQ(f.group->n_kv, 14);
  // A free slot is used before anything is evicted: slot 4 is filled and becomes the newest, slot
  // 5 stays free.
  const UpdateStrategy again = w.processUpdate(step, rows(1));
  EXPECT_EQ(again.ranges, (std::vector<Range>{{0, 4, 1}}));
  EXPECT_EQ(w.freeIndices(), (std::set<int32_t>{5}));
  EXPECT_EQ(w.ageQueue().back(), 4);

  w.reset();
  EXPECT_FALSE(w.isActive());
  EXPECT_TRUE(w.ageQueue().empty());
  EXPECT_TRUE(w.freeIndices().empty());
}

TEST(SlidingWindowPolicy, WriteRangesWhileInactive) {
  PolicyFixture f(dunmar::ContextManagementConfig::SLIDING_WINDOW);
  // Capacity of (32, 512) is 480.
  EXPECT_EQ(f.window().getWriteRanges({32, 512, 0, 0, 32, 0, 480}), (std::vector<Range>{{0, 0, 512}}));
  // New rows placed at 480 join the cached ones in a single run; placed at 500, the gap splits
  // them.
  EXPECT_EQ(f.window().getWriteRanges({32, 512, 0, 0, 32, 0, 500}),
            (std::vector<Range>{{0, 0, 480}, {500, 0, 32}}));
}

TEST(SlidingWindowPolicy, MoveToASmallerVariantEvictsTheOldest) {
  PolicyFixture f(dunmar::ContextManagementConfig::SLIDING_WINDOW, 2);
  f.group->n_kv = 12;  // slots 0..11
  EXPECT_TRUE(f.window().checkBudget(8, 16));
  const UpdateStrategy s = f.window().processMove(8, 16);  // capacity 8
  // Slots 2..5 are evicted; the entries of 8..11 move into them.
  EXPECT_EQ(s.ranges, (std::vector<Range>{{8, 2, 4}}));
  // Slots 6 and 7 are older than the rows moved out of 8 to 11, so the queue keeps age order, not
  // slot order.
  EXPECT_EQ(f.window().ageQueue(), (std::deque<int32_t>{6, 7, 2, 3, 4, 5}));
  EXPECT_EQ(f.group->n_kv, 8);
  EXPECT_EQ(f.group->activeVariant, (dunmar::Variant{8, 16}));
}

// After a rewind, occupied slots can lie past the count; a shrink must still keep every
// surviving entry inside the new capacity.
TEST(SlidingWindowPolicy, MoveAfterARewindKeepsEverySurvivorInside) {
  PolicyFixture f(dunmar::ContextManagementConfig::SLIDING_WINDOW, 2);
  SlidingWindow& w = f.window();
  f.group->n_kv = 16;
  const InferenceStep step{1, 17, 16, 16, 3, 0, 16};  // capacity 16
  w.processUpdate(step, rows(3));                      // active: slots 2, 3, 4 overwritten
  ASSERT_EQ(w.ageQueue().back(), 4);
  w.processReduce(16, 14);  // frees slots 3 and 4; slots 14 and 15 stay occupied
  ASSERT_EQ(f.group->n_kv, 14);
  // Two of 14 rows must go: slots 5 and 6, the oldest. The rows in 12 to 15 then fill 3 to 6, the
  // freed and evicted slots together.
  const UpdateStrategy s = w.processMove(1, 13);  // capacity 12
  ASSERT_EQ(s.kind, UpdateStrategy::RANGES);
  EXPECT_EQ(f.group->n_kv, 12);
  std::set<int32_t> slots(w.ageQueue().begin(), w.ageQueue().end());
  EXPECT_EQ(slots.size(), 10u);  // 12 entries, 2 of them reserved
  EXPECT_LT(*slots.rbegin(), 12);
  EXPECT_TRUE(w.freeIndices().empty());
  std::set<int32_t> sources;
  for (const Range& r : s.ranges)
    for (uint64_t k = 0; k < r.count; ++k) sources.insert(r.source + static_cast<int32_t>(k));
  EXPECT_TRUE(sources.count(14) && sources.count(15));
}

// More overwrites than aged entries exist: refused instead of popping an empty queue.
TEST(SlidingWindowPolicy, RefusesWhatTheWindowCannotHold) {
  {
    PolicyFixture f(dunmar::ContextManagementConfig::SLIDING_WINDOW, 4);
    f.group->n_kv = 16;
    // 16 rows less 4 reserved leave 12 to overwrite, so 13 are refused before any state changes.
    EXPECT_EQ(f.window().processUpdate({1, 17, 16, 16, 13, 0, 16}, rows(13)).kind, UpdateStrategy::OVER_BUDGET);
    EXPECT_FALSE(f.window().isActive());
    EXPECT_EQ(f.group->n_kv, 16);
  }
  {
    PolicyFixture f(dunmar::ContextManagementConfig::SLIDING_WINDOW, 16);
    // With all 16 rows reserved there is nothing to evict, so one new row or a shrink is refused.
    f.group->n_kv = 16;
    EXPECT_EQ(f.window().processUpdate({1, 17, 16, 16, 1, 0, 16}, rows(1)).kind, UpdateStrategy::OVER_BUDGET);
    EXPECT_EQ(f.window().processMove(8, 16).kind, UpdateStrategy::OVER_BUDGET);
    EXPECT_EQ(f.group->n_kv, 16);
  }
}

}  // namespace kv_policies_test
}  // namespace
