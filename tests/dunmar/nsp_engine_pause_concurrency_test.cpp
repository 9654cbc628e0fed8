// A pause from a second thread reaches the model while the "qnn-htp" engine runs a step.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptedNspModel.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/Context.hpp"
#include "dunmar/Env.hpp"
#include "dunmar/NspEngine.hpp"

namespace {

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

}  // namespace
