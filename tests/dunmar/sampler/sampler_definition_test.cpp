// The sampler's plain draw checked against its definition, computed here without the kernels:
// over a row of eight logits stored as u8, u16 or f32 codes with their quantisation, the
// candidates are the top-k largest logits, then the fewest most probable of those whose
// probability at temperature 1 reaches top-p, and a token is drawn with probability
// softmax(x / T) over them. The sampler's probability row must be that softmax, and 20,000
// draws with a fixed seed must follow it (a chi-square test, deterministic by its seed).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "SamplerTestRows.hpp"
#include "support/TestEngine.hpp"

namespace {
namespace sampler_definition_test {

using nlohmann::json;
using sampler_test::view;

// Eight distinct logits in token order (sorted: 2.0, 1.6, 1.1, 0.9, 0.3, 0, -0.4, -1.2),
// stored in each element type with a quantisation that represents them exactly.
constexpr size_t kVocab = 8;
constexpr double kLogits[kVocab] = {1.1, -0.4, 2.0, 0.0, 0.9, -1.2, 1.6, 0.3};

template <class T>
struct Stored {
  double scale;
  int32_t offset;
  std::vector<T> codes;
};

template <class T>
Stored<T> stored() {
  Stored<T> s{};
  if constexpr (std::is_same_v<T, uint8_t>) {
    s.scale = 0.05;
    s.offset = -128;
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    s.scale = 1.0 / 4096;
    s.offset = -32768;
  } else {
    s.scale = 1.0;
    s.offset = 0;
  }
  for (double x : kLogits) {
    const double q = std::round(x / s.scale) - s.offset;
    s.codes.push_back(std::is_same_v<T, float> ? static_cast<T>(x) : static_cast<T>(q));
  }
  return s;
}

template <class T>
std::vector<double> dequantised(const Stored<T>& s) {
  std::vector<double> x;
  for (T q : s.codes) x.push_back((static_cast<double>(q) + s.offset) * s.scale);
  return x;
}

struct Case {
  uint64_t topK;
  double topP;
  double temp;
};

std::string describe(const Case& c) {
  return "top-k " + std::to_string(c.topK) + " top-p " + std::to_string(c.topP) + " temp " + std::to_string(c.temp);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (uint64_t k : {uint64_t{0}, uint64_t{6}})
    for (double p : {0.5, 0.9, 1.0})
      for (double t : {0.5, 1.0, 2.0}) all.push_back({k, p, t});
  return all;
}

// The definition: probability of each token id, 0 for tokens outside the candidates.
std::vector<double> definedRow(const std::vector<double>& x, const Case& c) {
  std::vector<size_t> order(x.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return x[a] > x[b]; });
  if (c.topK != 0 && c.topK < order.size()) order.resize(c.topK);

  const auto softmax = [&](const std::vector<size_t>& ids, double temp) {
    std::vector<double> p(x.size(), 0.0);
    double sum = 0;
    for (size_t id : ids) sum += std::exp((x[id] - x[ids.front()]) / temp);
    for (size_t id : ids) p[id] = std::exp((x[id] - x[ids.front()]) / temp) / sum;
    return p;
  };
  if (c.topP < 1) {
    const std::vector<double> atOne = softmax(order, 1.0);
    double mass = 0;
    size_t keep = 0;
    while (keep < order.size() && mass < c.topP) {
      mass += atOne[order[keep++]];
      // A mass this close to the threshold would leave the cut to rounding.
      EXPECT_GT(std::fabs(mass - c.topP), 1e-3) << "the fixture's masses sit on the threshold";
    }
    order.resize(keep);
  }
  return softmax(order, c.temp);
}

// Upper 0.1% point of the chi-square distribution (Wilson-Hilferty).
double chiSquareLimit(int df) {
  const double z = 3.0902;
  const double a = 2.0 / (9.0 * df);
  return df * std::pow(1 - a + z * std::sqrt(a), 3);
}

template <class T>
class SamplerDefinition : public ::testing::Test {
 protected:
  SamplerDefinition() {
    env = tevra::test::makeTestEnv();
    ctx = dunmar::Context::create(env, "ctx", json{{"n-vocab", kVocab}});
  }

  std::shared_ptr<dunmar::Sampler> sampler(const Case& c, int seed) {
    return dunmar::Sampler::create(ctx, json{{"seed", seed}, {"temp", c.temp}, {"top-k", c.topK}, {"top-p", c.topP}});
  }

  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
};

using StoredTypes = ::testing::Types<uint8_t, uint16_t, float>;
TYPED_TEST_SUITE(SamplerDefinition, StoredTypes);

TYPED_TEST(SamplerDefinition, ProbabilityRowIsTheSoftmaxOverTheKeptCandidates) {
  const Stored<TypeParam> s = stored<TypeParam>();
  const std::vector<double> x = dequantised(s);
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    const std::vector<double> expected = definedRow(x, c);
    auto sampler = this->sampler(c, 3);
    std::vector<TypeParam> codes = s.codes;
    std::vector<float> row;
    const std::vector<int32_t> token = sampler->process(view(codes, s.scale, s.offset), &row, 1, 0, 0, true);
    ASSERT_EQ(row.size(), kVocab);
    ASSERT_EQ(token.size(), 1u);
    EXPECT_GT(expected[static_cast<size_t>(token[0])], 0.0) << "drew a token outside the candidates";
    for (size_t id = 0; id < kVocab; ++id) EXPECT_NEAR(row[id], expected[id], 2e-6) << "token " << id;
  }
}

TYPED_TEST(SamplerDefinition, DrawsFollowTheDefinedProbabilities) {
  constexpr int kDraws = 20000;
  const Stored<TypeParam> s = stored<TypeParam>();
  const std::vector<double> x = dequantised(s);
  for (const Case& c : cases()) {
    SCOPED_TRACE(describe(c));
    const std::vector<double> expected = definedRow(x, c);
    auto sampler = this->sampler(c, 17);
    std::vector<int> counts(kVocab, 0);
    std::vector<TypeParam> codes;
    for (int n = 0; n < kDraws; ++n) {
      codes = s.codes;  // the steps rewrite a borrowed row
      const int32_t token = sampler->process(view(codes, s.scale, s.offset));
      ASSERT_GE(token, 0);
      ASSERT_LT(token, static_cast<int32_t>(kVocab));
      ++counts[static_cast<size_t>(token)];
    }
    // Cells expecting fewer than 5 draws are pooled; a token outside the candidates fails.
    double statistic = 0, pooledExpected = 0;
    int pooledCount = 0, cells = 0;
    for (size_t id = 0; id < kVocab; ++id) {
      const double e = expected[id] * kDraws;
      if (e == 0) {
        EXPECT_EQ(counts[id], 0) << "token " << id << " is not a candidate";
      } else if (e < 5) {
        pooledExpected += e;
        pooledCount += counts[id];
      } else {
        statistic += (counts[id] - e) * (counts[id] - e) / e;
        ++cells;
      }
    }
    if (pooledExpected > 0) {
      statistic += (pooledCount - pooledExpected) * (pooledCount - pooledExpected) / pooledExpected;
      ++cells;
    }
    if (cells > 1) {
      EXPECT_LT(statistic, chiSquareLimit(cells - 1)) << "over " << cells << " cells";
    }
  }
}

}  // namespace sampler_definition_test
}  // namespace
