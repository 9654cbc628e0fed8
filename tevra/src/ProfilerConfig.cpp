// Parsing and validation of profile configuration texts.
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Profiler.hpp"
#include "support/Exception.hpp"
#include "support/JsonDepth.hpp"
#include "support/Logger.hpp"
#include "support/Registry.hpp"

namespace tevra {

namespace {

using nlohmann::json;

[[noreturn]] void schemaError(const std::string& message) {
  throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, message);
}

// The version as a 32-bit integer, fractions truncated toward zero; false when the value
// does not fit (including values that are not finite).
bool versionAsInt32(const json& value, int32_t& out) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Must come before the is_number_integer test, which is also true for unsigned values. Read as
  // int64_t, 18446744073709551615 would turn into -1 and pass the range check.
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(kMax)) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v < kMin || v > kMax) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  const auto v = value.get<double>();
  // Truncation maps (kMin - 1, kMax + 1) into range; anything else, NaN included, does not.
  if (!(v > static_cast<double>(kMin) - 1.0 && v < static_cast<double>(kMax) + 1.0)) return false;
  // The range test above keeps this cast defined, since converting a double that does not fit is
  // undefined behaviour. 1.9 becomes 1 and -0.5 becomes 0.
  out = static_cast<int32_t>(v);
  return true;
}

void checkVersion(const json& value, const char* section) {
  if (!value.is_number()) {
    schemaError(std::string("Invalid ") + section + " config: version is not numeric");
  }
  int32_t version = 0;
  // Only the truncated value counts, so 1, 1.0 and 1.9 pass while 0.9 and 2 are refused. A number
  // that is refused gives the value status; a version that is not a number, such as the string
  // "1", has already given the schema status.
  if (!versionAsInt32(value, version) || version != 1) {
    throw Exception(TEVRA_STATUS_ERROR_JSON_VALUE,
                    std::string("Invalid ") + section +
                        " config: unsupported version: " + value.dump());
  }
}

void validateTrace(const json& trace) {
  // Required fields are checked before the loop below, so a missing field is reported ahead of an
  // unknown key or a wrong type.
  for (const char* key : {"enable", "version"}) {
    if (!trace.contains(key)) schemaError(std::string("Missing trace field: ") + key);
  }
  for (const auto& [key, value] : trace.items()) {
    if (key == "enable") {
      if (!value.is_boolean()) schemaError("Invalid trace config: enable is not boolean");
    } else if (key == "version") {
      checkVersion(value, "trace");
    } else {
      schemaError("Unknown trace config key: " + key);
    }
  }
}

void validateProfile(const json& profile) {
  if (!profile.contains("version")) schemaError("Missing profile field: version");
  for (const auto& [key, value] : profile.items()) {
    if (key == "trace") {
      // Tested before validateTrace, whose contains calls are false for anything but an object and
      // would report a null or an array as a missing field.
      if (!value.is_object()) schemaError("Invalid profile config: trace is not an object");
      validateTrace(value);
    } else if (key == "version") {
      checkVersion(value, "profile");
    } else {
      schemaError("Unknown profile config key: " + key);
    }
  }
}

// Returns a document whose only top-level key is "profile", or throws. The key callback runs
// during parsing because the finished object holds each key once and could no longer show a
// repeat. Its exception leaves json::parse at the second occurrence, so it comes ahead of a syntax
// error later in the text. Keys repeated deeper, such as two "version" fields inside "profile",
// are not refused.
json parseConfig(const char* text) {
  std::set<std::string> seen;
  // Depth 1 holds the keys of the top-level object (only an object at depth 0 has them).
  const json::parser_callback_t refuseRepeatedKeys = [&seen](int depth, json::parse_event_t event,
                                                             json& parsed) {
    if (event == json::parse_event_t::key && depth == 1 &&
        !seen.insert(parsed.get<std::string>()).second) {
      schemaError("Multiple profile config key: " + parsed.dump());
    }
    // True keeps the parsed element; false would discard it from the document.
    return true;
  };
  // Runs first so that a text nested too deeply is refused before a document is built from it. The
  // conversion to a string view needs a non-null, NUL-terminated text.
  checkJsonNesting(text);
  json document = json::parse(text, refuseRepeatedKeys);

  if (!document.is_object()) schemaError("Profile config is not an object");
  if (!document.contains("profile")) schemaError("Missing profile field: profile");
  for (const auto& [key, value] : document.items()) {
    if (key != "profile") schemaError("Unknown profile config key: " + key);
    if (!value.is_object()) schemaError("Invalid profile config: profile is not an object");
    validateProfile(value);
  }
  return document;
}

}  // namespace

// When parseConfig throws, no Config comes into being, so an existing one holds a validated
// document.
Profiler::Config::Config(const char* text)
    : m_document(std::make_unique<json>(parseConfig(text))) {}

Profiler::Config::~Config() = default;

uint64_t Profiler::Config::add(std::shared_ptr<Config> config) {
  return HandleRegistry<Config>::instance().add(std::move(config));
}

std::shared_ptr<Profiler::Config> Profiler::Config::get(uint64_t handle) {
  return HandleRegistry<Config>::instance().get(handle);
}

void Profiler::Config::remove(uint64_t handle) { HandleRegistry<Config>::instance().remove(handle); }

bool Profiler::Config::isTraceEnabled() const {
  // Validation guarantees this member, so at does not throw here. "trace" is optional and its
  // absence means disabled: {"profile":{"version":1}} gives false, and adding
  // "trace":{"enable":true,"version":1} gives true.
  const json& profile = m_document->at("profile");
  const auto trace = profile.find("trace");
  if (trace == profile.end()) return false;
  const auto enable = trace->find("enable");
  return enable != trace->end() && enable->is_boolean() && enable->get<bool>();
}

}  // namespace tevra
