// JSON numbers as whole numbers: the one conversion shared by the configuration validators,
// the translators and the engine's configuration readers.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

namespace tevra::config {

// Integers are cut to the width (they keep their low bits), floating-point values are cut
// toward zero and saturate at the type's range (saturatingCast; NaN gives 0), true and false
// give 1 and 0. Any other JSON type raises the JSON library's type error.
int32_t toI32(const nlohmann::json& value);
uint32_t toU32(const nlohmann::json& value);
uint64_t toU64(const nlohmann::json& value);
// The same toward signed 64 bits, except that unsigned integers above the range clamp.
int64_t toI64(const nlohmann::json& value);
// As toU64 for numbers only: a boolean is the JSON library's type error too (as the library's
// own 64-bit reading has it).
uint64_t numberToU64(const nlohmann::json& value);

}  // namespace tevra::config
