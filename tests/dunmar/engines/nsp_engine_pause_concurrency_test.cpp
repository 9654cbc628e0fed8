// A pause from a second thread reaches the model while the "qnn-htp" engine runs a step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptedNspModel.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "NspEngineLmFixture.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/NspEngine.hpp"

namespace {
namespace nsp_engine_pause_concurrency_test {

using nlohmann::json;

TEST(NspEnginePauseTest, PauseFromAnotherThreadStopsTheRunningStep) {
  auto script = tevra::test::installScriptedModel();
  script->record = false;  // the call log is not shared between threads
  script->runUntilPaused = true;
  script->pauseSpins = ~uint64_t{0};
  auto env = tevra::test::makeTestEnv();
  auto ctx = dunmar::Context::create(env, "ctx0", json::object());
  dunmar::NspEngine engine(*ctx, json{{"type", "qnn-htp"}, {"model-list", {"a.bin"}}});

  size_t result = 99;
  std::thread step([&] {
    std::vector<float> logits;
    result = engine.process(std::vector<int32_t>{1, 2, 3}, logits, false);
  });
  while (!script->stepRunning.load(std::memory_order_acquire)) std::this_thread::yield();
  engine.pauseQuery();
  step.join();
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(engine.getKpis().process.count, 1u);
  dunmar::detail::setTestNspModelConstructor({});
}

// Holds the first step of a request after its outputs until the test lets it go, so that the
// pause is sure to come while the request is running and before its second step.
class FirstStepGate : public dunmar::ModelIOAdaptor {
 public:
  bool setup(std::shared_ptr<dunmar::Env>, dunmar::ModelIOSpec*) override { return true; }
  void handleOutputs(const dunmar::InferenceInfo& info, const dunmar::ModelIOSpec::TensorMap&) override {
    offsets.push_back(info.offset);  // the running thread's own record
    if (info.offset != 0) return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_held = true;
    m_changed.notify_all();
    m_changed.wait_for(lock, std::chrono::minutes(2), [this] { return m_released; });
  }
  const std::string& getName() const override { return m_name; }

  bool waitUntilHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::minutes(2), [this] { return m_held; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
  }

  std::vector<int32_t> offsets;

 private:
  std::string m_name = "first-step-gate";
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_held = false;
  bool m_released = false;
};

using LanguageModelPause = tevra::test::NspEngineLmTest;

// A 40-token prompt runs as an AR-32 step and an 8-token step: a pause sent during the first
// stops the request after 32 tokens; committing those and sending the rest finishes the prompt
// with the reference's last row.
TEST_F(LanguageModelPause, PauseFromAnotherThreadStopsTheRequestAfterItsFirstStep) {
  dunmar::detail::setTestNspModelConstructor({});
  const auto engine = makeEngine(false);
  ASSERT_NE(nsp, nullptr);
  ASSERT_TRUE(nsp->getModel());
  auto gate = std::make_shared<FirstStepGate>();
  ASSERT_TRUE(nsp->getModel()->registerModelIOAdaptor(gate));

  std::atomic<bool> held{false};
  std::thread pauser([&] {
    held.store(gate->waitUntilHeld());
    engine->pauseQuery();
    gate->release();
  });
  const std::vector<int32_t> prompt = tevra::test::lmPrompt(40);
  std::vector<float> logits;
  const size_t processed = engine->process(prompt, logits, true);
  pauser.join();
  ASSERT_TRUE(held.load());
  EXPECT_EQ(processed, 32u);
  EXPECT_EQ(gate->offsets, std::vector<int32_t>{0});
  EXPECT_FALSE(engine->failed()) << engine->m_lastError;
  EXPECT_EQ(nsp->getKpis().process.count, 1u);

  ASSERT_TRUE(engine->updateKV(32));
  ASSERT_EQ(engine->process(std::vector<int32_t>(prompt.begin() + 32, prompt.end()), logits, false), 1u)
      << engine->m_lastError;
  EXPECT_EQ(gate->offsets, (std::vector<int32_t>{0, 0}));
  ASSERT_EQ(logits.size(), tevra::test::kLmVocab);
  expectRowNear(logits.data(), reference().decode(prompt)[39], "resumed prompt");
}

// A pause request that no step consumed (the dialog honoured the pause at its own check) is
// dropped when the next query begins: the 40-token prompt then runs whole.
TEST_F(LanguageModelPause, AClearedPauseRequestLeavesTheNextRequestWhole) {
  dunmar::detail::setTestNspModelConstructor({});
  const auto engine = makeEngine(false);
  ASSERT_NE(nsp, nullptr);
  ASSERT_TRUE(nsp->getModel());
  engine->pauseQuery();
  engine->clearPauseRequest();
  const std::vector<int32_t> prompt = tevra::test::lmPrompt(40);
  std::vector<float> logits;
  ASSERT_EQ(engine->process(prompt, logits, false), 1u) << engine->m_lastError;
  EXPECT_FALSE(engine->failed()) << engine->m_lastError;
  ASSERT_EQ(logits.size(), tevra::test::kLmVocab);
  expectRowNear(logits.data(), reference().decode(prompt)[39], "whole prompt");
}

}  // namespace nsp_engine_pause_concurrency_test
}  // namespace
