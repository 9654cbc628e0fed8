// Tests of the "qnn-htp" engine over the scripted model: an environment with a capturing
// logger, and engines of a given type whose construction leaves no call or line behind.
#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ScriptedNspModel.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/NspEngine.hpp"

namespace tevra::test {

template <class EngineType = dunmar::NspEngine>
class ScriptedEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = installScriptedModel();
    env = makeTestEnv();
    env->addLogger(log.logger());
    ctx = dunmar::Context::create(env, "ctx0", nlohmann::json::object());
  }
  void TearDown() override { dunmar::detail::setTestNspModelConstructor({}); }

  std::unique_ptr<EngineType> make(bool dynamicLoad, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json config = {{"type", "qnn-htp"}, {"model-list", {"a.bin"}}, {"dynamic-load", dynamicLoad}};
    config.update(extra);
    auto engine = std::make_unique<EngineType>(*ctx, config);
    script->calls.clear();
    log.clear();
    return engine;
  }

  CapturingLogger log{4};
  std::shared_ptr<ModelScript> script;
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
};

}  // namespace tevra::test
