#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dunmar/sampler/RowScan.hpp"

namespace {
namespace row_scan_test {

using dunmar::detail::argmaxFirst;
using dunmar::detail::findGreater;
using dunmar::detail::findGreaterMask;
using dunmar::detail::minMax;

// Rows of every length up to a few vector blocks, so that each scan meets its vector body,
// its tails and a match in each of them; values drawn from few levels, so ties are common.
template <class T>
std::vector<T> levelsRow(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<T> row(n);
  for (auto& v : row) {
    const uint32_t level = gen() % 7;
    if constexpr (std::is_same_v<T, float>) {
      v = static_cast<float>(level) - 3.f;
    } else {
      v = static_cast<T>(level == 6 ? std::numeric_limits<T>::max() : level * 11);
    }
  }
  return row;
}

template <class T>
class RowScanTest : public ::testing::Test {};
using Types = ::testing::Types<uint8_t, uint16_t, float>;
TYPED_TEST_SUITE(RowScanTest, Types);

TYPED_TEST(RowScanTest, ScansAgreeWithTheElementLoops) {
  using T = TypeParam;
  std::vector<size_t> lengths;
  for (size_t n = 0; n < 260; ++n) lengths.push_back(n);
  // Around the argmax's blocks of 1024 entries; the largest value late in the row.
  for (const size_t n : {1023, 1024, 1025, 2047, 2048, 2049, 5000}) lengths.push_back(n);
  for (const size_t n : lengths) {
    std::vector<T> row = levelsRow<T>(n, static_cast<uint32_t>(n));
    if (n > 1000) row[n - 3] = std::is_same_v<T, float> ? T(100) : std::numeric_limits<T>::max();
    int64_t best = n == 0 ? -1 : 0;
    for (size_t i = 1; i < n; ++i) {
      if (row[i] > row[static_cast<size_t>(best)]) best = static_cast<int64_t>(i);
    }
    EXPECT_EQ(argmaxFirst(row.data(), n), best) << n;
    for (size_t from = 0; from <= n; from += 1 + n / 40) {
      for (const T bound : {row.empty() ? T{} : row[from % n], std::numeric_limits<T>::max(), T{}}) {
        uint64_t first = n;
        for (size_t i = from; i < n; ++i) {
          if (row[i] > bound) {
            first = i;
            break;
          }
        }
        EXPECT_EQ(findGreater(row.data(), from, n, bound), first) << n << " from " << from;
        uint64_t expectedMask = 0;
        for (size_t i = first; i < n && i < first + 64; ++i) {
          if (row[i] > bound) expectedMask |= uint64_t{1} << (i - first);
        }
        uint64_t mask = ~uint64_t{0};
        EXPECT_EQ(findGreaterMask(row.data(), from, n, bound, mask), first) << n << " from " << from;
        EXPECT_EQ(mask, expectedMask) << n << " from " << from;
      }
    }
    if constexpr (!std::is_same_v<T, float>) {
      if (n > 0) {
        T lo{};
        T hi{};
        minMax(row.data(), n, lo, hi);
        EXPECT_EQ(lo, *std::min_element(row.begin(), row.end())) << n;
        EXPECT_EQ(hi, *std::max_element(row.begin(), row.end())) << n;
      }
    }
  }
}

TEST(RowScan, FloatArgmaxPassesOverNaNAndKeepsTheFirstEqualValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> row;
    int64_t expected;
  };
  const Case cases[] = {
      {{nan, 5.f, 9.f}, 0},                            // nothing is greater than a NaN first value
      {{1.f, nan, 2.f, nan, 2.f, 0.f, 0.f, 0.f, 0.f}, 2},
      {{-1.f, -0.f, 0.f, -0.f, 0.f, 0.f, 0.f, 0.f, 0.f}, 1},  // zeros of both signs are equal
      {{-std::numeric_limits<float>::infinity(), nan, nan, nan, nan, nan, nan, nan, nan}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(argmaxFirst(c.row.data(), c.row.size()), c.expected);
}

}  // namespace row_scan_test
}  // namespace
