// The rule engine under every object validator: a validator is a table (object names,
// required keys, one rule per accepted key) run by `runSchema`. Order of checks: object test,
// required keys in ascending byte order, then one pass over the object's keys in ascending
// byte order; the first failure throws. Messages are formed only when throwing.
//
// Internal to the validators: includes the full JSON header.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TevraCommon.h"
#include "config/Validation.hpp"

namespace tevra::config {

using json = nlohmann::json;

// JSON type a key's value must have. `Version` is a number whose 32-bit value must be 1.
enum class ValueType : uint8_t {
  Any,
  Number,
  String,
  Boolean,
  Array,
  Object,
  ArrayOrObject,
  ArrayOrNumber,
  Version,
};

bool hasType(ValueType type, const json& value) noexcept;

// Throws tevra::Exception with the concatenated parts.
[[noreturn]] [[gnu::cold]] void fail(Tevra_Status_t status, std::initializer_list<std::string_view> parts);
// Throws with `prefix` followed by the value as compact JSON text.
[[noreturn]] [[gnu::cold]] void failWithValue(Tevra_Status_t status, std::string_view prefix,
                                             const json& value);

// Message names of one object. `name` serves the object test, missing keys and the version
// value; `typeName` the JSON-type messages, `unknownName` the unknown-key message and
// `versionName` the unsupported-version message (all default to `name`). `notObject`
// replaces the whole object-test message and `unknownPrefix` the whole text before the key in
// the unknown-key message, when given.
struct SchemaNames {
  std::string_view name;
  std::string_view typeName = {};
  std::string_view unknownName = {};
  std::string_view notObject = {};
  std::string_view versionName = {};
  std::string_view unknownPrefix = {};
};

[[noreturn]] [[gnu::cold]] void failNotObject(const SchemaNames& names);
[[noreturn]] [[gnu::cold]] void failMissing(const SchemaNames& names, std::string_view key);
[[noreturn]] [[gnu::cold]] void failUnknown(const SchemaNames& names, std::string_view key);
[[noreturn]] [[gnu::cold]] void failType(const SchemaNames& names, std::string_view key, ValueType type);
[[noreturn]] [[gnu::cold]] void failVersion(const SchemaNames& names, const json& version);

// One accepted key: its JSON type and an optional value rule, run after the type test. The
// rule may note facts in the validator's state for the checks after the key pass.
template <class State>
struct KeyRule {
  std::string_view key;
  ValueType type;
  void (*check)(const json& value, State& state, ValidationRun& run) = nullptr;
};

struct NoState {};

template <class State>
struct Schema {
  SchemaNames names;
  std::span<const std::string_view> required;  // ascending byte order
  std::span<const KeyRule<State>> rules;        // ascending byte order of key
  bool unknownKeysPass = false;                 // keys outside `rules` are accepted unchecked
};

// Whether `value` is one of `names`: the value rule of a key that takes one of a few names.
template <size_t N>
bool isOneOf(std::string_view value, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

template <size_t N>
consteval bool isSortedKeys(const std::array<std::string_view, N>& keys) {
  return std::is_sorted(keys.begin(), keys.end());
}

template <class State, size_t N>
consteval bool isSortedRules(const std::array<KeyRule<State>, N>& rules) {
  return std::is_sorted(rules.begin(), rules.end(),
                        [](const KeyRule<State>& a, const KeyRule<State>& b) { return a.key < b.key; });
}

// `rules` without the rules of the keys in `drop` (every one of which must be present): the
// table of an object's variant that accepts fewer keys.
template <size_t M, class State, size_t N>
consteval std::array<KeyRule<State>, M> withoutKeys(const std::array<KeyRule<State>, N>& rules,
                                                    std::initializer_list<std::string_view> drop) {
  static_assert(M <= N);
  std::array<KeyRule<State>, M> kept{};
  size_t count = 0;
  for (const auto& rule : rules) {
    if (std::find(drop.begin(), drop.end(), rule.key) != drop.end()) continue;
    if (count == M) throw "withoutKeys: result size too small";
    kept[count++] = rule;
  }
  if (count != M) throw "withoutKeys: a dropped key is not in the table";
  return kept;
}

template <size_t M, size_t N>
consteval std::array<std::string_view, M> withoutKeys(const std::array<std::string_view, N>& keys,
                                                      std::initializer_list<std::string_view> drop) {
  static_assert(M <= N);
  std::array<std::string_view, M> kept{};
  size_t count = 0;
  for (auto key : keys) {
    if (std::find(drop.begin(), drop.end(), key) != drop.end()) continue;
    if (count == M) throw "withoutKeys: result size too small";
    kept[count++] = key;
  }
  if (count != M) throw "withoutKeys: a dropped key is not in the table";
  return kept;
}

template <class State>
const KeyRule<State>* findRule(std::span<const KeyRule<State>> rules, std::string_view key) noexcept {
  auto it = std::lower_bound(rules.begin(), rules.end(), key,
                             [](const KeyRule<State>& rule, std::string_view k) { return rule.key < k; });
  return (it != rules.end() && it->key == key) ? &*it : nullptr;
}

// The object test and the required keys.
template <class State>
void checkShape(const Schema<State>& schema, const json& value) {
  if (!value.is_object()) failNotObject(schema.names);
  const auto& object = value.get_ref<const json::object_t&>();
  for (std::string_view key : schema.required) {
    if (object.find(key) == object.end()) failMissing(schema.names, key);
  }
}

template <class State>
void runSchema(const Schema<State>& schema, const json& value, State& state, ValidationRun& run) {
  checkShape(schema, value);
  const auto& object = value.get_ref<const json::object_t&>();
  for (const auto& [key, member] : object) {
    const KeyRule<State>* rule = findRule(schema.rules, key);
    if (rule == nullptr) {
      if (schema.unknownKeysPass) continue;
      failUnknown(schema.names, key);
    }
    if (!hasType(rule->type, member)) failType(schema.names, key, rule->type);
    if (rule->type == ValueType::Version && !versionIsOne(member)) failVersion(schema.names, member);
    if (rule->check != nullptr) rule->check(member, state, run);
  }
}

}  // namespace tevra::config
