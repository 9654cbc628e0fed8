// Helpers shared by the translation sources. Internal: includes the full JSON header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tevra::config::detail {

using json = nlohmann::json;

// The member `key` of `source`, or null when `source` is not an object or lacks it.
inline const json* member(const json& source, std::string_view key) {
  if (!source.is_object()) return nullptr;
  const auto it = source.find(key);
  return it == source.end() ? nullptr : &*it;
}

// The copy rule: when `source` is an object holding `key`, `dest`[`to`] becomes an identical
// copy of it; otherwise nothing is written.
inline void copyKey(const json& source, std::string_view key, json& dest, std::string_view to) {
  if (const json* value = member(source, key)) dest[std::string(to)] = *value;
}

inline void copyKey(const json& source, std::string_view key, json& dest) { copyKey(source, key, dest, key); }

using KeyPair = std::array<std::string_view, 2>;  // source key, output key

// The checkpoint object's keys and the engine's "training_config" keys they are copied to.
inline constexpr std::array<KeyPair, 7> kCheckpointKeys{{
    {"model-basedir", "model_basedir"},
    {"output-dir", "output_dir"},
    {"cache-dir", "cache_dir"},
    {"model-json-path", "model_json_path"},
    {"clipping-map-path", "clipping_map_path"},
    {"trainable-params-path", "trainable_params_path"},
    {"data-type", "dtype"},
}};

// A count read as an unsigned 64-bit integer: integers as they are, floating-point values cut
// toward zero. A negative or unrepresentable value throws tevra::Exception -9 with `message`;
// a value of another JSON type throws the JSON library's type error.
uint64_t readCount(const json& value, const char* message);
// `a` + `b`, throwing tevra::Exception -9 with `message` when the sum does not fit.
uint64_t addCount(uint64_t a, uint64_t b, const char* message);

inline constexpr const char* kReservedTokensMessage =
    "Invalid longcontext config: reserved-tokens must be a non-negative integer";
inline constexpr const char* kForecastPrefixMessage = "forecast-prefix must be a non-negative integer";

}  // namespace tevra::config::detail
