/*
 * Turns configuration text into JSON and lays one configuration over another. Text passes a
 * nesting check, then a parse that refuses repeated root keys, then a test that the root is an
 * object. overwriteJson sends its overlay down that path and gives the result to the recursive
 * mergeJson. trimJsonText stands apart and works on raw bytes.
 */
#include "Utils.hpp"
#include "support/JsonDepth.hpp"

#include <cstring>
#include <set>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "support/Exception.hpp"

namespace tevra::util {

using nlohmann::json;

void getJsonFromStr(const char* text, json& out) {
  if (text == nullptr) throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "Config buffer cannot be null");
  parseUniqueRootKeys(text, "Multiple top level config key: ", out);
  // An array or a bare number is valid JSON and gets through the parse, so the root type needs its
  // own test.
  if (!out.is_object()) throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Top level config is not an object");
}

void parseUniqueRootKeys(const char* text, std::string_view repeatedKeyPrefix, json& out) {
  if (text == nullptr) throw std::invalid_argument("JSON text cannot be null");
  std::set<std::string> seen;
  json::parser_callback_t callback = [&seen, repeatedKeyPrefix](int depth, json::parse_event_t event, json& parsed) {
    // Keys of the root object arrive with depth 1. In {"a":{"a":1}} the inner key has depth 2 and
    // is accepted, while {"a":1,"a":2} throws; a plain parse would silently keep one of the two
    // values.
    if (event == json::parse_event_t::key && depth == 1) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) {
        throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, std::string(repeatedKeyPrefix) + parsed.dump());
      }
    }
    // True keeps the parsed element; false would make the parser drop it.
    return true;
  };
  checkJsonNesting(text);
  // Assigned only once the whole text has parsed, so out keeps its old value when the parse
  // throws.
  out = json::parse(text, callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

std::string requireText(const char* text, const char* what) {
  if (text == nullptr) throw std::invalid_argument(std::string(what) + " cannot be null");
  return std::string(text);
}

namespace {

bool isEmptyValue(const json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

// Differs from isEmptyValue in that an empty string does not count as empty.
bool isEmptyBase(const json& value) {
  return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

}  // namespace

void overwriteJson(json& base, const char* text) {
  if (text == nullptr) {
    throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Input Json to overwrite the DLC is empty");
  }
  json overlay;
  getJsonFromStr(text, overlay);
  // An empty base stays empty: the overlay is parsed and checked but then ignored. An overlay of
  // {} changes nothing either.
  if (!overlay.empty() && !isEmptyBase(base)) mergeJson(base, overlay);
}

// Objects merge key by key, and keys found only in the base survive. With base {"a":{"x":1,"y":2}}
// and overlay {"a":{"x":5},"b":3} the base becomes {"a":{"x":5,"y":2},"b":3}.
void mergeJson(json& base, const json& overlay) {
  if (base.is_object() && overlay.is_object()) {
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
      auto existing = base.find(it.key());
      if (existing != base.end() && existing->is_object() && it->is_object()) {
        mergeJson(*existing, *it);
      } else {
        // Arrays are replaced whole, not joined. The empty-value test further down is not reached
        // from here, so a null or empty string under a key does overwrite the base's value.
        base[it.key()] = *it;
      }
    }
    return;
  }
  // Null and empty values leave the base; numbers and booleans always replace.
  if (isEmptyValue(overlay)) return;
  base = overlay;
}

size_t trimJsonText(const uint8_t* bytes, size_t count, std::shared_ptr<uint8_t[]>& out) {
  std::string text;
  text.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != '\r') text.push_back(static_cast<char>(bytes[i]));
  }
  // Cuts whatever follows the last closing bracket, such as padding or a newline. The bytes of
  // "{\r\n}\r\n" become "{\n}" with length 3. Text without a closing bracket keeps its full
  // length.
  const size_t last = text.find_last_of("}]");
  if (last != std::string::npos) text.resize(last + 1);
  // One byte more than the text, for the NUL that lets the buffer be read as a C string. The
  // returned length leaves it out, so a count of 0 gives 0 and a buffer holding just the NUL.
  std::shared_ptr<uint8_t[]> buffer(new uint8_t[text.size() + 1]);
  std::memcpy(buffer.get(), text.data(), text.size());
  buffer[text.size()] = 0;
  out = std::move(buffer);
  return text.size();
}

}  // namespace tevra::util
