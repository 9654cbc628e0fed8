// A sliding window on a cache in the accelerator's native layout (and, for comparison, in the
// flat layout), over a long generation: the test plays the graph (each step's new rows, flat or
// tiled, encode token and position) through prompts cut into several steps and decodes past
// the window and past the context length. A step must describe the cache its group holds (the
// past count the attention mask reads, and new rows at a slot the variant still attends), and
// after every commit the (untiled) cache must equal the window model.
#include <gtest/gtest.h>

#include <exception>
#include <initializer_list>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "KVFixture.hpp"
#include "TiledLayout.hpp"
#include "WindowModel.hpp"
#include "dunmar/kv/SlidingWindow.hpp"

namespace {
namespace kv_native_window_test {

using dunmar::CacheGroup;
using dunmar::InferenceStep;
using dunmar::Variant;
using tevra::test::KVFixture;
using tevra::test::NaiveWindow;
using tevra::test::tiled::keyOffset;
using tevra::test::tiled::valueOffset;

constexpr uint32_t H = 2;
constexpr uint32_t E = 32;
constexpr int32_t CL = 128;
constexpr int32_t kMaxCL = 256;
constexpr uint32_t kMaxAR = 32;
constexpr int32_t kReserved = 2;

// Flat (unsigned) bytes of one entry; never the empty entry's 0x80.
uint8_t encode(int token, int pos, uint32_t layer, uint32_t h, uint32_t j, int isValue) {
  const uint8_t b = static_cast<uint8_t>(token * 7 + pos * 13 + layer * 29 + h * 3 + j * 5 + isValue * 11);
  return b == 0x80 ? 0x81 : b;
}

struct Case {
  const char* name;
  bool native;                    // the tiled layout (else flat, scattered)
  std::vector<int32_t> ars;       // variants at every context length; native AR-32 outputs tiled rows
  std::vector<int32_t> cls;       // context lengths
  std::set<Variant> logits;       // the variants whose last split outputs logits
  std::set<Variant> lastRowLogits;  // those whose logits hold only the window's last rows
  std::vector<int> requests;      // tokens per request, in order
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Two layers over two splits, one scattered group "past_" with the window.
struct WindowCycle : KVFixture {
  std::vector<int> tokens;
  NaiveWindow window{kMaxCL, kReserved};
  CacheGroup* past = nullptr;
  std::vector<dunmar::Range> ranges;
  bool native;
  // Set once a move shrank the window: the slots its entries left keep their bytes (masked,
  // and written before they are read again), so empty slots are no longer compared.
  bool moved = false;

  WindowCycle(const Case& c, uint32_t workers) : native(c.native) {
    for (uint32_t layer = 0; layer < 2; ++layer)
      graph.addKVPair("past_", layer, 0, H, E, kMaxCL, kMaxAR, QNN_DATATYPE_UFIXED_POINT_8, 1, 0, 1.0f, 0,
                      native ? 8 : 0);
    graph.build();
    if (workers > 0) startPool(workers);
    make();
    std::map<Variant, bool> tiledOutputs;
    for (int32_t cl : c.cls)
      for (int32_t ar : c.ars) {
        kv->registerVariant(ar, cl, dunmar::DECODER);
        tiledOutputs[{ar, cl}] = native && ar % 32 == 0;
      }
    kv->setLogitVariants(c.logits);
    kv->setLastRowLogitVariants(c.lastRowLogits);
    dunmar::ContextManagementConfig config;
    config.type = dunmar::ContextManagementConfig::SLIDING_WINDOW;
    config.reservedTokens = kReserved;
    past = &addGroup("past_", true, 2, 1, config);
    if (native) past->setNativeOutputVariants(tiledOutputs);
    kv->initialize(4096, "past_");
    EXPECT_FALSE(kv->failed()) << kv->m_lastError;
  }

  int capacity(int32_t ar, int32_t cl) const { return past->cacheManager->getPastCapacity(ar, cl); }

  void writeNewRows(int split, const InferenceStep& step) {
    for (auto& [g, t] : kv->getSplitTensors().at(split)) {
      const InferenceStep gs = g->mapInferenceStep(step);
      const uint32_t ar = static_cast<uint32_t>(gs.variant);
      const auto flag = g->nativeOutput.find({gs.variant, gs.ctx_size});
      const bool tiled = flag != g->nativeOutput.end() && flag->second;
      uint8_t* keys = t->key + uint64_t{H} * E * static_cast<uint64_t>(gs.ctx_size);
      uint8_t* vals = t->val + uint64_t{H} * E * static_cast<uint64_t>(gs.ctx_size);
      const uint32_t layer = t->id >> 16;
      for (uint32_t h = 0; h < H; ++h)
        for (uint32_t i = 0; i < ar; ++i) {
          const int pos = step.n_past + static_cast<int>(i);
          const int token = i < static_cast<uint32_t>(step.n_process) ? tokens.at(pos) : 999;
          const uint64_t head = uint64_t{h} * ar * E;
          for (uint32_t j = 0; j < E; ++j) {
            const uint8_t key = encode(token, pos, layer, h, j, 0);
            const uint8_t val = encode(token, pos, layer, h, j, 1);
            if (tiled) {
              keys[head + keyOffset(i, j, ar, E)] = key ^ 0x80;
              vals[head + valueOffset(i, j, ar, E)] = val ^ 0x80;
            } else {
              keys[head + uint64_t{j} * ar + i] = key;
              vals[head + uint64_t{i} * E + j] = val;
            }
          }
        }
    }
  }

  // Plans and plays n new tokens.
  void process(int n) {
    for (int i = 0; i < n; ++i) tokens.push_back(static_cast<int>(tokens.size()) * 31 % 97);
    const Variant before = past->activeVariant;
    ASSERT_TRUE(kv->prepareInferenceStrategy(n, false)) << kv->m_lastError;
    const InferenceStep& first = kv->getPlan().front();
    if (Variant{first.variant, first.ctx_size} != before) {
      const int cap = capacity(first.variant, first.ctx_size);
      moved = moved || window.count > cap;
      window.shrink(cap);
    }
    InferenceStep s;
    while (kv->nextInferenceStep(s)) {
      // The main mask reads the step: its past is what the group holds, and its new rows'
      // columns lie inside what the variant attends.
      ASSERT_EQ(s.n_kv, past->n_kv) << s.format();
      ASSERT_LE(s.new_idx, capacity(s.variant, s.ctx_size)) << s.format();
      ASSERT_EQ(s.new_idx, kv->getDefaultGroup()->mapInferenceStep(s).new_idx) << s.format();
      // The window's gather of the main mask's columns (cache slot by slot) stays inside them.
      past->contextManager->writeRanges(s, ranges);
      uint64_t slots = 0;
      for (const dunmar::Range& r : ranges) {
        slots += r.count;
        ASSERT_LE(int64_t{r.source} + static_cast<int64_t>(r.count), s.ctx_size) << s.format();
      }
      ASSERT_LE(slots, static_cast<uint64_t>(s.ctx_size)) << s.format();
      for (int split : kv->getSplits()) {
        ASSERT_TRUE(kv->block({true, split}));
        writeNewRows(split, s);
        ASSERT_TRUE(kv->unblock({true, split})) << kv->m_lastError;
      }
      if (kv->isLastStep() && s.n_process != 1) {
        ASSERT_TRUE(kv->dispatchUpdate(s.n_past + s.n_process)) << kv->m_lastError;
      }
      for (int i = 0; i < s.n_process; ++i) window.commit(s.n_past + i, capacity(s.variant, s.ctx_size));
      check(s);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

  // Flat bytes of the cache entry of one slot, head and dimension.
  uint8_t keyAt(const dunmar::KVTensor& t, uint32_t h, int slot, uint32_t j, int32_t cl) const {
    const uint64_t head = uint64_t{h} * static_cast<uint64_t>(cl) * E;
    return native ? t.key[head + keyOffset(slot, j, cl, E)] ^ 0x80 : t.key[head + uint64_t{j} * cl + slot];
  }
  uint8_t valueAt(const dunmar::KVTensor& t, uint32_t h, int slot, uint32_t j, int32_t cl) const {
    const uint64_t head = uint64_t{h} * static_cast<uint64_t>(cl) * E;
    return native ? t.val[head + valueOffset(slot, j, cl, E)] ^ 0x80 : t.val[head + uint64_t(slot) * E + j];
  }

  void check(const InferenceStep& s) {
    ASSERT_TRUE(kv->block({false, -1}));
    ASSERT_EQ(kv->getNPast(), s.n_past + s.n_process);
    ASSERT_EQ(past->n_kv, window.count) << s.format();
    const int32_t cl = past->activeVariant.second;
    for (auto& [split, pairs] : kv->getSplitTensors())
      for (auto& [g, t] : pairs) {
        const uint32_t layer = t->id >> 16;
        for (int slot = 0; slot < cl; ++slot) {
          const int pos = window.slotPos[static_cast<size_t>(slot)];
          if (pos < 0 && moved) continue;
          for (uint32_t h = 0; h < H; ++h)
            for (uint32_t j = 0; j < E; ++j) {
              const uint8_t key = pos < 0 ? 0x80 : encode(tokens.at(pos), pos, layer, h, j, 0);
              const uint8_t val = pos < 0 ? 0x80 : encode(tokens.at(pos), pos, layer, h, j, 1);
              // Compared plainly, reported once: the loop runs over every byte of every commit.
              if (keyAt(*t, h, slot, j, cl) != key || valueAt(*t, h, slot, j, cl) != val)
                FAIL() << "layer " << layer << " head " << h << " slot " << slot << " dimension " << j
                       << ": key " << int(keyAt(*t, h, slot, j, cl)) << " for " << int(key) << ", value "
                       << int(valueAt(*t, h, slot, j, cl)) << " for " << int(val) << " after " << s.format();
            }
        }
      }
  }
};

// Prompts of several steps, then decodes; past the window (CL - 32 entries) and past CL.
std::vector<int> script(std::initializer_list<std::pair<int, int>> promptsAndDecodes) {
  std::vector<int> requests;
  for (const auto& [prompt, decodes] : promptsAndDecodes) {
    requests.push_back(prompt);
    requests.insert(requests.end(), static_cast<size_t>(decodes), 1);
  }
  return requests;
}

class LongWindow : public ::testing::TestWithParam<Case> {};

TEST_P(LongWindow, CacheAndStepsFollowTheWindowModel) {
  const Case& c = GetParam();
  for (uint32_t workers : {0u, 2u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    WindowCycle w(c, workers);
    ASSERT_TRUE(w.kv->dispatchUpdate(0));
    for (int n : c.requests) {
      try {
        w.process(n);
      } catch (const std::exception& e) {
        FAIL() << e.what() << " " << w.kv->m_lastError << " (" << n << " tokens after " << w.kv->getNPast() << ")";
      }
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(w.kv->getNPast(), static_cast<int32_t>(w.tokens.size()));
    EXPECT_EQ(w.past->activeVariant.second, c.cls.back());
    EXPECT_TRUE(dynamic_cast<dunmar::SlidingWindow&>(*w.past->contextManager).isActive());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, LongWindow,
    ::testing::Values(
        // Steps of 16 rows: the cache holds CL - 32 entries, not CL - 16. AR-16's logits hold
        // its last row only: a short final step hands its last token to AR-1.
        Case{"native_ar16_and_ar1", true, {1, 16}, {CL}, {{1, CL}, {16, CL}}, {{16, CL}},
             script({{120, 30}, {40, 10}})},
        // Logits only on AR-1: a prompt's last token gets a step of its own after the AR-32
        // steps, split off a longer final step (100) or replacing a final step of one (65).
        Case{"native_ar32_and_ar1_logits_on_ar1", true, {1, 32}, {CL}, {{1, CL}}, {}, script({{100, 40}, {65, 10}})},
        // A prompt planned one token at a time.
        Case{"native_ar1_only", true, {1}, {CL}, {{1, CL}}, {}, script({{110, 30}})},
        // The cache fills CL-128 and moves to CL-256 (re-blocked), where the window slides.
        Case{"native_two_context_lengths", true, {1, 32}, {CL, kMaxCL}, {{1, CL}, {1, kMaxCL}}, {},
             script({{200, 60}, {40, 10}})},
        // Flat: the window holds CL - AR entries, so AR-1's step after the AR-32 steps starts
        // from AR-32's capacity, not from it plus the tokens of the step before.
        Case{"flat_ar32_and_ar1_logits_on_ar1", false, {1, 32}, {CL}, {{1, CL}}, {},
             script({{100, 40}, {65, 10}})}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace kv_native_window_test
}  // namespace
