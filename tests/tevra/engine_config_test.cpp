// Standalone engine configurations: the text rules through TevraEngineConfig_createFromJson,
// the binding of loggers and profilers, and the translation of the "engine" object into the
// engine layer's object (golden pairs).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Engine.hpp"
#include "support/Logger.hpp"
#include "Profiler.hpp"
#include "TevraEngine.h"
#include "TevraLog.h"
#include "TevraProfile.h"
#include "support/Capture.hpp"
#include "tevra/ConfigEngineExpect.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace engine_config_test {

using nlohmann::json;
namespace fs = std::filesystem;

uint64_t key(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

// The base that the cases alter: each test patches one key of it, so a refusal can be traced to
// that key.
json validEngine() {
  return {{"version", 1},
          {"n-threads", 2},
          {"backend", {{"version", 1}, {"type", "QnnHtp"}, {"QnnHtp", qnnHtpObject()}}},
          {"model", binaryModel()}};
}

// A complete document body without the optional keys such as embedding or buffer-type, which the
// cases add one by one.
json validStandalone() {
  return {{"version", 1},
          {"context", {{"version", 1}, {"size", 64}, {"n-vocab", 8}, {"bos-token", 0}, {"eos-token", 1}}},
          {"engine", validEngine()}};
}

std::string rootText(const json& standalone) { return json{{"standalone-engine", standalone}}.dump(); }

// The outcome of one creation through the C interface. On success the receiver has to free the
// handle.
struct Created {
  Tevra_Status_t status;
  std::string stderrText;
  TevraEngineConfig_Handle_t handle;
};

Created create(const char* text) {
  Created result{};
  result.handle = reinterpret_cast<TevraEngineConfig_Handle_t>(0x5a5a);  // a failure leaves it
  // The capture starts just before the call and is read right after it, so the text holds the
  // output of this one creation.
  FdCapture err(2);
  result.status = TevraEngineConfig_createFromJson(text, &result.handle);
  result.stderrText = err.take();
  return result;
}

TEST(EngineConfigText, StatusesAndMessages) {
  const json embedding = {{"version", 1}, {"size", 16}};
  // Each of the two settings is fine alone. Together they trigger the refusal that the last case
  // expects.
  json conflicting = validEngine();
  conflicting["backend"]["QnnHtp"]["pos-id-dim"] = 8;
  conflicting["model"]["positional-encoding"] = {{"type", "rope"}, {"rope-dim", 8}};
  struct Case {
    std::string text;
    Tevra_Status_t status;
    std::string message;  // what standard error holds
  };
  // The patches are merged into the valid document: a nested object changes only the keys it
  // names, and null removes a key. So {"n-threads", nullptr} ends in a missing field, while
  // {"role", "target"} leaves the rest of the engine valid. A version of 1.7 passes as 1, while 2
  // is refused as a value and "1" as a type.
  const std::vector<Case> cases = {
      {"{", TEVRA_STATUS_ERROR_JSON_FORMAT, "parse error"},
      {"{} x", TEVRA_STATUS_ERROR_JSON_FORMAT, "parse error"},
      {"[]", TEVRA_STATUS_ERROR_JSON_SCHEMA, "standalone-engine config is not an object"},
      {"{}", TEVRA_STATUS_ERROR_JSON_SCHEMA, "Missing standalone-engine field: standalone-engine"},
      {R"({"standalone-engine": {}, "standalone-engine": {}})", TEVRA_STATUS_ERROR_JSON_SCHEMA,
       R"(Multiple standalone-engine config key: "standalone-engine")"},
      {R"({"standalone-engine": 1})", TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Invalid standalone-engine config: standalone-engine is not an object"},
      {json{{"standalone-engine", validStandalone()}, {"x", 1}}.dump(), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Unknown standalone-engine config key: x"},
      {rootText(json::object()), TEVRA_STATUS_ERROR_JSON_SCHEMA, "Missing standalone-engine field: context"},
      {rootText(patched(validStandalone(), {{"version", 1.7}})), TEVRA_STATUS_SUCCESS, ""},
      {rootText(patched(validStandalone(), {{"version", 2}})), TEVRA_STATUS_ERROR_JSON_VALUE,
       "Invalid standalone-engine config: unsupported version: 2"},
      {rootText(patched(validStandalone(), {{"version", "1"}})), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Invalid standalone-engine config: version is not numeric"},
      {rootText(patched(validStandalone(), {{"buffer-type", "shared"}})), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       R"(Unsupported buffer type: "shared")"},
      {rootText(patched(validStandalone(), {{"buffer-type", "persistent"}, {"execution-strategy", {1}}})),
       TEVRA_STATUS_SUCCESS, ""},
      {rootText(patched(validStandalone(), {{"other", 1}})), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Unknown standalone-engine config key: other"},
      {rootText(patched(validStandalone(), {{"embedding", patched(embedding, {{"datatype", "sfixed4"}})}})),
       TEVRA_STATUS_ERROR_JSON_VALUE, "Unknown embedding datatype: sfixed4"},
      {rootText(patched(validStandalone(), {{"embedding", patched(embedding, {{"type", "lut"}})}})),
       TEVRA_STATUS_ERROR_JSON_SCHEMA, "lut-path config option should be used with type lut"},
      {rootText(patched(validStandalone(), {{"embedding", patched(embedding, {{"lut-path", "l.bin"}})}})),
       TEVRA_STATUS_ERROR_JSON_SCHEMA, "lut-path config option should be used with type lut"},
      {rootText(patched(validStandalone(), {{"embedding", patched(embedding, {{"type", "callback"}})}})),
       TEVRA_STATUS_SUCCESS, ""},
      {rootText(patched(validStandalone(), {{"embedding", {{"version", 1}}}})), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Missing embedding field: size"},
      {rootText(patched(validStandalone(), {{"embedding", 3}})), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Invalid standalone-engine config: embedding is not an object"},
      {rootText(patched(validStandalone(), {{"engine", {{"role", "target"}}}})), TEVRA_STATUS_SUCCESS, ""},
      {rootText(patched(validStandalone(), {{"engine", {{"role", "verifier"}}}})), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Unknown value: for engine config key: role"},
      {rootText(patched(validStandalone(), {{"engine", {{"version", 2}}}})), TEVRA_STATUS_ERROR_JSON_VALUE,
       "Invalid engine config: unsupported version: 2"},
      {rootText(patched(validStandalone(), {{"engine", {{"n-threads", nullptr}}}})), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Missing engine field: n-threads"},
      {rootText(patched(validStandalone(), {{"engine", {{"longcontext", {{"version", 1}}}}}})),
       TEVRA_STATUS_ERROR_JSON_SCHEMA, "Missing longcontext field: type"},
      {rootText(patched(validStandalone(), {{"engine", {{"longcontext", 5}}}})), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "longcontext config is not an object"},
      {rootText(patched(validStandalone(), {{"engine", conflicting}})), TEVRA_STATUS_ERROR_JSON_SCHEMA,
       "Specify one config from pos-id-dim and positional-encoding"},
  };
  for (const Case& c : cases) {
    const Created result = create(c.text.c_str());
    EXPECT_EQ(result.status, c.status) << c.text << "\n" << result.stderrText;
    // Successful cases have an empty message, which find locates in any text, so for them this
    // line checks nothing about standard error.
    EXPECT_NE(result.stderrText.find(c.message), std::string::npos) << c.text << "\n" << result.stderrText;
    if (c.status == TEVRA_STATUS_SUCCESS) {
      EXPECT_EQ(TevraEngineConfig_free(result.handle), TEVRA_STATUS_SUCCESS);
    } else {
      // The handle still holds the mark that create put there, so a failed creation did not write
      // to it.
      EXPECT_EQ(key(result.handle), 0x5a5au) << c.text;
    }
  }

  TevraEngineConfig_Handle_t handle = nullptr;
  // A null text and a null output pointer are both argument errors. With "{}" and no output
  // pointer the status is not the schema error that the same text gives above.
  EXPECT_EQ(TevraEngineConfig_createFromJson(nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraEngineConfig_createFromJson("{}", nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
}

TEST(EngineConfigText, KeepsTheParsedDocumentAndADeeperRepeatedKeysLastValue) {
  // The text is put together by hand, because a json object cannot hold the same key twice. With
  // version 2 first and 1 second, the document is accepted only if the last value counts. At the
  // top level a repeated key is refused, as the table above shows.
  const std::string text =
      R"({"standalone-engine": {"version": 2, "version": 1, "context": {"version": 1, "size": 64, "n-vocab": 8,
          "bos-token": 0, "eos-token": 1}, "engine": )" +
      validEngine().dump() + "}}";
  const Engine::EngineConfig config(text.c_str());
  // The configuration keeps the document as parsed, without added defaults or translated names.
  EXPECT_EQ(config.getJson(), json::parse(text));
  EXPECT_EQ(config.getJson()["standalone-engine"]["version"], 1);
}

TEST(EngineConfigBindings, LoggerOnceAndTracingProfilerRefused) {
  TevraEngineConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraEngineConfig_createFromJson(rootText(validStandalone()).c_str(), &config), TEVRA_STATUS_SUCCESS);

  TevraLog_Handle_t logHandle = nullptr;
  ASSERT_EQ(TevraLog_create(nullptr, nullptr, TEVRA_LOG_LEVEL_ERROR, &logHandle), TEVRA_STATUS_SUCCESS);
  // The shared pointers to the logger and the profilers let the test read their counts even after
  // the configuration is freed.
  const auto logger = log::Logger::get(key(logHandle));
  ASSERT_TRUE(logger);
  EXPECT_EQ(TevraEngineConfig_bindLogger(config, logHandle), TEVRA_STATUS_SUCCESS);
  // Binding the same logger again succeeds but changes nothing: the set keeps one entry and the
  // count stays at 1.
  EXPECT_EQ(TevraEngineConfig_bindLogger(config, logHandle), TEVRA_STATUS_SUCCESS);
  const auto object = Engine::EngineConfig::get(key(config));
  EXPECT_EQ(object->getLoggers().size(), 1u);
  EXPECT_EQ(logger->boundCount.load(), 1);

  TevraProfileConfig_Handle_t traced = nullptr;
  ASSERT_EQ(TevraProfileConfig_createFromJson(R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})",
                                              &traced),
            TEVRA_STATUS_SUCCESS);
  TevraProfile_Handle_t tracing = nullptr;
  TevraProfile_Handle_t plain = nullptr;
  ASSERT_EQ(TevraProfile_create(traced, &tracing), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraProfile_create(nullptr, &plain), TEVRA_STATUS_SUCCESS);
  const auto tracingProfiler = Profiler::get(key(tracing));
  {
    // The refusal has a general status, so the text on standard error is what tells it from other
    // failures.
    FdCapture err(2);
    EXPECT_EQ(TevraEngineConfig_bindProfiler(config, tracing), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_NE(err.take().find("Engine config does not currently support binding profilers with tracing enabled."),
              std::string::npos);
  }
  // The refused profiler must be left untouched: no use was counted and it did not enter the set.
  EXPECT_EQ(tracingProfiler->getUseCount(), 0);
  EXPECT_TRUE(object->getProfilers().empty());
  EXPECT_EQ(TevraEngineConfig_bindProfiler(config, plain), TEVRA_STATUS_SUCCESS);
  // As with the logger, a repeated binding is accepted and counted once.
  EXPECT_EQ(TevraEngineConfig_bindProfiler(config, plain), TEVRA_STATUS_SUCCESS);
  const auto plainProfiler = Profiler::get(key(plain));
  EXPECT_EQ(plainProfiler->getUseCount(), 1);
  EXPECT_EQ(TevraEngineConfig_bindProfiler(config, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraEngineConfig_bindLogger(nullptr, logHandle), TEVRA_STATUS_ERROR_INVALID_HANDLE);

  // Freeing gives every count back; a second free finds nothing.
  EXPECT_EQ(TevraEngineConfig_free(config), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(plainProfiler->getUseCount(), 0);
  EXPECT_EQ(logger->boundCount.load(), 0);
  EXPECT_EQ(TevraEngineConfig_free(config), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraEngineConfig_free(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);

  EXPECT_EQ(TevraProfile_free(tracing), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraProfile_free(plain), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraProfileConfig_free(traced), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraLog_free(logHandle), TEVRA_STATUS_SUCCESS);
}

// A missing file is recorded with its path first. Parsing the empty stream then throws, which ends
// the test.
json readJson(const fs::path& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return json::parse(in);
}

TEST(StandaloneTranslation, GoldenPairs) {
  const fs::path dir = fs::path(::tevra::test::sourceDir()) / "tests/fixtures/config/translation";
  for (const char* name : {"standalone-htp", "standalone-cpu", "standalone-async"}) {
    const json input = readJson(dir / (std::string(name) + ".in.json"));
    // Building the configuration validates the input, so each golden pair is also proof that its
    // input is an accepted document.
    const Engine::EngineConfig config(input.dump().c_str());
    json out = json::object();
    // Only the inner engine object is translated. The context and the other standalone keys are no
    // part of the expected output.
    Engine::translateConfig(config.getJson()["standalone-engine"]["engine"], out);
    EXPECT_EQ(out, readJson(dir / (std::string(name) + ".out.json"))) << name << ": " << out.dump(2);
  }
}

TEST(StandaloneTranslation, VersionsAndTheGpuBackend) {
  // The version test is validation's: 1.7 counts as 1, 2 leaves the output empty.
  json out = json::object();
  // The translation is called directly on the engine object, without an EngineConfig, so the
  // version check seen here is the translation's own.
  Engine::translateConfig(patched(validEngine(), {{"version", 1.7}}), out);
  json one = json::object();
  Engine::translateConfig(validEngine(), one);
  EXPECT_EQ(out, one);
  out = json::object();
  // The output is emptied first, since the result of the previous call would otherwise hide that
  // nothing was written.
  Engine::translateConfig(patched(validEngine(), {{"version", 2}}), out);
  EXPECT_TRUE(out.empty()) << out.dump();

  // Null removes the QnnHtp object from the valid engine, so that only the section matching the
  // new type remains.
  const json gpu = patched(validEngine(), {{"backend", {{"type", "QnnGpu"}, {"QnnHtp", nullptr}, {"QnnGpu", {{"version", 1}}}}}});
  out = json::object();
  Engine::translateConfig(gpu, out);
  EXPECT_EQ(out["type"], "qnn-gpu");
  // The input does not mention sharing, so false is the value that the translation fills in.
  EXPECT_EQ(out["shared-engine"], false);
  EXPECT_FALSE(out.contains("backend-lib"));

  json longcontext = json::object();
  Engine::translateLongContext({{"type", "sliding-window"}, {"sliding-window", {{"window-size", 32}}}}, longcontext);
  // The window size moves from the nested object up to the top level, and reserved-tokens, absent
  // from the input, is written as 0.
  EXPECT_EQ(longcontext, json({{"type", "sliding-window"}, {"reserved-tokens", 0}, {"window-size", 32}}));
}

}  // namespace engine_config_test
}  // namespace
}  // namespace tevra::test
