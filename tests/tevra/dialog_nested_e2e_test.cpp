// The nested generator dialog on the real NPU engine over the simulated backend: a recording
// policy whose `execute` runs a short token query of a second tiny model inside each request's
// last outer step. The outer answer is the plain dialog's, each nested run the nested model's
// own, and the policy runs before or after the step's graphs as it asks.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "TevraLog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/DialogFactory.hpp"
#include "support/RecordingNestedPolicy.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_nested_e2e_test {

using nlohmann::json;
using namespace e2e;

constexpr int kNestedTokens = 4;
constexpr int kAnswer = 32;

// The nested model's answer to its fixed prompt, cut after kNestedTokens tokens.
std::vector<int32_t> nestedQuery(dunmar::Dialog& nested) {
  std::vector<int32_t> got;
  nested.reset();
  auto callback = dunmar::ResponseCallback::tokens([&got](const int32_t* ids, uint32_t n, dunmar::Sentence::Code) {
    got.insert(got.end(), ids, ids + n);
    return got.size() < static_cast<size_t>(kNestedTokens);
  });
  nested.query(std::vector<int32_t>{65, 66, 67}, dunmar::Sentence::COMPLETE, callback);
  return got;
}

class NestedEndToEnd : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(outer, json::object());
    prepare(inner, {{"seed", 5}});
    ASSERT_FALSE(HasFatalFailure());
    outer.dialogConfig["dialog"]["max-num-tokens"] = kAnswer;
    policy = std::make_shared<RecordingNestedPolicy>();
    dunmar::detail::registerTestNestedPolicy("recording", [this](const std::shared_ptr<dunmar::Env>&, const json&) {
      return std::shared_ptr<dunmar::NestedDialogExecutionPolicy>(policy);
    });
    void* htp = dlopen((std::string(outputDir()) + "/libQnnHtp.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(htp, nullptr);
    graphExecutions = reinterpret_cast<uint64_t (*)(const char*)>(dlsym(htp, "TvSimHtp_callCount"));
    ASSERT_NE(graphExecutions, nullptr);
  }
  void TearDown() override { dunmar::detail::registerTestNestedPolicy("recording", nullptr); }

  // A 70-token first prompt: <s> and 69 characters.
  static std::string prompt() { return std::string("Once upon a time there was a tiny model that answered in steps of 32.").substr(0, 69); }

  std::string answer(const json& config, const std::string& logFile = std::string()) {
    TevraDialogConfig_Handle_t handle = nullptr;
    EXPECT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
    TevraLog_Handle_t log = nullptr;
    if (!logFile.empty()) {
      EXPECT_EQ(TevraLog_create(nullptr, nullptr, TEVRA_LOG_LEVEL_VERBOSE, &log), TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(TevraDialogConfig_bindLogger(handle, log), TEVRA_STATUS_SUCCESS);
    }
    TevraDialog_Handle_t dialog = nullptr;
    EXPECT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
    TextStream stream;
    EXPECT_EQ(TevraDialog_query(dialog, prompt().c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
    if (log != nullptr) {
      EXPECT_EQ(TevraLog_free(log), TEVRA_STATUS_SUCCESS);
    }
    EXPECT_EQ(answerPieces(stream).size(), static_cast<size_t>(kAnswer));
    return stream.text();
  }

  Fixture outer;
  Fixture inner;
  std::shared_ptr<RecordingNestedPolicy> policy;
  uint64_t (*graphExecutions)(const char*) = nullptr;
};

TEST_P(NestedEndToEnd, PolicyRunsInsideEachRequestsLastStep) {
  const bool skip = GetParam();
  const std::string plainText = answer(outer.dialogConfig);

  const std::filesystem::path file = outer.dir.path() / "nested.json";
  std::ofstream(file) << json{{"text-generator", inner.dialogConfig["dialog"]}}.dump();
  json config = outer.dialogConfig;
  config["dialog"]["nested-policy"] = {{"type", "recording"}, {"nested-generator-config-path", file.string()}};
  policy->skip = skip;
  std::vector<std::vector<int32_t>> runs;
  policy->onExecute = [&runs](dunmar::Dialog& nested, const dunmar::InferenceInfo&) {
    runs.push_back(nestedQuery(nested));
    return true;
  };
  policy->probe = [this] { return graphExecutions("graphExecute"); };

  FdCapture log(1);
  const std::string nestedText = answer(config, "verbose");
  const std::string logText = log.take();
  EXPECT_EQ(nestedText, plainText);
  EXPECT_NE(logText.find("qnn-htp: Registering ModelIOAdaptor: NestedARModelAdaptor"), std::string::npos);
  EXPECT_LT(logText.find("qnn-htp: Registering ModelIOAdaptor: RecordingPolicyAdaptor"),
            logText.find("qnn-htp: Registering ModelIOAdaptor: NestedARModelAdaptor"));

  // One execute per request: the prompt's three steps give one, each decode request one.
  int requests = 0;
  for (const std::string& e : policy->events) requests += e == "own.prepare.last" ? 1 : 0;
  ASSERT_EQ(policy->executed.size(), static_cast<size_t>(requests));
  ASSERT_GE(requests, 2);
  EXPECT_EQ(policy->executed[0].total, 70);
  EXPECT_EQ(policy->executed[0].offset, 64);
  EXPECT_EQ(policy->executed[0].n_process, 6);
  for (size_t i = 1; i < policy->executed.size(); ++i) EXPECT_EQ(policy->executed[i].total, 1) << i;

  // Before the step's graphs (no execution since the step's inputs were prepared) or after
  // them (the outer graphs have run, the step's outputs were handed on).
  for (size_t i = 0; i < policy->events.size(); ++i) {
    if (policy->events[i] != "execute") continue;
    ASSERT_GE(i, 1u);
    if (skip) {
      EXPECT_EQ(policy->events[i - 1], "own.prepare.last");
      EXPECT_EQ(policy->probed[i], policy->probed[i - 1]);
    } else {
      EXPECT_EQ(policy->events[i - 1], "own.handle.last");
      ASSERT_GE(i, 2u);
      EXPECT_GT(policy->probed[i], policy->probed[i - 2]);
    }
  }

  // Every nested run is the nested model's own answer.
  ASSERT_EQ(runs.size(), policy->executed.size());
  ASSERT_EQ(runs[0].size(), static_cast<size_t>(kNestedTokens));
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i], runs[0]) << i;
  ReferenceSide side;
  makeReferenceSide(inner, side);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<int32_t> reference =
      referenceAnswer(*side.model, {kBos, 65, 66, 67}, side.logitsScale, kNestedTokens);
  EXPECT_EQ(runs[0], reference);
  ASSERT_NE(policy->inner, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Sides, NestedEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("BeforeGraphs") : std::string("AfterGraphs"); });

}  // namespace dialog_nested_e2e_test
}  // namespace
}  // namespace tevra::test
