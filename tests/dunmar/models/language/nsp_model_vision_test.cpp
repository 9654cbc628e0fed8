// Vision parameters of the language model: a new list rebuilds the rotary data once, only for
// an mrope positional encoding; reset drops them and rebuilds once more, on a shared engine's
// model too.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "models/language/NspRunFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_model_vision_test {

// Counts the rotary rebuilds and what each one saw.
class VisionModel : public SimLanguageModel {
 public:
  using SimLanguageModel::SimLanguageModel;
  bool calculate_rope_embeddings() override {
    ++rebuilds;
    seen = m_visionParam;
    sharedDuringRebuild = sharedEngine;
    m_ropeReady = true;
    return rebuildResult;
  }
  int rebuilds = 0;
  std::vector<int32_t> seen;
  bool sharedDuringRebuild = false;
  bool rebuildResult = true;
};

class VisionParams : public NspRunTest {
 protected:
  std::unique_ptr<VisionModel> makeVision(dunmar::RopeScalingType type) {
    dunmar::PositionalEncodingConfig rope;
    rope.type = dunmar::PositionalEncodingConfig::ROPE;
    rope.prefix = "default_";
    rope.ropeScaling.ropeType = type;
    params.positionalEncodings["default_"] = rope;
    return std::make_unique<VisionModel>(env, params);
  }
};

TEST_F(VisionParams, OneRebuildPerNewList) {
  for (const auto type : {dunmar::RopeScalingType::QWEN2VL_MROPE, dunmar::RopeScalingType::QWEN3VL_MROPE}) {
    auto model = makeVision(type);
    const std::vector<int32_t> vision{3, 1, 4, 4};
    EXPECT_TRUE(model->setVisionParam(vision));
    EXPECT_TRUE(model->setVisionParam(vision));
    EXPECT_EQ(model->rebuilds, 1);
    EXPECT_EQ(model->seen, vision);
    EXPECT_TRUE(model->setVisionParam({}));  // an empty list changes nothing
    EXPECT_EQ(NspAccess::visionParam(*model), vision);
    model->rebuildResult = false;
    EXPECT_FALSE(model->setVisionParam({1, 2, 8, 8}));  // the rebuild's result
    EXPECT_EQ(model->rebuilds, 2);
  }
  auto plain = makeVision(dunmar::RopeScalingType::DEFAULT);
  EXPECT_TRUE(plain->setVisionParam({3, 1, 4, 4}));
  EXPECT_EQ(plain->rebuilds, 0);
  EXPECT_TRUE(NspAccess::visionParam(*plain).empty());
}

TEST_F(VisionParams, ResetReturnsToTextPositions) {
  auto model = makeVision(dunmar::RopeScalingType::QWEN2VL_MROPE);
  model->reset();
  EXPECT_EQ(model->rebuilds, 0);  // nothing to undo
  ASSERT_TRUE(model->setVisionParam({3, 1, 4, 4}));
  model->sharedEngine = true;
  model->reset();
  EXPECT_EQ(model->rebuilds, 2);
  EXPECT_TRUE(model->seen.empty());
  EXPECT_FALSE(model->sharedDuringRebuild);
  EXPECT_TRUE(model->sharedEngine);
  EXPECT_TRUE(NspAccess::visionParam(*model).empty());
}

}  // namespace nsp_model_vision_test
}  // namespace
}  // namespace tevra::test
