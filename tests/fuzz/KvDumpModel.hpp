// The cache the kv_dump target loads into, and whole dumps that fit it: three u8 key/value
// pairs of embed 4 over 64 positions, in two splits, the second pair of one head (padded to
// the largest, two, in a dump). The seed tool writes its dumps from the same geometry.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace tevra::fuzz::kvdump {

constexpr uint32_t kPositions = 64;
constexpr uint32_t kEmbed = 4;
constexpr uint32_t kMaxHeads = 2;
// Heads of each pair, split by split.
inline const std::vector<std::vector<uint32_t>>& splits() {
  static const std::vector<std::vector<uint32_t>> s = {{2, 1}, {2}};
  return s;
}
constexpr uint32_t kPairs = 3;

// A dump of `entries` entries whose block bytes follow `salt`; scales are 0.25 per layer.
inline std::vector<uint8_t> dump(uint16_t entries, uint8_t salt) {
  std::vector<uint8_t> bytes(16, 0);
  const uint32_t tensors = 2 * kPairs;
  const uint32_t magic = 0xC0DE;
  const uint16_t heads = kMaxHeads, embed = kEmbed;
  std::memcpy(&bytes[0], &tensors, 4);
  std::memcpy(&bytes[4], &magic, 4);
  std::memcpy(&bytes[10], &heads, 2);
  std::memcpy(&bytes[12], &embed, 2);
  std::memcpy(&bytes[14], &entries, 2);
  const uint64_t block = static_cast<uint64_t>(kMaxHeads) * entries * kEmbed;
  for (uint64_t i = 0; i < 2 * kPairs * block; ++i) bytes.push_back(static_cast<uint8_t>(salt + i * 7));
  for (uint32_t t = 0; t < tensors; ++t) {
    const double scale = 0.25 * (t % kPairs + 1);
    uint8_t raw[8];
    std::memcpy(raw, &scale, 8);
    bytes.insert(bytes.end(), raw, raw + 8);
  }
  return bytes;
}

}  // namespace tevra::fuzz::kvdump
