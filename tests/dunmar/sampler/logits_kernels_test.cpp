/*
 * Checks the row operations of IndexedQuantLogits and the Gumbel-max sampler against results
 * worked out in the tests themselves. A test makes a row, wraps it in a borrowed view and gives it
 * to the object, so sorting and filtering rearrange the test's own vector; a copy is taken first
 * where the original order is needed. The object keeps its size, indices, probabilities and the
 * sorted and valid flags between calls, so the order of softmax, topK and topP matters. After a
 * reordering, `indices` leads from a position back to the token.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/sampler/sampler-utils.hpp"
#include "SamplerTestRows.hpp"
#include "support/Capture.hpp"

namespace {
namespace logits_kernels_test {

using dunmar::IndexedQuantLogits;
using sampler_test::Quant;
using sampler_test::randomRow;
using sampler_test::view;

// Holds no state and only gives the typed tests their TypeParam. The plain TEST(Kernels, ...)
// cases do not use it: GoogleTest registers the typed suites as Kernels/0, Kernels/1 and
// Kernels/2, so the names do not collide.
template <class T>
class Kernels : public ::testing::Test {};
using ElementTypes = ::testing::Types<uint8_t, uint16_t, float>;
TYPED_TEST_SUITE(Kernels, ElementTypes);

template <class T>
double dequant(T q) {
  // The offset is added before scaling: the uint8_t code 148 gives (148 - 128) * 0.05 = 1.0. For
  // float the offset is 0 and the scale 1, so the value is unchanged.
  return (static_cast<double>(q) + Quant<T>::offset) * Quant<T>::scale;
}

TYPED_TEST(Kernels, TopKSortsFullyAndProbabilitiesFollowTheirEntries) {
  using T = TypeParam;
  std::mt19937 rng(1);
  auto row = randomRow<T>(64, 11);
  const auto original = row;
  IndexedQuantLogits<T> il(nullptr, rng, view(row, Quant<T>::scale, Quant<T>::offset), nullptr);
  il.softmax(1.f);
  // Saved while the row is still in token order, so the token id can be used as the index after
  // the sort.
  const std::vector<float> tokenProbs = il.probs;
  // A k above the row size is cut to it: all 64 entries stay, but they get sorted.
  il.topK(1000);
  EXPECT_TRUE(il.sorted);
  ASSERT_EQ(il.size, 64u);
  ASSERT_EQ(il.indices.size(), 64u);
  ASSERT_EQ(il.probs.size(), 64u);
  std::set<int32_t> ids(il.indices.begin(), il.indices.end());
  EXPECT_EQ(ids.size(), 64u);
  for (size_t i = 0; i < 64; ++i) {
    // Exact equality holds because the sort moves values and probabilities and does not compute
    // them again. Going through the index also copes with equal codes, whose order is not fixed.
    EXPECT_EQ(il.logits[i], original[static_cast<size_t>(il.indices[i])]);
    EXPECT_EQ(il.probs[i], tokenProbs[static_cast<size_t>(il.indices[i])]);
    if (i > 0) {
      EXPECT_GE(il.logits[i - 1], il.logits[i]);
    }
  }
  // A sorted row is only shortened; the stored values beyond the new size stay.
  const std::vector<T> afterSort(row.begin(), row.end());
  il.topK(5);
  EXPECT_EQ(il.size, 5u);
  EXPECT_EQ(il.indices.size(), 5u);
  EXPECT_EQ(il.probs.size(), 5u);
  EXPECT_EQ(std::vector<T>(row.begin(), row.end()), afterSort);
}

TYPED_TEST(Kernels, TopKBeforeSoftmaxLeavesProbabilitiesEmpty) {
  using T = TypeParam;
  std::mt19937 rng(1);
  auto row = randomRow<T>(100, 3);
  const auto original = row;
  // The default scale and offset will do, since the order depends on the stored values alone.
  IndexedQuantLogits<T> il(nullptr, rng, view(row), nullptr);
  il.topK(7);
  EXPECT_TRUE(il.probs.empty());
  EXPECT_FALSE(il.probs_valid);
  auto expected = original;
  std::sort(expected.begin(), expected.end(), std::greater<T>());
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(il.logits[i], expected[i]);
}

TYPED_TEST(Kernels, TopKSoftmaxGivesTheKeptEntriesTheProbabilitiesOfSoftmax) {
  using T = TypeParam;
  const auto source = randomRow<T>(300, 21);
  // The values of k cover a single entry, a part of the row, the exact row size and more than the
  // row holds.
  for (const int32_t k : {1, 7, 300, 1000}) {
    for (const float temp : {1.f, 0.7f}) {
      SCOPED_TRACE("k " + std::to_string(k) + " temp " + std::to_string(temp));
      std::mt19937 rng(1);
      auto full = source;
      IndexedQuantLogits<T> expected(nullptr, rng, view(full, Quant<T>::scale, Quant<T>::offset), nullptr);
      expected.softmax(temp);
      expected.topK(k);
      auto kept = source;
      IndexedQuantLogits<T> il(nullptr, rng, view(kept, Quant<T>::scale, Quant<T>::offset), nullptr);
      il.topKSoftmax(k, temp);
      EXPECT_EQ(il.indices, expected.indices);
      // The probabilities are those of the whole row and are not normalised again over the k kept
      // entries, so for a small k they sum to less than 1.
      EXPECT_EQ(il.probs, expected.probs);
      // The whole stored rows are compared, so the entries beyond k must also end up in the same
      // order on both paths.
      EXPECT_EQ(kept, full);
      EXPECT_TRUE(il.probs_valid);
      EXPECT_TRUE(il.sorted);
    }
  }
}

TEST(Kernels, TopPOnTheDocumentedRowSortedAndInTokenOrder) {
  std::mt19937 rng(1);
  // Log-probabilities of 0.5, 0.3, 0.15, 0.05, once sorted and once shuffled.
  std::vector<float> sortedRow = {std::log(0.5f), std::log(0.3f), std::log(0.15f), std::log(0.05f)};
  IndexedQuantLogits<float> a(nullptr, rng, view(sortedRow), nullptr);
  a.topK(4);
  // No softmax came before, so topP has to compute the probabilities itself. 0.5 + 0.3 = 0.8 is
  // below 0.9 and adding 0.15 gives 0.95, so three entries stay.
  a.topP(0.9f, 1);
  EXPECT_EQ(a.size, 3u);
  EXPECT_EQ(a.indices, (std::vector<int32_t>{0, 1, 2}));

  std::vector<float> tokenRow = {std::log(0.05f), std::log(0.5f), std::log(0.15f), std::log(0.3f)};
  IndexedQuantLogits<float> b(nullptr, rng, view(tokenRow), nullptr);
  b.topP(0.9f, 1);
  EXPECT_FALSE(b.sorted);
  ASSERT_EQ(b.size, 3u);
  // The order of the kept entries is not fixed on the unsorted path, hence the comparison as sets.
  EXPECT_EQ(std::set<int32_t>(b.indices.begin(), b.indices.end()), (std::set<int32_t>{1, 2, 3}));
  // Each kept entry keeps its own stored value and probability.
  for (size_t i = 0; i < 3; ++i) {
    const std::vector<float> orig = {std::log(0.05f), std::log(0.5f), std::log(0.15f), std::log(0.3f)};
    EXPECT_EQ(b.logits[i], orig[static_cast<size_t>(b.indices[i])]);
    EXPECT_NEAR(b.probs[i], std::exp(orig[static_cast<size_t>(b.indices[i])]), 1e-6);
  }
}

TEST(Kernels, TopPLimits) {
  std::mt19937 rng(1);
  auto traces = std::make_shared<tevra::profiling::TraceLogger>();
  auto row = randomRow<float>(50, 5);
  const auto original = row;
  {
    IndexedQuantLogits<float> il(traces, rng, view(row), nullptr);
    // With p at 1 or above nothing can be dropped, so the call returns without computing
    // probabilities.
    il.topP(1.f, 1);
    il.topP(1.5f, 1);
    EXPECT_FALSE(il.probs_valid);
    EXPECT_TRUE(il.probs.empty());
    EXPECT_EQ(il.size, 50u);
  }
  nlohmann::json events = nlohmann::json::array();
  traces->writeTraceEvents(events);
  // The trace has an event for topP even though both calls left the row alone.
  EXPECT_EQ(events.dump().find("topP") != std::string::npos, true);
  const auto best = static_cast<int32_t>(std::max_element(original.begin(), original.end()) - original.begin());
  // With p at 0 or below the most probable entry still stays, so a sampler has something to pick.
  for (const float p : {0.f, -1.f}) {
    for (const bool sortFirst : {false, true}) {
      auto copy = original;
      IndexedQuantLogits<float> il(nullptr, rng, view(copy), nullptr);
      if (sortFirst) il.topK(50);
      il.topP(p, 1);
      ASSERT_EQ(il.size, 1u);
      EXPECT_EQ(il.indices[0], best);
    }
  }
  // A one-entry row keeps its entry; an empty row stays empty.
  std::vector<float> one = {3.f};
  IndexedQuantLogits<float> single(nullptr, rng, view(one), nullptr);
  single.topK(1);
  single.topP(0.5f, 1);
  EXPECT_EQ(single.size, 1u);
  std::vector<float> none;
  IndexedQuantLogits<float> empty(nullptr, rng, view(none), nullptr);
  empty.softmax(1.f);
  EXPECT_TRUE(empty.probs_valid);
  empty.topK(3);
  empty.topP(0.5f, 1);
  EXPECT_EQ(empty.size, 0u);
}

// The kept set is the smallest set of most probable entries whose mass reaches p.
TEST(Kernels, TopPKeepsTheSmallestMostProbableSetReachingP) {
  for (const size_t n : {size_t{100}, size_t{20000}}) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      for (const float p : {0.1f, 0.5f, 0.9f, 0.99f}) {
        std::mt19937 rng(1);
        // The seed depends on both n and the loop's seed, so each pair of them has its own row.
        auto row = randomRow<float>(n, seed * 31 + static_cast<uint32_t>(n), n > 1000 ? 3.0 : 1.5);
        IndexedQuantLogits<float> il(nullptr, rng, view(row), nullptr);
        il.softmax(1.f);
        const std::vector<float> probs = il.probs;
        il.topP(p, 1);
        const size_t kept = il.size;
        ASSERT_GE(kept, 1u);
        std::vector<double> descending(probs.begin(), probs.end());
        std::sort(descending.begin(), descending.end(), std::greater<double>());
        double smallestKept = 1.0;
        double massKept = 0.0;
        std::set<int32_t> ids;
        for (size_t i = 0; i < kept; ++i) {
          ids.insert(il.indices[i]);
          // The probabilities are looked up by token id in the copy taken before topP, because
          // topP may have rearranged its own.
          smallestKept = std::min(smallestKept, static_cast<double>(probs[static_cast<size_t>(il.indices[i])]));
          massKept += probs[static_cast<size_t>(il.indices[i])];
        }
        EXPECT_EQ(ids.size(), kept);
        // No dropped entry is more probable than a kept one.
        EXPECT_GE(smallestKept, kept < n ? descending[kept] : 0.0);
        // Without its least probable entry the set must fall short of p, and with it reach p;
        // together the two checks pin the smallest set. The margin of 1e-5 allows for rounding in
        // float sums.
        const double withoutLast = massKept - smallestKept;
        EXPECT_LT(withoutLast, p + 1e-5) << n << " " << seed << " " << p;
        EXPECT_GE(massKept, p - 1e-5) << n << " " << seed << " " << p;
      }
    }
  }
}

TYPED_TEST(Kernels, SoftmaxAndLogSoftmaxMatchADoubleReference) {
  using T = TypeParam;
  std::mt19937 rng(1);
  for (const float temp : {0.3f, 1.f, 2.5f}) {
    auto row = randomRow<T>(1000, 17, 2.0);
    const auto original = row;
    std::vector<double> x(row.size());
    for (size_t i = 0; i < row.size(); ++i) x[i] = dequant(row[i]) / temp;
    // Taking the maximum off first makes the largest exponent 0, so exp cannot overflow and the
    // sum is at least 1.
    const double m = *std::max_element(x.begin(), x.end());
    double sum = 0.0;
    for (const double v : x) sum += std::exp(v - m);
    IndexedQuantLogits<T> il(nullptr, rng, view(row, Quant<T>::scale, Quant<T>::offset), nullptr);
    il.softmax(temp);
    ASSERT_EQ(il.probs.size(), row.size());
    for (size_t i = 0; i < row.size(); ++i) {
      const double reference = std::exp(x[i] - m) / sum;
      // The tolerance is relative, so very small probabilities must be just as accurate as large
      // ones.
      EXPECT_NEAR(il.probs[i], reference, 1e-5 * reference) << i;
    }
    // This runs on the object that already holds softmax results, so it must start again from the
    // stored row.
    il.logSoftmax(temp);
    for (size_t i = 0; i < row.size(); ++i) {
      const double reference = x[i] - m - std::log(sum);
      // A log-probability can lie close to 0, where a relative tolerance would shrink to nothing,
      // so the bound never goes below 1e-5.
      EXPECT_NEAR(il.probs[i], reference, 1e-5 * std::max(1.0, std::fabs(reference))) << i;
    }
    EXPECT_EQ(row, original);
  }
}

TEST(Kernels, FailedChecksWriteTheAssertLineAndLeaveTheRow) {
  std::mt19937 rng(1);
  auto row = randomRow<uint8_t>(20, 2);
  const auto original = row;
  IndexedQuantLogits<uint8_t> il(nullptr, rng, view(row), nullptr);
  // The pattern must match all the captured text, so a second line or any other output fails the
  // test.
  const std::regex line("DUNMAR_ASSERT: [^\n]*sampler-utils[^\n]*:[0-9]+: (.*)\n");
  struct Case {
    std::function<void()> op;
    const char* text;
  };
  // All cases run on one object, so a change left by any of them would show up in the later
  // checks. NaN is rejected because it compares false with 0.
  const Case cases[] = {
      {[&] { il.topK(0); }, "k > 0"},
      {[&] { il.topK(-3); }, "k > 0"},
      {[&] { il.softmax(0.f); }, "temp > 0.f"},
      {[&] { il.softmax(std::nanf("")); }, "temp > 0.f"},
      {[&] { il.logSoftmax(-1.f); }, "temp > 0.f"},
      {[&] { il.topKSoftmax(0, 1.f); }, "k > 0"},
      {[&] { il.topKSoftmax(3, 0.f); }, "temp > 0.f"},
  };
  for (const Case& c : cases) {
    tevra::test::FdCapture err(2);
    try {
      c.op();
      ADD_FAILURE() << "no failure for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    const std::string written = err.take();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(written, match, line)) << written;
    EXPECT_EQ(match[1], c.text);
    // The arguments must be checked before any work is done: a refused call leaves the row, the
    // flags and the size as they were.
    EXPECT_EQ(row, original);
    EXPECT_FALSE(il.probs_valid);
    EXPECT_FALSE(il.sorted);
    EXPECT_EQ(il.size, 20u);
  }
}

TEST(Kernels, SampleUsingGumbelMaxFollowsTheFormula) {
  const std::vector<float> values = {-1.f, -0.5f, -3.f, -0.7f, -2.f, -0.6f};
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    // Two generators with the same seed: `a` goes to the function, while `b` replays the draws for
    // the reference.
    std::mt19937 a(seed);
    std::mt19937 b(seed);
    size_t expected = 0;
    double best = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < values.size(); ++i) {
      // Each entry takes two draws, the high 27 bits first and then the low 26, which make a
      // 53-bit integer. Swapping the draws would change the result.
      const uint64_t hi = b() >> 5;
      const uint64_t lo = b() >> 6;
      const double w = static_cast<double>((hi << 26) | lo) / 9007199254740992.0;  // 2^53
      // Keeps u strictly between 0 and 1, so both logarithms are finite: w = 0 gives 2^-126, and
      // the factor holds the upper end below 1.
      const double u = w * (1.0 - std::ldexp(1.0, -23)) + std::ldexp(1.0, -126);
      const float score = static_cast<float>(values[i] - std::log(-std::log(u)));
      // The strict comparison keeps the first of equal scores, which are compared after rounding
      // to float.
      if (score > best) {
        best = score;
        expected = i;
      }
    }
    EXPECT_EQ(dunmar::sampleUsingGumbelMax(values.data(), values.size(), a), expected);
    // Equal generator states show that exactly two draws per entry were used, twelve for these six
    // values.
    EXPECT_EQ(a, b);
  }
  std::mt19937 a(1);
  const std::mt19937 before = a;
  // An empty row gives index 0, does not read the null pointer and uses no draws.
  EXPECT_EQ(dunmar::sampleUsingGumbelMax(nullptr, 0, a), 0u);
  EXPECT_EQ(a, before);
}

}  // namespace logits_kernels_test
}  // namespace
