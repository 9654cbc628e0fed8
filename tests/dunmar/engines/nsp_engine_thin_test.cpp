// The small operations of the "qnn-htp" engine over a scripted model: on-demand loading, the
// neutral answers without a model, the model fields they write and the engine state.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ScriptedEngineFixture.hpp"
#include "ScriptedNspModel.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/NspEngine.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"

namespace {
namespace nsp_engine_thin_test {

using dunmar::NspEngine;
using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::ModelScript;

// Reaches the stored engine state, which only engine-state sharing sets.
class StateEngine : public NspEngine {
 public:
  using NspEngine::NspEngine;
  // Stores the state directly in the member without going through applyEngineState, so a test can
  // give one to an engine that has no model.
  void give(std::shared_ptr<dunmar::EngineState> state) { m_engineState = std::move(state); }
};

using NspEngineThinTest = tevra::test::ScriptedEngineTest<StateEngine>;

// One cache operation to run on a fresh engine. The text in op is also the name the script records
// for the call and the key that makes it fail, so it must match the model's spelling.
struct OnDemand {
  const char* op;
  std::function<bool(NspEngine&)> call;
};

std::vector<OnDemand> onDemandRows() {
  // These are static because the returned lambdas capture nothing and run after this function has
  // returned; plain locals would be gone by then. The rows therefore share one set of buffers.
  static dunmar::CacheFileSpec spec;
  static std::vector<uint8_t> row{1, 2};
  static double scales[2];
  return {
      {"getCacheSpec", [](NspEngine& e) { return e.getCacheSpec(spec); }},
      {"getKVHead", [](NspEngine& e) { return e.getKVHead(spec, 0, 0, nullptr, scales); }},
      {"cacheEosEmbedding", [](NspEngine& e) { return e.cacheEosEmbedding(row); }},
      {"cacheEosPerLayerEmbedding", [](NspEngine& e) { return e.cacheEosPerLayerEmbedding(row); }},
  };
}

TEST_F(NspEngineThinTest, CacheOperationsLoadOnDemand) {
  for (const auto& row : onDemandRows()) {
    SCOPED_TRACE(row.op);
    // A new script per row starts with an empty call list, so front() and back() below speak of
    // this row's engine alone.
    script = tevra::test::installScriptedModel();
    // With true the engine comes back without a model, so the load seen below is caused by the
    // operation itself; make(false) hands out an engine that already has one.
    auto engine = make(true);
    EXPECT_TRUE(row.call(*engine));
    ASSERT_TRUE(engine->getModel());
    // Loading has to come before the operation: the first recorded call belongs to the load and
    // the last is the operation itself.
    EXPECT_EQ(script->calls.front(), "initializeModel");
    EXPECT_EQ(script->calls.back(), row.op);

    // The model's answer is the result.
    script->fails[row.op] = true;
    // The same engine is asked again, now with its model loaded, so the false comes from the
    // model's scripted answer and not from a load.
    EXPECT_FALSE(row.call(*engine));

    // A failing load passes on and the model is never asked.
    script = tevra::test::installScriptedModel();
    // Failing validation makes the load fail. The script must be set before the call below, since
    // that call is what starts the load.
    script->fails["validateModel"] = true;
    auto failing = make(true);
    EXPECT_THROW(row.call(*failing), std::runtime_error);
    EXPECT_EQ(std::count(script->calls.begin(), script->calls.end(), row.op), 0);
  }
}

TEST_F(NspEngineThinTest, WithoutAModelTheAnswersAreNeutralAndNothingLoads) {
  auto engine = make(true);
  std::atomic<int32_t> flag{0};
  EXPECT_FALSE(engine->isLongContextEnabled());
  EXPECT_FALSE(engine->isSharedEngine());
  EXPECT_FALSE(engine->setVisionParam({1, 2}));
  EXPECT_FALSE(engine->setExecutionPriority(1));
  EXPECT_EQ(engine->getMaxSingleTurnInputLength(), 0u);
  // These four calls return nothing to compare. The test is that they come back without a model to
  // write to, and that the checks at the end find neither a built model nor a log line.
  engine->setSyncFlag(&flag);
  engine->clearSyncFlag();
  engine->updatedEmbeddingLength(64);
  engine->pauseQuery();
  EXPECT_TRUE(script->built.empty());
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(NspEngineThinTest, ModelFieldsAndAnswersPassThrough) {
  auto engine = make(false, {{"shared-engine", true}});
  // The reference points into the model the engine holds, so writes made through the engine show
  // up here without asking for the model again.
  auto& model = *engine->getModel();
  std::atomic<int32_t> flag{0};

  engine->setSyncFlag(&flag);
  EXPECT_EQ(model.syncFlag, &flag);
  engine->clearSyncFlag();
  EXPECT_EQ(model.syncFlag, nullptr);
  engine->updatedEmbeddingLength(640);
  EXPECT_EQ(model.updatedEmbeddingLength, 640u);
  engine->setParallelMode(true);
  EXPECT_TRUE(model.engineFlag);
  EXPECT_TRUE(engine->isSharedEngine());
  EXPECT_TRUE(engine->isLongContextEnabled());
  // The value 77 is not set in this test and differs from the neutral 0 an engine without a model
  // gives, so it has to come from the model.
  EXPECT_EQ(engine->getMaxSingleTurnInputLength(), 77u);
  EXPECT_EQ(engine->getEmbeddingVectors(), 4096u);
  EXPECT_TRUE(engine->setVisionParam({1}));
  engine->pauseQuery();
  // The cast is unchecked; it holds because the fixture's engine builds the scripted model, and
  // paused() exists on that type alone.
  EXPECT_TRUE(static_cast<tevra::test::ScriptedNspModel&>(model).paused());
}

TEST_F(NspEngineThinTest, EngineStateIsSharedNotCopied) {
  auto engine = make(true);
  EXPECT_EQ(engine->getEngineState(), nullptr);
  auto state = std::make_shared<dunmar::EngineState>(env, nullptr);
  engine->give(state);
  const auto got = engine->getEngineState();
  EXPECT_EQ(got, state);
  // The three owners are state, the engine's member and got. Passing the pointer through give()
  // adds no lasting owner, because the parameter is moved into the member.
  EXPECT_EQ(state.use_count(), 3);
  EXPECT_TRUE(log.texts().empty());
}

TEST_F(NspEngineThinTest, SetKVHeadKeepsTheRefusal) {
  auto engine = make(false);
  dunmar::CacheFileSpec spec;
  double scales[2];
  EXPECT_FALSE(engine->setKVHead(spec, 0, 0, nullptr, scales));
  // The whole list is compared, so a second line in the log would fail the test as well.
  EXPECT_EQ(log.lines(), (std::vector<CapturingLogger::Line>{{1, "qnn-htp-engine does not support setKVHead"}}));
}

// A dialog's constructor asks these of engines that have not loaded yet.
TEST_F(NspEngineThinTest, DialogConstructionQueriesLoadOnDemand) {
  auto engine = make(true);
  dunmar::PerformanceProfile policy{};  // any value
  (void)engine->getPerformancePolicy(policy);
  ASSERT_TRUE(engine->getModel());
  // One query builds one model; the count is the base for the total of three at the end.
  EXPECT_EQ(script->built.size(), 1u);

  std::string dataType;
  double scale = 0;
  int32_t offset = -1;
  uint64_t width = 0;
  // A new engine is needed, because the first one has its model by now and would not show that
  // this query loads too.
  auto fresh = make(true);
  fresh->getTensorParam(0, dataType, scale, offset, width);
  EXPECT_EQ(dataType, "QNN_DATATYPE_FLOAT_32");
  EXPECT_EQ(width, 4u);
  EXPECT_EQ(script->calls.back(), "getTensorParam 0");

  auto third = make(true);
  EXPECT_EQ(third->getModelInputType(), 1u);
  EXPECT_TRUE(third->getModel());
  // The script was not replaced in between, so its list has grown by one model for each of the
  // three engines.
  EXPECT_EQ(script->built.size(), 3u);
}

TEST_F(NspEngineThinTest, SettingsSetAndGetTheKvPrefix) {
  auto engine = make(false);
  auto& model = *engine->getModel();
  // Both fields are cleared first so that the checks below don't depend on the values a new model
  // starts with.
  model.kvPrefixOffset = 0;
  model.kvPrefixSkip = 0;
  EXPECT_TRUE(engine->set({{"kv-prefix-skip", 5}}));
  EXPECT_EQ(model.kvPrefixSkip, 5u);
  // Setting one key leaves the other field as it was.
  EXPECT_EQ(model.kvPrefixOffset, 0u);
  // An unknown key, and below it a value that is not an object, are answered with false and not
  // with an exception.
  EXPECT_FALSE(engine->set({{"other", 1}}));
  EXPECT_FALSE(engine->set(json::array({1, 2})));
  // A text is not converted to a number, even when it reads like one: the JSON library's type
  // error reaches the caller. The get() that follows shows the offset still at 0.
  EXPECT_THROW(engine->set({{"kv-prefix-offset", "5"}}), json::type_error);
  EXPECT_EQ(engine->get(), json({{"kv-prefix-offset", 0}, {"kv-prefix-skip", 5}}));
  // A fractional number is accepted and loses its fraction in the conversion to an integer, so 2.9
  // is stored as 2.
  EXPECT_TRUE(engine->set({{"kv-prefix-offset", 2.9}}));
  EXPECT_EQ(model.kvPrefixOffset, 2u);
}

TEST_F(NspEngineThinTest, WithoutAModelSettingsAndStateLoadOnDemand) {
  auto engine = make(true);
  EXPECT_TRUE(engine->set({{"kv-prefix-skip", 1}}));
  EXPECT_EQ(script->built.size(), 1u);
  // The offset was not set here, so the expected value is read from the model; the skip of 1 shows
  // that the setting reached the model loaded for it.
  EXPECT_EQ(engine->get(), json({{"kv-prefix-offset", engine->getModel()->kvPrefixOffset}, {"kv-prefix-skip", 1}}));

  // A failing load is answered with the refusal value, never an exception; no model is left.
  struct Refusal {
    // Used for the trace alone, unlike the op of the rows above, which also drives the script.
    const char* op;
    // Returns json so that the bool of set and applyEngineState and the object of get fit one
    // table; the bools are wrapped in the rows.
    std::function<json(NspEngine&)> call;
    json answer;
  };
  const auto state = std::make_shared<dunmar::EngineState>(env, nullptr);
  const std::vector<Refusal> rows{
      {"set", [](NspEngine& e) { return json(e.set({{"kv-prefix-skip", 1}})); }, false},
      {"get", [](NspEngine& e) { return e.get(); }, false},
      {"applyEngineState", [&](NspEngine& e) { return json(e.applyEngineState(state)); }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.op);
    script = tevra::test::installScriptedModel();
    script->fails["validateModel"] = true;
    auto failing = make(true);
    // Starts as JSON null, which differs from false, so a call that threw before assigning could
    // not pass the comparison below.
    json answer;
    EXPECT_NO_THROW(answer = row.call(*failing));
    EXPECT_EQ(answer, row.answer);
    EXPECT_FALSE(failing->getModel());
    // For the applyEngineState row this shows that a state offered to an engine whose load failed
    // is not kept.
    EXPECT_EQ(failing->getEngineState(), nullptr);
  }
}

TEST_F(NspEngineThinTest, ARefusedTakeOverIsReportedAndMarksTheEngine) {
  auto engine = make(false);
  auto state = std::make_shared<dunmar::EngineState>(env, nullptr);
  // Counted just before the call, so the check below measures what the engine adds: one owner,
  // from 1 to 2.
  const long before = state.use_count();
  (void)engine->applyEngineState(state);
  EXPECT_EQ(engine->getEngineState(), state);
  EXPECT_EQ(state.use_count(), before + 1);

  // The model refuses an empty state: the engine says so and keeps the model's text.
  engine->m_error.store(false);
  // Planted in the model beforehand; finding the same text in the engine's own m_lastError shows
  // that it was carried over.
  engine->getModel()->m_lastError = "refused by the model";
  EXPECT_FALSE(engine->applyEngineState(nullptr));
  EXPECT_TRUE(engine->m_error.load());
  EXPECT_EQ(engine->m_lastError, "refused by the model");
}

}  // namespace nsp_engine_thin_test
}  // namespace
