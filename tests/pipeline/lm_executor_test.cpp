// The "lm-executor" node on the simulated NPU: tevra-run's tiny model driven step by step
// through TevraNode_setData, TevraNode_execute and TevraNode_getData against the CPU
// reference's greedy tokens; the input length rule, the strategy refusals, and the saved
// position with the engine's state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PipelineHarness.hpp"
#include "TevraNode.h"
#include "TevraPipeline.h"
#include "pipeline/LmExecutor.hpp"
#include "support/Capture.hpp"
#include "support/Exception.hpp"
#include "tevra/DialogEndToEnd.hpp"

namespace tevra::test {
namespace {
namespace lm_executor_test {

using nlohmann::json;
using namespace e2e;
namespace fs = std::filesystem;

constexpr uint32_t kVocab = 258;

json tokenDescription(size_t count) { return {{"dimensions", json::array({count})}, {"data-type", "int32_t"}}; }

// What one TevraNode_getData call handed over.
struct Logits {
  std::vector<float> values;
  std::string description;
  const void* user = nullptr;
  static void callback(const void* data, size_t size, const char* description, const void* user) {
    auto* self = static_cast<Logits*>(const_cast<void*>(user));
    const auto* f = static_cast<const float*>(data);
    self->values.assign(f, f + size / sizeof(float));
    self->description = description;
    self->user = user;
  }
  int32_t lastArgmax() const {
    const auto row = values.end() - kVocab;
    return static_cast<int32_t>(std::max_element(row, values.end()) - row);
  }
};

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LmExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(m_f, json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_f, m_side);
    // One context binary per graph: the engine sizes a caller's input by its own graph.
    json bins = json::array();
    for (size_t i = 0; i < m_f.layout.graphs.size(); ++i) {
      sim::ContextBinary one;
      one.graphs = {m_f.layout.graphs[i]};
      const fs::path path = m_f.dir.path() / ("graph" + std::to_string(i) + ".bin");
      sim::fixtures::writeBytes(path, sim::writeContextBinary(one));
      bins.push_back(path.string());
    }
    m_f.dialogConfig["dialog"]["engine"]["model"]["binary"]["ctx-bins"] = bins;
  }

  json executorConfig(const json& strategy = "explicit") const {
    const json& d = m_f.dialogConfig["dialog"];
    json value = {{"version", 1}, {"context", d["context"]}, {"engine", d["engine"]}};
    if (!strategy.is_null()) value["execution-strategy"] = strategy;
    return {{"lm-executor", value}};
  }

  TevraNode_Handle_t makeExecutor() {
    TevraNode_Handle_t node = nullptr;
    std::string err;
    EXPECT_EQ(createNodeOf(executorConfig(), node, &err), 0) << err;
    return node;
  }

  static pipeline::LmExecutor& executorOf(TevraNode_Handle_t node) {
    return dynamic_cast<pipeline::LmExecutor&>(*nodeOf(node));
  }

  // One step over `tokens` (kept alive by the caller until the step ran); its logits.
  static Tevra_Status_t step(TevraNode_Handle_t node, const std::vector<int32_t>& tokens, Logits& logits) {
    const std::string description = tokenDescription(tokens.size()).dump();
    Tevra_Status_t status = TevraNode_setData(node, TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT, tokens.data(),
                                              tokens.size() * sizeof(int32_t), description.c_str());
    if (status != 0) return status;
    status = TevraNode_execute(node, nullptr, nullptr);
    if (status != 0) return status;
    return TevraNode_getData(node, TEVRA_NODE_LM_EXECUTOR_LOGIT_OUTPUT, nullptr, Logits::callback, &logits);
  }

  // Greedy steps after `logits`: each chosen token but the last fed back alone, `logits`
  // following; the chosen tokens.
  static std::vector<int32_t> continueGreedy(TevraNode_Handle_t node, Logits& logits, int steps) {
    std::vector<int32_t> chosen;
    std::vector<int32_t> input(1);
    for (int s = 0; s < steps; ++s) {
      chosen.push_back(logits.lastArgmax());
      if (s + 1 == steps) break;
      input[0] = chosen.back();
      EXPECT_EQ(step(node, input, logits), 0) << "step " << s;
    }
    return chosen;
  }

  // <s> and "Once upon a": 12 tokens.
  std::vector<int32_t> prompt() const { return firstTurn(*m_side.text, "Once upon a"); }

  Fixture m_f;
  ReferenceSide m_side;
};

TEST_F(LmExecutorTest, GreedyStepsFollowTheReference) {
  const std::vector<int32_t> tokens = prompt();
  ASSERT_EQ(tokens.size(), 12u);
  const std::vector<int32_t> expected = referenceAnswer(*m_side.model, tokens, m_side.logitsScale, 32);

  TevraNode_Handle_t node = makeExecutor();
  ASSERT_NE(node, nullptr);
  Logits logits;
  ASSERT_EQ(step(node, tokens, logits), 0);
  EXPECT_EQ(logits.user, &logits);
  // The description is the engine's, as compact JSON text.
  const json description = json::parse(logits.description);
  EXPECT_EQ(logits.description, description.dump());
  EXPECT_EQ(description.at("data-type"), "float32");
  ASSERT_EQ(description.at("dimensions").size(), 2u);
  EXPECT_EQ(description["dimensions"][1], kVocab);
  EXPECT_EQ(logits.values.size() % kVocab, 0u);
  EXPECT_EQ(executorOf(node).nPast(), 12u);

  EXPECT_EQ(continueGreedy(node, logits, 32), expected);
  EXPECT_EQ(executorOf(node).nPast(), 12u + 31u);

  // A reset empties the cache: the same prompt gives the same first choice again.
  EXPECT_EQ(TevraNode_reset(node), 0);
  EXPECT_EQ(executorOf(node).nPast(), 0u);
  Logits again;
  ASSERT_EQ(step(node, tokens, again), 0);
  EXPECT_EQ(again.lastArgmax(), expected[0]);
  EXPECT_EQ(TevraNode_free(node), 0);
}

// Inputs before an execute must agree in length; a refused one leaves nothing to commit.
TEST_F(LmExecutorTest, InputsOfOneStepShareTheirLength) {
  TevraNode_Handle_t node = makeExecutor();
  ASSERT_NE(node, nullptr);
  pipeline::LmExecutor& executor = executorOf(node);
  const std::vector<int32_t> twelve = prompt();
  const std::vector<int32_t> ten(twelve.begin(), twelve.begin() + 10);
  const std::string d12 = tokenDescription(12).dump(), d10 = tokenDescription(10).dump();
  const auto set = [&](TevraNode_IOName_t name, const std::vector<int32_t>& ids, const std::string& description) {
    return TevraNode_setData(node, name, ids.data(), ids.size() * sizeof(int32_t), description.c_str());
  };
  ASSERT_EQ(set(TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT, twelve, d12), 0);
  ASSERT_EQ(set(TEVRA_NODE_LM_EXECUTOR_EMBEDDING_INPUT, twelve, d12), 0);
  EXPECT_EQ(executor.pendingLength(), 12u);
  {
    FdCapture err(2);
    EXPECT_EQ(set(TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT, ten, d10), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_EQ(err.take(), "All inputs must have the same length. Expected 12 but got 10\n");
  }
  EXPECT_EQ(executor.pendingLength(), 0u);
  {
    FdCapture err(2);
    TevraNode_execute(node, nullptr, nullptr);
    err.take();
  }
  EXPECT_EQ(executor.nPast(), 0u);

  // Names outside the executor's own are refused before the engine is reached.
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"input 402", refusal([&] {
         executor.setInputBufferData(402, twelve.data(), 48, tokenDescription(12), nullptr);
       }).second},
      {"output 400", refusal([&] {
         executor.getOutputBufferData(TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT, json(), Logits::callback, nullptr, nullptr);
       }).second},
  };
  EXPECT_EQ(refusals[0].second,
            "setInputBufferData can only be set for TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT and "
            "TEVRA_NODE_LM_EXECUTOR_EMBEDDING_INPUT");
  EXPECT_EQ(refusals[1].second, "getOutputBufferData can only be used for TEVRA_NODE_LM_EXECUTOR_LOGIT_OUTPUT");
  EXPECT_EQ(TevraNode_free(node), 0);
}

// A description is read again whenever its text changes, also in a buffer the caller reuses,
// and an unreadable one is refused between readable ones.
TEST_F(LmExecutorTest, EachChangedDescriptionTextIsRead) {
  TevraNode_Handle_t node = makeExecutor();
  ASSERT_NE(node, nullptr);
  pipeline::LmExecutor& executor = executorOf(node);
  const std::vector<int32_t> twelve = prompt();
  const std::vector<int32_t> ten(twelve.begin(), twelve.begin() + 10);
  std::vector<char> text(256, '\0');
  std::string err;
  const auto set = [&](const std::vector<int32_t>& ids, const std::string& description) {
    std::copy(description.begin(), description.end(), text.begin());
    text[description.size()] = '\0';
    FdCapture capture(2);
    const Tevra_Status_t status = TevraNode_setData(node, TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT, ids.data(),
                                                    ids.size() * sizeof(int32_t), text.data());
    err = capture.take();
    return status;
  };
  const std::string d12 = tokenDescription(12).dump(), d10 = tokenDescription(10).dump();
  EXPECT_EQ(set(twelve, d12), 0);
  EXPECT_EQ(set(twelve, d12), 0);
  EXPECT_EQ(executor.pendingLength(), 12u);
  // The same buffer now describes 10 entries.
  EXPECT_EQ(set(ten, d10), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(err, "All inputs must have the same length. Expected 12 but got 10\n");
  EXPECT_EQ(executor.pendingLength(), 0u);
  EXPECT_NE(set(twelve, "{\"dimensions\": [12"), 0);
  EXPECT_EQ(executor.pendingLength(), 0u);
  EXPECT_EQ(set(ten, d10), 0);
  EXPECT_EQ(executor.pendingLength(), 10u);
  EXPECT_EQ(TevraNode_free(node), 0);
}

TEST_F(LmExecutorTest, StrategiesAndTheirRefusals) {
  struct Case {
    json strategy;
    int status;         // of the refusal (TevraNode_create gives -1 for every one)
    std::string error;  // its standard error
  };
  const std::vector<Case> cases{
      {"Explicit", -8, "Unrecognized strategy type: Explicit\n"},
      {3, -1, "type must be string, but is number"},
      {"implicit", 0, ""},
      {nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    TevraNode_Handle_t node = nullptr;
    std::string err;
    EXPECT_EQ(createNodeOf(executorConfig(c.strategy), node, &err), c.status == 0 ? 0 : -1) << c.strategy;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.strategy << ": " << err;
    if (c.status != 0) {
      const auto config = std::make_shared<pipeline::Node::Config>(executorConfig(c.strategy).dump().c_str());
      try {
        pipeline::Node::create(config, nullptr, nullptr);
        ADD_FAILURE() << c.strategy;
      } catch (const tevra::Exception& e) {
        EXPECT_EQ(e.status(), c.status) << c.strategy;
      } catch (const std::exception& e) {
        EXPECT_EQ(c.status, -1) << c.strategy << ": " << e.what();
      }
      continue;
    }
    // Implicit: the node runs only inside a pipeline that feeds it.
    const auto [status, message] = refusal([&] { nodeOf(node)->execute(nullptr, nullptr, json()); });
    EXPECT_EQ(status, TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_EQ(message, "standalone node execution is not configured and node is not connected to a pipeline");
    FdCapture capture(2);
    EXPECT_EQ(TevraNode_execute(node, nullptr, nullptr), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_EQ(capture.take(), "node is not configured for standalone execution.\n");
    EXPECT_EQ(TevraNode_free(node), 0);
  }
}

// The saved position and the engine's state: a fresh node restored from them continues as the
// node that saved; the state file is written whole or the save fails.
TEST_F(LmExecutorTest, SaveAndRestoreCarryThePosition) {
  TempDir dir;
  TevraNode_Handle_t node = makeExecutor();
  ASSERT_NE(node, nullptr);
  pipeline::LmExecutor& executor = executorOf(node);

  // Nothing to save at position 0: no directory, no file.
  const fs::path early = dir.path() / "early";
  EXPECT_EQ(executor.save(early.string()), -1);
  EXPECT_FALSE(fs::exists(early));

  std::vector<int32_t> tokens = prompt();
  Logits logits;
  ASSERT_EQ(step(node, tokens, logits), 0);
  const std::vector<int32_t> chosen = continueGreedy(node, logits, 26);
  ASSERT_EQ(executor.nPast(), 37u);

  const fs::path saved = dir.path() / "a" / "b";
  ASSERT_EQ(executor.save(saved.string()), 0);
  EXPECT_EQ(readText(saved / "LmExecutor.json"), R"({"nPast":37})");
  EXPECT_FALSE(fs::exists(saved / "LmExecutor.json.tmp"));
  const std::vector<int32_t> after = continueGreedy(node, logits, 6);

  TevraNode_Handle_t fresh = makeExecutor();
  ASSERT_NE(fresh, nullptr);
  pipeline::LmExecutor& restored = executorOf(fresh);
  ASSERT_EQ(restored.restore(saved.string()), 0);
  EXPECT_EQ(restored.nPast(), 37u);
  // The restored cache holds the same 37 positions: the next step and those after it agree.
  Logits next;
  ASSERT_EQ(step(fresh, std::vector<int32_t>{chosen.back()}, next), 0);
  ASSERT_EQ(restored.nPast(), 38u);
  std::vector<int32_t> resumed = continueGreedy(fresh, next, 5);
  EXPECT_EQ(std::vector<int32_t>(after.begin() + 1, after.end()), resumed);

  // The position is the smaller of the file's and the engine's.
  struct Case {
    const char* file;  // LmExecutor.json's text; null: no file
    uint64_t nPast;
  };
  for (const Case& c : {Case{R"({"nPast":20})", 20}, Case{R"({"nPast":40})", 37}, Case{"[1]", 0},
                        Case{R"({"other":5})", 0}, Case{nullptr, 0}}) {
    if (c.file != nullptr) {
      std::ofstream(saved / "LmExecutor.json", std::ios::trunc) << c.file;
    } else {
      fs::remove(saved / "LmExecutor.json");
    }
    EXPECT_EQ(restored.restore(saved.string()), 0) << (c.file ? c.file : "no file");
    EXPECT_EQ(restored.nPast(), c.nPast) << (c.file ? c.file : "no file");
  }

  // A state file nested past the bound of outside JSON texts is refused as malformed before
  // its parse; the position stays.
  const uint64_t kept = restored.nPast();
  std::ofstream(saved / "LmExecutor.json", std::ios::trunc) << std::string(100000, '[') << std::string(100000, ']');
  try {
    restored.restore(saved.string());
    ADD_FAILURE() << "no exception";
  } catch (const tevra::Exception& e) {
    EXPECT_EQ(e.status(), TEVRA_STATUS_ERROR_JSON_FORMAT);
    EXPECT_STREQ(e.what(), "JSON text nested deeper than 512 levels");
  }
  EXPECT_EQ(restored.nPast(), kept);

  // A directory without the engine's state restores nothing and keeps the position.
  ASSERT_EQ(step(fresh, tokens, next), 0);
  const uint64_t before = restored.nPast();
  const fs::path bare = dir.path() / "bare";
  fs::create_directories(bare);
  std::ofstream(bare / "LmExecutor.json") << R"({"nPast":3})";
  EXPECT_EQ(restored.restore(bare.string()), -1);
  EXPECT_EQ(restored.nPast(), before);

  // A state file that cannot be replaced fails the save, and the engine saves nothing there.
  const fs::path blocked = dir.path() / "blocked";
  fs::create_directories(blocked / "LmExecutor.json");
  EXPECT_EQ(executor.save(blocked.string()), -1);
  EXPECT_TRUE(fs::is_directory(blocked / "LmExecutor.json"));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(blocked)) ++entries;
  EXPECT_EQ(entries, 1u);

  EXPECT_EQ(TevraNode_free(fresh), 0);
  EXPECT_EQ(TevraNode_free(node), 0);
}

}  // namespace lm_executor_test
}  // namespace
}  // namespace tevra::test
