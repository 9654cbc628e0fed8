// Decoders that pair as target and draft: the feature input read through "w_feature", the
// zero-attention decoder, the draft head seeded from the target, and the refused options.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ModelGen.hpp"
#include "ModelHarness.hpp"
#include "RefModel.hpp"
#include "SimFixtures.hpp"
#include "SimFormats.hpp"
#include "SimModelSpec.hpp"

namespace {
namespace draft_models_test {

using json = nlohmann::json;
using namespace tevra::test::models;
using tevra::test::ref::Reference;
namespace fx = tevra::sim::fixtures;

constexpr uint32_t kD = 64, kAr = 8, kCl = 64, kVocab = 512;

json model(const json& changes) {
  json m = {{"kind", "decoder"}, {"prefix", "llm"}, {"layers", 2}, {"hidden", kD}, {"heads", 4},
            {"kv_heads", 2}, {"vocab", kVocab}, {"ar", {kAr}}, {"cl", {kCl}}, {"splits", 1},
            {"seed", 7}, {"kv", {{"layout", "concat"}, {"data_type", "ufixed16"}}}};
  m.merge_patch(changes);
  return m;
}

// Uniform values in [-1, 1) from a small linear congruential sequence.
std::vector<float> values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

std::vector<float> weight(const std::vector<uint8_t>& bytes, const std::string& name) {
  tevra::sim::ContextBinary bin;
  EXPECT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), bin, nullptr));
  const auto* w = tevra::sim::model::findWeight(bin.graphs.at(0), name);
  if (!w) {
    ADD_FAILURE() << "no weight " << name;
    return {};
  }
  return tevra::sim::model::readWeight(*w, bytes.data() + w->dataOffset);
}

// One AR-8 step over input rows `x` with feature rows `f` (none when the model has no feature
// input): the dequantised logits of every row.
std::vector<std::vector<float>> run(Backend& backend, const json& m, const std::vector<float>& x,
                                    const std::vector<float>& f) {
  Decoder dec(backend, m);
  dec.tamper = [&](Graph& g, size_t, uint32_t) {
    std::memcpy(g.in("inputs_embeds"), x.data(), x.size() * 4);
    if (g.hasIn("target_hidden_states")) std::memcpy(g.in("target_hidden_states"), f.data(), f.size() * 4);
  };
  return dec.step(std::vector<int32_t>(kAr, 0), kAr, kCl);
}

float worstError(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b) {
  float worst = 0;
  for (size_t r = 0; r < a.size(); ++r)
    for (size_t v = 0; v < a[r].size(); ++v) worst = std::max(worst, std::fabs(a[r][v] - b.at(r).at(v)));
  return worst;
}

// Feature rows reach the network as W f added to the input rows: the read model matches the
// reference over x + W f, and zero features give exactly what the unread model gives.
TEST(DraftDecoder, FeatureRowsAddThroughTheFeatureWeight) {
  Backend backend;
  const json read = model({{"input", "embeddings"}, {"target_hidden_states", "read"}});
  const json unread = model({{"input", "embeddings"}, {"target_hidden_states", true}});
  const std::vector<float> x = values(kAr * kD, 3), f = values(kAr * kD, 5), zero(kAr * kD, 0.0f);
  const std::vector<uint8_t> bytes = fx::makeContextBinary({{"models", {read}}});
  const std::vector<float> w = weight(bytes, "w_feature");
  ASSERT_EQ(w.size(), kD * kD);
  std::vector<std::vector<float>> rows(kAr, std::vector<float>(kD));
  for (uint32_t r = 0; r < kAr; ++r)
    for (uint32_t o = 0; o < kD; ++o) {
      float s = x[r * kD + o];
      for (uint32_t i = 0; i < kD; ++i) s += w[o * kD + i] * f[r * kD + i];
      rows[r][o] = s;
    }
  const auto withFeatures = run(backend, read, x, f);
  const Reference reference = Reference::fromBinary(bytes, "llm");
  EXPECT_LE(worstError(withFeatures, reference.decodeRows(rows)), 0.002f);
  const auto unreadLogits = run(backend, unread, x, f);
  EXPECT_GT(worstError(withFeatures, unreadLogits), 0.1f) << "the features changed nothing";
  EXPECT_EQ(run(backend, read, x, zero), unreadLogits);
}

// With the attention zeroed a row's logits depend on its own token only (not its position or
// the rows before it), and the reference computes the same.
TEST(DraftDecoder, ZeroAttentionRowsDependOnTheirTokenOnly) {
  Backend backend;
  const json m = model({{"attention", "zero"}});
  Decoder dec(backend, m);
  const std::vector<int32_t> tokens = {11, 40, 11, 7, 40, 3, 11, 9};
  const auto logits = dec.step(tokens, kAr, kCl);
  ASSERT_EQ(logits.size(), kAr);
  EXPECT_EQ(logits[0], logits[2]);
  EXPECT_EQ(logits[0], logits[6]);
  EXPECT_EQ(logits[1], logits[4]);
  EXPECT_NE(logits[0], logits[1]);
  const Reference reference = Reference::fromBinary(dec.bytes, "llm");
  EXPECT_LE(worstError(logits, reference.decode(tokens)), 0.002f);
  // The full model's rows do depend on what precedes them.
  Decoder full(backend, model(json::object()));
  const auto attended = full.step(tokens, kAr, kCl);
  EXPECT_NE(attended[0], attended[2]);
}

// A draft of another seed and a smaller vocabulary, with "lm_head_seed" the target's, holds
// the target head's first rows; its other weights are its own.
TEST(DraftDecoder, DraftHeadSeededFromTheTarget) {
  const std::vector<uint8_t> target = fx::makeContextBinary({{"models", {model(json::object())}}});
  const std::vector<uint8_t> draft =
      fx::makeContextBinary({{"models", {model({{"vocab", 100}, {"seed", 9}, {"lm_head_seed", 7}})}}});
  const std::vector<float> head = weight(target, "lm_head"), draftHead = weight(draft, "lm_head");
  ASSERT_EQ(draftHead.size(), 100u * kD);
  EXPECT_TRUE(std::equal(draftHead.begin(), draftHead.end(), head.begin()));
  EXPECT_NE(weight(draft, "layers.0.wq"), weight(target, "layers.0.wq"));
}

TEST(DraftDecoder, BadOptionsAreRefused) {
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"target_hidden_states", "yes"}}, "target_hidden_states is true, false or \"read\""},
      {{{"target_hidden_states", 1}}, "target_hidden_states is true, false or \"read\""},
      {{{"attention", "none"}}, "attention is full or zero"},
      {{{"kind", "probe"}, {"hidden", 8}, {"heads", 2}, {"kv_heads", 1}, {"head_dim", 8}, {"attention", "zero"}},
       "feature input and zero attention are decoder options"},
  };
  for (const auto& [changes, message] : cases) {
    SCOPED_TRACE(changes.dump());
    try {
      fx::modelGraphs(model(changes));
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace draft_models_test
}  // namespace
