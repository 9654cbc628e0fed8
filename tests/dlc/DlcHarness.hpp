// Containers for the DLC tests: written from a description by the platform's fixture
// generator, opened through the C interface, with the system-library stand-in's controls.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "SimFixtures.hpp"
#include "Tevra.h"
#include "TevraSimControl.h"
#include "platform/SimLib.hpp"
#include "support/Capture.hpp"
#include "support/RecordingLogger.hpp"
#include "tevra/ConfigExpect.hpp"

namespace tevra::test {

using nlohmann::json;

// The controls of the libQnnSystem.so instance the library loaded; reset on construction.
struct SystemControl {
  SystemControl() : lib("libQnnSystem.so") {
    inject = lib.sym<int (*)(const char*, uint64_t, uint32_t)>("TvSimSystem_inject");
    callCount = lib.sym<uint64_t (*)(const char*)>("TvSimSystem_callCount");
    liveCount = lib.sym<TvSimSystem_liveCount_t>("TvSimSystem_liveCount");
    setProviders = lib.sym<TvSimSystem_setProviders_t>("TvSimSystem_setProviders");
    lib.sym<void (*)()>("TvSimSystem_reset")();
  }
  SimLib lib;
  int (*inject)(const char*, uint64_t, uint32_t) = nullptr;
  uint64_t (*callCount)(const char*) = nullptr;
  TvSimSystem_liveCount_t liveCount = nullptr;
  TvSimSystem_setProviders_t setProviders = nullptr;
};

// A minimal valid dialog record: basic, one QnnHtp engine, a binary model.
inline json dialogRecord() { return json{{"dialog", validDialog("basic")}}; }

// Writes a container with these JSON records (name -> document, stored as
// "genai.artifact.<name>") and metadata records (each a JSON value or a raw text).
inline std::filesystem::path writeContainer(const std::filesystem::path& dir, const json& records,
                                            const json& metadata, const std::string& file = "test.dlc") {
  json list = json::array();
  for (const auto& [name, document] : records.items()) {
    if (document.is_string()) {
      list.push_back({{"name", "genai.artifact." + name}, {"text", document}});
    } else {
      list.push_back({{"name", "genai.artifact." + name}, {"json", document}});
    }
  }
  json description{{"records", list}};
  if (!metadata.is_null()) description["genai_metadata"] = metadata;
  const auto path = dir / file;
  sim::fixtures::writeBytes(path, sim::fixtures::makeDlc(description));
  return path;
}

inline json chatMetadata() {
  return json::parse(R"({"use-cases": [{"name": "chat", "config": {"name": "llm"}}]})");
}

// Opens a container through the C interface; 0 on failure.
inline TevraDlc_Handle_t openDlc(const std::filesystem::path& path) {
  TevraDlcConfig_Handle_t config = nullptr;
  if (TevraDlcConfig_create(path.c_str(), nullptr, &config) != TEVRA_STATUS_SUCCESS) return nullptr;
  TevraDlc_Handle_t dlc = nullptr;
  const Tevra_Status_t status = TevraDlc_create(config, &dlc);
  TevraDlcConfig_free(config);
  return status == TEVRA_STATUS_SUCCESS ? dlc : nullptr;
}

// A buffer for the allocation callbacks; one per thread.
struct TextBuffer {
  static thread_local std::vector<char> storage;
  static thread_local size_t requested;
  static void allocate(size_t size, const char** data) {
    requested = size;
    storage.assign(size, '\x7f');
    *data = storage.data();
  }
  static void leaveNull(size_t size, const char**) { requested = size; }
};
inline thread_local std::vector<char> TextBuffer::storage;
inline thread_local size_t TextBuffer::requested = 0;

// The use-case text of a container, or the failing status.
inline Tevra_Status_t useCases(TevraDlc_Handle_t dlc, std::string& text) {
  const char* data = nullptr;
  const Tevra_Status_t status = TevraDlc_getUseCases(dlc, &TextBuffer::allocate, &data);
  if (status == TEVRA_STATUS_SUCCESS) text.assign(data);
  return status;
}

}  // namespace tevra::test
