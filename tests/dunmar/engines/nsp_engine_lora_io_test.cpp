// The "qnn-htp" engine's LoRA, adaptor and caller-buffer operations over a scripted model:
// the refusals without a model, the routing by LoRA version, adaptor registration with its
// on-demand load, and the buffers handed through unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptedEngineFixture.hpp"
#include "ScriptedNspModel.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "models/NspModelFixture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"

namespace {
namespace nsp_engine_lora_io_test {

using dunmar::NspEngine;
using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::ModelScript;
using Line = CapturingLogger::Line;

constexpr int32_t kErrorLevel = 1;
constexpr int32_t kVerboseLevel = 4;

class NspEngineLoraIOTest : public tevra::test::ScriptedEngineTest<> {
 protected:
  std::vector<Line> errorLines() const {
    std::vector<Line> out;
    for (const auto& l : log.lines())
      if (l.level == kErrorLevel) out.push_back(l);
    return out;
  }
};

struct Unloaded {
  const char* op;
  std::function<bool(NspEngine&)> refused;  // true when the answer is the refusal
  const char* error;                        // the error line, or null for none
};

// Every operation of an engine without a model: its refusal, its one error line (or none),
// and no load.
TEST_F(NspEngineLoraIOTest, WithoutAModelEachOperationRefuses) {
  const int32_t ids[2] = {1, 2};
  const std::vector<Unloaded> rows = {
      {"applyLoraAdapter", [](NspEngine& e) { return !e.applyLoraAdapter("a"); },
       "qnn-htp: applyLoraAdapter failed model not initialized"},
      {"setLoraStrength", [](NspEngine& e) { return !e.setLoraStrength("alpha", 0.5f); },
       "qnn-htp: applyLoraStrength failed model not initialized"},
      {"setLoraStrength2D", [](NspEngine& e) { return !e.setLoraStrength2D("alpha", {{0.5f}}); },
       "qnn-htp: applyLoraStrength failed model not initialized"},
      {"releaseLoraAdapter", [](NspEngine& e) { return !e.releaseLoraAdapter("a"); },
       "qnn-htp: releaseLoraAdapter failed model not initialized"},
      {"setInputBufferData",
       [&](NspEngine& e) { return e.setInputBufferData(0, ids, sizeof ids, json::object()) == 0; },
       "qnn-htp: failed to set Input."},
      {"getOutputBufferData",
       [](NspEngine& e) { return !e.getOutputBufferData(1, 0, [](void*, size_t, json&) { return true; }); },
       "qnn-htp: failed to get output."},
      {"getAppliedLoraAdapter", [](NspEngine& e) { return e.getAppliedLoraAdapter().empty(); }, nullptr},
      {"getTokenMapFilePath", [](NspEngine& e) { return e.getTokenMapFilePath().empty(); }, nullptr},
      {"setCrossAttentionHiddenStates",
       [](NspEngine& e) { return !e.setCrossAttentionHiddenStates({1.0f, 2.0f}); }, nullptr},
  };
  auto engine = make(true, {{"draft-token-map", "map.json"}});
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op);
    log.clear();
    EXPECT_TRUE(row.refused(*engine));
    const std::vector<Line> expected =
        row.error ? std::vector<Line>{{kErrorLevel, row.error}} : std::vector<Line>{};
    EXPECT_EQ(errorLines(), expected);
  }
  EXPECT_TRUE(script->built.empty());
  EXPECT_FALSE(engine->getModel());
}

// Weight-file adapters (version 1) go to the weight path of the model, every other version to
// the binary-section path; the model's refusal (here: no adapter configuration) is the answer.
TEST_F(NspEngineLoraIOTest, TheLoraVersionChoosesTheModelPath) {
  const struct {
    int version;
    const char* modelLine;
  } rows[] = {
      {1, "qnn-htp: LoRA config is not enable for input weights"},
      {2, "qnn-htp: Lora config is not enable for adapters"},
      {0, "qnn-htp: Lora config is not enable for adapters"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.version);
    script = tevra::test::installScriptedModel();
    script->loraVersion = row.version;
    auto engine = make(false);
    EXPECT_FALSE(engine->applyLoraAdapter("a"));
    EXPECT_EQ(errorLines(), (std::vector<Line>{{kErrorLevel, row.modelLine}}));
    EXPECT_TRUE(engine->getAppliedLoraAdapter().empty());
  }
}

// With a model the strengths and the release are the model's: a model without an adapter
// configuration has no strength to write (true) and no adapter to release (its refusal).
TEST_F(NspEngineLoraIOTest, WithAModelStrengthsAndReleaseAreTheModels) {
  auto engine = make(false);
  EXPECT_TRUE(engine->setLoraStrength("alpha", 0.25f));
  EXPECT_TRUE(engine->setLoraStrength2D("alpha", {{0.25f, 0.5f}}));
  EXPECT_FALSE(engine->releaseLoraAdapter("a"));
  EXPECT_EQ(errorLines(), (std::vector<Line>{{kErrorLevel, "qnn-htp: Lora config is not enabled for adapters"}}));
}

TEST_F(NspEngineLoraIOTest, AnEmptyAdaptorIsRefusedWithoutLoading) {
  auto engine = make(true);
  EXPECT_FALSE(engine->registerModelAdaptor(nullptr));
  EXPECT_EQ(log.lines(), (std::vector<Line>{{kErrorLevel, "qnn-htp: Cannot register null ModelIOAdaptor"}}));
  EXPECT_TRUE(script->built.empty());
}

TEST_F(NspEngineLoraIOTest, AnAdaptorLoadsTheDynamicEngineAndIsRegistered) {
  auto engine = make(true);
  auto adaptor = std::make_shared<tevra::test::RecordingAdaptor>("rec");
  EXPECT_TRUE(engine->registerModelAdaptor(adaptor));
  ASSERT_TRUE(engine->getModel());
  EXPECT_EQ(script->calls.front(), "initializeModel");
  EXPECT_EQ(script->calls.back(), "registerModelIOAdaptor");
  EXPECT_EQ(script->lastName, "rec");
  EXPECT_TRUE(log.logged("qnn-htp: Registering ModelIOAdaptor: rec"));
  for (const auto& l : log.lines()) {
    if (l.text == "qnn-htp: Registering ModelIOAdaptor: rec") {
      EXPECT_EQ(l.level, kVerboseLevel);
    }
  }

  // The model's refusal is the answer; the engine keeps its model.
  script->fails["registerModelIOAdaptor"] = true;
  EXPECT_FALSE(engine->registerModelAdaptor(adaptor));
  EXPECT_EQ(script->built.size(), 1u);
}

TEST_F(NspEngineLoraIOTest, AFailedLoadRefusesTheAdaptorAndTheBufferLookUp) {
  script->fails["validateModel"] = true;
  auto engine = make(true);
  EXPECT_FALSE(engine->registerModelAdaptor(std::make_shared<tevra::test::RecordingAdaptor>("rec")));
  EXPECT_EQ(errorLines(),
            (std::vector<Line>{{kErrorLevel, "qnn-htp: Failed to load model for ModelIOAdaptor registration"}}));
  EXPECT_FALSE(log.logged("qnn-htp: Registering ModelIOAdaptor: rec"));

  int stale = 0;
  void* buffer = &stale;
  EXPECT_EQ(engine->getIOBufferByName(buffer, "input_ids", true), 0);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_FALSE(engine->getModel());
}

TEST_F(NspEngineLoraIOTest, BuffersPassToTheModelUnchanged) {
  auto engine = make(true, {{"draft-token-map", "draft-map.json"}});
  int cell = 0;
  script->ioBuffer = &cell;

  // The look-up loads on demand and hands the name and flag through.
  void* buffer = nullptr;
  EXPECT_EQ(engine->getIOBufferByName(buffer, "input_ids", true), 128);
  EXPECT_EQ(buffer, &cell);
  EXPECT_EQ(script->lastName, "input_ids");
  EXPECT_TRUE(script->lastPrompt);
  // A name the model does not know leaves no stale address behind.
  script->ioBuffer = nullptr;
  buffer = &cell;
  EXPECT_EQ(engine->getIOBufferByName(buffer, "nothing", false), 128);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_FALSE(script->lastPrompt);

  const std::vector<int32_t> ids(40, 7);
  const json description = {{"dimensions", {40}}, {"data-type", "int32_t"}};
  EXPECT_EQ(engine->setInputBufferData(0, ids.data(), ids.size() * 4, description), 40u);
  EXPECT_EQ(script->lastKind, 0u);
  EXPECT_EQ(script->lastData, ids.data());
  EXPECT_EQ(script->lastSize, 160u);
  EXPECT_EQ(script->lastDescription, description);
  script->inputResult = 0;
  EXPECT_EQ(engine->setInputBufferData(0, ids.data(), ids.size() * 4, description), 0u);

  std::vector<float> seen;
  json seenDescription;
  EXPECT_TRUE(engine->getOutputBufferData(1, 9, [&](void* data, size_t bytes, json& d) {
    const auto* f = static_cast<const float*>(data);
    seen.assign(f, f + bytes / sizeof(float));
    seenDescription = d;
    return true;
  }));
  EXPECT_EQ(script->calls.back(), "getOutput 1 9");
  EXPECT_EQ(seen, script->output);
  EXPECT_EQ(seenDescription["data-type"], "float32");
  EXPECT_FALSE(engine->getOutputBufferData(1, 0, [](void*, size_t, json&) { return false; }));

  EXPECT_TRUE(engine->setCrossAttentionHiddenStates({1.0f, 2.0f}));
  EXPECT_EQ(script->lastStates, (std::vector<float>{1.0f, 2.0f}));
  script->crossAttentionResult = false;
  EXPECT_FALSE(engine->setCrossAttentionHiddenStates({}));
  EXPECT_TRUE(log.logged("NspEngine::setCrossAttentionHiddenStates"));
  EXPECT_TRUE(errorLines().empty());
}

}  // namespace nsp_engine_lora_io_test
}  // namespace
