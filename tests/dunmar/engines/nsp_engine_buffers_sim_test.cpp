// Caller buffers and model I/O adaptors through the "qnn-htp" engine on the simulated
// backend: a prompt placed in the model's input buffer and run as a preset input, its logits
// handed back, the model's IO buffers by name, and an adaptor that sees every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NspEngineLmFixture.hpp"
#include "models/NspModelFixture.hpp"

namespace tevra::test {
namespace {
namespace nsp_engine_buffers_sim_test {

using nlohmann::json;

int32_t argmaxOf(const float* row) { return static_cast<int32_t>(std::max_element(row, row + kLmVocab) - row); }

class NspEngineBuffersSimTest : public NspEngineLmTest {
 protected:
  // The tiny decoder with a 128-row prompt variant beside the single-token one, over a
  // context of 256.
  void useWidePromptModel() {
    json m = tinyDecoder();
    m["ar"] = {1, 128};
    m["cl"] = {256};
    writeModel(m);
    ctx = dunmar::Context::create(env, "ctx1",
                                  json{{"size", 256}, {"n-vocab", kLmVocab}, {"n-embd", 64}, {"pad-token", 0}});
  }
  std::shared_ptr<dunmar::Engine> engineWith(const json& extra) {
    json c = config(false);
    c.update(extra);
    auto engine = dunmar::Engine::create(*ctx, c);
    nsp = dynamic_cast<dunmar::NspEngine*>(engine.get());
    return engine;
  }
};

// 40 ids from the caller's buffer run as a preset input, their logits fetched, the commit,
// then 48 greedy steps: the reference's tokens. The prompt variant's input buffer holds the
// ids the caller gave, and afterwards the single-token variant's holds the last token.
TEST_F(NspEngineBuffersSimTest, PresetPromptThenDecodeFollowTheReference) {
  useWidePromptModel();
  const auto engine = engineWith({{"draft-token-map", "draft-map.json"}});
  ASSERT_NE(nsp, nullptr);
  EXPECT_EQ(engine->getTokenMapFilePath(), "draft-map.json");

  const std::vector<int32_t> prompt = lmPrompt(40);
  ASSERT_EQ(engine->setInputBufferData(0, prompt.data(), prompt.size() * sizeof(int32_t),
                                       {{"dimensions", {40}}, {"data-type", "int32_t"}}),
            40u);
  ASSERT_GT(engine->processPresetInput(json::object()), 0u) << engine->m_lastError;

  std::vector<float> last;
  json description;
  ASSERT_TRUE(engine->getOutputBufferData(1, 0, [&](void* data, size_t bytes, json& d) {
    const auto* f = static_cast<const float*>(data);
    last.assign(f + bytes / sizeof(float) - kLmVocab, f + bytes / sizeof(float));
    description = d;
    return true;
  }));
  EXPECT_EQ(description.at("data-type"), "float32");
  ASSERT_EQ(description.at("dimensions").size(), 2u);
  EXPECT_EQ(description["dimensions"][1], kLmVocab);
  ASSERT_EQ(last.size(), kLmVocab);

  // The prompt variant's "input_ids" buffer holds the caller's ids.
  void* buffer = nullptr;
  EXPECT_EQ(engine->getIOBufferByName(buffer, "input_ids", true), 128);
  ASSERT_NE(buffer, nullptr);
  const auto* wide = static_cast<const int32_t*>(buffer);
  EXPECT_NE(std::search(wide, wide + 128, prompt.begin(), prompt.end()), wide + 128);

  ASSERT_TRUE(engine->updateKV(40));
  std::vector<int32_t> tokens = prompt;
  std::vector<float> logits;
  for (int s = 0; s < 48; ++s) {
    tokens.push_back(argmaxOf(last.data()));
    ASSERT_GT(engine->process(std::vector<int32_t>{tokens.back()}, logits, false), 0u) << engine->m_lastError;
    ASSERT_TRUE(engine->updateKV(tokens.size()));
    last.assign(logits.end() - kLmVocab, logits.end());
  }
  EXPECT_EQ(tokens, reference().greedy(prompt, 48));

  void* single = nullptr;
  EXPECT_EQ(engine->getIOBufferByName(single, "input_ids", false), 1);
  ASSERT_NE(single, nullptr);
  // (Graphs of several contexts share a buffer per tensor name.)
  EXPECT_EQ(*static_cast<const int32_t*>(single), tokens.back());
  EXPECT_FALSE(engine->failed()) << engine->m_lastError;
}

// An adaptor registered on a dynamic-load engine loads it and sees every step of a query, in
// order, before and after the step.
TEST_F(NspEngineBuffersSimTest, ARegisteredAdaptorSeesEveryStep) {
  const auto engine = makeEngine(true);
  ASSERT_FALSE(nsp->getModel());
  auto adaptor = std::make_shared<RecordingAdaptor>("rec");
  ASSERT_TRUE(engine->registerModelAdaptor(adaptor));
  ASSERT_TRUE(nsp->getModel());
  EXPECT_EQ(adaptor->setups, 1);
  EXPECT_TRUE(capture.logged("qnn-htp: Registering ModelIOAdaptor: rec"));

  // 40 prompt tokens in AR-32 steps (one full, one partial), then two single tokens.
  const std::vector<int32_t> prompt = lmPrompt(40);
  std::vector<float> logits;
  ASSERT_GT(engine->process(prompt, logits, false), 0u) << engine->m_lastError;
  ASSERT_TRUE(engine->updateKV(40));
  for (int32_t t : {5, 6}) {
    ASSERT_GT(engine->process(std::vector<int32_t>{t}, logits, false), 0u);
    ASSERT_TRUE(engine->updateKV(static_cast<size_t>(40 + (t - 4))));
  }
  struct Step {
    int32_t ar, nPast, nProcess;
    bool last;
  };
  const std::vector<Step> expected = {{32, 0, 32, false}, {32, 32, 8, true}, {1, 40, 1, true}, {1, 41, 1, true}};
  ASSERT_EQ(adaptor->prepared.size(), expected.size());
  ASSERT_EQ(adaptor->handled.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    for (const auto* info : {&adaptor->prepared[i], &adaptor->handled[i]}) {
      EXPECT_EQ(info->arSize, expected[i].ar);
      EXPECT_EQ(info->n_past, expected[i].nPast);
      EXPECT_EQ(info->n_process, expected[i].nProcess);
      EXPECT_EQ(info->isLast, expected[i].last);
    }
  }
}

}  // namespace nsp_engine_buffers_sim_test
}  // namespace
}  // namespace tevra::test
