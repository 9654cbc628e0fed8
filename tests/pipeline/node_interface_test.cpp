// TevraNodeConfig_* and TevraNode_*: the factory's choice of kind and its refusals, the
// node functions' routing, statuses and messages, and their profile records, over a
// recording node kind.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/Logger.hpp"
#include "Profiler.hpp"
#include "PipelineHarness.hpp"
#include "RecordingNode.hpp"
#include "TevraLog.h"
#include "TevraNode.h"
#include "TevraProfile.h"
#include "support/Capture.hpp"

namespace tevra::test {
namespace {
namespace node_interface_test {

using nlohmann::json;

// Runs the node C interface against RecordingKind, which puts a recording node behind a
// configuration key for as long as the object lives. JSON text becomes a configuration and then a
// node handle, and recorderOf() reaches the node behind that handle to show what arrived. Refusals
// are judged by status and by the exact text on standard error, so calls that may print run under
// a capture. Later tests add a profiler and a logger, which count the configurations and nodes
// bound to them and therefore have to be freed last.
TEST(NodeFactory, FirstKeyInKeyOrderNamesTheKind) {
  // "lm-executor" gets no test kind, so the table covers both replaced and built-in kinds.
  const RecordingKind generator("text-generator"), encoder("lut-encoder"), image("image-encoder");
  struct Case {
    const char* text;
    int status;
    const char* kind;   // the key the built node was made under
    const char* error;  // on standard error
  };
  // JSON object keys are kept sorted, so "text-generator" comes before "version" whatever the
  // text's order, while "abc" comes before both and is refused. Empty values give -3 without a
  // message. An array element goes by its index, "0", and a bare number by an empty key. A value
  // that is not an object is refused in the same words with a test kind in place and without one.
  const std::vector<Case> cases{
      {R"({"text-generator": {}})", 0, "text-generator", ""},
      {R"({"version": 1, "text-generator": {}})", 0, "text-generator", ""},
      {R"({"lut-encoder": {}})", 0, "lut-encoder", ""},
      {R"({"abc": 1, "text-generator": {}})", -1, "", "Unknown config key: abc\n"},
      {"{}", -3, "", ""},
      {"[]", -3, "", ""},
      {"null", -3, "", ""},
      {"[1]", -1, "", "Unknown config key: 0\n"},
      {"7", -1, "", "Unknown config key: \n"},
      {R"({"image-encoder": 3})", -1, "", "Invalid node config: image-encoder is not an object\n"},
      {R"({"lm-executor": 3})", -1, "", "Invalid node config: lm-executor is not an object\n"},
  };
  for (const Case& c : cases) {
    TevraNode_Handle_t node = nullptr;
    std::string err;
    EXPECT_EQ(createNode(c.text, node, &err), c.status) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
    if (c.status != 0) {
      // A refused creation leaves the caller's handle as it was, null.
      EXPECT_EQ(node, nullptr);
      continue;
    }
    const auto recorder = recorderOf(node);
    ASSERT_TRUE(recorder) << c.text;
    EXPECT_EQ(recorder->config().begin().key(), c.kind);
    // The node sees its own key alone: "version" from the second case is not passed on.
    EXPECT_EQ(recorder->config().size(), 1u);
    EXPECT_EQ(TevraNode_free(node), TEVRA_STATUS_SUCCESS);
  }
}

// Every built-in kind: a test kind under its key is built instead, and when it ends the factory
// answers as before it (including the diffuser's scalar settings).
TEST(NodeFactory, EndingATestKindRestoresEveryBuiltInKind) {
  // Folds status and error text into one string, so that the answers before and after a test kind
  // can be compared at once. A node that does get built is freed here.
  const auto outcome = [](const std::string& text) {
    TevraNode_Handle_t node = nullptr;
    std::string err;
    const int status = createNode(text, node, &err);
    if (node) {
      EXPECT_EQ(TevraNode_free(node), TEVRA_STATUS_SUCCESS) << text;
    }
    return std::to_string(status) + " " + err;
  };
  for (const std::string key :
       {"lut-encoder", "text-encoder", "text-generator", "image-encoder", "diffuser", "lm-executor"}) {
    // One text with an empty object and one with a number, so both the kind's own answer and the
    // factory's type check are compared.
    for (const std::string& text : {json{{key, json::object()}}.dump(), json{{key, 3}}.dump()}) {
      // Taken before the test kind exists; it is the reference for the comparison after the block.
      const std::string before = outcome(text);
      {
        // The inner block ends the kind's life before the second outcome is taken; the node made
        // under it is freed first.
        const RecordingKind kind(key);
        TevraNode_Handle_t node = nullptr;
        ASSERT_EQ(createNodeOf({{key, json::object()}}, node), TEVRA_STATUS_SUCCESS) << key;
        // A built-in node has no recorder, so this shows that the test kind took the key over.
        EXPECT_TRUE(recorderOf(node)) << key;
        EXPECT_EQ(TevraNode_free(node), TEVRA_STATUS_SUCCESS);
      }
      EXPECT_EQ(outcome(text), before) << text;
    }
  }
}

TEST(NodeFactory, NamesCountAcrossKindsAndArgumentsAreChecked) {
  const RecordingKind kind;
  TevraNode_Handle_t a = nullptr, b = nullptr;
  ASSERT_EQ(createNode(R"({"recorder": {}})", a), 0);
  ASSERT_EQ(createNode(R"({"recorder": {}})", b), 0);
  const std::string first = recorderOf(a)->getName(), second = recorderOf(b)->getName();
  // A prefix test. It has to hold before the next line, which cuts off four characters and reads
  // the rest as a number.
  ASSERT_EQ(first.rfind("node", 0), 0u);
  // Only the difference is compared, since nodes created by earlier tests in the same process may
  // have moved the counter.
  EXPECT_EQ(std::stoul(second.substr(4)), std::stoul(first.substr(4)) + 1);
  EXPECT_EQ(TevraNode_free(a), 0);
  // A freed handle is no longer known, so the second call is refused; the other node is not
  // affected.
  EXPECT_EQ(TevraNode_free(a), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraNode_free(b), 0);

  TevraNode_Handle_t node = nullptr;
  // A null handle counts as a bad argument, while a non-null value that names no configuration
  // counts as a bad handle.
  EXPECT_EQ(TevraNode_create(nullptr, &node), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraNode_create(reinterpret_cast<TevraNodeConfig_Handle_t>(0x1234), &node),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  TevraNodeConfig_Handle_t config = nullptr;
  EXPECT_EQ(TevraNodeConfig_createFromJson(nullptr, &config), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  FdCapture err(2);
  EXPECT_EQ(TevraNodeConfig_createFromJson("{", &config), TEVRA_STATUS_ERROR_JSON_FORMAT);
  err.take();
  // A repeated key keeps its last value: the configuration is parsed, not validated.
  ASSERT_EQ(TevraNodeConfig_createFromJson(R"({"recorder": 1, "recorder": {"mode": "x"}})", &config), 0);
  ASSERT_EQ(TevraNode_create(config, &node), 0);
  // Had the first value, 1, been kept, creation would have been refused because it is not an
  // object.
  EXPECT_EQ(recorderOf(node)->mode(), "x");
  EXPECT_EQ(TevraNode_free(node), 0);
  EXPECT_EQ(TevraNodeConfig_free(config), 0);
}

// Calls `fn` with standard error captured; its status and text.
template <class Fn>
std::pair<Tevra_Status_t, std::string> loudness(Fn&& fn) {
  FdCapture err(2);
  // The status is stored first, so the capture is read only after the call has finished printing.
  const Tevra_Status_t status = fn();
  return {status, err.take()};
}

TEST(NodeFunctions, StatusesAndMessages) {
  const RecordingKind kind;
  TevraNode_Handle_t node = nullptr;
  // Without "explicit" the node is not set up for standalone use, which is why the execute and
  // reset cases below are refused.
  ASSERT_EQ(createNode(R"({"recorder": {}})", node), 0);
  const auto recorder = recorderOf(node);
  const uint32_t ids[2] = {5, 9};
  const float f = 1.0f;
  TevraTokenizer_Handle_t tokenizer = nullptr;
  TevraEngine_Handle_t engine = nullptr;
  struct Case {
    const char* what;
    // Kept as a function so that the call happens inside loudness(), where its output is captured.
    std::function<Tevra_Status_t()> call;
    Tevra_Status_t status;
    std::string err;  // exact standard error text
  };
  // Bad arguments give -2: 6 bytes are not a multiple of the 4-byte token size, and 0 is refused
  // as well. Text sizes of 0 and SIZE_MAX are refused for input and target text alike. Operations
  // the node kind lacks mostly give -1, with the tokenizer as an exception at -11. Where a name
  // does not suit the function, the message carries its number, such as 201 or 77.
  const std::vector<Case> cases{
      {"train", [&] { return TevraNode_train(node); }, -1, "train not supported in node\n"},
      {"token size 6", [&] { return TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT, ids, 6, nullptr); }, -2,
       "Token input dataSize must be a non-zero multiple of sizeof(uint32_t)\n"},
      {"token size 0", [&] { return TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT, ids, 0, nullptr); }, -2,
       "Token input dataSize must be a non-zero multiple of sizeof(uint32_t)\n"},
      {"output name", [&] { return TevraNode_setData(node, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, &f, 4, nullptr); },
       -1, "setData not supported on node input 201\n"},
      {"null data", [&] { return TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, nullptr, 4, nullptr); }, -2,
       ""},
      {"executor input without description",
       [&] { return TevraNode_setData(node, TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT, ids, 8, nullptr); }, -1, "*"},
      {"image input", [&] { return TevraNode_setData(node, TEVRA_NODE_IMAGE_ENCODER_PIXEL_VALUES_INPUT, &f, 4, nullptr); },
       -1, "setImageInputData not supported in node\n"},
      {"embedding input", [&] { return TevraNode_setData(node, TEVRA_NODE_DIFFUSER_NOISE_INPUT, &f, 4, nullptr); }, -1,
       "setEmbeddingInputData not supported in node\n"},
      {"get data 101", [&] { return TevraNode_getData(node, TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT, nullptr,
                                                      [](const void*, size_t, const char*, const void*) {}, nullptr); },
       -1, "getData not supported on node input 101\n"},
      {"get data 450", [&] { return TevraNode_getData(node, TEVRA_NODE_LM_EXECUTOR_LOGIT_OUTPUT, nullptr,
                                                      [](const void*, size_t, const char*, const void*) {}, nullptr); },
       -1, "getOutputBufferData not supported in node\n"},
      {"execute implicit", [&] { return TevraNode_execute(node, nullptr, nullptr); }, -1,
       "node is not configured for standalone execution.\n"},
      {"reset implicit", [&] { return TevraNode_reset(node); }, -1, ""},
      {"token callback", [&] { return TevraNode_setTokenCallback(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_OUTPUT, nullptr); },
       -1, "setTokenOutputCallback not supported in node\n"},
      {"tokenizer", [&] { return TevraNode_getTokenizer(node, &tokenizer); }, -11,
       "getTokenizerHandle not supported by Node\n"},
      {"engine", [&] { return TevraNode_getEngine(node, "primary", &engine); }, -1,
       "getEngineHandle not supported by Node\n"},
      {"apply lora", [&] { return TevraNode_applyLora(node, "primary", "a"); }, -1, ""},
      {"lora strength", [&] { return TevraNode_setLoraStrength(node, "primary", "t", 0.5f); }, -1, ""},
      {"lora strength, empty tensor", [&] { return TevraNode_setLoraStrength(node, "primary", "", 0.5f); }, -2, ""},
      {"save lora", [&] { return TevraNode_saveLora(node, "primary", "a"); }, -1, "saveLora not supported in node\n"},
      {"save lora, null role", [&] { return TevraNode_saveLora(node, nullptr, "a"); }, -2, ""},
      {"save lora, null adapter", [&] { return TevraNode_saveLora(node, "primary", nullptr); }, -2, ""},
      {"save lora, both null", [&] { return TevraNode_saveLora(node, nullptr, nullptr); }, -2, ""},
      {"text callback, text output",
       [&] { return TevraNode_setTextCallback(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, nullptr); }, -1,
       "setTextOutputCallback not supported in node\n"},
      {"text callback, token output",
       [&] { return TevraNode_setTextCallback(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_OUTPUT, nullptr); }, -1,
       "setTextCallback not supported on node output 4\n"},
      {"text callback, unknown name",
       [&] { return TevraNode_setTextCallback(node, static_cast<TevraNode_IOName_t>(77), nullptr); }, -1,
       "setTextCallback not supported on node output 77\n"},
      {"text size 0", [&] { return TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, "hi", 0, nullptr); },
       -2, "Text input dataSize must be the non-zero size of the text's buffer\n"},
      {"text size SIZE_MAX",
       [&] { return TevraNode_setData(node, TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT, "hi", SIZE_MAX, nullptr); }, -2,
       "Text input dataSize must be the non-zero size of the text's buffer\n"},
      {"target text size 0",
       [&] { return TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, "hi", 0, nullptr); }, -2,
       "Text input dataSize must be the non-zero size of the text's buffer\n"},
      {"unknown node", [&] { return TevraNode_train(reinterpret_cast<TevraNode_Handle_t>(0x99)); }, -5, ""},
  };
  for (const Case& c : cases) {
    const auto [status, err] = loudness(c.call);
    EXPECT_EQ(status, c.status) << c.what;
    // "*" stands for a message whose wording is left open; it only has to be there.
    if (c.err == "*") {
      EXPECT_FALSE(err.empty()) << c.what;
    } else {
      EXPECT_EQ(err, c.err) << c.what;
    }
  }
  // None of the refused calls left a trace in the recorder.
  EXPECT_TRUE(recorder->calls.empty());
  // 8 bytes are two whole tokens, so the same array that was refused at 6 bytes now arrives as 5
  // and 9.
  EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT, ids, 8, nullptr), 0);
  EXPECT_EQ(recorder->tokens, (std::vector<uint32_t>{5, 9}));
  // The stated size, 99, is larger than the text, which ends at its NUL after two characters.
  EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_ENCODER_TEXT_INPUT, "hi", 99, nullptr), 0);
  EXPECT_EQ(recorder->calls.back(), "text hi");
  // The text ends at its NUL or at the end of the caller's buffer, whichever comes first.
  const char unterminated[3] = {'a', 'b', 'c'};
  // There is no NUL in the array, so the size of 2 ends the text and the 'c' stays out.
  EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, unterminated, 2, nullptr), 0);
  EXPECT_EQ(recorder->calls.back(), "text ab");
  EXPECT_EQ(TevraNode_free(node), 0);
}

TEST(NodeFunctions, RefusedArgumentsAppendNoRecordFailingOperationsOne) {
  const RecordingKind kind;
  TevraProfile_Handle_t profiler = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profiler), 0);
  TevraNode_Handle_t node = nullptr;
  // "explicit" makes the node executable on its own, so execute below reaches the recorder instead
  // of being refused.
  ASSERT_EQ(createNode(R"({"recorder": {"explicit": true}})", node, nullptr, profiler), 0);
  // Fetches the list anew on each call, so every check sees the records added since the last one.
  const auto stats = [&] { return Profiler::get(reinterpret_cast<uint64_t>(profiler))->getProfileStats(); };
  ASSERT_EQ(stats().size(), 1u);
  EXPECT_EQ(stats()[0]->eventType(), TEVRA_PROFILE_EVENTTYPE_NODE_CREATE);
  EXPECT_EQ(stats()[0]->componentName(), recorderOf(node)->getName());
  const uint32_t ids[2] = {1, 2};
  FdCapture err(2);
  EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT, ids, 6, nullptr), -2);
  EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT, nullptr, 8, nullptr), -2);
  // Still only the creation record: a wrong size and null data are turned away before anything is
  // recorded.
  EXPECT_EQ(stats().size(), 1u);
  // The recorder returns this status for token input as well as for execute, so both calls below
  // fail inside the node.
  recorderOf(node)->executeStatus = -6;
  EXPECT_EQ(TevraNode_setData(node, TEVRA_NODE_TEXT_GENERATOR_TOKEN_INPUT, ids, 8, nullptr), -6);
  // Once the node itself has been called, a record is added even though the call failed.
  EXPECT_EQ(stats().size(), 2u);
  EXPECT_EQ(TevraNode_execute(node, R"({"a": 1})", ids), -6);
  // The caller's pointer reaches the node unchanged, even on a failing execute.
  EXPECT_EQ(recorderOf(node)->lastUserData, ids);
  EXPECT_EQ(stats().size(), 3u);
  // Index 0 is the creation, 1 the token input and 2 the execute call, whose record carries the
  // data event type.
  EXPECT_EQ(stats()[2]->eventType(), TEVRA_PROFILE_EVENTTYPE_NODE_DATA);
  err.take();
  // The node still holds the profiler, so freeing it is refused and it stays usable for the checks
  // that follow.
  EXPECT_EQ(TevraProfile_free(profiler), TEVRA_STATUS_ERROR_BOUND_HANDLE);
  EXPECT_EQ(TevraNode_free(node), 0);
  // Freeing the node writes one more record, so the profiler has to outlive it.
  EXPECT_EQ(stats().size(), 4u);
  EXPECT_EQ(stats()[3]->eventType(), TEVRA_PROFILE_EVENTTYPE_NODE_FREE);
  // Succeeds now that the node has let go.
  EXPECT_EQ(TevraProfile_free(profiler), 0);
}

TEST(NodeBindings, RepeatedBindingsCountOnce) {
  const RecordingKind kind;
  TevraLog_Handle_t log = nullptr;
  ASSERT_EQ(TevraLog_create(nullptr, nullptr, TEVRA_LOG_LEVEL_ERROR, &log), 0);
  TevraProfile_Handle_t profiler = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profiler), 0);
  TevraNodeConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraNodeConfig_createFromJson(R"({"recorder": {}})", &config), 0);
  // The second round binds the same logger and profiler to the same configuration again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(TevraNodeConfig_bindLogger(config, log), 0);
    EXPECT_EQ(TevraNodeConfig_bindProfiler(config, profiler), 0);
  }
  const auto logger = log::Logger::get(reinterpret_cast<uint64_t>(log));
  const auto prof = Profiler::get(reinterpret_cast<uint64_t>(profiler));
  // One, not two: binding again replaces or keeps the existing tie instead of adding to the count.
  EXPECT_EQ(logger->boundCount.load(), 1);
  EXPECT_EQ(prof->getUseCount(), 1);
  TevraNode_Handle_t node = nullptr;
  ASSERT_EQ(TevraNode_create(config, &node), 0);
  // The node takes a binding of its own beside the configuration's, which makes 1 + 1 = 2.
  EXPECT_EQ(logger->boundCount.load(), 2);
  EXPECT_EQ(prof->getUseCount(), 2);
  // The configuration goes first here; the node keeps its own bindings and can still be freed
  // normally.
  EXPECT_EQ(TevraNodeConfig_free(config), 0);
  EXPECT_EQ(TevraNode_free(node), 0);
  // Both holders are gone, and the counter is read before TevraLog_free ends the logger's handle.
  EXPECT_EQ(logger->boundCount.load(), 0);
  EXPECT_EQ(TevraProfile_free(profiler), 0);
  EXPECT_EQ(TevraLog_free(log), 0);
}

}  // namespace node_interface_test
}  // namespace
}  // namespace tevra::test
