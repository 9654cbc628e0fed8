// The cache the kv_dump target loads into, and whole dumps that fit it: three u8 key/value
// pairs of embed 4 over 64 positions, in two splits, the second pair of one head (padded to
// the largest, two, in a dump); and the CPU engine's cache layouts read from the same input.
// The seed tool writes its dumps and cache files from the same geometry.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "dunmar/cpu/CpuKVCache.hpp"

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

// The CPU engine's cache files the target reads as well: float rows of 2 layers x 2 KV heads
// x 4 values over 64 positions, and 8-bit rows (one scale per 32 values) of 1 layer x 1 head
// x 32 values over 8 positions.
inline const std::vector<dunmar::cpukv::Layout>& cpuLayouts() {
  static const std::vector<dunmar::cpukv::Layout> layouts = {
      {.layers = 2, .kvHeads = 2, .headDim = kEmbed, .rows = kPositions + 1, .attentionHeads = 4, .quantized = false},
      {.layers = 1, .kvHeads = 1, .headDim = 32, .rows = 9, .attentionHeads = 2, .quantized = true},
  };
  return layouts;
}

// A CPU cache of one layout over its own buffers; fill() sets every byte to a pattern.
struct CpuCache {
  dunmar::cpukv::Layout layout;
  std::vector<uint8_t> keys, values;
  std::vector<float> keyScales, valueScales;

  explicit CpuCache(const dunmar::cpukv::Layout& l) : layout(l) {
    const uint64_t rows = uint64_t{l.layers} * l.kvHeads * l.rows;
    keys.resize(rows * l.headDim * l.elementBytes());
    values.resize(keys.size());
    if (l.quantized) {
      keyScales.resize(rows * l.scalesPerRow());
      valueScales.resize(keyScales.size());
    }
  }
  void fill() {
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i] = static_cast<uint8_t>(i * 13 + 1);
      values[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    for (size_t i = 0; i < keyScales.size(); ++i) {
      keyScales[i] = 0.5f + static_cast<float>(i);
      valueScales[i] = -1.0f;
    }
  }
  dunmar::cpukv::Buffers buffers() {
    return {keys.data(), values.data(), keyScales.empty() ? nullptr : keyScales.data(),
            valueScales.empty() ? nullptr : valueScales.data()};
  }
  bool operator==(const CpuCache& o) const {
    return keys == o.keys && values == o.values && keyScales == o.keyScales && valueScales == o.valueScales;
  }
};

}  // namespace tevra::fuzz::kvdump

namespace tevra::fuzz::kvdump {

// The GPU engine's cache the target reads as well: a decoder of 2 layers with 2 KV heads of
// 16 half values over 16 positions; its file holds 4 tensors (keys and values of each layer).
constexpr uint32_t kGpuLayers = 2, kGpuHeads = 2, kGpuDim = 16, kGpuPositions = 16;

// A GPU cache file of `positions` rows as the model saves it: header (dtype 9), then per tensor
// heads x dim x positions halves whose bytes follow `salt`.
inline std::vector<uint8_t> gpuFile(uint16_t positions, uint8_t salt) {
  std::vector<uint8_t> bytes(16, 0);
  const uint32_t tensors = 2 * kGpuLayers, magic = 0xC0DE;
  const uint16_t heads = kGpuHeads, dim = kGpuDim;
  std::memcpy(&bytes[0], &tensors, 4);
  std::memcpy(&bytes[4], &magic, 4);
  bytes[8] = 9;
  std::memcpy(&bytes[10], &heads, 2);
  std::memcpy(&bytes[12], &dim, 2);
  std::memcpy(&bytes[14], &positions, 2);
  const uint64_t body = uint64_t{tensors} * kGpuHeads * kGpuDim * positions * 2;
  // Halves of small magnitude (high byte 0x30..0x3b): no NaN patterns to compare.
  for (uint64_t i = 0; i < body; ++i) bytes.push_back(i % 2 ? static_cast<uint8_t>(0x30 + (salt + i) % 12) : static_cast<uint8_t>(salt + i * 5));
  return bytes;
}

// A primary (NPU) dump as the kv-share conversion reads it: L layers of H heads, D values and
// T tokens, 8-bit keys and values whose bytes follow `salt`, then L key and L value scales.
inline std::vector<uint8_t> primaryDump(uint16_t layers, uint16_t heads, uint16_t dim, uint16_t tokens, uint8_t salt) {
  std::vector<uint8_t> bytes(16, 0);
  const uint32_t tensors = 2u * layers, magic = 0xC0DE;
  std::memcpy(&bytes[0], &tensors, 4);
  std::memcpy(&bytes[4], &magic, 4);
  std::memcpy(&bytes[10], &heads, 2);
  std::memcpy(&bytes[12], &dim, 2);
  std::memcpy(&bytes[14], &tokens, 2);
  const uint64_t n = uint64_t{layers} * heads * dim * tokens;
  for (uint64_t i = 0; i < 2 * n; ++i) bytes.push_back(static_cast<uint8_t>(salt + i * 11));
  for (uint32_t i = 0; i < tensors; ++i) {
    const double scale = 0.125 * (i + 1);
    uint8_t raw[8];
    std::memcpy(raw, &scale, 8);
    bytes.insert(bytes.end(), raw, raw + 8);
  }
  return bytes;
}

}  // namespace tevra::fuzz::kvdump
