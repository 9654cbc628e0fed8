// The IO size plan of one QNN wrapper: for each set of contexts (a bit mask, bit k for the
// k-th context in order of first use) the byte size of every tensor those contexts share.
// Each mask becomes one buffer chunk.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

namespace dunmar {

// Tensor name to (allocation index, byte offset inside that allocation).
using TensorAllocInfo = std::unordered_map<std::string, std::pair<uint64_t, size_t>>;

class Estimator {
 public:
  using TensorSizes = std::unordered_map<std::string, uint64_t>;
  using Chunks = std::unordered_map<uint32_t, TensorSizes>;

  Estimator() = default;
  explicit Estimator(Chunks chunks) : m_chunks(std::move(chunks)) {}

  const Chunks& chunks() const noexcept { return m_chunks; }

 private:
  Chunks m_chunks;
};

}  // namespace dunmar
