/*
 * Converts JSON values to fixed-width integers through one shared template, with separate handling
 * where a plain cast would not do.
 */
#include "JsonNumber.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "Numeric.hpp"

namespace tevra::config {

namespace {

using nlohmann::json;

// Integers are cast, so an out-of-range one wraps: 4294967297 becomes 1 as uint32_t. Floats go
// through saturatingCast instead, and booleans give 1 or 0.
template <class Int>
Int toWhole(const json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return static_cast<Int>(value.get_ref<const json::number_integer_t&>());
    case json::value_t::number_unsigned:
      return static_cast<Int>(value.get_ref<const json::number_unsigned_t&>());
    case json::value_t::number_float:
      return saturatingCast<Int>(value.get_ref<const json::number_float_t&>());
    case json::value_t::boolean:
      return value.get_ref<const json::boolean_t&>() ? 1 : 0;
    default:
      // The JSON library's own type error ("type must be number, but is ...").
      return static_cast<Int>(value.get<double>());
  }
}

}  // namespace

int32_t toI32(const json& value) { return toWhole<int32_t>(value); }
uint32_t toU32(const json& value) { return toWhole<uint32_t>(value); }
uint64_t toU64(const json& value) { return toWhole<uint64_t>(value); }

int64_t toI64(const json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get_ref<const json::number_unsigned_t&>();
    // A plain cast would turn 9223372036854775808 negative; it is held at 9223372036854775807
    // instead.
    constexpr auto highest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return number > highest ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(number);
  }
  return toWhole<int64_t>(value);
}

uint64_t numberToU64(const json& value) {
  // Booleans are caught here because toU64 would accept them as 1 or 0.
  if (value.is_boolean()) return value.get<uint64_t>();  // the library's type error
  return toU64(value);
}

}  // namespace tevra::config
