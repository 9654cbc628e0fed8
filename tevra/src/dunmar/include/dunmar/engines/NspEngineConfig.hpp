// Configuration records of the NPU engine: positional encodings with their rope scaling, KV
// cache groups with their long-context policy, and the vision parameters, with their JSON
// readers (`from_json`) and writers (`to_json`). The readers throw std::runtime_error with the
// system's texts, or let the JSON library's own errors pass.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/JsonNumber.hpp"

namespace dunmar {

// Named by "rope-type"; any name outside the table reads as DEFAULT.
enum class RopeScalingType : int32_t {
  DEFAULT = 0,
  LLAMA3 = 1,
  LONGROPE = 2,
  QWEN2VL_MROPE = 3,
  QWEN2VL = 4,
  QWEN3VL_MROPE = 5,
  YARNROPE = 6,
  LINEAR = 7,
  HUNYUAN = 8,
  PROPORTIONAL = 9,
};

// The rope type and one parameter group per type; only the group of the type read is filled.
struct RopeScalingConfig {
  RopeScalingType ropeType = RopeScalingType::DEFAULT;
  struct Llama3 {
    double factor = 0.0;
    double lowFreqFactor = 0.0;
    double highFreqFactor = 0.0;
    int32_t originalMaxPositionEmbeddings = 0;
    bool operator==(const Llama3&) const = default;
  } llama3;
  struct LongRope {
    double factor = 0.0;
    std::vector<double> longFactor;
    std::vector<double> shortFactor;
    int32_t originalMaxPositionEmbeddings = 0;
    bool operator==(const LongRope&) const = default;
  } longrope;
  struct Qwen2vl {
    uint32_t spatialMergeSize = 0;
    uint32_t patchSize = 0;
    uint32_t windowSize = 0;
    bool operator==(const Qwen2vl&) const = default;
  } qwen2vl;
  // Both multimodal rope types (QWEN2VL_MROPE, QWEN3VL_MROPE).
  struct Mrope {
    uint32_t timeStep = 0;
    uint32_t spatialMergeSize = 0;
    std::vector<uint32_t> mropeSection;
    bool operator==(const Mrope&) const = default;
  } mrope;
  struct Yarn {
    double factor = 0.0;
    uint64_t dim = 0;
    double extrapolationFactor = 0.0;
    double attnFactor = 0.0;
    double betaFast = 0.0;
    double betaSlow = 0.0;
    int32_t originalMaxPositionEmbeddings = 0;
    bool operator==(const Yarn&) const = default;
  } yarn;
  struct Linear {
    double factor = 1.0;
    bool operator==(const Linear&) const = default;
  } linear;
  struct Hunyuan {
    double baseFactor = 1000.0;
    double dimFactor = 128.0;
    double offsetFactor = 2.0;
    bool operator==(const Hunyuan&) const = default;
  } hunyuan;
  struct Proportional {
    double factor = 1.0;
    double partialRotaryFactor = 1.0;
    bool operator==(const Proportional&) const = default;
  } proportional;

  bool operator==(const RopeScalingConfig&) const = default;
};

struct PositionalEncodingConfig {
  enum Type : uint8_t { ROPE = 0, ABSOLUTE = 1, ALIBI = 2, NONE = 3, UNDEFINED = 0xFF };
  enum FreqsType : uint8_t { FREQS_DEFAULT = 0, FREQS_CONCAT = 1 };

  uint8_t type = ROPE;
  int32_t ropeDim = 0;
  double ropeTheta = 0.0;
  uint8_t ropeFreqsType = FREQS_DEFAULT;
  RopeScalingConfig ropeScaling;
  std::string prefix;

  bool operator==(const PositionalEncodingConfig&) const = default;
};

// Positional encodings by tensor-name prefix ("default_" when none is given); operator[]
// inserts a new record for an unknown prefix.
struct PositionalEncodingTable : std::unordered_map<std::string, PositionalEncodingConfig> {
  using std::unordered_map<std::string, PositionalEncodingConfig>::unordered_map;
};

struct ContextManagementConfig {
  enum Type : uint8_t { DISABLED = 0, SLIDING_WINDOW = 1, KEYDIFF = 2 };

  uint8_t type = DISABLED;
  double anchorAlpha = 0.02;
  int32_t reservedTokens = 0;
  int32_t updateFrequency = 128;
  int32_t windowSize = 0;
  std::string scoringNetwork;

  bool operator==(const ContextManagementConfig&) const = default;
};

// One KV cache group: the tensors whose names start with `prefix`.
struct CacheGroupConfig {
  std::string prefix = "past_";
  std::string attentionMaskTensorName;
  std::string cacheIndexTensorName;
  ContextManagementConfig longcontext;
  int32_t kvDim = -1;

  bool operator==(const CacheGroupConfig&) const = default;
};

using LongContextConfig = CacheGroupConfig;

// Cache groups ordered by prefix (byte-wise).
struct CacheGroupTable : std::map<std::string, CacheGroupConfig> {
  using std::map<std::string, CacheGroupConfig>::map;
};

struct VisionParamConfig {
  bool present = false;
  uint32_t height = 0;
  uint32_t width = 0;

  bool operator==(const VisionParamConfig&) const = default;
};

// Reads "rope-scaling"; checks the parameters the type needs.
void from_json(const nlohmann::json& value, RopeScalingConfig& record);
// Writes "rope-type" and the keys of its own group only.
void to_json(nlohmann::json& value, const RopeScalingConfig& record);
void from_json(const nlohmann::json& value, PositionalEncodingConfig& record);
void to_json(nlohmann::json& value, const PositionalEncodingConfig& record);
// Reads "positional-encoding" (one object or an array); entries are added or re-read.
void from_json(const nlohmann::json& value, PositionalEncodingTable& table);
// An array of the entries, in prefix order.
void to_json(nlohmann::json& value, const PositionalEncodingTable& table);

void from_json(const nlohmann::json& value, ContextManagementConfig& record);
void to_json(nlohmann::json& value, const ContextManagementConfig& record);
void from_json(const nlohmann::json& value, CacheGroupConfig& record);
// "kv-dim" is not written.
void to_json(nlohmann::json& value, const CacheGroupConfig& record);
// Reads "cache-groups" (an array, or an object whose member values are the groups).
void from_json(const nlohmann::json& value, CacheGroupTable& table);
// An array of the groups, in prefix order.
void to_json(nlohmann::json& value, const CacheGroupTable& table);

void from_json(const nlohmann::json& value, VisionParamConfig& record);
void to_json(nlohmann::json& value, const VisionParamConfig& record);

// The key's value as u32 (numbers or booleans; fractions truncated). Throws the mandatory-key
// std::runtime_error when the value is not an object or lacks the key.
uint32_t mandatoryConfigUInt(const nlohmann::json& value, const std::string& key);

// The NPU engine's readers convert whole numbers with the shared rule of JsonNumber.hpp.
namespace config {
using tevra::config::numberToU64;
using tevra::config::toI32;
using tevra::config::toU32;
using tevra::config::toU64;
}  // namespace config

}  // namespace dunmar
