// KV manager set-up, update processing and the job machinery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "KVFixture.hpp"
#include "support/Exception.hpp"

namespace {
namespace kv_manager_test {

using dunmar::CacheGroup;
using dunmar::InferenceStep;
using dunmar::KVManager;
using dunmar::KVManagerTestAccess;
using tevra::test::KVFixture;

constexpr Qnn_DataType_t kU8 = QNN_DATATYPE_UFIXED_POINT_8;
constexpr Qnn_DataType_t kU16 = QNN_DATATYPE_UFIXED_POINT_16;

// `layers` pairs per split of a tiny concat group (1 head, E 2, room for CL 64).
void addPairs(KVFixture& f, const std::string& prefix, uint32_t splits, uint32_t layers,
              Qnn_DataType_t type = kU8, uint32_t dataFormat = 0, uint32_t firstLayer = 0) {
  // Layer numbers run on across splits, so 2 splits of 2 layers give split 1 the layers 2 and 3. A
  // tensor's id is its layer shifted left by 16, which later tests use to pick out one tensor.
  for (uint32_t i = 0; i < splits * layers; ++i)
    f.graph.addKVPair(prefix, firstLayer + i, 0, 1, 2, 64, 4, type, 1, 1024, 1.0f, 0, dataFormat);
}

// The variants are registered out of order on purpose: the start is chosen by value, not by
// position. The smallest CL is 2048 and the largest AR registered with it is 128. The logged list
// is sorted by CL first and AR second.
TEST(KVManagerInit, StartsAtTheLargestARofTheSmallestCL) {
  KVFixture f;
  addPairs(f, "past_", 1, 1);
  f.graph.build();
  KVManager& kv = f.make();
  for (auto [ar, cl] : {std::pair{1, 4096}, {128, 4096}, {1, 2048}, {128, 2048}})
    kv.registerVariant(ar, cl, dunmar::DECODER);
  f.addGroup("past_", false, 1, 1);
  kv.initialize(4096, "past_");
  ASSERT_FALSE(kv.failed()) << kv.m_lastError;
  EXPECT_TRUE(f.capture.logged("Initializing to AR-128 CL-2048"));
  EXPECT_TRUE(f.capture.logged("Supported configurations= [AR-1 CL-2048, AR-128 CL-2048, AR-1 CL-4096, AR-128 CL-4096]"));
  EXPECT_TRUE(f.capture.logged("KVManager initialization complete wtih 1 splits "));
  EXPECT_EQ(kv.getDefaultGroup()->activeVariant, (dunmar::Variant{128, 2048}));
  EXPECT_STREQ(kv.getDefaultGroup()->cacheManager->getTraceName(), "SmartMask");
}

// Set-up errors do not throw. initialize() records them, and callers find them through failed()
// and m_lastError. The first block names a default group that was never added, the second
// registers a variant whose CL is -1.
TEST(KVManagerInit, RecordsSetUpFailures) {
  {
    KVFixture f;
    addPairs(f, "past_", 1, 1);
    f.graph.build();
    KVManager& kv = f.make();
    kv.registerVariant(1, 64, dunmar::DECODER);
    f.addGroup("past_", false, 1, 1);
    kv.initialize(64, "other_");
    EXPECT_TRUE(kv.failed());
    EXPECT_EQ(kv.m_lastError, "No KV tensors found for default CacheGroup \"other_\"");
  }
  {
    KVFixture f;
    addPairs(f, "past_", 1, 1);
    f.graph.build();
    KVManager& kv = f.make();
    kv.registerVariant(1, -1, dunmar::DECODER);
    f.addGroup("past_", false, 1, 1);
    kv.initialize(64, "past_");
    EXPECT_TRUE(kv.failed());
    EXPECT_EQ(kv.m_lastError,
              "Tevra is not able to determine the context length for some of the graphs. Please name the graph "
              "properly.");
  }
}

TEST(KVManagerInit, WithoutKVTensorsOneEmptyGroup) {
  KVFixture f;
  f.graph.build();
  KVManager& kv = f.make();
  kv.registerVariant(1, 64, dunmar::DECODER);
  kv.initialize(64, "past_");
  ASSERT_FALSE(kv.failed()) << kv.m_lastError;
  ASSERT_EQ(kv.getCacheGroups().size(), 1u);
  const CacheGroup& g = kv.getCacheGroups().begin()->second;
  EXPECT_EQ(g.prefix, "");
  EXPECT_NE(dynamic_cast<dunmar::EmptyManager*>(g.cacheManager.get()), nullptr);
  EXPECT_TRUE(kv.getSplits().empty());
  EXPECT_TRUE(f.capture.logged("Initializing Empty KV Manager"));
  EXPECT_TRUE(f.capture.logged("KVManager initialization complete wtih 0 splits "));
  // With no splits there is nothing to clear or wait for, yet both calls must report success, so
  // that a caller can treat a model without KV tensors like the others.
  EXPECT_TRUE(kv.dispatchUpdate(0));
  EXPECT_TRUE(kv.block({false, -1}));
}

// The clear value is the middle of the unsigned range, or 0 for float, logged in three widths. For
// 16 bits that is 32768, whose low byte is 0, hence "0u8". For 8 bits it is 128, which is the 0x80
// that later tests expect in empty slots.
TEST(KVManagerInit, GroupSummaryAndClearValues) {
  struct Case {
    Qnn_DataType_t type;
    const char* line;
  };
  for (const Case& c : {Case{kU16, "clear=(0u8, 32768u16, 32768u32)"}, Case{kU8, "clear=(128u8, 128u16, 128u32)"},
                        Case{QNN_DATATYPE_FLOAT_16, "clear=(0u8, 0u16, 0u32)"}}) {
    KVFixture f;
    addPairs(f, "past_", 1, 1, c.type);
    f.graph.build();
    KVManager& kv = f.make();
    kv.registerVariant(4, 64, dunmar::DECODER);
    f.addGroup("past_", false, 1, 1);
    kv.initialize(64, "past_");
    ASSERT_FALSE(kv.failed());
    EXPECT_TRUE(f.capture.logged(c.line)) << c.line;
  }
  KVFixture f;
  addPairs(f, "past_", 1, 1, kU16);
  f.graph.build();
  KVManager& kv = f.make();
  kv.registerVariant(4, 64, dunmar::DECODER);
  f.addGroup("past_", false, 1, 1);
  kv.initialize(64, "past_");
  EXPECT_TRUE(f.capture.logged("Group past_: nElem=136 @ nBytes=2 n_embed=2 quantized=true scatter=false"));
  EXPECT_TRUE(f.capture.logged("Graph[0] #Tensors = 1"));
}

// Both groups use layers 0 to 3, so each id occurs twice. A lookup by id alone would lose one
// tensor of each such pair. The list of a split is ordered by id and then by prefix, although swa_
// is added as a group first.
TEST(KVManagerInit, PairsOfTheSameIdInTwoGroupsAreAllKept) {
  KVFixture f;
  addPairs(f, "past_", 2, 2);
  addPairs(f, "swa_", 2, 2);
  f.graph.build();
  KVManager& kv = f.make();
  kv.registerVariant(4, 64, dunmar::DECODER);
  f.addGroup("swa_", false, 2, 2);
  f.addGroup("past_", false, 2, 2);
  kv.initialize(64, "past_");
  ASSERT_FALSE(kv.failed()) << kv.m_lastError;
  ASSERT_EQ(kv.getSplits(), (std::vector<int32_t>{0, 1}));
  const auto& pairs = kv.getSplitTensors().at(1);
  ASSERT_EQ(pairs.size(), 4u);
  const std::vector<std::pair<std::string, uint32_t>> expected = {
      {"past_", 2u << 16}, {"swa_", 2u << 16}, {"past_", 3u << 16}, {"swa_", 3u << 16}};
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(pairs[i].first->prefix, expected[i].first);
    EXPECT_EQ(pairs[i].second->id, expected[i].second);
  }
  // A clear reaches every one of them.
  for (auto& [split, list] : kv.getSplitTensors())
    for (auto& [g, t] : list) std::memset(t->key, 7, 4);
  // No pool was started, so the clear runs on this thread and its result can be read without a
  // block() in between.
  kv.dispatchUpdate(0);
  for (auto& [split, list] : kv.getSplitTensors())
    for (auto& [g, t] : list) EXPECT_EQ(t->key[0], 0x80);
}

// ---------------------------------------------------------------------------------------
// Updates

struct UpdateFixture : KVFixture {
  // Builds one split with one tensor pair and the variants AR-8 and AR-1 of CL 64, whose caches
  // hold 56 and 63 entries. With workers at 0 no pool exists and jobs run inside the call that
  // hands them over.
  void setUp(uint8_t longContext = 0, uint32_t workers = 0) {
    addPairs(*this, "past_", 1, 1);
    graph.build();
    if (workers > 0) startPool(workers);
    make();
    kv->registerVariant(8, 64, dunmar::DECODER);
    kv->registerVariant(1, 64, dunmar::DECODER);
    dunmar::ContextManagementConfig config;
    config.type = longContext;
    addGroup("past_", false, 1, 1, config);
    kv->setLogitVariants({{1, 64}, {8, 64}});
    kv->initialize(64, "past_");
    ASSERT_FALSE(kv->failed()) << kv->m_lastError;
    // Clears the cache once, so that slots a test never fills hold 0x80 and can be compared with
    // it.
    ASSERT_TRUE(kv->dispatchUpdate(0));
  }
  // Plans and hands out n tokens as one step of AR-8; the step's outputs are then pending.
  InferenceStep run(int n) {
    // The checks are EXPECT_ because gtest allows ASSERT_ only in functions returning void. n has
    // to be from 2 to 8: more than 8 rows need a second step, and a final step of one row is
    // committed by unblock() instead of staying pending.
    EXPECT_TRUE(kv->prepareInferenceStrategy(n, false));
    InferenceStep s;
    EXPECT_TRUE(kv->nextInferenceStep(s));
    EXPECT_TRUE(kv->unblock({true, 0}));
    return s;
  }
  std::vector<int32_t> keyRow() const {
    const dunmar::KVTensor& t = kv->getDefaultGroup()->tensors.at(0).at(0);
    return std::vector<int32_t>(t.key, t.key + 8);
  }
};

// dispatchUpdate() has to check its arguments before it touches anything. With nothing committed
// and 5 rows pending, a total of 6 is too many, a mask of 4 does not cover the 5 rows, and a mask
// marking 3 rows contradicts a total of 2.
TEST(KVUpdates, RefusalsChangeNoGroup) {
  UpdateFixture f;
  f.setUp();
  f.run(5);  // a final multi-token step: waits for dispatchUpdate
  CacheGroup& g = *f.kv->getDefaultGroup();
  // Taken after run(), since planning a step may itself alter this state. From here on only the
  // refused calls could change it.
  const auto before = std::make_tuple(g.n_kv, g.activeVariant, f.kv->getNPast());
  struct Case {
    int n;
    std::vector<bool> selection;
    const char* message;
  };
  for (const Case& c : {Case{6, {}, "KV update count exceeds the total processed inputs from last inference"},
                        Case{5, {true, true, true, true}, "Invalid selection mask size. Found 4 but expected 0 or 5"},
                        Case{2, {true, true, true, false, false}, nullptr}}) {
    EXPECT_FALSE(f.kv->dispatchUpdate(c.n, c.selection));
    if (c.message != nullptr) EXPECT_EQ(f.kv->m_lastError, c.message);
    else EXPECT_NE(f.kv->m_lastError.find("selects 3 entries but 2"), std::string::npos) << f.kv->m_lastError;
    EXPECT_EQ(std::make_tuple(g.n_kv, g.activeVariant, f.kv->getNPast()), before);
  }
  ASSERT_TRUE(f.kv->dispatchUpdate(5));
  // The 5 rows are committed now and none are pending, so a mask has no step to refer to. Going
  // from 5 down to 3 is possible only without a mask, which drops entries from the end.
  EXPECT_FALSE(f.kv->dispatchUpdate(3, {true, true, true}));
  EXPECT_EQ(f.kv->m_lastError, "Selective KV$ removal not supported");
  EXPECT_EQ(g.n_kv, 5);
}

TEST(KVUpdates, SelectionAcceptsTheMarkedRows) {
  UpdateFixture f;
  f.setUp();
  const InferenceStep s = f.run(5);
  dunmar::KVTensor& t = f.kv->getDefaultGroup()->tensors.at(0).at(0);
  // New keys of AR-8 lie behind the cache rows of length CL - AR = 56 (E = 2 rows).
  uint8_t* newKeys = t.key + 2 * 56;
  // Fills element 0 of the keys for the 8 rows of AR-8, including rows 5 to 7 that the step did
  // not process. Those must not turn up in the cache.
  for (int p = 0; p < 8; ++p) newKeys[p] = static_cast<uint8_t>(10 + p);
  // The first argument is the new total, not an increment. The mask keeps rows 0, 2 and 3, so
  // their tags 10, 12 and 13 close up into slots 0 to 2, and slot 3 stays clear.
  ASSERT_TRUE(f.kv->dispatchUpdate(3, {true, false, true, true, false}));
  EXPECT_EQ(f.kv->getNPast(), 3);
  EXPECT_EQ(f.kv->getDefaultGroup()->n_kv, 3);
  // The cache now has the row length of AR-1 (63).
  EXPECT_EQ(t.key[0], 10);
  EXPECT_EQ(t.key[1], 12);
  EXPECT_EQ(t.key[2], 13);
  EXPECT_EQ(t.key[3], 0x80);
  EXPECT_EQ(s.n_process, 5);
}

// A selection over a step that took two graph runs (AR-8 CL-64): the first run's rows were
// committed for the second to attend to; the selection keeps exactly the marked rows of both,
// in order, behind the cache's earlier entries, and clears the rest.
TEST(KVUpdates, SelectionAcrossTwoRunsKeepsExactlyTheMarkedRows) {
  struct Case {
    int before;  // entries committed ahead of the step (one pending run, so more than 1)
    int positions;
    std::vector<int> kept;  // of the step's positions
  };
  const Case cases[] = {
      {0, 12, {1, 4, 5, 8, 11}},              // rows of both runs, gaps in each
      {3, 12, {0, 1, 2, 3, 4, 5, 6, 7, 10}},  // the first run whole, nothing moves
      {2, 12, {8, 9, 10, 11}},                // only the second run's
      {4, 9, {0, 3, 7, 8}},                   // a one-row second run (AR-1), committed at once
      {0, 12, {2}},
  };
  // Each case runs once with jobs inline and once on two workers. The resulting cache must be the
  // same, whichever thread moves the rows.
  for (uint32_t workers : {0u, 2u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "workers " << workers << ", before " << c.before << ", positions "
                                      << c.positions << ", kept " << c.kept.size());
      UpdateFixture f;
      f.setUp(0, workers);
      CacheGroup& g = *f.kv->getDefaultGroup();
      dunmar::KVTensor& t = g.tensors.at(0).at(0);
      // Run outputs behind the cache rows of the active layout: key element e of row p and value
      // element e of row p both hold tag(p) + 100 e.
      const auto writeOutputs = [&](const InferenceStep& s, int firstTag) {
        // Number of cache entries in the step's layout: 64 - 8 = 56 for AR-8 and 64 - 1 = 63 for
        // AR-1. The outputs start right behind them, at byte 2 * L.
        const int L = s.ctx_size - s.variant;
        for (int e = 0; e < 2; ++e)
          for (int p = 0; p < s.n_process; ++p) {
            // Keys are stored element by element and values position by position. For AR-8 with e
            // = 1 and p = 3, the key goes to 112 + 8 + 3 = 123 and the value to 112 + 6 + 1 = 119.
            // The tags used are 10 to 21 and 60 to 63, plus 100 for element 1, so none equals the
            // clear value 128.
            t.key[2 * L + e * s.variant + p] = static_cast<uint8_t>(firstTag + p + 100 * e);
            t.val[2 * L + p * 2 + e] = static_cast<uint8_t>(firstTag + p + 100 * e);
          }
      };
      std::vector<int> expected;  // tags in cache order
      if (c.before > 0) {
        const InferenceStep s = f.run(c.before);
        // Jobs still running could move or clear the memory written next, so they have to finish
        // first. The outputs in turn must be in place before dispatchUpdate(), which copies them
        // into the cache.
        ASSERT_TRUE(f.kv->block({false, -1}));
        writeOutputs(s, 60);
        ASSERT_TRUE(f.kv->dispatchUpdate(c.before));
        for (int p = 0; p < c.before; ++p) expected.push_back(60 + p);
      }
      ASSERT_TRUE(f.kv->prepareInferenceStrategy(c.positions, false));
      // 12 positions split into runs of 8 and 4, and 9 positions into 8 and 1.
      ASSERT_EQ(f.kv->getPlan().size(), 2u);
      int done = 0;
      InferenceStep s;
      while (f.kv->nextInferenceStep(s)) {
        ASSERT_TRUE(f.kv->block({false, -1}));
        // The offset makes a row's tag 10 plus its position in the whole step, whichever run
        // produced it.
        writeOutputs(s, 10 + done);
        // For the first run this commits its 8 rows. A last run of several rows stays pending
        // until the selection below, while a last run of one row is committed here.
        ASSERT_TRUE(f.kv->unblock({true, 0})) << f.kv->m_lastError;
        done += s.n_process;
        if (f.kv->isLastStep()) break;
      }
      ASSERT_EQ(done, c.positions);
      std::vector<bool> selection(static_cast<size_t>(c.positions), false);
      for (int p : c.kept) {
        selection[static_cast<size_t>(p)] = true;
        expected.push_back(10 + p);
      }
      // The total includes the entries from before the step, but the mask covers only the step's
      // own rows. With 2 entries before and rows 8 to 11 kept, n is 6 and the cache must end up as
      // 60, 61, 18, 19, 20, 21: the 8 rows already committed by the first run are taken out again.
      const int n = c.before + static_cast<int>(c.kept.size());
      // A count the selection does not match is refused and changes nothing.
      const auto state = std::make_tuple(f.kv->getNPast(), g.n_kv, g.activeVariant);
      // Asking for one more than the mask marks must fail before any row moves, because the same
      // pending step is then used for the valid call.
      EXPECT_FALSE(f.kv->dispatchUpdate(n + 1, selection));
      EXPECT_EQ(f.kv->m_lastError, fmt::format("Invalid selection mask. It selects {} entries but {} are committed",
                                               c.kept.size(), c.kept.size() + 1));
      EXPECT_EQ(std::make_tuple(f.kv->getNPast(), g.n_kv, g.activeVariant), state);
      ASSERT_TRUE(f.kv->dispatchUpdate(n, selection)) << f.kv->m_lastError;
      ASSERT_TRUE(f.kv->block({false, -1}));
      EXPECT_EQ(f.kv->getNPast(), n);
      EXPECT_EQ(g.n_kv, n);
      EXPECT_EQ(g.activeVariant, (dunmar::Variant{1, 64}));
      EXPECT_EQ(f.kv->getLastStep().n_past, n);
      // The AR-1 layout: rows of 63 entries.
      constexpr int L = 63;
      std::vector<int> keys0, keys1, vals0, vals1, expected1;
      for (int slot = 0; slot < L; ++slot) {
        keys0.push_back(t.key[slot]);
        keys1.push_back(t.key[L + slot]);
        vals0.push_back(t.val[slot * 2]);
        vals1.push_back(t.val[slot * 2 + 1]);
      }
      // Copied before the loop adds 100, which turns the tags into those of element 1. Padding
      // both lists to 63 slots also checks that rows dropped from the cache leave the clear value
      // behind, not old data.
      std::vector<int> expected0 = expected;
      for (int& tag : expected) tag += 100;
      expected1 = expected;
      expected0.resize(L, 0x80);
      expected1.resize(L, 0x80);
      EXPECT_EQ(keys0, expected0);
      EXPECT_EQ(keys1, expected1);
      EXPECT_EQ(vals0, expected0);
      EXPECT_EQ(vals1, expected1);
    }
  }
}

// The group is put beyond its limit by hand: 60 entries plus 8 new ones make 68, more than the 56
// of AR-8 and also more than the 63 of AR-1. Without a policy that may evict entries, the call
// must throw to its caller and record the reason.
TEST(KVUpdates, OverBudgetWithoutLongContextThrows) {
  UpdateFixture f;
  f.setUp();
  CacheGroup& g = *f.kv->getDefaultGroup();
  g.n_kv = 60;  // capacity of AR-8 is 56
  f.kv->getDefaultGroup()->activeVariant = {8, 64};
  InferenceStep step{8, 64, 60, 60, 8, 0, 56};
  KVManagerTestAccess::setNPast(*f.kv, 60);
  EXPECT_THROW(f.kv->processUpdate(step, 68, -1, -1, {}), tevra::ContextLimitException);
  EXPECT_EQ(f.kv->m_lastError, "KV$ exceeded budget, but longcontext is not enabled for CacheGroup past_");
}

// dispatchUpdate() sets the total count, so 5 after 5 changes nothing, 2 drops the last three
// entries and 0 empties the cache. Emptying also returns to the starting variant, AR-8, and resets
// the last step.
TEST(KVUpdates, ClearRemoveAndSameCount) {
  UpdateFixture f;
  f.setUp();
  f.run(5);
  ASSERT_TRUE(f.kv->dispatchUpdate(5));
  EXPECT_TRUE(f.kv->dispatchUpdate(5));  // nothing to do
  ASSERT_TRUE(f.kv->dispatchUpdate(2));
  EXPECT_EQ(f.kv->getNPast(), 2);
  EXPECT_EQ(f.kv->getDefaultGroup()->n_kv, 2);
  ASSERT_TRUE(f.kv->dispatchUpdate(0));
  EXPECT_EQ(f.kv->getNPast(), 0);
  EXPECT_EQ(f.kv->getDefaultGroup()->n_kv, 0);
  EXPECT_EQ(f.kv->getDefaultGroup()->activeVariant, (dunmar::Variant{8, 64}));
  EXPECT_EQ(f.kv->getLastStep(), (InferenceStep{8, 64, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(f.kv->setActiveVariant(64, 64));  // no past entries: nothing moves
  EXPECT_EQ(f.kv->getDefaultGroup()->activeVariant, (dunmar::Variant{8, 64}));
}

// ---------------------------------------------------------------------------------------
// Jobs

struct JobFixture : KVFixture {
  // `pairs` tensors in each of `splits` splits; a started-then-stopped pool of `workers` keeps
  // every queued task in its slot until a test runs the runners itself.
  void setUp(uint32_t splits, uint32_t pairs, uint32_t workers, bool stopped) {
    addPairs(*this, "past_", splits, pairs);
    graph.build();
    if (workers > 0) startPool(workers);
    make();
    kv->registerVariant(4, 64, dunmar::DECODER);
    kv->registerVariant(1, 64, dunmar::DECODER);
    addGroup("past_", false, splits, pairs);
    kv->setLogitVariants({{1, 64}});
    kv->initialize(64, "past_");
    ASSERT_FALSE(kv->failed()) << kv->m_lastError;
    // Stopped only after initialize(), so the manager has been set up with a pool. prepareJob()
    // then queues its tasks rather than running them inline, and no worker takes them.
    if (stopped) pool->stop();
  }
};

// Ten pairs over four slots give two each with two left over, which go to the first slots: 3, 3,
// 2, 2. With two pairs the last two slots get empty chunks. These are still queued and counted, so
// the pending count is 4 in both cases: it counts tasks, not tensors.
TEST(KVJobs, ChunksPerSlot) {
  for (auto [pairs, chunks] : {std::pair{10u, std::vector<size_t>{3, 3, 2, 2}}, {2u, {1, 1, 0, 0}}}) {
    JobFixture f;
    f.setUp(1, pairs, 4, true);
    std::vector<dunmar::KVId> order;
    f.kv->prepareJob({true, 0}, {"probe", [&](CacheGroup&, dunmar::KVTensor& t) { order.push_back(t.id); }});
    auto& state = KVManagerTestAccess::states(*f.kv).at(0);
    EXPECT_EQ(f.kv->pendingCount(0), 4);
    std::vector<size_t> sizes;
    for (auto& slot : state.slots) {
      ASSERT_EQ(slot->incoming.size(), 1u);
      sizes.push_back(slot->incoming.front().end - slot->incoming.front().start);
    }
    EXPECT_EQ(sizes, chunks);
    // Drains the slots on this thread. That is why the probe may append to order without a lock,
    // and why the ids must come out sorted.
    KVManagerTestAccess::runner(*f.kv, &state);
    EXPECT_EQ(f.kv->pendingCount(0), 0);
    ASSERT_EQ(order.size(), pairs);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  }
}

TEST(KVJobs, WithoutPoolJobsRunInlineInPairOrder) {
  JobFixture f;
  f.setUp(2, 3, 0, false);
  std::vector<std::pair<std::thread::id, dunmar::KVId>> seen;
  // {false, -1} addresses all splits, here two with three tensors each. The ids therefore run from
  // 0 to 5 across the split boundary.
  f.kv->prepareJob({false, -1}, {"probe", [&](CacheGroup&, dunmar::KVTensor& t) {
                                   seen.emplace_back(std::this_thread::get_id(), t.id);
                                 }});
  ASSERT_EQ(seen.size(), 6u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, std::this_thread::get_id());
    EXPECT_EQ(seen[i].second, static_cast<dunmar::KVId>(i) << 16);
  }
  EXPECT_TRUE(f.kv->block({true, 5}));  // a split without tensors
}

TEST(KVJobs, FinalStepHandling) {
  JobFixture f;
  f.setUp(2, 1, 0, false);
  ASSERT_TRUE(f.kv->dispatchUpdate(0));
  // Multi-token final step: kept as the last step, nothing committed.
  f.kv->setLogitVariants({{4, 64}});
  ASSERT_TRUE(f.kv->prepareInferenceStrategy(3, false));
  InferenceStep s;
  ASSERT_TRUE(f.kv->nextInferenceStep(s));
  ASSERT_TRUE(f.kv->isLastStep());
  // Finishing a final step of several rows must not commit them, since the caller has yet to say
  // how many to keep. The later dispatchUpdate(3) does that.
  for (int split : {0, 1}) EXPECT_TRUE(f.kv->unblock({true, split}));
  EXPECT_EQ(f.kv->getNPast(), 0);
  EXPECT_EQ(f.kv->getLastStep(), s);
  ASSERT_TRUE(f.kv->dispatchUpdate(3));
  EXPECT_EQ(f.kv->getNPast(), 3);
  // One-token final step: the first split commits it at once.
  f.kv->setLogitVariants({{1, 64}, {4, 64}});
  ASSERT_TRUE(f.kv->prepareInferenceStrategy(1, false));
  ASSERT_TRUE(f.kv->nextInferenceStep(s));
  EXPECT_EQ(s.variant, 1);
  EXPECT_TRUE(f.kv->unblock({true, 0}));
  EXPECT_EQ(f.kv->getNPast(), 4);
  // Both splits report the same step, but its one token may count only once: the first report
  // raises the total from 3 to 4 and this one must leave it there.
  EXPECT_TRUE(f.kv->unblock({true, 1}));
  EXPECT_EQ(f.kv->getNPast(), 4);
}

// A task that throws must still lower the pending count, or block() would wait forever. The
// waiting is done on another thread so that the test can put a time limit on it.
TEST(KVJobs, AFailingJobIsCountedAndReported) {
  JobFixture f;
  f.setUp(2, 5, 3, false);
  std::atomic<int> ran{0};
  f.kv->prepareJob({false, -1}, {"boom", [&](CacheGroup&, dunmar::KVTensor& t) {
                                   ++ran;
                                   // Layer 6 is the second tensor of split 1, as split 0 holds
                                   // layers 0 to 4.
                                   if (t.id == (6u << 16)) throw std::runtime_error("disk on fire");
                                 }});
  auto done = std::async(std::launch::async, [&] { return f.kv->block({false, -1}); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "block hung";
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(f.kv->failed());
  EXPECT_EQ(f.kv->m_lastError, "KV update job boom failed: disk on fire");
  EXPECT_EQ(f.kv->pendingCount(0), 0);
  EXPECT_EQ(f.kv->pendingCount(1), 0);
}

// A task appended while the slot's runner is letting go is not stranded.
TEST(KVJobs, TaskAppendedWhileTheRunnerLetsGoStillRuns) {
  JobFixture f;
  f.setUp(1, 1, 2, false);
  // The hook is a plain function pointer, so its lambda cannot capture and shares these statics
  // with the test. They are set again below because a repeated run in the same process would find
  // the old values.
  static std::atomic<int> phase{0};
  static KVManager* manager = nullptr;
  static std::atomic<int> ran{0};
  manager = f.kv.get();
  phase = 0;
  ran = 0;
  dunmar::kvdetail::runnerIdleHook.store(+[] {
    // First idle moment: hand over a second job while this runner still holds the slot.
    int expected = 0;
    // Only the first idle moment hands over the second job. Later calls, from either worker, find
    // phase no longer 0 and do nothing.
    if (phase.compare_exchange_strong(expected, 1)) {
      manager->prepareJob({true, 0}, {"second", [](CacheGroup&, dunmar::KVTensor&) { ++ran; }});
      // Keeps the runner inside the hook for a while after the append, so that it has to look at
      // its slot again to find the new task. Phase 2 then tells the test that the hand-over is
      // done.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      phase = 2;
    }
  });
  f.kv->prepareJob({true, 0}, {"first", [](CacheGroup&, dunmar::KVTensor&) { ++ran; }});
  // The first block may return between the first job and the hand-over; once the second job
  // is handed over, a second block waits for it (and hangs if the runner never looks again).
  const auto blockWithin = [&](std::chrono::seconds limit) {
    // Waiting on another thread gives three outcomes: no value when the limit passes, otherwise
    // the success or failure that block() returned.
    auto done = std::async(std::launch::async, [&] { return f.kv->block({true, 0}); });
    if (done.wait_for(limit) != std::future_status::ready) return std::optional<bool>{};
    return std::optional<bool>{done.get()};
  };
  const auto first = blockWithin(std::chrono::seconds(20));
  ASSERT_TRUE(first.has_value()) << "block hung";
  EXPECT_TRUE(*first);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (phase.load() != 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(phase.load(), 2) << "the runner never went idle";
  const auto second = blockWithin(std::chrono::seconds(20));
  // The hook is global, so it is removed before the next assertion, which would leave the test on
  // failure.
  dunmar::kvdetail::runnerIdleHook.store(nullptr);
  ASSERT_TRUE(second.has_value()) << "the appended job never ran";
  EXPECT_TRUE(*second);
  EXPECT_EQ(ran.load(), 2);
}

TEST(KVHead, CopiesOneHeadAndItsScales) {
  JobFixture f;
  f.setUp(2, 2, 0, false);
  ASSERT_TRUE(f.kv->dispatchUpdate(0));
  dunmar::KVTensor& t = *f.kv->getSplitTensors().at(1).at(1).second;  // the fourth tensor
  const int64_t L = 60;                                                // AR-4 CL-64
  // Writes three positions into the cache in its own layout: keys by element in rows of 60, values
  // by position.
  for (int j = 0; j < 2; ++j)
    for (int p = 0; p < 3; ++p) t.key[j * L + p] = static_cast<uint8_t>(j * 10 + p);
  for (int i = 0; i < 6; ++i) t.val[i] = static_cast<uint8_t>(100 + i);
  dunmar::CacheFileSpec spec;
  spec.update_size = 3;
  uint8_t out[12] = {};
  double scales[2] = {-1, -1};
  ASSERT_TRUE(f.kv->getKVHead(spec, 3, 0, out, scales));
  // Keys come out reordered by position, so position 0 reads 0, 10, and the values follow in the
  // order they are stored. That makes 3 positions of 2 elements for each, 12 bytes together.
  const uint8_t expected[12] = {0, 10, 1, 11, 2, 12, 100, 101, 102, 103, 104, 105};
  EXPECT_TRUE(std::equal(out, out + 12, expected));
  EXPECT_DOUBLE_EQ(scales[0], 1.0);
  EXPECT_DOUBLE_EQ(scales[1], 2.0);
  scales[0] = scales[1] = -1;
  // Layers 0 to 3 exist, so layer 4 fails and must leave the scales at their -1 marks. A missing
  // head of an existing layer, tried next, succeeds instead and fills the output with the clear
  // value.
  EXPECT_FALSE(f.kv->getKVHead(spec, 4, 0, out, scales));
  EXPECT_EQ(scales[0], -1);
  ASSERT_TRUE(f.kv->getKVHead(spec, 3, 1, out, scales));  // no such head
  EXPECT_TRUE(std::all_of(out, out + 12, [](uint8_t b) { return b == 0x80; }));
}

}  // namespace kv_manager_test
}  // namespace
