// The "qnn-htp" engine over the hybrid tiny decoder (layers 1 and 3 linear attention): the
// state carried between steps gives the reference's greedy tokens over a prompt of one full
// and one partial AR-32 step and 48 single-token steps, again for a new query from position
// 0 and again after the engine's reset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NspEngineLmFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_engine_linear_attention_test {

TEST_F(NspEngineLmTest, HybridDecoderCarriesItsLinearAttentionState) {
  json model = tinyDecoder();
  model["linear_every"] = 2;
  writeModel(model);
  json cfg = config(false);
  cfg["linear-attention"] = true;
  auto engine = dunmar::Engine::create(*ctx, cfg);
  ASSERT_TRUE(engine);

  const std::vector<int32_t> prompt = lmPrompt(40);
  const std::vector<int32_t> expected = reference().greedy(prompt, 48);
  std::string error;
  EXPECT_EQ(engineGreedy(*engine, prompt, 48, error), expected) << error;

  ASSERT_TRUE(engine->updateKV(0));  // a new query from position 0
  EXPECT_EQ(engineGreedy(*engine, prompt, 48, error), expected) << error;

  engine->reset();
  EXPECT_EQ(engineGreedy(*engine, prompt, 48, error), expected) << error;
  EXPECT_FALSE(engine->failed()) << engine->m_lastError;
}

}  // namespace nsp_engine_linear_attention_test
}  // namespace
}  // namespace tevra::test
