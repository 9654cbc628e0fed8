// Training through a text generator node: texts on its input and output names become 64-bit
// token tensors in the pipeline's data loader, and train checks them against the node's
// settings before the dialog's training engine (a recording one) gets the map.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PipelineHarness.hpp"
#include "TevraNode.h"
#include "TevraPipeline.h"
#include "dunmar/engines/EngineFactory.hpp"
#include "pipeline/DataLoader.hpp"
#include "pipeline/Pipeline.hpp"
#include "pipeline/TextGenerator.hpp"
#include "support/DialogApi.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace text_generator_training_test {

using nlohmann::json;

// A recording training engine whose model input has one open dimension: [1, 0].
class TrainingEngine : public ScriptedEngine {
 public:
  using ScriptedEngine::ScriptedEngine;
  // Only kind 0 is answered here, and other kinds keep the scripted answer. The 0 in {1, 0} is the
  // place the token count goes: the text "abc" ends up in a tensor of dims {1, 3}.
  void getTensorDimensions(int32_t kind, std::vector<uint32_t>& dims) override {
    if (kind == 0) {
      dims = {1, 0};
      return;
    }
    ScriptedEngine::getTensorDimensions(kind, dims);
  }
};

// Points at the engine made last and does not own it. The shared_ptr handed back by the factory
// does, so the pointer is good only while the node's dialog keeps that engine. Each make()
// overwrites it.
TrainingEngine* g_engine = nullptr;

class TextGeneratorTraining : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory has to be registered before make(), because creating the node is what builds the
    // engine. The lambda captures nothing from the fixture and reports the engine through
    // g_engine.
    dunmar::detail::registerTestEngine("qnn-cpu", [](dunmar::Context& ctx, const json& config) {
      // The config arrives const, so a copy takes the extra "training" entry with its scripted
      // result of 0.5.
      json recording = config;
      recording["training"] = {{"result", {0.5}}};
      auto engine = std::make_shared<TrainingEngine>(ctx, recording);
      g_engine = engine.get();
      return engine;
    });
  }
  // GoogleTest calls this before the fixture's destructor, so the nodes may still be alive here.
  // Clearing g_engine first means nothing reaches the engine through it once the destructor frees
  // them.
  void TearDown() override {
    g_engine = nullptr;
    registerScriptedBackend();
  }

  // A text generator in mode "train" with the given iterations and batch, in a pipeline.
  void make(uint64_t iterations, uint64_t batch) {
    // Works on a copy, so repeated calls in one test all start from the unchanged fixture config.
    json dialog = m_api.config()["dialog"];
    dialog["engine"]["type"] = "train";
    dialog["engine"]["model"] = {
        {"version", 1},
        {"type", "checkpoint"},
        {"checkpoint", {{"version", 1}, {"model-basedir", (m_api.dir() / "model").string()}}}};
    dialog["engine"]["training-config"] = {{"batch-size", batch},
                                           {"max-iterations", iterations},
                                           {"random-seed", 1},
                                           {"torch-num-threads", 1},
                                           {"torch-num-inter-op-threads", 1}};
    std::string err;
    ASSERT_EQ(createNodeOf({{"text-generator", dialog}}, m_node, &err), 0) << err;
    m_pipeline = makePipeline();
    ASSERT_EQ(TevraPipeline_addNode(m_pipeline, m_node), 0);
    // Adding the node with engine type "train" is what gives the pipeline its loader. Texts must
    // be set after this point, or there is nowhere to store them.
    ASSERT_TRUE(pipelineOf(m_pipeline)->dataLoader());
  }
  // Nulling both handles makes a second call harmless. The refusal test calls this after each
  // case, and the destructor calls it again.
  void TearDownNodes() {
    if (m_pipeline != nullptr) {
      EXPECT_EQ(TevraPipeline_free(m_pipeline), 0);
    }
    if (m_node != nullptr) {
      EXPECT_EQ(TevraNode_free(m_node), 0);
    }
    m_pipeline = nullptr;
    m_node = nullptr;
  }
  // The body runs before the members are destroyed, so m_api still exists while the node and
  // pipeline are freed. It also cleans up after an ASSERT that left the test early.
  ~TextGeneratorTraining() override { TearDownNodes(); }

  Tevra_Status_t text(TevraNode_IOName_t name, const std::string& value) {
    // The size counts the terminating zero: "abc" is passed as 4 bytes and still yields 3 tokens.
    return TevraNode_setData(m_node, name, value.c_str(), value.size() + 1, nullptr);
  }
  std::pair<int, std::string> train() {
    // Calls the node object directly rather than through TevraNode_train, because the C call
    // returns only a status and the refusal cases also compare the message.
    return refusal([&] { nodeOf(m_node)->train(); });
  }
  pipeline::DataLoader::Data& data() { return pipelineOf(m_pipeline)->dataLoader()->getData(); }

  DialogApiFixture m_api;
  TevraNode_Handle_t m_node = nullptr;
  TevraPipeline_Handle_t m_pipeline = nullptr;
};

// Copies count elements of 8 bytes each, 24 bytes for three tokens. The tensor must be INT_64,
// since a narrower type would make the copy read past its data.
std::vector<int64_t> idsOf(const dunmar::Tensor& t) {
  std::vector<int64_t> ids(t.count);
  std::memcpy(ids.data(), t.data, t.count * sizeof(int64_t));
  return ids;
}

// Widens the 32-bit ids so that they compare equal to the 64-bit ones from idsOf.
std::vector<int64_t> wide(const std::vector<int32_t>& ids) { return {ids.begin(), ids.end()}; }

TEST_F(TextGeneratorTraining, TextsBecomeTokenTensorsAndTheEngineGetsThem) {
  make(1, 1);
  ASSERT_EQ(text(TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, "abc"), 0);
  ASSERT_EQ(data().count("input_ids"), 1u);
  const dunmar::Tensor& input = data().at("input_ids").at(0).at(0);
  EXPECT_EQ(input.dims, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(input.count, 3u);
  EXPECT_EQ(input.type, dunmar::Tensor::INT_64);
  EXPECT_EQ(idsOf(input), wide(spell("abc")));
  // The query text still grows while training.
  EXPECT_EQ(dynamic_cast<pipeline::TextGenerator&>(*nodeOf(m_node)).queryText(), "abc");

  // The target has to be shorter than its input: 2 tokens against 3 passes, while 3 against 3 is
  // refused in the next test.
  ASSERT_EQ(text(TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, "ab"), 0);
  ASSERT_NE(g_engine, nullptr);
  EXPECT_EQ(TevraNode_train(m_node), 0);
  ASSERT_EQ(g_engine->trained.size(), 1u);
  const auto& seen = g_engine->trained[0];
  EXPECT_EQ(idsOf(seen.at("input_ids").at(0).at(0)), wide(spell("abc")));
  EXPECT_EQ(idsOf(seen.at("targets").at(0).at(0)).size(), 3u);  // the dialog pads the labels
  // The data stays in the loader after training.
  EXPECT_EQ(data().at("input_ids").at(0).size(), 1u);
}

TEST_F(TextGeneratorTraining, RefusalsLeaveTheEngineUntouched) {
  struct Case {
    const char* what;
    uint64_t iterations, batch;
    std::vector<std::pair<TevraNode_IOName_t, std::string>> texts;
    std::string message;
  };
  constexpr TevraNode_IOName_t in = TEVRA_NODE_TEXT_GENERATOR_TEXT_INPUT, out = TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT;
  // The texts of a name fill its batch entries in the order they are set. In "second batch entry",
  // entry 0 passes with target size 1 against input size 3, and entry 1 fails with 4 against 2. In
  // "iterations", both targets are present, so the message names the input.
  const std::vector<Case> cases{
      {"no input", 1, 1, {{out, "a"}}, "Missing required training data: input_ids"},
      {"no target", 1, 1, {{in, "abc"}}, "Missing required training data: targets"},
      {"iterations", 2, 1, {{in, "abc"}, {out, "a"}, {out, "b"}},
       "Training data 'input_ids' has an inconsistent number of iterations: expected: 2 actual: 1"},
      {"batch", 1, 2, {{in, "abc"}, {in, "abd"}, {out, "a"}},
       "Training data 'targets' @ iteration=0 has inconsistent batch size: expected: 2 actual: 1"},
      {"equal sizes", 1, 1, {{in, "abc"}, {out, "xyz"}},
       "Training data @ iteration=0 and batch=0: 'targets' (size=3) is larger than its corresponding 'input_ids' "
       "(size=3)"},
      {"second batch entry", 1, 2, {{in, "abc"}, {in, "ab"}, {out, "a"}, {out, "abcd"}},
       "Training data @ iteration=0 and batch=1: 'targets' (size=4) is larger than its corresponding 'input_ids' "
       "(size=2)"},
  };
  for (const Case& c : cases) {
    make(c.iterations, c.batch);
    // A failed ASSERT inside make() returns only from make(), so the loop has to check for it
    // before using the node.
    ASSERT_FALSE(HasFatalFailure()) << c.what;
    for (const auto& [name, value] : c.texts) ASSERT_EQ(text(name, value), 0) << c.what;
    const auto [status, message] = train();
    EXPECT_EQ(status, TEVRA_STATUS_ERROR_GENERAL) << c.what;
    EXPECT_EQ(message, c.message) << c.what;
    ASSERT_NE(g_engine, nullptr);
    EXPECT_TRUE(g_engine->trained.empty()) << c.what;
    // Frees this case's handles before the next make() overwrites them. It has to follow the look
    // at g_engine->trained, because the engine may go with the node.
    TearDownNodes();
  }
}

// Outside a training pipeline texts store nothing, and train names the missing loader.
TEST_F(TextGeneratorTraining, WithoutALoaderNothingIsStored) {
  std::string err;
  // The dialog config is used as it is, without the "train" engine settings that make() writes, so
  // adding the node creates no loader.
  ASSERT_EQ(createNodeOf({{"text-generator", m_api.config()["dialog"]}}, m_node, &err), 0) << err;
  m_pipeline = makePipeline();
  ASSERT_EQ(TevraPipeline_addNode(m_pipeline, m_node), 0);
  EXPECT_FALSE(pipelineOf(m_pipeline)->dataLoader());
  // Setting the text still succeeds. The absence of a loader is reported only by train().
  EXPECT_EQ(text(TEVRA_NODE_TEXT_GENERATOR_TEXT_OUTPUT, "abc"), 0);
  EXPECT_EQ(train(), std::make_pair(int(TEVRA_STATUS_ERROR_GENERAL), std::string("No DataLoader available for training")));
}

}  // namespace text_generator_training_test
}  // namespace
}  // namespace tevra::test
