// Float32 to binary16 conversion: documented values, and bit-exact agreement with the
// compiler's own conversion next to every binary16 value and on random patterns.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "dunmar/common/Fp16.hpp"
#include "support/CompilerHalf.hpp"

namespace {
namespace fp16_test {

float fromBits(uint32_t w) {
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

uint32_t bitsOf(float f) {
  uint32_t w;
  std::memcpy(&w, &f, sizeof w);
  return w;
}

// The reference: the compiler's float to half conversion (round to nearest even).
uint16_t reference(float f) {
  const tevra::test::CompilerHalf h = static_cast<tevra::test::CompilerHalf>(f);
  uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

// NaNs all become the quiet NaN with their sign; every other value as the reference.
void expectMatches(uint32_t w, uint16_t got) {
  const float f = fromBits(w);
  if (std::isnan(f)) {
    ASSERT_EQ(got, static_cast<uint16_t>(((w >> 16) & 0x8000u) | 0x7E00u)) << std::hex << w;
  } else {
    ASSERT_EQ(got, reference(f)) << std::hex << w;
  }
}

// Both forms: one value at a time, and the array form (four lanes at a time plus a tail).
void expectAllMatch(const std::vector<uint32_t>& patterns) {
  std::vector<float> values(patterns.size());
  for (size_t i = 0; i < patterns.size(); ++i) values[i] = fromBits(patterns[i]);
  std::vector<uint16_t> converted(patterns.size());
  ASSERT_TRUE(dunmar::fp32ToFp16(converted.data(), values.data(), values.size()));
  for (size_t i = 0; i < patterns.size(); ++i) {
    expectMatches(patterns[i], dunmar::fp32ToFp16(values[i]));
    expectMatches(patterns[i], converted[i]);
  }
}

TEST(Fp16, DocumentedValues) {
  const std::pair<float, uint16_t> cases[] = {
      {1.0f, 0x3C00}, {-2.0f, 0xC000}, {65504.0f, 0x7BFF}, {65520.0f, 0x7C00},
      {-std::nanf(""), 0xFE00}, {1.0e-8f, 0x0000}, {0.0f, 0x0000}, {-0.0f, 0x8000},
      {5.9604645e-8f, 0x0001}, {-INFINITY, 0xFC00}, {65519.99f, 0x7BFF},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dunmar::fp32ToFp16(in), out) << in;

  uint16_t dst[2] = {0xAAAA, 0xAAAA};
  const float src[2] = {1.0f, -2.0f};
  EXPECT_FALSE(dunmar::fp32ToFp16(dst, src, 0));
  EXPECT_EQ(dst[0], 0xAAAA);
  EXPECT_TRUE(dunmar::fp32ToFp16(dst, src, 2));
  EXPECT_EQ(dst[0], 0x3C00);
  EXPECT_EQ(dst[1], 0xC000);
}

// Every binary16 value, the float32 patterns just around it and the midpoints to its
// neighbour (where ties to even decide).
TEST(Fp16, NearEveryHalfValue) {
  std::vector<uint32_t> patterns;
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const uint16_t bits = static_cast<uint16_t>(h);
    tevra::test::CompilerHalf half;
    std::memcpy(&half, &bits, sizeof half);
    const float f = static_cast<float>(half);
    const uint32_t w = bitsOf(f);
    for (int32_t d = -3; d <= 3; ++d) patterns.push_back(w + static_cast<uint32_t>(d));
    if ((h & 0x7C00u) != 0x7C00u) {
      uint16_t nextBits = static_cast<uint16_t>(h + 1);
      tevra::test::CompilerHalf next;
      std::memcpy(&next, &nextBits, sizeof next);
      const float mid = (f + static_cast<float>(next)) / 2.0f;
      if (std::isfinite(mid)) {
        for (int32_t d = -1; d <= 1; ++d) patterns.push_back(bitsOf(mid) + static_cast<uint32_t>(d));
      }
    }
  }
  patterns.push_back(0x7F800001u);  // an odd count leaves a tail after the lanes
  expectAllMatch(patterns);
}

TEST(Fp16, RandomPatterns) {
  std::mt19937 gen(20);
  std::vector<uint32_t> patterns(1'000'003);
  for (int round = 0; round < 10; ++round) {
    for (auto& p : patterns) p = static_cast<uint32_t>(gen());
    expectAllMatch(patterns);
  }
}

}  // namespace fp16_test
}  // namespace
