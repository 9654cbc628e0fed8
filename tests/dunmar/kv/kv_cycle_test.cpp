// A whole cycle on host buffers: the test plays the graph (writing each step's new rows,
// which encode token and position) around block and unblock, through prompts, decodes, a
// context switch, a rewind and a clear. After every commit each group's cache must equal a
// naive slot -> (token, position) model, and the bytes must not depend on the worker count.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "KVFixture.hpp"
#include "WindowModel.hpp"
#include "dunmar/kv/SlidingWindow.hpp"
#include "support/CountingNew.hpp"

namespace {
namespace kv_cycle_test {

using dunmar::CacheGroup;
using dunmar::InferenceStep;
using dunmar::KVTensor;
using tevra::test::KVFixture;
using tevra::test::NaiveWindow;

constexpr uint32_t H = 2;
constexpr uint32_t E = 4;
constexpr int32_t kReserved = 2;

uint8_t encode(int token, int pos, uint32_t layer, uint32_t h, uint32_t j, int isValue) {
  const uint8_t b = static_cast<uint8_t>(token * 7 + pos * 13 + layer * 29 + h * 3 + j * 5 + isValue * 11);
  return b == 0x80 ? 0x81 : b;
}

struct Cycle : KVFixture {
  std::vector<int> tokens;
  NaiveWindow window{32, kReserved};
  CacheGroup* past = nullptr;
  CacheGroup* swa = nullptr;
  // Set after a load: past_'s slots beyond n_past keep what they held before it (masked, and
  // written before they are read), so they are not compared.
  bool loaded = false;

  explicit Cycle(uint32_t workers) {
    for (const char* prefix : {"past_", "swa_"})
      for (uint32_t layer = 0; layer < 6; ++layer) {
        if (std::string(prefix) == "swa_" && layer % 3 != 0) continue;
        graph.addKVPair(prefix, layer, 0, H, E, 16, 4, QNN_DATATYPE_UFIXED_POINT_8, 1, H * E * 32);
      }
    graph.build();
    if (workers > 0) startPool(workers);
    make();
    for (auto [ar, cl] : {std::pair{4, 16}, {1, 16}, {4, 32}, {1, 32}}) kv->registerVariant(ar, cl, dunmar::DECODER);
    kv->setLogitVariants({{1, 16}, {1, 32}});
    // past_: 2 splits of 3 layers; swa_: layers 0 and 3, the same ids as past_'s first pairs.
    CacheGroup pastGroup(env, "past_", false, {});
    dunmar::ContextManagementConfig window;
    window.type = dunmar::ContextManagementConfig::SLIDING_WINDOW;
    window.reservedTokens = kReserved;
    CacheGroup swaGroup(env, "swa_", false, window);
    swaGroup.variantMap[{4, 32}] = {4, 16};
    swaGroup.variantMap[{1, 32}] = {1, 16};
    dunmar::KVPairDescriptions pd, sd;
    for (uint32_t layer = 0; layer < 6; ++layer) {
      const int32_t split = layer < 3 ? 0 : 1;
      pd[split][dunmar::makeKVId(layer, 0)] = graph.kvPair("past_", layer, 0);
      if (layer % 3 == 0) sd[split][dunmar::makeKVId(layer, 0)] = graph.kvPair("swa_", layer, 0);
    }
    pastGroup.buildKVTensors(pd);
    swaGroup.buildKVTensors(sd);
    past = &kv->addCacheGroup(std::move(pastGroup));
    swa = &kv->addCacheGroup(std::move(swaGroup));
    kv->initialize(32, "past_");
    EXPECT_FALSE(kv->failed()) << kv->m_lastError;
  }

  static int rowLength(const CacheGroup& g) { return g.activeVariant.second - g.activeVariant.first; }
  int swaCapacity(int ar, int cl) const {
    const auto v = swa->translateVariant(ar, cl);
    return v.second - v.first;
  }

  void writeNewRows(int split, const InferenceStep& step) {
    for (auto& [g, t] : kv->getSplitTensors().at(split)) {
      const InferenceStep gs = g->mapInferenceStep(step);
      const uint64_t L = static_cast<uint64_t>(gs.ctx_size - gs.variant);
      const uint64_t ar = static_cast<uint64_t>(gs.variant);
      uint8_t* keys = t->key + H * E * L;
      uint8_t* vals = t->val + H * E * L;
      const uint32_t layer = t->id >> 16;
      for (uint32_t h = 0; h < H; ++h)
        for (uint64_t i = 0; i < ar; ++i) {
          const int pos = step.n_past + static_cast<int>(i);
          const int token = i < static_cast<uint64_t>(step.n_process) ? tokens.at(pos) : 999;
          for (uint32_t j = 0; j < E; ++j) {
            keys[(h * E + j) * ar + i] = encode(token, pos, layer, h, j, 0);
            vals[(h * ar + i) * E + j] = encode(token, pos, layer, h, j, 1);
          }
        }
    }
  }

  void commit(const InferenceStep& s) {
    const int cap = swaCapacity(s.variant, s.ctx_size);
    for (int i = 0; i < s.n_process; ++i) window.commit(s.n_past + i, cap);
  }

  // Plans and plays n new tokens.
  void process(int n) {
    for (int i = 0; i < n; ++i) tokens.push_back(static_cast<int>(tokens.size()) * 31 % 97);
    const dunmar::Variant before = past->activeVariant;
    ASSERT_TRUE(kv->prepareInferenceStrategy(n, false)) << kv->m_lastError;
    const InferenceStep& first = kv->getPlan().front();
    if (dunmar::Variant{first.variant, first.ctx_size} != before)
      window.shrink(swaCapacity(first.variant, first.ctx_size));
    InferenceStep s;
    while (kv->nextInferenceStep(s)) {
      for (int split : kv->getSplits()) {
        ASSERT_TRUE(kv->block({true, split}));
        writeNewRows(split, s);
        ASSERT_TRUE(kv->unblock({true, split}));
      }
      const bool deferred = kv->isLastStep() && s.n_process != 1;
      if (deferred) {
        ASSERT_TRUE(kv->dispatchUpdate(s.n_past + s.n_process));
      }
      commit(s);
      check();
    }
  }

  void rewind(int n) {
    ASSERT_TRUE(kv->dispatchUpdate(n)) << kv->m_lastError;
    tokens.resize(n);
    window.rewind(n);
    check();
  }
  void clear() {
    ASSERT_TRUE(kv->dispatchUpdate(0));
    tokens.clear();
    window.clear();
    check();
  }

  void check() {
    ASSERT_TRUE(kv->block({false, -1}));
    ASSERT_EQ(past->n_kv, kv->getNPast());
    ASSERT_EQ(swa->n_kv, window.count);
    for (auto& [split, pairs] : kv->getSplitTensors())
      for (auto& [g, t] : pairs) {
        const int L = rowLength(*g);
        const uint32_t layer = t->id >> 16;
        for (int slot = 0; slot < L; ++slot) {
          const int pos = g == past ? (slot < kv->getNPast() ? slot : -1) : window.slotPos[slot];
          if (pos < 0 && g == past && loaded) continue;
          for (uint32_t h = 0; h < H; ++h)
            for (uint32_t j = 0; j < E; ++j) {
              const uint8_t key = pos < 0 ? 0x80 : encode(tokens.at(pos), pos, layer, h, j, 0);
              const uint8_t val = pos < 0 ? 0x80 : encode(tokens.at(pos), pos, layer, h, j, 1);
              ASSERT_EQ(t->key[(h * E + j) * L + slot], key)
                  << g->prefix << " layer " << layer << " slot " << slot << " n_past " << kv->getNPast();
              ASSERT_EQ(t->val[(h * L + slot) * E + j], val)
                  << g->prefix << " layer " << layer << " slot " << slot << " n_past " << kv->getNPast();
            }
        }
      }
  }

  std::vector<uint8_t> snapshot() {
    std::vector<uint8_t> bytes;
    for (auto& [split, pairs] : kv->getSplitTensors())
      for (auto& [g, t] : pairs) {
        // The cache of the active layout (bytes past it were never written).
        const size_t n = H * E * static_cast<size_t>(rowLength(*g));
        bytes.insert(bytes.end(), t->key, t->key + n);
        bytes.insert(bytes.end(), t->val, t->val + n);
      }
    return bytes;
  }

  std::vector<std::vector<uint8_t>> play() {
    std::vector<std::vector<uint8_t>> snaps;
    clear();
    process(10);  // prompt: AR-4 steps, the last token on AR-1
    for (int i = 0; i < 5; ++i) process(1);  // decodes up to a full CL-16 cache
    snaps.push_back(snapshot());
    process(1);  // moves to CL-32; the window starts overwriting
    EXPECT_EQ(past->activeVariant, (dunmar::Variant{1, 32}));
    EXPECT_EQ(swa->activeVariant, (dunmar::Variant{1, 16}));
    process(6);  // a prompt on AR-4 CL-32: the window shrinks to 12 entries first
    EXPECT_TRUE(dynamic_cast<dunmar::SlidingWindow&>(*swa->contextManager).isActive());
    snaps.push_back(snapshot());
    rewind(kv->getNPast() - 3);
    for (int i = 0; i < 3; ++i) process(1);  // reuse the freed slots
    snaps.push_back(snapshot());
    clear();
    process(5);
    snaps.push_back(snapshot());
    return snaps;
  }
};

TEST(KVCycle, CachesFollowTheModelWithAnyWorkerCount) {
  std::vector<std::vector<std::vector<uint8_t>>> runs;
  for (uint32_t workers : {0u, 1u, 4u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    Cycle c(workers);
    runs.push_back(c.play());
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
}

// A load restarts the long-context policy from the loaded entries: after a conversation whose
// window slid (and a rewind left holes), the saved cache of 15 entries is loaded back and the
// conversation goes on past the window again, as it went on from the save without the detour:
// every commit must match the window model as it was at the save.
TEST(KVCycle, ALoadRestartsTheWindowFromTheLoadedEntries) {
  Cycle c(1);
  c.clear();
  c.process(10);
  for (int i = 0; i < 5; ++i) c.process(1);
  if (HasFatalFailure()) return;
  dunmar::CacheFileSpec spec;
  ASSERT_TRUE(c.kv->getCacheSpec(spec));
  ASSERT_EQ(spec.update_size, 15);
  std::vector<uint8_t> saved(c.kv->getDumpSize(spec));
  dunmar::KVCacheBuffer buffer{saved.data(), saved.size(), 0};
  ASSERT_TRUE(c.kv->dumpKVCache(buffer)) << c.kv->m_lastError;
  const std::vector<int> savedTokens = c.tokens;
  const NaiveWindow savedWindow = c.window;

  const auto goOn = [&c] {
    for (int i = 0; i < 6; ++i) c.process(1);  // CL-32 for past_, the window slides from slot 2
    c.process(5);                              // a prompt on AR-4: the window shrinks, then slides
    for (int i = 0; i < 4; ++i) c.process(1);
  };
  goOn();
  if (HasFatalFailure()) return;

  // The detour: back to the save, slide again, rewind into the window.
  ASSERT_EQ(c.kv->loadKVCache(saved), 15u) << c.kv->m_lastError;
  c.loaded = true;
  c.tokens = savedTokens;
  c.window = savedWindow;
  c.check();
  for (int i = 0; i < 4; ++i) c.process(1);
  c.rewind(c.kv->getNPast() - 2);
  ASSERT_TRUE(dynamic_cast<dunmar::SlidingWindow&>(*c.swa->contextManager).isActive());
  if (HasFatalFailure()) return;

  ASSERT_EQ(c.kv->loadKVCache(saved), 15u) << c.kv->m_lastError;
  EXPECT_FALSE(dynamic_cast<dunmar::SlidingWindow&>(*c.swa->contextManager).isActive());
  c.tokens = savedTokens;
  c.window = savedWindow;
  c.check();
  goOn();
}

// A decoder of `layers` layers over two splits, `heads` x `embed` per layer, AR-4 and AR-1
// at CL `cl` and twice that; decode tokens are planned, blocked and unblocked split by split.
struct DecodeTokens : KVFixture {
  DecodeTokens(uint32_t layers, uint32_t heads, uint32_t embed, int32_t cl, uint32_t workers) {
    env = dunmar::Env::create(std::make_shared<tevra::ResourceManager>());
    for (uint32_t layer = 0; layer < layers; ++layer)
      graph.addKVPair("past_", layer, 0, heads, embed, static_cast<uint32_t>(cl), 4, QNN_DATATYPE_UFIXED_POINT_8, 1,
                      uint64_t{heads} * embed * static_cast<uint64_t>(2 * cl));
    graph.build();
    if (workers > 0) startPool(workers);
    make();
    for (auto [ar, cl2] : {std::pair{4, cl}, {1, cl}, {4, 2 * cl}, {1, 2 * cl}}) kv->registerVariant(ar, cl2, dunmar::DECODER);
    kv->setLogitVariants({{1, cl}, {1, 2 * cl}});
    addGroup("past_", false, 2, layers / 2);
    kv->initialize(2 * cl, "past_");
  }
  // `execute` stands for a split's graph run, between its block and unblock.
  template <typename Execute>
  bool token(const Execute& execute) {
    if (!kv->prepareInferenceStrategy(1, false)) return false;
    InferenceStep s;
    while (kv->nextInferenceStep(s))
      for (int split : kv->getSplits()) {
        if (!kv->block({true, split})) return false;
        execute(split);
        if (!kv->unblock({true, split})) return false;
      }
    return true;
  }
  bool token() {
    return token([](int) {});
  }
};

// Once warm, a decode token's plan, hand-overs and cache update allocate nothing: the update
// records are reused (no workers, and no logger taking the verbose lines).
TEST(KVCycle, WarmDecodeTokenAllocatesNothing) {
  DecodeTokens f(4, H, E, 16, 0);
  ASSERT_FALSE(f.kv->failed()) << f.kv->m_lastError;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(f.token()) << f.kv->m_lastError;
  bool ran = false;
  size_t allocations = 0;
  {
    const tevra::test::AllocationCount count;
    ran = f.token() && f.token();
    allocations = count.value();
  }
  ASSERT_TRUE(ran) << f.kv->m_lastError;
  EXPECT_EQ(f.kv->getNPast(), 6);
  EXPECT_EQ(allocations, 0u);
}

// Workers kept busy while tokens go by (a loaded machine): every hand-off still queues its
// runners, the calling thread's block runs the tasks, and the runners left waiting must not
// pile up in the pool's queue (which would grow it, an allocation, every few hundred tokens).
// Once the workers are free the stale runners find nothing, and the caches are those of a
// run without workers.
TEST(KVCycle, TokensWhileTheWorkersAreBusyAllocateNothing) {
  constexpr int kTokens = 200;  // 800 runners queued without the limit; the ring holds 256
  // 8 x 128 bytes per layer and token: above the size an update runs inline.
  const auto play = [](uint32_t workers, size_t& allocations) {
    // Declared before the fixture that owns the pool: a worker may still read them until the
    // pool joins it.
    std::atomic<uint32_t> started{0};
    std::atomic<bool> release{false};
    DecodeTokens f(2, 8, 128, 256, workers);
    EXPECT_FALSE(f.kv->failed()) << f.kv->m_lastError;
    const auto hold = [&] {
      ++started;
      while (!release.load()) std::this_thread::yield();
    };
    for (uint32_t w = 0; w < workers; ++w) f.pool->enqueue({hold});
    while (started.load() != workers) std::this_thread::yield();
    // Each token's run writes new rows (after the AR-1 cache rows) unlike the last token's.
    uint8_t stamp = 0;
    const auto run = [&](int split) {
      for (auto& [g, t] : f.kv->getSplitTensors().at(split)) {
        const uint64_t rows = uint64_t{t->n_heads} * g->n_embed;
        for (uint64_t i = 0; i < rows; ++i) {
          t->key[rows * 255 + i] = static_cast<uint8_t>(stamp + i);
          t->val[rows * 255 + i] = static_cast<uint8_t>(stamp * 3 + i);
        }
      }
    };
    const auto next = [&] {
      ++stamp;
      return f.token(run);
    };
    EXPECT_TRUE(next() && next()) << f.kv->m_lastError;
    {
      const tevra::test::AllocationCount count;
      bool ok = true;
      for (int i = 0; i < kTokens && ok; ++i) ok = next();
      EXPECT_TRUE(ok) << f.kv->m_lastError;
      allocations = count.value();
    }
    release = true;
    EXPECT_TRUE(f.kv->block({false, -1}));
    // The committed entries: the first n of every key row (AR-1 rows of 255) and of every
    // head's value rows.
    const auto n = static_cast<size_t>(f.kv->getNPast());
    EXPECT_EQ(n, static_cast<size_t>(kTokens + 2));
    std::vector<std::vector<uint8_t>> caches;
    for (auto& [split, pairs] : f.kv->getSplitTensors())
      for (auto& [g, t] : pairs) {
        const size_t e = g->n_embed;
        for (size_t r = 0; r < t->n_heads * e; ++r) caches.emplace_back(t->key + r * 255, t->key + r * 255 + n);
        for (size_t h = 0; h < t->n_heads; ++h) caches.emplace_back(t->val + h * 255 * e, t->val + (h * 255 + n) * e);
      }
    return caches;
  };
  size_t busy = 0, none = 0;
  const auto withWorkers = play(2, busy);
  const auto inline_ = play(0, none);
  EXPECT_EQ(busy, 0u);
  // Token t's run wrote stamp t + j into key row j; the last token sits at entry 201.
  ASSERT_GT(inline_.size(), 1u);
  EXPECT_EQ(inline_[1].back(), static_cast<uint8_t>(kTokens + 2 + 1));
  EXPECT_TRUE(withWorkers == inline_) << "the caches differ from those of a run without workers";
}

}  // namespace kv_cycle_test
}  // namespace
