// Greedy continuations of the CPU reference that runs must reproduce exactly, and the 8-bit
// block form of the CPU backend's caches for the reference's kvStore hook.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "RefModel.hpp"

namespace tevra::test {

// Asserts that every greedy choice of the reference (made row by row) is the choice of one
// pass over the whole sequence and wins by a margin float differences cannot close, then
// returns its tokens (the prompt and `steps` more).
inline std::vector<int32_t> referenceTokens(const ref::Reference& ref, const std::vector<int32_t>& prompt,
                                            int steps) {
  const std::vector<int32_t> want = ref.greedy(prompt, steps);
  const auto logits = ref.decode(want);
  for (size_t p = prompt.size() - 1; p + 1 < want.size(); ++p) {
    std::vector<float> row = logits[p];
    EXPECT_EQ(std::max_element(row.begin(), row.end()) - row.begin(), want[p + 1]) << "position " << p;
    std::partial_sort(row.begin(), row.begin() + 2, row.end(), std::greater<float>());
    EXPECT_GT(row[0] - row[1], 1e-3f) << "position " << p << ": choose another seed or prompt";
  }
  return want;
}

// Per 32 values: scale = largest magnitude / 127, codes rounded half away from zero.
inline void quantizeBlocks(std::vector<float>& row) {
  for (size_t b = 0; b + 32 <= row.size(); b += 32) {
    float largest = 0;
    for (size_t j = 0; j < 32; ++j) largest = std::max(largest, std::fabs(row[b + j]));
    const float scale = largest / 127.0f;
    const float inverse = scale == 0 ? 0.0f : 1.0f / scale;
    for (size_t j = 0; j < 32; ++j) row[b + j] = std::clamp(std::round(row[b + j] * inverse), -128.0f, 127.0f) * scale;
  }
}

}  // namespace tevra::test
