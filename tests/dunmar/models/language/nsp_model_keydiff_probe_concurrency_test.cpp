// Scored eviction checked token by token: the probe decoder with anchors reads every KV head,
// the scoring network's scores are exact integers, and the test works out each head's
// survivors and every row's token from the rules (KeyDiffSurvivors), never from the scores.
// A conversation of three times the cache, with a move to the AR-32 variant's smaller
// capacity and a clear, gives exactly those tokens and leaves those entries in every head,
// with 0, 1 and 4 KV workers, and the same cache bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "KeyDiffFixture.hpp"
#include "KeyDiffSurvivors.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_keydiff_probe_concurrency_test {

constexpr uint32_t kLayers = 3;
constexpr uint32_t kHeads = 2;
constexpr uint32_t kHeadDim = 4;
constexpr int32_t kCL = 128;
constexpr int32_t kReserved = 2;
constexpr int32_t kFrequency = 4;
constexpr int32_t kAnchorOffset = -1000;
constexpr double kValidScale = 1.0 / 4096;
constexpr double kAlpha = 0.05;

class KeyDiffProbe : public KeyDiffRun {
 protected:
  void setUpProbe() {
    const json kv = {{"layout", "scatter"}, {"data_type", "ufixed16"}, {"range", 8}};
    const json anchor = {{"data_type", "ufixed16"}, {"scale", 1.0}, {"offset", kAnchorOffset}};
    addModel({{"kind", "probe"}, {"prefix", "llm"}, {"layers", kLayers}, {"hidden", kHeads * kHeadDim},
              {"heads", kHeads}, {"kv_heads", kHeads}, {"vocab", kVocab}, {"ar", {1, 32}}, {"cl", {kCL}},
              {"splits", 2}, {"kv", kv}, {"position", "rope"}, {"rope_tables", {{"data_type", "float32"}}},
              {"mask", {{"data_type", "float16"}}},
              {"logits", {{"data_type", "ufixed16"}, {"range", 16}, {"rows", "all"}}},
              {"anchors", true}, {"every_head", true}, {"anchor", anchor},
              {"valid_mask", {{"data_type", "ufixed16"}, {"scale", kValidScale}, {"offset", 0}}}});
    const json scorer = {{"kind", "scorer"}, {"layers", kLayers}, {"heads", kHeads}, {"kv_heads", kHeads},
                         {"head_dim", kHeadDim}, {"cl", {kCL}}, {"kv", kv}, {"anchor", anchor}, {"exact", true}};
    tevra::sim::fixtures::writeBytes(dir.path() / "scorer.bin",
                                     tevra::sim::fixtures::makeContextBinary({{"models", {scorer}}}));
    dunmar::ContextManagementConfig& lc = params.cacheGroups["past_"].longcontext;
    lc.type = dunmar::ContextManagementConfig::KEYDIFF;
    lc.reservedTokens = kReserved;
    lc.updateFrequency = kFrequency;
    lc.anchorAlpha = kAlpha;
    lc.scoringNetwork = "scorer.bin";
    params.contextSize = 512;
  }

  static KeyDiffSurvivors::Rules rules() {
    KeyDiffSurvivors::Rules r;
    r.probe.vocab = kVocab;
    r.probe.layers = kLayers;
    r.heads = kHeads;
    r.scoreRow = kCL;
    r.reserved = kReserved;
    r.frequency = kFrequency;
    r.anchorZero = -kAnchorOffset;
    r.validScale = kValidScale;
    r.validOffset = 0;
    r.alpha = kAlpha;
    return r;
  }

  // One query on the model and on the survivors: the smallest AR that holds it, else the
  // largest, in chunks of that AR (capacity CL - AR). Compares every row's token and answers
  // the last (-1 after a failure or a difference).
  int32_t query(SimLanguageModel& model, KeyDiffSurvivors& expect, const std::vector<int32_t>& tokens) {
    const auto ar = static_cast<size_t>(tokens.size() > 1 ? 32 : 1);
    const int32_t capacity = kCL - static_cast<int32_t>(ar);
    std::vector<int32_t> want;
    try {
      expect.move(capacity);
      for (size_t i = 0; i < tokens.size(); i += ar) {
        std::vector<ProbeEntry> rows;
        for (size_t j = i; j < std::min(tokens.size(), i + ar); ++j)
          rows.push_back({tokens[j], static_cast<int64_t>(committed + j)});
        // Only a final step of several rows waits for the commit to be updated.
        const bool atCommit = i + ar >= tokens.size() && rows.size() > 1;
        for (int32_t t : expect.step(rows, capacity, atCommit)) want.push_back(t);
      }
    } catch (const std::logic_error& e) {
      ADD_FAILURE() << "survivor model: " << e.what();
      return -1;
    }
    std::vector<float> out;
    if (model.runInference(tokens, {}, nullptr, {}, 0, false, {}, out, true) != tokens.size()) {
      ADD_FAILURE() << "run at " << committed << ": " << model.m_lastError;
      return -1;
    }
    std::vector<int32_t> got;
    for (size_t r = 0; r < tokens.size(); ++r) got.push_back(argmax(out.data() + r * kVocab, kVocab));
    if (got != want) {
      ADD_FAILURE() << "the " << tokens.size() << "-token query at " << committed << " answers differently";
      EXPECT_EQ(got, want);
      return -1;
    }
    committed += tokens.size();
    if (!model.setKVCacheNPast(committed, {})) {
      ADD_FAILURE() << "commit at " << committed << ": " << model.m_lastError;
      return -1;
    }
    return got.back();
  }

  // `n` greedy single-token queries after `next`.
  int32_t greedy(SimLanguageModel& model, KeyDiffSurvivors& expect, int32_t next, int n) {
    for (int i = 0; i < n && next >= 0; ++i) next = query(model, expect, {next});
    return next;
  }

  // Every head of every layer holds the entries the survivors say, slot for slot (key codes
  // in dimension 0 of the scattered cache, [head][dim][slot]).
  void expectHeads(SimLanguageModel& model, const KeyDiffSurvivors& expect) {
    ASSERT_TRUE(model.getKVManager()->block({false, -1}));
    const dunmar::CacheGroup& g = *model.getKVManager()->getDefaultGroup();
    ASSERT_EQ(g.n_kv, expect.count());
    ASSERT_EQ(g.tensorsById.size(), kLayers);
    const ProbeOracle o = rules().probe;
    for (const auto& [id, t] : g.tensorsById) {
      const uint32_t l = id >> 16;
      for (uint32_t h = 0; h < kHeads; ++h)
        for (int32_t c = 0; c < expect.count(); ++c) {
          uint16_t code = 0;
          std::memcpy(&code, t->key + (uint64_t{h} * kHeadDim * kCL + static_cast<uint64_t>(c)) * 2, 2);
          ASSERT_EQ(code, o.key(*expect.at(l, h, c), l)) << "layer " << l << " head " << h << " slot " << c;
        }
    }
  }
};

struct Outcome {
  std::vector<int32_t> tokens;
  std::vector<std::vector<uint8_t>> caches;
};

TEST_F(KeyDiffProbe, ConversationKeepsTheSurvivorsOfEveryHead) {
  std::vector<Outcome> outcomes;
  for (const uint32_t workers : {0u, 1u, 4u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    const dunmar::NspEngineParams saved = params;
    setUpProbe();
    params.nThreads = workers;
    committed = 0;
    auto model = make();
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
    KeyDiffSurvivors expect(rules());
    const uint64_t runsBefore = sim.executions("scorer");
    Outcome outcome;
    const std::string tag = std::to_string(workers);
    const auto checkpoint = [&](const char* name, int32_t last) {
      ASSERT_GE(last, 0);
      outcome.tokens.push_back(last);
      EXPECT_EQ(sim.executions("scorer") - runsBefore, expect.scoringRuns());
      expectHeads(*model, expect);
      outcome.caches.push_back(cacheBytes(*model, name + tag));
      ASSERT_FALSE(outcome.caches.back().empty()) << model->getKVManager()->m_lastError;
    };

    // 160 entries through a cache of 127: 33 single evictions, a scoring run every 4.
    checkpoint("a", greedy(*model, expect, query(*model, expect, prompt(40)), 120));
    ASSERT_FALSE(HasFatalFailure());
    // The AR-32 variant holds 96: the move evicts 31 in each head, its 10 rows 10 more.
    checkpoint("b", greedy(*model, expect, query(*model, expect, prompt(10, 1)), 250));
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(committed, 420u);
    ASSERT_TRUE(model->setKVCacheNPast(0, {})) << model->m_lastError;
    committed = 0;
    expect.clear();
    checkpoint("c", greedy(*model, expect, query(*model, expect, prompt(40, 2)), 140));
    ASSERT_FALSE(HasFatalFailure());
    // 9 runs for the 33 evictions, 57 for the move, the 10 rows and 219 evictions, 14 for 53.
    EXPECT_EQ(expect.scoringRuns(), 80u);
    outcomes.push_back(std::move(outcome));
    params = saved;
  }
  ASSERT_EQ(outcomes.size(), 3u);
  for (size_t i = 1; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].tokens, outcomes[0].tokens) << i;
    EXPECT_EQ(outcomes[i].caches, outcomes[0].caches) << i;
  }
}

}  // namespace nsp_model_keydiff_probe_concurrency_test
}  // namespace
}  // namespace tevra::test
