// TevraNodeConfig_createFromDlc: the use case's record with the caller's text merged over it,
// the use-case refusals, and the container mark the configuration hands on.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "DlcHarness.hpp"
#include "TevraNode.h"
#include "pipeline/Node.hpp"
#include "support/Paths.hpp"

namespace {
namespace node_config_interface_test {

using namespace tevra::test;

// Checks how a node configuration is made from a container's use case, and which file paths a node
// built from one may name. Each test writes a container into a temporary directory, opens it,
// creates a configuration and, in the path tests, tries to create a node while standard error is
// captured, so that refusals can be matched by their text. The first test looks behind the handle
// through this helper, which treats the handle's value as the key to the configuration object.
// Handles are released in reverse order of creation: node, configuration, container.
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
  // Use case "a" points to the record stored under "x", so success means two names were followed:
  // "a" to "x", then "x" to the record. In the second row the entry without a name comes before
  // the matching one and still ends the search with -8, while the bare number in the first row is
  // passed over.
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
    // Capture starts just before the call and the text is taken right after it, so the exact
    // comparison sees what this call printed.
    FdCapture err(2);
    EXPECT_EQ(TevraNodeConfig_createFromDlc(dlc, c.useCase, c.user, &handle), c.status) << c.name;
    const std::string text = err.take();
    // "*" stands for any non-empty message, used for the empty user text, where only the presence
    // of a message matters. A null user text means nothing to merge, but "" is refused with -7.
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
  // The version survives from the record, which shows that the merge goes into "text-generator"
  // instead of replacing it whole.
  EXPECT_EQ(configOf(handle)->getJson()["text-generator"]["version"], 1);
  // The merged configuration does hold a debug path, "dumps", but it came from the record, so the
  // mark stays false.
  EXPECT_FALSE(configOf(handle)->translateOptions().debugPathFromCaller);
  EXPECT_EQ(TevraNodeConfig_free(handle), 0);
  ASSERT_EQ(TevraNodeConfig_createFromDlc(dlc, "a", R"({"text-generator": {"debug": {"path": "/tmp/mine"}}})", &handle),
            0);
  EXPECT_TRUE(configOf(handle)->translateOptions().debugPathFromCaller);
  EXPECT_EQ(TevraNodeConfig_free(handle), 0);

  EXPECT_EQ(TevraNodeConfig_createFromDlc(nullptr, "a", nullptr, &handle), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // A null container is an argument error, while a non-null value that is no open container is a
  // handle error.
  EXPECT_EQ(TevraNodeConfig_createFromDlc(reinterpret_cast<TevraDlc_Handle_t>(0x1234), "a", nullptr, &handle),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraDlc_free(dlc), 0);
}

// A text generator built from a container's record may not write outside the working
// directory: an absolute or climbing "debug"."path" in the record refuses the node before any
// model is loaded; the same path in the caller's own text is the caller's to give.
TEST(NodeConfigFromDlc, AGeneratorFromARecordKeepsItsPathsConfined) {
  SystemControl control;
  TempDir dir;
  std::ifstream in(std::string(::tevra::test::sourceDir()) + "/apps/tevra-run/tiny-dialog.json");
  const json dialog = json::parse(in).at("dialog");
  const auto a = json::parse(R"({"name": "a", "config": {"name": "x"}})");
  struct Case {
    const char* path;
    bool fromCaller;
    bool refused;
  };
  // "a/../../dumps" starts inside but ends one level above: into a, back to the start, then to its
  // parent. The last row repeats the first path through the caller's text, so only the origin
  // differs.
  const std::vector<Case> cases{{"/tmp/dumps", false, true}, {"../dumps", false, true}, {"a/../../dumps", false, true},
                                {"/tmp/dumps", true, false}};
  int index = 0;
  for (const Case& c : cases) {
    json generator = dialog;
    if (!c.fromCaller) generator["debug"] = {{"path", c.path}};
    const auto container = writeContainer(dir.path(), json{{"x", {{"text-generator", generator}}}},
                                          json{{"use-cases", {a}}}, "p" + std::to_string(index++));
    TevraDlc_Handle_t dlc = openDlc(container);
    ASSERT_NE(dlc, nullptr) << c.path;
    const std::string user = json{{"text-generator", {{"debug", {{"path", c.path}}}}}}.dump();
    TevraNodeConfig_Handle_t config = nullptr;
    // Creating the configuration must succeed in every row; the path is judged only when the node
    // is created.
    ASSERT_EQ(TevraNodeConfig_createFromDlc(dlc, "a", c.fromCaller ? user.c_str() : nullptr, &config), 0) << c.path;
    TevraNode_Handle_t node = nullptr;
    FdCapture err(2);
    const Tevra_Status_t status = TevraNode_create(config, &node);
    const std::string text = err.take();
    // The refusal is recognised by its text, because creating a node can fail for other reasons
    // and the status alone would not tell them apart. The accepted row may therefore end in either
    // status.
    const bool confinedRefusal =
        text.find(std::string("debug.path of a configuration from a DLC must be a relative path without \"..\": ") +
                  c.path) != std::string::npos;
    EXPECT_EQ(confinedRefusal, c.refused) << c.path << ": " << text;
    if (c.refused) {
      EXPECT_NE(status, 0) << c.path;
      EXPECT_EQ(node, nullptr) << c.path;
    }
    if (status == 0) {
      EXPECT_EQ(TevraNode_free(node), 0);
    }
    EXPECT_EQ(TevraNodeConfig_free(config), 0);
    EXPECT_EQ(TevraDlc_free(dlc), 0);
  }
}

// An LM executor built from a container's record is checked as the container's shared
// standalone engines are: a file path that leaves the container refuses the node before any
// model is loaded. The same configuration as the caller's own text is not held to it.
TEST(NodeConfigFromDlc, AnExecutorFromARecordKeepsItsPathsConfined) {
  SystemControl control;
  TempDir dir;
  std::ifstream in(std::string(::tevra::test::sourceDir()) + "/apps/tevra-run/tiny-dialog.json");
  const json dialog = json::parse(in).at("dialog");
  const auto a = json::parse(R"({"name": "a", "config": {"name": "x"}})");
  const std::string rule = " of a configuration from a DLC must be a relative path without \"..\": ";
  struct Case {
    const char* what;
    const char* pointer;  // into the executor's engine object
    // The ctx-bins values are braced into one-element arrays, as that member is a list, while
    // extensions is a plain string.
    json value;
    std::string refusal;  // empty: no confinement refusal
  };
  const std::vector<Case> cases{
      {"absolute binary", "/model/binary/ctx-bins", {"/tmp/tiny.bin"}, "model.binary.ctx-bins" + rule + "/tmp/tiny.bin"},
      {"climbing binary", "/model/binary/ctx-bins", {"a/../../tiny.bin"},
       "model.binary.ctx-bins" + rule + "a/../../tiny.bin"},
      {"climbing extensions", "/backend/extensions", "../ext.json", "backend.extensions" + rule + "../ext.json"},
      {"inside", "/model/binary/ctx-bins", {"tiny.bin"}, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json engine = dialog.at("engine");
    engine[json::json_pointer(c.pointer)] = c.value;
    const json node = {{"lm-executor", {{"version", 1}, {"context", dialog.at("context")}, {"engine", engine}}}};
    const auto container =
        writeContainer(dir.path(), json{{"x", node}}, json{{"use-cases", {a}}}, "e" + std::to_string(index++));
    TevraDlc_Handle_t dlc = openDlc(container);
    ASSERT_NE(dlc, nullptr);
    // Both passes use the same node JSON, so a different outcome can come only from where the
    // configuration originated.
    for (const bool fromContainer : {true, false}) {
      SCOPED_TRACE(fromContainer ? "from the container" : "from the caller");
      TevraNodeConfig_Handle_t config = nullptr;
      const std::string text = node.dump();
      ASSERT_EQ(fromContainer ? TevraNodeConfig_createFromDlc(dlc, "a", nullptr, &config)
                              : TevraNodeConfig_createFromJson(text.c_str(), &config),
                0);
      TevraNode_Handle_t handle = nullptr;
      FdCapture err(2);
      const Tevra_Status_t status = TevraNode_create(config, &handle);
      const std::string messages = err.take();
      const bool refused = fromContainer && !c.refusal.empty();
      // A row with an expected refusal looks for that exact text, which must appear from the
      // container and be absent from the caller. The "inside" row looks for the general rule text,
      // so a confinement refusal of any other member would fail it too.
      EXPECT_EQ(messages.find(c.refusal.empty() ? rule : c.refusal) != std::string::npos, refused) << messages;
      if (refused) {
        EXPECT_NE(status, 0);
        EXPECT_EQ(handle, nullptr);
      }
      if (status == 0) {
        EXPECT_EQ(TevraNode_free(handle), 0);
      }
      EXPECT_EQ(TevraNodeConfig_free(config), 0);
    }
    EXPECT_EQ(TevraDlc_free(dlc), 0);
  }
}

}  // namespace node_config_interface_test
}  // namespace
