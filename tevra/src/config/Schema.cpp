/*
 * Holds the parts of the rule engine that need no template: the type and version tests that
 * runSchema applies to members, and the helpers that word its failures. The helpers choose their
 * wording from SchemaNames and end in fail, which joins the parts and throws. Parts are passed as
 * views, so text made on the spot has to stay in a local until the message is built.
 */
#include "config/Schema.hpp"

#include <string>

#include "support/Exception.hpp"

namespace tevra::config {

bool versionIsOne(const json& version) noexcept {
  // The number test comes first, so toI32 is reached with numbers only and a version of "1" as a
  // string is refused.
  return version.is_number() && toI32(version) == 1;
}

bool hasType(ValueType type, const json& value) noexcept {
  switch (type) {
    case ValueType::Any: return true;
    case ValueType::Number:
    case ValueType::Version: return value.is_number();
    case ValueType::String: return value.is_string();
    case ValueType::Boolean: return value.is_boolean();
    case ValueType::Array: return value.is_array();
    case ValueType::Object: return value.is_object();
    case ValueType::ArrayOrObject: return value.is_array() || value.is_object();
    case ValueType::ArrayOrNumber: return value.is_array() || value.is_number();
  }
  return false;
}

void fail(Tevra_Status_t status, std::initializer_list<std::string_view> parts) {
  std::string message;
  size_t length = 0;
  // Adding up the sizes first lets the message be built with a single reservation.
  for (auto part : parts) length += part.size();
  message.reserve(length);
  for (auto part : parts) message.append(part);
  throw Exception(status, message);
}

void failWithValue(Tevra_Status_t status, std::string_view prefix, const json& value) {
  const std::string text = value.dump();
  fail(status, {prefix, text});
}

namespace {

std::string_view orName(std::string_view given, const SchemaNames& names) {
  // An empty name means "not given": the binary schema sets only name, so its messages all say
  // "binary".
  return given.empty() ? names.name : given;
}

// Each suffix starts with a space because it directly follows the key, as in "Invalid binary
// config: lora is not an object".
std::string_view typeSuffix(ValueType type) {
  switch (type) {
    case ValueType::Number:
    case ValueType::Version: return " is not numeric";
    case ValueType::String: return " is not a string";
    case ValueType::Boolean: return " is not boolean";
    case ValueType::Array: return " is not an array";
    case ValueType::Object: return " is not an object";
    case ValueType::ArrayOrObject: return " is not an array or object";
    case ValueType::ArrayOrNumber: return " is not an array or numeric";
    case ValueType::Any: break;
  }
  return " is not valid";
}

}  // namespace

void failNotObject(const SchemaNames& names) {
  // fail does not return, so the general wording below is reached only when no replacement text
  // was given.
  if (!names.notObject.empty()) fail(TEVRA_STATUS_ERROR_JSON_SCHEMA, {names.notObject});
  fail(TEVRA_STATUS_ERROR_JSON_SCHEMA, {names.name, " config is not an object"});
}

void failMissing(const SchemaNames& names, std::string_view key) {
  fail(TEVRA_STATUS_ERROR_JSON_SCHEMA, {"Missing ", names.name, " field: ", key});
}

void failUnknown(const SchemaNames& names, std::string_view key) {
  if (!names.unknownPrefix.empty()) fail(TEVRA_STATUS_ERROR_JSON_SCHEMA, {names.unknownPrefix, key});
  fail(TEVRA_STATUS_ERROR_JSON_SCHEMA, {"Unknown ", orName(names.unknownName, names), " config key: ", key});
}

void failType(const SchemaNames& names, std::string_view key, ValueType type) {
  fail(TEVRA_STATUS_ERROR_JSON_SCHEMA,
       {"Invalid ", orName(names.typeName, names), " config: ", key, typeSuffix(type)});
}

void failVersion(const SchemaNames& names, const json& version) {
  const std::string text = version.dump();
  fail(TEVRA_STATUS_ERROR_JSON_VALUE,
       {"Invalid ", orName(names.versionName, names), " config: unsupported version: ", text});
}

}  // namespace tevra::config
