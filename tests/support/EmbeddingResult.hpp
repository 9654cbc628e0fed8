// What a TevraEmbedding_generate callback received: the call count, the dimensions and the
// float values they span (copied, as the bytes live only during the call).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace tevra::test {

struct EmbeddingResult {
  int calls = 0;
  std::vector<uint32_t> dims;
  std::vector<float> values;
};

// The callback; its user data is an EmbeddingResult.
inline void collectEmbedding(const uint32_t* dims, uint32_t rank, const void* data, const void* user) {
  auto* result = static_cast<EmbeddingResult*>(const_cast<void*>(user));
  ++result->calls;
  result->dims.assign(dims, dims + rank);
  size_t count = 1;
  for (uint32_t d : result->dims) count *= d;
  result->values.resize(count);
  std::memcpy(result->values.data(), data, count * sizeof(float));
}

}  // namespace tevra::test
