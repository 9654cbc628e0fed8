// Loading, unloading and destruction of the "qnn-htp" engine over a scripted model: the set-up
// order, the failure texts, what a failed load leaves behind and the KPI entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptedNspModel.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/NspEngine.hpp"

namespace {
namespace nsp_engine_load_test {

using dunmar::NspEngine;
using dunmar::detail::NspModelKind;
using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::ModelScript;

// Both tests that use this list compare it with the whole of script->calls, so an added, missing
// or swapped set-up call fails them.
const std::vector<std::string> kSetUpOrder = {
    "initializeModel",          "validateModel",    "initializeIOTensors",
    "initializeUnconnectedInputs", "initializeKVManager", "initializeTensorPointers",
    "calculate_rope_embeddings", "loadLmHeadWeights"};

// Each test gets its own script, environment and context. The script is shared with the models
// built through the installed constructor, so a test can set failures before a load and read the
// record after the engine has gone.
class NspEngineLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = tevra::test::installScriptedModel();
    env = tevra::test::makeTestEnv();
    env->addLogger(log.logger());
    ctx = dunmar::Context::create(env, "ctx0", json{{"n-ctx", 1024}});
  }
  // The constructor hook is not tied to one engine, so it is emptied here to keep this test's
  // script from serving later tests.
  void TearDown() override { dunmar::detail::setTestNspModelConstructor({}); }

  // Entries in `extra` replace defaults with the same key. With `dynamicLoad` false the load runs
  // inside the engine's constructor, so a failing step throws out of this call and no engine is
  // returned.
  std::unique_ptr<NspEngine> make(bool dynamicLoad, const json& extra = json::object()) {
    json config = {{"type", "qnn-htp"}, {"model-list", {"a.bin"}}, {"dynamic-load", dynamicLoad}};
    config.update(extra);
    return std::make_unique<NspEngine>(*ctx, config);
  }
  bool logged(const std::string& text) const { return log.logged(text); }
  // Index of the first line equal to the text, or -1.
  long lineOf(const std::string& text) const {
    // The local copy keeps both iterators on one container and valid until the index is computed.
    const auto texts = log.texts();
    const auto it = std::find(texts.begin(), texts.end(), text);
    return it == texts.end() ? -1 : static_cast<long>(it - texts.begin());
  }

  // Declared first and so destroyed last: the environment that was given its logger goes before
  // it.
  CapturingLogger log{4};
  std::shared_ptr<ModelScript> script;
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
};

TEST_F(NspEngineLoadTest, ConstructorLoadsAndRunsTheSetUpStepsInOrder) {
  auto engine = make(false);
  ASSERT_TRUE(engine->getModel());
  EXPECT_EQ(script->calls, kSetUpOrder);
  EXPECT_EQ(engine->getKpis().load.count, 1u);
  const long loading = lineOf("qnn-htp: loading model");
  const long validated = lineOf("qnn-htp: model has been validated!");
  // Needed beside the order check, because a missing loading line gives -1 and any validated line
  // would still compare greater.
  EXPECT_GE(loading, 0);
  EXPECT_GT(validated, loading);
}

TEST_F(NspEngineLoadTest, DynamicLoadWaitsForTheFirstLoad) {
  auto engine = make(true);
  EXPECT_FALSE(engine->getModel());
  EXPECT_TRUE(script->built.empty());
  EXPECT_EQ(engine->getKpis().load.count, 0u);
  EXPECT_TRUE(engine->load());
  EXPECT_TRUE(engine->getModel());
  EXPECT_EQ(script->calls, kSetUpOrder);
}

// One failing load: `step` is the call to fail, `text` the complete exception message, and
// `validatedLogged` tells whether the validation line comes before the failure. It is false up to
// initializeIOTensors and true from initializeKVManager on, so the line is logged between those
// two steps.
struct FailingStep {
  const char* step;
  int loraVersion;
  const char* text;
  bool validatedLogged;
};

TEST_F(NspEngineLoadTest, EachFailingStepThrowsItsTextAndLeavesNoModel) {
  const FailingStep rows[] = {
      {"initializeModel", 0, "Failure to initialize model. E", false},
      {"validateModel", 0, "Error validating model. Please check your I/O. E", false},
      {"initializeIOTensors", 0, "Error in setting up IO Tensors. E", false},
      {"initializeKVManager", 0, "Error initializing KVCache managers: E", true},
      {"initializeTensorPointers", 0, "Error : Could not find I/O tensors in loaded graphs. E", true},
      {"calculate_rope_embeddings", 0, "Error : Could not load precomputed position ids", true},
      {"flush", 1, "Error : Failed to flush the lora buffers", true},
      {"loadLmHeadWeights", 0, "Error : Could not load lmhead weight input", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    // A new script for each row restarts the `built` and `alive` records, which the counts below
    // rely on.
    script = tevra::test::installScriptedModel();
    log.clear();
    script->loraVersion = row.loraVersion;
    if (std::string(row.step) == "flush") {
      script->hasLoraWeights = false;  // the base's flush refuses graphs without LoRA inputs
    } else {
      script->fails[row.step] = true;
    }
    // The load has to be deferred: a throw from the constructor would leave no engine to inspect
    // or to load again.
    auto engine = make(true);
    try {
      engine->load();
      ADD_FAILURE() << "load did not throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), row.text);
    }
    EXPECT_FALSE(engine->getModel());
    EXPECT_EQ(script->alive, 0);
    EXPECT_EQ(logged("qnn-htp: model has been validated!"), row.validatedLogged);
    EXPECT_EQ(engine->getKpis().load.count, 0u);

    // The next load starts again with a new model.
    script->fails.clear();
    // Matters for the flush row, whose LoRA version is still 1, so the second load goes through
    // the flush again and must now pass it.
    script->hasLoraWeights = true;
    EXPECT_TRUE(engine->load());
    EXPECT_TRUE(engine->getModel());
    // One model from the failed attempt and one from the retry, while the load KPI counts the
    // successful one alone.
    EXPECT_EQ(script->built.size(), 2u);
    EXPECT_EQ(engine->getKpis().load.count, 1u);
  }
}

TEST_F(NspEngineLoadTest, TheLoraFlushRunsForWeightFileAdaptersOnly) {
  for (const int version : {0, 2}) {
    SCOPED_TRACE(version);
    script->loraVersion = version;
    script->hasLoraWeights = false;  // a flush would fail
    EXPECT_TRUE(make(true)->load());
  }
}

TEST_F(NspEngineLoadTest, ConstructorFailuresDestroyTheModel) {
  script->fails["initializeTensorPointers"] = true;
  // A throwing constructor means the engine's own destructor never runs, so the count below shows
  // that the model is released without it.
  EXPECT_THROW(make(false), std::runtime_error);
  EXPECT_EQ(script->alive, 0);

  // The model's own constructor failure passes unchanged.
  script->fails = {{"construct", true}};
  try {
    make(false);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "model constructor failed");
  }
}

TEST_F(NspEngineLoadTest, SecondLoadChangesNothing) {
  auto engine = make(false);
  const auto* model = engine->getModel().get();
  log.clear();
  EXPECT_TRUE(engine->load());
  EXPECT_EQ(engine->getModel().get(), model);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(engine->getKpis().load.count, 1u);
  // An equal address alone could also come from a new model placed in freed memory; the build
  // count rules that out.
  EXPECT_EQ(script->built.size(), 1u);
}

TEST_F(NspEngineLoadTest, UnloadAlwaysSucceedsAndCounts) {
  auto engine = make(false);
  EXPECT_TRUE(engine->unload());
  EXPECT_FALSE(engine->getModel());
  EXPECT_EQ(script->alive, 0);
  EXPECT_EQ(engine->getKpis().unload.count, 1u);

  log.clear();
  EXPECT_TRUE(engine->unload());  // already unloaded
  // An unload with no model still logs its line and raises the KPI count to 2.
  EXPECT_EQ(log.texts(), std::vector<std::string>{"qnn-htp: unloading model"});
  EXPECT_EQ(engine->getKpis().unload.count, 2u);

  EXPECT_TRUE(engine->load());  // and loads again
  EXPECT_EQ(script->built.size(), 2u);
}

TEST_F(NspEngineLoadTest, DestroyingALoadedEngineUnloadsIt) {
  auto engine = make(false);
  // Drops the lines of the load, so the exact comparison below sees only what destruction logs, in
  // its order.
  log.clear();
  engine.reset();
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{"qnn-htp: destroyed", "qnn-htp: unloading model"}));
  EXPECT_EQ(script->alive, 0);
}

// The match is case-sensitive: "Image" gives a language model just as "text" does.
TEST_F(NspEngineLoadTest, ModelTypeChoosesTheModelClass) {
  const struct {
    const char* type;
    NspModelKind kind;
  } rows[] = {{"image", NspModelKind::IMAGE},
              {"Image", NspModelKind::LANGUAGE},
              {"text", NspModelKind::LANGUAGE}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.type);
    // The rows share one script, so without this the first entry would stay that of the first row.
    script->built.clear();
    make(false, {{"model-type", row.type}});
    ASSERT_EQ(script->built.size(), 1u);
    EXPECT_EQ(script->built[0], row.kind);
  }
}

TEST_F(NspEngineLoadTest, ModelsSeeTheEngineParameters) {
  json seen;
  dunmar::detail::setTestNspModelConstructor(
      [&](NspModelKind, const std::shared_ptr<dunmar::Env>& e, dunmar::NspEngineParams& p)
          -> std::unique_ptr<dunmar::QnnNspBaseModel> {
        // Comparing the shared pointers checks for the same environment object, not an equal one.
        // If the hook never ran, `seen` would stay null and the final comparison would fail.
        seen = {{"same-env", e == env}, {"kv-dim", p.kvDim}};
        // A working scripted model is still returned so that the constructor's load can finish.
        return std::make_unique<tevra::test::ScriptedNspModel>(e, p, script);
      });
  auto engine = make(false, {{"kv-dim", 96}});
  EXPECT_EQ(seen, (json{{"same-env", true}, {"kv-dim", 96}}));
}

}  // namespace nsp_engine_load_test
}  // namespace
