// Number conversions of configuration values, shared by the validators, the translators and
// the engine's configuration readers.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tevra::config {

// Converts a floating-point value to an integer type, cutting the fraction toward zero and
// clamping to the type's range; NaN gives 0. A plain cast of an out-of-range value is
// undefined, so every double-to-integer conversion of a configuration value goes through here.
template <class Int>
constexpr Int saturatingCast(double value) noexcept {
  static_assert(std::is_integral_v<Int>);
  if (value != value) return 0;
  constexpr double lowest = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double highest = static_cast<double>(std::numeric_limits<Int>::max());
  if (value <= lowest) return std::numeric_limits<Int>::min();
  // For 64-bit types `highest` rounds up to 2^63 or 2^64, which no value below it reaches.
  if (value >= highest) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

// The value rule of the sampler's numeric settings, wherever they are set (configuration
// texts, setParam, a dialog's step interface): those read as 32-bit floats take finite numbers
// within the float's range (a larger one would be read as an infinity); top-k, read as a whole
// number, any finite one. The sampler would fail on every later row with anything else.
enum class SamplerNumber : uint8_t { Float32, Finite };

inline bool admitsSamplerNumber(SamplerNumber kind, double value) noexcept {
  if (!std::isfinite(value)) return false;
  return kind == SamplerNumber::Float32 ? std::fabs(value) <= FLT_MAX : true;
}

// The refusal's ending after "Invalid <object> config: <key>".
constexpr const char* samplerNumberRefusal(SamplerNumber kind) noexcept {
  return kind == SamplerNumber::Float32 ? " is not a finite 32-bit float" : " is not a finite number";
}

}  // namespace tevra::config
