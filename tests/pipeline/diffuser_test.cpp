// The "diffuser" node over the encoder-decoder and the recording "libtorch" training engine:
// construction (the shipped refusal, the node's settings), staging into the pipeline's data
// loader, the completion of batches and iterations before training, and its refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "EncoderDecoder.hpp"
#include "PipelineHarness.hpp"
#include "TevraNode.h"
#include "TevraPipeline.h"
#include "pipeline/DataLoader.hpp"
#include "pipeline/Pipeline.hpp"
#include "pipeline/Unet.hpp"
#include "support/DiffusionFixtures.hpp"
#include "support/Paths.hpp"
#include "support/TrainingEngine.hpp"

namespace tevra::test {
namespace {
namespace diffuser_test {

using nlohmann::json;

// Builds a diffuser node from JSON on top of a scripted training engine, stages tensors through
// the C interface, and compares what the pipeline's loader holds with what the engine was given. A
// test calls make() first, since staging, training and the loader lookup all work on the handles
// it sets. Each staged tensor carries a tag in its first float, which lets tagsOf() show where it
// ended up after training. release() frees both handles and can run repeatedly, so one test may
// build several nodes in turn.
class DiffuserNode : public ::testing::Test {
 protected:
  void SetUp() override {
    m_script.noiseDims = {1, 4};
    m_script.result = {0.5f};
    // The script is filled before the hook gets it, and the hook has it before a test creates a
    // node. The shape {1, 4} matches the four floats that stage() sends.
    m_hook.setScript(m_script);
    m_scheduler = writeTextFile(m_dir.path(), "scheduler.json",
                                R"({"_class_name": "DDPMScheduler", "num_train_timesteps": 50,
                                    "beta_schedule": "scaled_linear", "beta_end": 0.012})");
  }
  // Also covers a make() that stopped halfway, because release() checks each handle separately.
  void TearDown() override { release(); }

  json config(uint64_t batch, uint64_t iterations, bool training = true) const {
    json engine = json::parse(R"({
      "version": 1, "type": "train",
      "backend": {"version": 1, "type": "libtorch", "device": "cpu"},
      "model": {"version": 1, "type": "checkpoint", "checkpoint": {"model-basedir": "models", "data-type": "float32"}},
      "optimizer-config": {"opt-name": "SGD", "learning-rate": 0.01}
    })");
    if (training) {
      engine["training-config"] = {{"random-seed", 7},          {"torch-num-threads", 1},
                                   {"torch-num-inter-op-threads", 1}, {"batch-size", batch},
                                   {"max-iterations", iterations}};
    }
    // The type is an arbitrary word on purpose: the node is still built, and its encoder-decoder
    // reports "unet".
    return {{"diffuser",
             {{"version", 1},
              {"type", "anything"},
              {"engine", engine},
              {"scheduler", {{"version", 1}, {"path", m_scheduler.string()}}}}}};
  }

  // The node, in a pipeline (which then has a data loader) when `inPipeline`.
  void make(uint64_t batch, uint64_t iterations, bool inPipeline = true) {
    std::string err;
    // A failed ASSERT returns from make() only, not from the test that called it, so a caller that
    // must stop has to check HasFatalFailure().
    ASSERT_EQ(createNodeOf(config(batch, iterations), m_node, &err), 0) << err;
    if (!inPipeline) return;
    m_pipeline = makePipeline();
    // Adding the node to the pipeline is what gives stage() a loader to fill; without this step
    // staging succeeds but keeps nothing.
    ASSERT_EQ(TevraPipeline_addNode(m_pipeline, m_node), 0);
    ASSERT_TRUE(pipelineOf(m_pipeline)->dataLoader());
  }
  void release() {
    if (m_pipeline != nullptr) {
      EXPECT_EQ(TevraPipeline_free(m_pipeline), 0);
    }
    if (m_node != nullptr) {
      EXPECT_EQ(TevraNode_free(m_node), 0);
    }
    // Nulling the handles makes a second call harmless: TrainingRefusals releases after each case,
    // and TearDown then releases again.
    m_pipeline = nullptr;
    m_node = nullptr;
  }

  // Stages one [1, 4] float tensor tagged `tag` under `name`.
  Tevra_Status_t stage(TevraNode_IOName_t name, float tag) {
    const float values[4] = {tag, 0.0f, 0.0f, 0.0f};
    return TevraNode_setData(m_node, name, values, sizeof(values), nullptr);
  }
  std::pair<int, std::string> train() {
    // Goes to the C++ node instead of TevraNode_train, so that the exception's status and message
    // can both be compared.
    return refusal([&] { nodeOf(m_node)->train(); });
  }
  // A reference into the live loader, so reading it after training shows the completed lists. It
  // needs a node made inside a pipeline, as m_pipeline is null otherwise.
  pipeline::DataLoader::Data& data() { return pipelineOf(m_pipeline)->dataLoader()->getData(); }

  // The tags of a name's iterations, batch by batch.
  static std::vector<std::vector<float>> tagsOf(const std::vector<std::vector<dunmar::Tensor>>& iterations) {
    std::vector<std::vector<float>> tags;
    for (const auto& batch : iterations) {
      // The row is added before its tensors are read, so an empty batch shows up as an empty row
      // and later rows keep their iteration number.
      tags.emplace_back();
      for (const dunmar::Tensor& t : batch) tags.back().push_back(floatsOf(t).at(0));
    }
    return tags;
  }

  // Members are destroyed after TearDown has run, so the directory and the hook outlast the node
  // and pipeline freed there.
  TempDir m_dir;
  TrainingScript m_script;
  TrainingEngineHook m_hook;
  std::filesystem::path m_scheduler;
  TevraNode_Handle_t m_node = nullptr;
  TevraPipeline_Handle_t m_pipeline = nullptr;
};

TEST_F(DiffuserNode, ConstructionReadsTheTrainingSettings) {
  make(4, 5, false);
  // Casting to a reference throws when the node is of another kind, which fails the test before
  // any setting is read.
  auto& unet = dynamic_cast<pipeline::Unet&>(*nodeOf(m_node));
  EXPECT_EQ(unet.encoderDecoder()->getType(), "unet");
  EXPECT_EQ(unet.mode(), "train");
  // The two settings differ, 4 and 5, so a mix-up between them would show.
  EXPECT_EQ(unet.getBatchSize(), 4u);
  EXPECT_EQ(unet.getMaxIterations(), 5u);
  // Executing does nothing; staging outside a pipeline stores nothing; training needs a loader.
  EXPECT_EQ(unet.execute(nullptr, nullptr, json()), 0);
  EXPECT_EQ(stage(TEVRA_NODE_DIFFUSER_IMAGE_EMBEDDING_INPUT, 1.0f), 0);
  EXPECT_EQ(train(), std::make_pair(int(TEVRA_STATUS_ERROR_GENERAL), std::string("No DataLoader available for training")));
}

TEST(DiffuserFactory, TheShippedLibraryHasNoTrainingEngine) {
  // A plain TEST without the fixture's hook, so no training engine is available under "libtorch".
  // The object has no scheduler either, yet the error that comes back is the engine's.
  json object = {{"diffuser",
                  {{"version", 1},
                   {"engine",
                    {{"version", 1},
                     {"backend", {{"version", 1}, {"type", "libtorch"}}},
                     {"model", {{"version", 1}, {"type", "checkpoint"}, {"checkpoint", {{"model-basedir", "m"}}}}}}}}}};
  TevraNode_Handle_t node = nullptr;
  std::string err;
  EXPECT_EQ(createNodeOf(object, node, &err), TEVRA_STATUS_ERROR_GENERAL);
  EXPECT_EQ(err, "libtorch: engine not found\n");
  EXPECT_EQ(node, nullptr);
}

TEST_F(DiffuserNode, StagingGoesToTheLoaderUnderTheInputsNames) {
  make(1, 1);
  struct Case {
    TevraNode_IOName_t name;
    int status;
    const char* tensor;  // where a stored tensor goes
  };
  const std::vector<Case> cases{{static_cast<TevraNode_IOName_t>(299), -1, nullptr},
                                {static_cast<TevraNode_IOName_t>(304), -1, nullptr},
                                {TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT, 0, "encoder_hidden_states"},
                                {TEVRA_NODE_DIFFUSER_IMAGE_EMBEDDING_INPUT, 0, "image_embeddings"},
                                {TEVRA_NODE_DIFFUSER_NOISE_INPUT, 0, "noise_input"},
                                {TEVRA_NODE_DIFFUSER_TIMESTEP_INPUT, 0, "timestep"}};
  auto& node = *nodeOf(m_node);
  for (const Case& c : cases) {
    const float values[4] = {1, 2, 3, 4};
    // Called on the C++ node so that the refusal's message can be read; both refused names give
    // the same text.
    const auto [status, message] = refusal([&] { node.setEmbeddingInputData(c.name, values, sizeof(values), nullptr); });
    EXPECT_EQ(status, c.status) << c.name;
    if (c.tensor == nullptr) {
      EXPECT_EQ(message, "setEmbeddingInputData can only be set for TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT");
      continue;
    }
    // Stops here when the name is missing, since at() below would throw.
    ASSERT_EQ(data().count(c.tensor), 1u) << c.tensor;
    const dunmar::Tensor& t = data().at(c.tensor).at(0).at(0);
    EXPECT_EQ(t.type, dunmar::Tensor::FLOAT_32) << c.tensor;
    EXPECT_EQ(floatsOf(t), (std::vector<float>{1, 2, 3, 4})) << c.tensor;
  }
  // The model input's shape, as the engine states it for the image input.
  EXPECT_EQ(data().at("image_embeddings")[0][0].dims, m_script.noiseDims);
  // One entry per accepted input; the two refused names added none.
  EXPECT_EQ(data().size(), 4u);
}

// Batch 4, 5 iterations, 7 staged per required name: iteration 1 is completed from its own
// entries, then iterations repeat from the first; the engine trains on the completed lists.
TEST_F(DiffuserNode, TrainingCompletesBatchesAndIterations) {
  make(4, 5);
  for (int k = 0; k < 7; ++k) {
    // The tens digit tells the name and the units digit the staging order: text gets 10 to 16,
    // image 20 to 26.
    ASSERT_EQ(stage(TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT, 10.0f + k), 0);
    ASSERT_EQ(stage(TEVRA_NODE_DIFFUSER_IMAGE_EMBEDDING_INPUT, 20.0f + k), 0);
  }
  ASSERT_EQ(TevraNode_train(m_node), 0);
  // Iteration 1 received only 24, 25 and 26; its fourth slot is filled with its own first tensor,
  // 24, not with one from iteration 0.
  const std::vector<std::vector<float>> a{{20, 21, 22, 23}, {24, 25, 26, 24}};
  // Iteration i repeats iteration i mod 2, so iterations 2, 3 and 4 are copies of 0, 1 and 0.
  const std::vector<std::vector<float>> expected{a[0], a[1], a[0], a[1], a[0]};
  EXPECT_EQ(tagsOf(data().at("image_embeddings")), expected);
  // Iteration 4 is 4 mod 2 = 0 here too, so text and image tensors stay paired after the
  // repetition.
  EXPECT_EQ(tagsOf(data().at("encoder_hidden_states"))[4], (std::vector<float>{10, 11, 12, 13}));

  const auto engine = m_hook.last();
  ASSERT_NE(engine, nullptr);
  ASSERT_EQ(engine->trained.size(), 1u);
  EXPECT_EQ(tagsOf(engine->trained[0].at("image_embeddings")), expected);
  // No noise was staged, yet the engine receives a list of it for each of the 5 iterations.
  EXPECT_EQ(engine->trained[0].at("noise_input").size(), 5u);

  // A second pass finds the lists complete and trains on them again.
  ASSERT_EQ(TevraNode_train(m_node), 0);
  EXPECT_EQ(engine->trained.size(), 2u);
  EXPECT_EQ(tagsOf(data().at("image_embeddings")), expected);
}

TEST_F(DiffuserNode, TrainingRefusals) {
  using Stage = std::pair<TevraNode_IOName_t, int>;  // name, how many tensors
  constexpr TevraNode_IOName_t text = TEVRA_NODE_DIFFUSER_TEXT_EMBEDDING_INPUT,
                               image = TEVRA_NODE_DIFFUSER_IMAGE_EMBEDDING_INPUT,
                               noise = TEVRA_NODE_DIFFUSER_NOISE_INPUT;
  struct Case {
    const char* what;
    uint64_t batch, iterations;
    std::vector<Stage> staged;
    std::string message;
  };
  // Text is looked for before image, so an empty loader reports the text name. Staged noise is
  // optional but is not repeated: with 2 iterations, text and image grow to 2 while noise stays at
  // 1. In the last case both settings are written as 0, so a single staged tensor already makes
  // one iteration too many.
  const std::vector<Case> cases{
      {"nothing staged", 1, 1, {}, "Missing required training data: encoder_hidden_states"},
      {"no image", 1, 1, {{text, 1}}, "Missing required training data: image_embeddings"},
      {"noise not repeated", 1, 2, {{text, 1}, {image, 1}, {noise, 1}},
       "Training data 'noise_input' has an inconsistent number of iterations: expected: 2 actual: 1"},
      {"no training settings", 0, 0, {{text, 1}, {image, 1}},
       "Training data 'encoder_hidden_states' has an inconsistent number of iterations: expected: 0 actual: 1"},
  };
  for (const Case& c : cases) {
    // A new node and pipeline for each case, so tensors staged for one cannot satisfy the next.
    make(c.batch, c.iterations);
    ASSERT_FALSE(HasFatalFailure()) << c.what;
    for (const auto& [name, count] : c.staged) {
      for (int k = 0; k < count; ++k) ASSERT_EQ(stage(name, static_cast<float>(k)), 0) << c.what;
    }
    EXPECT_EQ(train(), std::make_pair(int(TEVRA_STATUS_ERROR_GENERAL), c.message)) << c.what;
    const auto engine = m_hook.last();
    ASSERT_NE(engine, nullptr);
    // The refusal comes before the engine is asked to train, so it has recorded nothing.
    EXPECT_TRUE(engine->trained.empty()) << c.what;
    // make() overwrites both handles, so they must be freed before the next case.
    release();
  }
}

}  // namespace diffuser_test
}  // namespace
}  // namespace tevra::test
