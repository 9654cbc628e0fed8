// The feature-input run of a draft decoder, as the "eaglet" dialog drives it: every token's
// "target_hidden_states" row is the row of the given buffer its entry of the row list names,
// over steps of the model's width (a list of n or n + 1 entries for n tokens). The graph
// reads the row through "w_feature", so a run over input rows x with features f answers as
// a run over the rows x + W f with no features.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "SimModelSpec.hpp"
#include "models/language/NspRunFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_features_test {

constexpr uint32_t kHidden = 64;
constexpr uint32_t kWidth = 4;  // rows per step
constexpr uint32_t kVocab = 512;

class DraftModel : public SimLanguageModel {
 public:
  using SimLanguageModel::SimLanguageModel;
  void featureWidth(uint32_t width) { updatedEmbeddingLength = width; }
};

std::vector<float> values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  uint32_t s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
  }
  return v;
}

std::vector<uint8_t> bytesOf(const std::vector<float>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(float));
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

struct Case {
  const char* name;
  std::vector<int32_t> rows;  // one entry per token (or one more)
  size_t tokens;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DraftFeatures : public NspRunTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    NspRunTest::SetUp();
    json d = tinyDecoder();
    d["ar"] = {1, kWidth};
    d["cl"] = {128};
    d["splits"] = 1;
    d["input"] = "embeddings";
    d["target_hidden_states"] = "read";
    addModel(d);
    params.embeddingSize = kHidden;
    model = std::make_unique<DraftModel>(env, params);
    ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
    model->featureWidth(kHidden);
    // Padding rows of a step take the end-of-sequence embedding.
    ASSERT_TRUE(model->cacheEosEmbedding(std::vector<uint8_t>(kHidden * sizeof(float), 0)));
    tevra::sim::ContextBinary bin;
    ASSERT_TRUE(tevra::sim::parseContextBinary(bytes.data(), bytes.size(), bin, nullptr));
    const auto* w = tevra::sim::model::findWeight(bin.graphs.at(0), tevra::sim::model::kFeatureWeight);
    ASSERT_NE(w, nullptr);
    weight = tevra::sim::model::readWeight(*w, bytes.data() + w->dataOffset);
  }

  // Logits of every row of one run from an empty cache.
  std::vector<float> run(const std::vector<float>& x, const void* features, const std::vector<int32_t>& rows) {
    std::vector<float> out;
    EXPECT_TRUE(model->setKVCacheNPast(0, {}));
    const size_t n = x.size() / kHidden;
    EXPECT_EQ(model->runInference({}, bytesOf(x), features, rows, 0, false, {}, out, true), n);
    return out;
  }

  // x + W f, summed in the graph's order.
  std::vector<float> withFeature(const std::vector<float>& x, const float* f) const {
    std::vector<float> r(x);
    for (uint32_t o = 0; o < kHidden; ++o) {
      float s = 0;
      for (uint32_t i = 0; i < kHidden; ++i) s += weight[o * kHidden + i] * f[i];
      r[o] += s;
    }
    return r;
  }

  std::unique_ptr<DraftModel> model;
  std::vector<float> weight;
};

TEST_P(DraftFeatures, EachTokenReadsTheRowItsListNames) {
  const Case& c = GetParam();
  const std::vector<float> x = values(c.tokens * kHidden, 3);
  const std::vector<float> buffer = values(kWidth * kHidden, 11);  // a partner's output rows
  std::vector<float> folded;
  for (size_t t = 0; t < c.tokens; ++t) {
    const std::vector<float> row(x.begin() + static_cast<std::ptrdiff_t>(t * kHidden),
                                 x.begin() + static_cast<std::ptrdiff_t>((t + 1) * kHidden));
    const std::vector<float> sum = withFeature(row, buffer.data() + c.rows[t] * kHidden);
    folded.insert(folded.end(), sum.begin(), sum.end());
  }
  const std::vector<float> zero(kWidth * kHidden, 0.0f);
  const std::vector<float> expected = run(folded, zero.data(), std::vector<int32_t>(c.tokens, 0));
  const std::vector<float> actual = run(x, buffer.data(), c.rows);
  ASSERT_EQ(actual.size(), expected.size());
  ASSERT_EQ(actual.size(), c.tokens * kVocab);
  float worst = 0;
  for (size_t i = 0; i < actual.size(); ++i) worst = std::max(worst, std::fabs(actual[i] - expected[i]));
  EXPECT_LE(worst, 0.002f);
  // The features matter: the rows without them answer otherwise.
  const std::vector<float> plain = run(x, zero.data(), std::vector<int32_t>(c.tokens, 0));
  float apart = 0;
  for (size_t i = 0; i < actual.size(); ++i) apart = std::max(apart, std::fabs(actual[i] - plain[i]));
  EXPECT_GT(apart, 0.05f);
}

INSTANTIATE_TEST_SUITE_P(
    RowLists, DraftFeatures,
    ::testing::Values(Case{"one_step", {2, 0, 3}, 3},
                      // A prompt over two steps of four rows: rows 0..3, then 0..1 again.
                      Case{"prompt_over_two_steps", {0, 1, 2, 3, 0, 1}, 6},
                      // n + 1 entries for n tokens: the last one names no token.
                      Case{"one_entry_more", {3, 3, 1, 0, 2}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// A list of another length is refused with the engine's message.
TEST_F(NspRunTest, AFeatureListOfAnotherLengthIsRefused) {
  json d = tinyDecoder();
  d["ar"] = {1, kWidth};
  d["cl"] = {128};
  d["splits"] = 1;
  d["input"] = "embeddings";
  d["target_hidden_states"] = "read";
  addModel(d);
  params.embeddingSize = kHidden;
  auto model = std::make_unique<DraftModel>(env, params);
  ASSERT_TRUE(load(*model)) << failedStep << ": " << model->m_lastError;
  model->featureWidth(kHidden);
  ASSERT_TRUE(model->cacheEosEmbedding(std::vector<uint8_t>(kHidden * sizeof(float), 0)));
  const std::vector<float> x = values(3 * kHidden, 3), buffer = values(kWidth * kHidden, 11);
  std::vector<float> out;
  bool refused = false;
  try {
    refused = model->runInference({}, bytesOf(x), buffer.data(), {0, 1}, 0, false, {}, out, true) == 0;
  } catch (const std::runtime_error&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(logged("setupInputEmbeddings ERROR: wrong selected vector size"));
}

}  // namespace nsp_model_features_test
}  // namespace
}  // namespace tevra::test
