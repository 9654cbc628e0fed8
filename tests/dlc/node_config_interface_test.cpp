// TevraNodeConfig_createFromDlc: the use case's record with the caller's text merged over it,
// the use-case refusals, and the container mark the configuration hands on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DlcHarness.hpp"
#include "TevraNode.h"
#include "pipeline/Node.hpp"

namespace {
namespace node_config_interface_test {

using namespace tevra::test;

std::shared_ptr<tevra::pipeline::Node::Config> configOf(TevraNodeConfig_Handle_t handle) {
  return tevra::pipeline::Node::Config::get(reinterpret_cast<uint64_t>(handle));
}

TEST(NodeConfigFromDlc, UseCasesAndTheCallersText) {
  SystemControl control;
  TempDir dir;
  const json record = {{"text-generator", {{"version", 1}, {"debug", {{"path", "dumps"}}}}}};
  const auto a = json::parse(R"({"name": "a", "config": {"name": "x"}})");
  struct Case {
    const char* name;
    json metadata;
    const char* useCase;
    const char* user;
    int status;
    std::string message;  // on standard error
  };
  const std::vector<Case> cases{
      {"number skipped", json{{"use-cases", {5, a}}}, "a", nullptr, 0, ""},
      {"first without name", json{{"use-cases", {json{{"config", json::object()}}, a}}}, "a", nullptr, -8,
       "name field must be present in a tevra config use-case.\n"},
      {"empty config name", json{{"use-cases", {{{"name", "a"}, {"config", {{"name", ""}}}}}}}, "a", nullptr, -8,
       "Must provide Tevra config name for the use case\n"},
      {"unknown", json{{"use-cases", {a}}}, "b", nullptr, -8, "Use case not found: b\n"},
      {"empty user text", json{{"use-cases", {a}}}, "a", "", -7, "*"},
  };
  int index = 0;
  for (const Case& c : cases) {
    const auto path = writeContainer(dir.path(), json{{"x", record}}, c.metadata, "n" + std::to_string(index++));
    TevraDlc_Handle_t dlc = openDlc(path);
    ASSERT_NE(dlc, nullptr) << c.name;
    TevraNodeConfig_Handle_t handle = nullptr;
    FdCapture err(2);
    EXPECT_EQ(TevraNodeConfig_createFromDlc(dlc, c.useCase, c.user, &handle), c.status) << c.name;
    const std::string text = err.take();
    if (c.message == "*") {
      EXPECT_FALSE(text.empty()) << c.name;
    } else {
      EXPECT_EQ(text, c.message) << c.name;
    }
    if (c.status == 0) {
      EXPECT_EQ(configOf(handle)->getJson(), record);
      EXPECT_TRUE(configOf(handle)->translateOptions().fromContainer);
      EXPECT_EQ(TevraNodeConfig_free(handle), 0);
    }
    EXPECT_EQ(TevraDlc_free(dlc), 0);
  }

  // The caller's text is merged over the record, and a path it gives is the caller's.
  const auto path = writeContainer(dir.path(), json{{"x", record}}, json{{"use-cases", {a}}}, "merge");
  TevraDlc_Handle_t dlc = openDlc(path);
  ASSERT_NE(dlc, nullptr);
  TevraNodeConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraNodeConfig_createFromDlc(dlc, "a", R"({"text-generator": {"max-num-tokens": 5}})", &handle), 0);
  EXPECT_EQ(configOf(handle)->getJson()["text-generator"]["max-num-tokens"], 5);
  EXPECT_EQ(configOf(handle)->getJson()["text-generator"]["version"], 1);
  EXPECT_FALSE(configOf(handle)->translateOptions().debugPathFromCaller);
  EXPECT_EQ(TevraNodeConfig_free(handle), 0);
  ASSERT_EQ(TevraNodeConfig_createFromDlc(dlc, "a", R"({"text-generator": {"debug": {"path": "/tmp/mine"}}})", &handle),
            0);
  EXPECT_TRUE(configOf(handle)->translateOptions().debugPathFromCaller);
  EXPECT_EQ(TevraNodeConfig_free(handle), 0);

  EXPECT_EQ(TevraNodeConfig_createFromDlc(nullptr, "a", nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(TevraNodeConfig_createFromDlc(reinterpret_cast<TevraDlc_Handle_t>(0x1234), "a", nullptr, &handle),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDlc_free(dlc), 0);
}

}  // namespace node_config_interface_test
}  // namespace
