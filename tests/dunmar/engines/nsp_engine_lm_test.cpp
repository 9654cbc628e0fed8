// The "qnn-htp" engine over the tiny decoder on the simulated backend: token steps give the
// reference logits, KV updates commit so that the next step continues, and a "dynamic-load"
// engine loads nothing before its first step.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dunmar/common/Tensor.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "NspEngineLmFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_engine_lm_test {

using dunmar::Tensor;

// The logits an engine step returns, as float rows, through one of the token forms.
enum class Form { FLOATS, TENSOR };

std::vector<float> runTokens(dunmar::Engine& engine, Form form, const std::vector<int32_t>& tokens, bool all,
                             size_t& result) {
  if (form == Form::FLOATS) {
    std::vector<float> out;
    result = engine.process(tokens, out, all);
    return out;
  }
  Tensor t;
  result = engine.process(tokens, t, all);
  std::vector<float> out(t.count);
  if (t.type == Tensor::FLOAT_32) {
    std::memcpy(out.data(), t.data, t.count * sizeof(float));
  } else if (t.type == Tensor::UFIXED_16) {
    const auto* q = static_cast<const uint16_t*>(t.data);
    for (uint64_t i = 0; i < t.count; ++i) out[i] = static_cast<float>((q[i] + t.offset) * t.scale);
  } else {
    ADD_FAILURE() << "unexpected logits type " << t.type;
  }
  return out;
}

class LmSteps : public NspEngineLmTest, public ::testing::WithParamInterface<Form> {};

// A 40-token prompt with every row, then 16 greedy single tokens, each committed with
// `updateKV`; after `reset` the same prompt gives the same last row again.
TEST_P(LmSteps, TokenStepsFollowTheReference) {
  const auto engine = makeEngine(false);
  ASSERT_NE(nsp, nullptr);
  ASSERT_NE(dynamic_cast<dunmar::QnnNspModel*>(nsp->getModel().get()), nullptr);
  EXPECT_EQ(nsp->getKpis().load.count, 1u);

  const std::vector<int32_t> prompt = lmPrompt(40);
  const std::vector<int32_t> expectedTokens = reference().greedy(prompt, 16);
  const auto expected = reference().decode(expectedTokens);
  ASSERT_EQ(expected.size(), 56u);

  size_t result = 0;
  std::vector<float> out = runTokens(*engine, GetParam(), prompt, true, result);
  ASSERT_EQ(result, 40u) << engine->m_lastError;
  ASSERT_EQ(out.size(), 40u * kLmVocab);
  for (size_t p = 0; p < 40; ++p)
    ASSERT_NO_FATAL_FAILURE(expectRowNear(out.data() + p * kLmVocab, expected[p], "prompt row " + std::to_string(p)));
  ASSERT_TRUE(engine->updateKV(40));

  std::vector<int32_t> tokens = prompt;
  std::vector<float> last(out.end() - kLmVocab, out.end());
  for (int s = 0; s < 16; ++s) {
    tokens.push_back(argmax(last.data(), kLmVocab));
    last = runTokens(*engine, GetParam(), {tokens.back()}, false, result);
    ASSERT_EQ(result, 1u) << "step " << s << ": " << engine->m_lastError;
    ASSERT_EQ(last.size(), kLmVocab);
    ASSERT_NO_FATAL_FAILURE(expectRowNear(last.data(), expected[tokens.size() - 1], "step " + std::to_string(s)));
    ASSERT_TRUE(engine->updateKV(tokens.size()));
  }
  EXPECT_EQ(tokens, expectedTokens);
  EXPECT_FALSE(engine->failed()) << engine->m_lastError;
  EXPECT_EQ(nsp->getKpis().process.count, 17u);
  EXPECT_EQ(nsp->getKpis().updateKv.count, 17u);

  engine->reset();
  out = runTokens(*engine, GetParam(), prompt, false, result);
  ASSERT_EQ(result, 1u) << engine->m_lastError;
  expectRowNear(out.data(), expected[39], "after reset");
}

INSTANTIATE_TEST_SUITE_P(Forms, LmSteps, ::testing::Values(Form::FLOATS, Form::TENSOR),
                         [](const auto& info) { return info.param == Form::FLOATS ? "floats" : "tensor"; });

TEST_F(NspEngineLmTest, DynamicLoadWaitsForTheFirstStep) {
  const auto engine = makeEngine(true);
  ASSERT_NE(nsp, nullptr);
  EXPECT_FALSE(nsp->getModel());
  EXPECT_EQ(nsp->getKpis().load.count, 0u);
  EXPECT_EQ(sim.live("backend"), 0);
  EXPECT_EQ(sim.live("context"), 0);
  for (const auto& text : capture.texts()) EXPECT_NE(text, "qnn-htp: loading model");

  std::vector<float> out;
  ASSERT_EQ(engine->process(lmPrompt(40), out, false), 1u) << engine->m_lastError;
  ASSERT_TRUE(nsp->getModel());
  EXPECT_EQ(nsp->getKpis().load.count, 1u);
  EXPECT_EQ(nsp->getKpis().process.count, 1u);
  ASSERT_EQ(out.size(), kLmVocab);
  expectRowNear(out.data(), reference().decode(lmPrompt(40))[39], "first step");
}

}  // namespace nsp_engine_lm_test
}  // namespace
}  // namespace tevra::test
