// The sampler's own selection kernels against the standard algorithms they replace: the
// nucleus selection's nth-element step leaves the pairs in exactly std::nth_element's order,
// and top-k's positions are exactly std::partial_sort's over all positions. Random rows with
// many ties (few distinct values), all distinct values, NaN and sizes around the block size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "dunmar/sampler/sampler-utils.hpp"

namespace {
namespace sampler_selection_test {

using dunmar::ProbPair;

std::vector<float> randomRow(std::mt19937& gen, size_t n, int kind) {
  std::vector<float> row(n);
  for (auto& v : row) {
    switch (kind) {
      case 0:  // few distinct values
        v = static_cast<float>(gen() % 5) * 0.25f;
        break;
      case 1:  // quantised like an 8-bit row
        v = std::exp(static_cast<float>(gen() % 256) * 0.05f - 12.f);
        break;
      default:  // distinct
        v = static_cast<float>(gen()) * 0x1p-32f;
        break;
    }
  }
  if (kind == 1 && n > 10) row[gen() % n] = std::nanf("");
  return row;
}

TEST(SamplerSelection, NthElementMatchesTheStandardOneExactly) {
  std::mt19937 gen(11);
  for (const size_t n : {1u, 2u, 3u, 4u, 5u, 17u, 127u, 128u, 129u, 255u, 256u, 257u, 1000u, 4099u, 70000u}) {
    for (int kind = 0; kind < 3; ++kind) {
      for (int rep = 0; rep < 4; ++rep) {
        const std::vector<float> row = randomRow(gen, n, kind);
        std::vector<ProbPair> ours(n);
        for (size_t i = 0; i < n; ++i) ours[i] = ProbPair{static_cast<int32_t>(i), row[i]};
        std::vector<ProbPair> standard = ours;
        const size_t nth = gen() % n;
        dunmar::selectMostProbable(ours.data(), ours.data() + nth, ours.data() + n);
        std::nth_element(standard.begin(), standard.begin() + static_cast<ptrdiff_t>(nth), standard.end(),
                         [](const ProbPair& x, const ProbPair& y) { return x.p > y.p; });
        for (size_t i = 0; i < n; ++i) {
          ASSERT_EQ(ours[i].id, standard[i].id) << "n " << n << " kind " << kind << " nth " << nth << " at " << i;
        }
      }
    }
  }
}

template <class T>
void expectPartialSortPositions(std::mt19937& gen, uint32_t distinct) {
  for (const uint64_t size : {1u, 2u, 7u, 40u, 41u, 1000u, 32000u}) {
    std::vector<T> values(size);
    for (auto& v : values) v = static_cast<T>(gen() % distinct);
    for (const uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{40}, size}) {
      const uint64_t k = std::min(n, size);
      std::vector<int32_t> standard(size);
      std::iota(standard.begin(), standard.end(), 0);
      std::partial_sort(standard.begin(), standard.begin() + static_cast<ptrdiff_t>(k), standard.end(),
                        [&](int32_t a, int32_t b) { return values[a] > values[b]; });
      std::vector<int32_t> ours(k);
      dunmar::detail::topPositions(values.data(), size, k, ours.data());
      standard.resize(k);
      ASSERT_EQ(ours, standard) << "size " << size << " k " << k;
    }
  }
}

// The heap steps one position at a time, as the block scan must reproduce them: a later
// position replaces the top when it is greater than the top at that moment.
template <class T>
std::vector<int32_t> elementByElementTop(const std::vector<T>& values, uint64_t n) {
  const auto more = [&values](int32_t a, int32_t b) { return values[a] > values[b]; };
  const auto len = static_cast<ptrdiff_t>(n);
  std::vector<int32_t> heap(n);
  std::iota(heap.begin(), heap.end(), 0);
  for (ptrdiff_t parent = (len - 2) / 2; len >= 2 && parent >= 0; --parent) {
    dunmar::detail::adjustHeap(heap.data(), parent, len, heap[static_cast<size_t>(parent)], more);
  }
  for (size_t i = n; i < values.size(); ++i) {
    if (values[i] > values[heap[0]]) {
      dunmar::detail::adjustHeap(heap.data(), ptrdiff_t{0}, len, static_cast<int32_t>(i), more);
    }
  }
  for (ptrdiff_t last = len - 1; last > 0; --last) {
    const int32_t value = heap[static_cast<size_t>(last)];
    heap[static_cast<size_t>(last)] = heap[0];
    dunmar::detail::adjustHeap(heap.data(), ptrdiff_t{0}, last, value, more);
  }
  return heap;
}

TEST(SamplerSelection, TopPositionsFollowTheHeapStepsOnRisingRowsAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 gen(9);
  struct Case {
    const char* name;
    std::vector<float> values;
  };
  std::vector<Case> cases;
  // Rising: every position replaces the top, many within one block.
  std::vector<float> rising(1000);
  for (size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<float>(i / 3);
  cases.push_back({"rising", rising});
  // NaN among the first entries, whose heap order it breaks, and NaN later on.
  for (const size_t at : {size_t{0}, size_t{5}, size_t{39}, size_t{300}}) {
    std::vector<float> row(700);
    for (auto& v : row) v = static_cast<float>(gen() % 50);
    row[at] = nan;
    cases.push_back({"nan", row});
  }
  for (const Case& c : cases) {
    for (const uint64_t n : {uint64_t{1}, uint64_t{7}, uint64_t{40}}) {
      std::vector<int32_t> ours(n);
      dunmar::detail::topPositions(c.values.data(), c.values.size(), n, ours.data());
      ASSERT_EQ(ours, elementByElementTop(c.values, n)) << c.name << " k " << n;
    }
  }
  std::vector<uint8_t> codes(5000);
  for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i / 20);
  std::vector<int32_t> ours(40);
  dunmar::detail::topPositions(codes.data(), codes.size(), 40, ours.data());
  EXPECT_EQ(ours, elementByElementTop(codes, 40));
}

TEST(SamplerSelection, TopPositionsMatchPartialSortExactly) {
  std::mt19937 gen(5);
  expectPartialSortPositions<uint8_t>(gen, 4);
  expectPartialSortPositions<uint8_t>(gen, 256);
  expectPartialSortPositions<uint16_t>(gen, 65536);
  expectPartialSortPositions<float>(gen, 1000);
}

// Vocabulary-sized rows peaked like a model's (codes around the middle, few near the top): the
// top settles early and most of the row lies below it, with ties among the kept codes.
TEST(SamplerSelection, TopPositionsMatchPartialSortOnPeakedVocabularyRows) {
  std::mt19937 gen(21);
  std::normal_distribution<double> dist(0.0, 1.0);
  const auto check = [&](auto zero, double spread) {
    using T = decltype(zero);
    for (const uint64_t size : {uint64_t{151936}, uint64_t{151936 + 77}}) {
      std::vector<T> values(size);
      const double middle = static_cast<double>(std::numeric_limits<T>::max()) / 2;
      for (auto& v : values) {
        v = static_cast<T>(std::clamp(middle + dist(gen) * spread, 0.0, static_cast<double>(std::numeric_limits<T>::max())));
      }
      for (const uint64_t k : {uint64_t{1}, uint64_t{40}, uint64_t{64}}) {
        std::vector<int32_t> standard(size);
        std::iota(standard.begin(), standard.end(), 0);
        std::partial_sort(standard.begin(), standard.begin() + static_cast<ptrdiff_t>(k), standard.end(),
                          [&](int32_t a, int32_t b) { return values[a] > values[b]; });
        standard.resize(k);
        std::vector<int32_t> ours(k);
        dunmar::detail::topPositions(values.data(), size, k, ours.data());
        ASSERT_EQ(ours, standard) << "size " << size << " k " << k;
      }
    }
  };
  check(uint8_t{}, 30.0);
  check(uint16_t{}, 3000.0);
}

}  // namespace sampler_selection_test
}  // namespace
