// Helpers of the configuration tests: failure expectations, fixtures and valid fragments.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/Exception.hpp"
#include "support/Paths.hpp"

namespace tevra::test {

using nlohmann::json;

// Runs `action` and checks that it throws tevra::Exception with this status and message.
template <class Action>
::testing::AssertionResult throwsTevra(Action&& action, int status, const std::string& message) {
  try {
    action();
  } catch (const tevra::Exception& e) {
    if (e.status() == status && message == e.what()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "threw (" << e.status() << ") \"" << e.what() << "\", expected (" << status << ") \""
           << message << "\"";
  }
  return ::testing::AssertionFailure() << "did not throw, expected (" << status << ") \"" << message << "\"";
}

inline std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(::tevra::test::sourceDir()) + "/tests/fixtures/config/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A valid engine object; `role` is added when not empty.
inline json engineObject(const std::string& role = {}) {
  json engine = json::parse(R"({
    "version": 1, "n-threads": 2,
    "backend": {"version": 1, "type": "QnnHtp",
                "QnnHtp": {"version": 1, "spill-fill-bufsize": 0, "mmap-budget": 0,
                           "use-mmap": true, "cpu-mask": "0xe0", "poll": true}},
    "model": {"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": ["m.bin"]}}
  })");
  if (!role.empty()) engine["role"] = role;
  return engine;
}

// The engine value a dialog of this type needs to be valid.
inline json enginesFor(const std::string& type) {
  if (type == "spd" || type == "eaglet") return json::array({engineObject("target"), engineObject("draft")});
  if (type == "kv-share") return json::array({engineObject("primary"), engineObject("secondary")});
  return engineObject();
}

// The block a dialog of this kind needs; null when the kind needs none.
inline json kindBlock(const std::string& type) {
  if (type == "spd") return json::parse(R"({"version": 1, "draft-len": 4})");
  if (type == "multistream") return json::parse(R"({"version": 1, "n-streams": 2})");
  if (type == "ssd-q1") {
    return json::parse(R"({"version": 1, "ssd-version": 1, "forecast-token-count": 2, "branches": [3, 3],
                           "forecast-prefix": 16, "forecast-prefix-name": "fp"})");
  }
  if (type == "eaglet") {
    return json::parse(R"({"version": 1, "eaglet-version": 1, "draft-len": 4, "n-branches": 2,
                           "max-tokens-target-can-evaluate": 16, "draft-kv-cache": true})");
  }
  if (type == "lade") return json::parse(R"({"version": 1, "update-mode": "FWD_LEVEL", "window": 8})");
  if (type == "kv-share") return json::parse(R"({"enable-in-memory-kv-share": true})");
  if (type == "locateanything-mtp") return json::parse(R"({"mtp-block": 8, "decode-ar": 4})");
  return nullptr;
}

// A valid dialog object of this type, without its kind block.
inline json dialogObject(const std::string& type = "basic") {
  json dialog = json::parse(R"({
    "version": 1,
    "context": {"version": 1, "size": 1024, "n-vocab": 32000, "bos-token": 1, "eos-token": 2},
    "tokenizer": {"version": 1, "path": "tokenizer.json"}
  })");
  dialog["type"] = type;
  dialog["engine"] = enginesFor(type);
  return dialog;
}

// A valid dialog object of this type with its kind block when it needs one.
inline json validDialog(const std::string& type = "basic") {
  json dialog = dialogObject(type);
  json block = kindBlock(type);
  if (!block.is_null() && type != "lade" && type != "kv-share" && type != "locateanything-mtp") {
    dialog[type] = block;
  }
  return dialog;
}

}  // namespace tevra::test
