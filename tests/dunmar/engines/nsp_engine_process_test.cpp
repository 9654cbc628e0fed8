// Per-step operations of the "qnn-htp" engine over a scripted model: routing of the process
// forms, failure propagation, KV updates with the context-size check, reset and the token
// checkpoints with the prefix rewind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Exception.hpp"
#include "ScriptedNspModel.hpp"
#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/engines/NspEngine.hpp"

namespace {
namespace nsp_engine_process_test {

using dunmar::NspEngine;
using dunmar::Tensor;
using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::ModelScript;
using Checkpoints = std::vector<std::pair<int32_t, int32_t>>;

// Fixture that runs a real NspEngine over a scripted model. The script records the calls and
// arguments the engine makes and dictates their results, so each test compares the script's
// record, the captured log lines and the engine's own state after a call. A test that installs a
// second script must do so before it calls make, because an engine works with the script installed
// when it was made.
class NspEngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script = tevra::test::installScriptedModel();
    env = tevra::test::makeTestEnv();
    env->addLogger(log.logger());
    // These two values are used further down: 1024 is the last position updateKV accepts, and 99
    // is the token that ends the end-of-sequence row of the rewind test.
    ctx = dunmar::Context::create(env, "ctx0", json{{"n-ctx", 1024}, {"eos-token", 99}});
  }
  // The constructor hook is global to the process, so it has to be emptied here, or engines made
  // by later tests in the same binary would still get the scripted model.
  void TearDown() override { dunmar::detail::setTestNspModelConstructor({}); }

  // With dynamicLoad false the model exists once the engine is constructed; with true it is absent
  // until an operation loads it. Calls and log lines of the construction are dropped, so exact
  // comparisons in the tests see only what the test itself caused.
  std::unique_ptr<NspEngine> make(bool dynamicLoad = false) {
    const json config = {{"type", "qnn-htp"}, {"model-list", {"a.bin"}}, {"dynamic-load", dynamicLoad}};
    auto engine = std::make_unique<NspEngine>(*ctx, config);
    script->calls.clear();
    log.clear();
    return engine;
  }
  bool logged(const std::string& text) const { return log.logged(text); }
  bool loggedStart(const std::string& prefix) const { return log.loggedPrefix(prefix); }

  // Declared first and so destroyed last, after the environment that was given its logger.
  CapturingLogger log{4};
  std::shared_ptr<ModelScript> script;
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
};

// Table of the process overloads. A float vector as output leads to runA, a tensor to runB, and a
// list of query lengths to runBatch, whether the input is tokens or embeddings. The model's result
// must come back unchanged.
TEST_F(NspEngineProcessTest, EveryFormReachesItsModelRunWithItsArguments) {
  const std::vector<int32_t> tokens{1, 2, 3};
  const std::vector<int32_t> map{0, 1, 1};
  const std::vector<uint8_t> emb{9, 8, 7, 6};
  const std::vector<uint8_t> perLayer{5, 5};
  const std::vector<uint64_t> lengths{2, 1};
  const std::vector<int32_t> selection{4};
  // Only the address matters: the test checks that this pointer reaches the model, not what it
  // points to.
  const int feature = 0;
  std::vector<float> floats;
  Tensor tensor;
  std::vector<Tensor> tensors(2);

  // One overload: the call to make, the model run it must end in, and the arguments that run must
  // receive. An empty vector means the engine must pass nothing for that argument.
  struct Row {
    const char* form;
    std::function<size_t(NspEngine&)> call;
    const char* run;
    std::vector<int32_t> tokens;
    std::vector<uint8_t> embeddings;
    std::vector<uint8_t> perLayer;
    std::vector<int32_t> map;
    bool logitsAll;
  };
  const Row rows[] = {
      {"tokens floats", [&](NspEngine& e) { return e.process(tokens, floats, true); }, "runA", tokens, {}, {}, {}, true},
      {"tokens tensor", [&](NspEngine& e) { return e.process(tokens, tensor, false); }, "runB", tokens, {}, {}, {}, false},
      {"batch", [&](NspEngine& e) { return e.process(tokens, lengths, tensors, false); }, "runBatch", tokens, {}, {}, {}, false},
      {"tokens map floats", [&](NspEngine& e) { return e.process(tokens, map, floats, false); }, "runA", tokens, {}, {}, map, false},
      {"embeddings map floats", [&](NspEngine& e) { return e.process(emb, map, floats, true); }, "runA", {}, emb, {}, map, true},
      {"tokens map tensor", [&](NspEngine& e) { return e.process(tokens, map, tensor, true); }, "runB", tokens, {}, {}, map, true},
      {"batch map", [&](NspEngine& e) { return e.process(tokens, map, lengths, tensors, true); }, "runBatch", tokens, {}, {}, map, true},
      {"embeddings map tensor", [&](NspEngine& e) { return e.process(emb, map, tensor, false); }, "runB", {}, emb, {}, map, false},
      {"per-layer", [&](NspEngine& e) { return e.process(emb, perLayer, map, tensor, false); }, "runB", {}, emb, perLayer, map, false},
      {"embedding bytes", [&](NspEngine& e) { return e.process(emb.data(), emb.size(), map, tensor, true); }, "runB", {}, emb, {}, map, true},
      {"forwarder", [&](NspEngine& e) { return e.process(tokens); }, "runB", tokens, {}, {}, {}, false},
      {"features floats", [&](NspEngine& e) { return e.process(emb, &feature, selection, 3, true, map, floats, false); }, "runA", {}, emb, {}, map, false},
      {"features tensor", [&](NspEngine& e) { return e.process(emb, &feature, selection, 3, true, map, tensor, true); }, "runB", {}, emb, {}, map, true},
  };
  auto engine = make();
  // A value other than 0 or 1, so a form that returned a plain success flag instead of the model's
  // count would be noticed.
  script->runResult = 5;
  uint64_t kpis = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.form);
    // Only the call list is cleared. The last arguments stay from the row before, so an expected
    // empty vector also proves that the run replaced them: the first embeddings row must find the
    // tokens of the earlier rows gone.
    script->calls.clear();
    EXPECT_EQ(row.call(*engine), 5u);
    EXPECT_EQ(script->calls, std::vector<std::string>{row.run});
    EXPECT_EQ(script->lastTokens, row.tokens);
    EXPECT_EQ(script->lastEmbeddings, row.embeddings);
    EXPECT_EQ(script->lastPerLayer, row.perLayer);
    EXPECT_EQ(script->lastAttentionMap, row.map);
    EXPECT_EQ(script->lastLogitsAll, row.logitsAll);
    // Each form counts exactly once, the forwarding one included, which would show 2 if both
    // overloads counted.
    EXPECT_EQ(engine->getKpis().process.count, ++kpis);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    const bool featureForm = std::string(row.form).rfind("features", 0) == 0;
    // Forms without features must hand over a null pointer, not the one left from another call.
    EXPECT_EQ(script->lastFeatures, featureForm ? &feature : nullptr);
    if (featureForm) {
      EXPECT_EQ(script->lastSelection, selection);
      EXPECT_EQ(script->lastStart, 3);
      EXPECT_TRUE(script->lastDraft);
    }
    if (std::string(row.run) == "runBatch") {
      EXPECT_EQ(script->lastLengths, lengths);
    }
  }
  // The batch run may rewrite its queries; the caller's tokens stay.
  EXPECT_EQ(tokens, (std::vector<int32_t>{1, 2, 3}));
  EXPECT_FALSE(engine->failed());
}

TEST_F(NspEngineProcessTest, StepLinesAreVerbose) {
  auto engine = make();
  std::vector<float> floats;
  std::vector<Tensor> tensors(1);
  engine->process(std::vector<int32_t>{1, 2}, floats, false);
  EXPECT_TRUE(logged("qnn-htp: inference start: n_tokens 2"));
  EXPECT_TRUE(loggedStart("qnn-htp: inference complete : "));
  engine->process(std::vector<int32_t>{1}, std::vector<uint64_t>{1}, tensors, false);
  EXPECT_TRUE(loggedStart("qnn-htp: multi-batch inference complete : "));
  // Holds for every captured line, which works because make cleared whatever the construction
  // logged.
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, 4) << line.text;
}

// The script reports a failed state and still returns 3. The engine copies the model's error text
// and sets its error flag, but not the fatal one, and does not turn the result into 0.
TEST_F(NspEngineProcessTest, AModelFailureBecomesTheEnginesAndTheResultPasses) {
  auto engine = make();
  script->runFailsState = true;
  script->runResult = 3;
  script->lastError = "graph execution failed";
  std::vector<float> floats;
  EXPECT_EQ(engine->process(std::vector<int32_t>{1}, floats, false), 3u);
  EXPECT_TRUE(engine->m_error.load());
  EXPECT_FALSE(engine->m_fatal.load());
  EXPECT_EQ(engine->m_lastError, "graph execution failed");
}

// These two forms have no count to pass on: success is 1, and a false or zero answer from the
// model becomes 0 with the engine's own error text. Each row first succeeds and then fails on the
// same engine.
TEST_F(NspEngineProcessTest, ZeroImageOrPresetResultIsAFailure) {
  const std::unordered_map<std::string, std::vector<uint8_t>> pixels{{"pixel_values", {1, 2}}};
  struct Row {
    const char* form;
    std::function<size_t(NspEngine&)> call;
    std::function<void()> fail;
  };
  std::vector<uint8_t> out;
  const Row rows[] = {
      {"image", [&](NspEngine& e) { return e.process(pixels, out); }, [&] { script->imageResult = false; }},
      {"preset", [&](NspEngine& e) { return e.processPresetInput(json{{"k", 1}}); }, [&] { script->presetResult = 0; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.form);
    // A new script per row removes the failure set by the row before. The row lambdas capture the
    // fixture and not the script, so their fail step changes this new one.
    script = tevra::test::installScriptedModel();
    auto engine = make();
    EXPECT_EQ(row.call(*engine), 1u);
    EXPECT_FALSE(engine->failed());
    EXPECT_EQ(engine->getKpis().process.count, 1u);
    row.fail();
    EXPECT_EQ(row.call(*engine), 0u);
    EXPECT_TRUE(engine->m_error.load());
    EXPECT_EQ(engine->m_lastError, "qnn-htp : runInference failed!");
    // A failed run is counted too, unlike a refused updateKV.
    EXPECT_EQ(engine->getKpis().process.count, 2u);
  }
  // The script now in place is the one of the last row, so the preset row has to stay last.
  EXPECT_EQ(script->lastPreset, (json{{"k", 1}}));
}

TEST_F(NspEngineProcessTest, ImageFormHandsTheFeaturesBack) {
  auto engine = make();
  std::vector<uint8_t> out;
  EXPECT_EQ(engine->process(std::unordered_map<std::string, std::vector<uint8_t>>{}, out), 1u);
  EXPECT_EQ(out, script->imageOutput);
}

// Unlike the process forms, a preset on an engine with no model does not trigger loading: it
// returns 0, logs one error and leaves the count alone.
TEST_F(NspEngineProcessTest, PresetInputNeverLoads) {
  auto engine = make(true);
  EXPECT_EQ(engine->processPresetInput(json::object()), 0u);
  EXPECT_TRUE(script->built.empty());
  EXPECT_EQ(log.lines(), (std::vector<CapturingLogger::Line>{{1, "qnn-htp: failed to execute preset input."}}));
  EXPECT_EQ(engine->getKpis().process.count, 0u);
}

TEST_F(NspEngineProcessTest, FirstStepLoadsOnDemand) {
  auto engine = make(true);
  std::vector<float> floats;
  EXPECT_EQ(engine->process(std::vector<int32_t>{1}, floats, false), 1u);
  ASSERT_FALSE(script->calls.empty());
  // Only the first and last calls are pinned; other set-up calls may come between them.
  EXPECT_EQ(script->calls.front(), "initializeModel");
  EXPECT_EQ(script->calls.back(), "runA");

  // A load that fails passes its exception on and runs nothing.
  script = tevra::test::installScriptedModel();
  // Must be set before the step, since the load happens inside process.
  script->fails["initializeModel"] = true;
  auto other = make(true);
  EXPECT_THROW(other->process(std::vector<int32_t>{1}, floats, false), std::runtime_error);
  // The engine is still alive here, so the model's destructor entry shows that the failed load
  // itself discarded the model.
  EXPECT_EQ(script->calls, (std::vector<std::string>{"initializeModel", "~model"}));
}

// The pointer covers a single byte while the size claims the largest possible count, so the
// refusal has to come before any byte is read. The expected text is that of the libstdc++ vector
// constructor.
TEST_F(NspEngineProcessTest, EmbeddingBytesBeyondTheLargestListAreRefused) {
  auto engine = make();
  Tensor tensor;
  const uint8_t byte = 0;
  try {
    engine->process(&byte, std::numeric_limits<size_t>::max(), {}, tensor, false);
    ADD_FAILURE() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "cannot create std::vector larger than max_size()");
  }
  EXPECT_TRUE(script->calls.empty());
}

// The limit is inclusive: 1024 equals the context size and is passed on, while 1025 throws. The
// throwing call must not reach the model or raise the count, but it does leave the error flag and
// text set.
TEST_F(NspEngineProcessTest, UpdateKVChecksTheContextSize) {
  auto engine = make();
  EXPECT_TRUE(engine->updateKV(1024));
  EXPECT_EQ(script->calls, std::vector<std::string>{"setKVCacheNPast 1024"});
  EXPECT_EQ(engine->getKpis().updateKv.count, 1u);
  EXPECT_TRUE(loggedStart("qnn-htp: Dispatched KV$ Update (n_past=1024) in "));

  script->calls.clear();
  log.clear();
  try {
    engine->updateKV(1025);
    ADD_FAILURE() << "no exception";
  } catch (const tevra::ContextLimitException& e) {
    EXPECT_EQ(e.status(), 4);
    EXPECT_STREQ(e.what(), "Context Size was exceeded.");
  }
  EXPECT_TRUE(script->calls.empty());
  EXPECT_EQ(engine->m_lastError, "context size exceeded");
  EXPECT_TRUE(engine->m_error.load());
  EXPECT_EQ(log.lines(), (std::vector<CapturingLogger::Line>{{1, "qnn-htp: context size exceeded : n_past 1025"}}));
  EXPECT_EQ(engine->getKpis().updateKv.count, 1u);
}

TEST_F(NspEngineProcessTest, UpdateKVPassesTheSelectionAndReportsRefusals) {
  auto engine = make();
  EXPECT_TRUE(engine->updateKV(5, {true, false, true}));
  EXPECT_EQ(script->lastSelected, (std::vector<bool>{true, false, true}));
  // Without a selection the model gets an empty one; the three flags of the previous call must not
  // linger.
  EXPECT_TRUE(engine->updateKV(6));
  EXPECT_TRUE(script->lastSelected.empty());

  script->kvResult = false;
  log.clear();
  EXPECT_FALSE(engine->updateKV(7));
  EXPECT_EQ(log.lines(), (std::vector<CapturingLogger::Line>{{1, "qnn-htp: Error updating KV$"}}));
  // Two updates succeeded and the refused third is not counted.
  EXPECT_EQ(engine->getKpis().updateKv.count, 2u);
}

TEST_F(NspEngineProcessTest, ResetEmptiesTheCacheThenTheModel) {
  auto engine = make();
  engine->updateTokenCheckpoint(7, 0);
  engine->updateTokenCheckpoint(8, 1);
  // Drops anything the checkpoint calls recorded, so the exact order below belongs to reset alone.
  script->calls.clear();
  engine->reset();
  EXPECT_EQ(script->calls, (std::vector<std::string>{"setKVCacheNPast 0", "reset"}));
  EXPECT_TRUE(engine->getTokenCheckpoints().empty());

  // A dynamic engine loads first.
  auto dynamic = make(true);
  dynamic->reset();
  EXPECT_TRUE(dynamic->getModel());
  EXPECT_EQ(script->calls.back(), "reset");
}

TEST_F(NspEngineProcessTest, RewindToTheLongestCachedPrefix) {
  // The fields after tokens are the results: matched is the number of leading tokens found, next
  // is the checkpoint token that followed when the prompt ended early, or -1, nPast is the new
  // cache position, and kept is the remaining checkpoints.
  struct Row {
    const char* name;
    Checkpoints checkpoints;
    std::vector<int32_t> tokens;
    uint32_t matched;
    int32_t next;
    uint32_t nPast;
    Checkpoints kept;
  };
  const Checkpoints three{{7, 0}, {8, 1}, {9, 2}};
  // For checkpoints 7, 8, 9 and prompt 7, 8 the match is 2, the dropped 9 comes back as next, and
  // the cache goes to 2. If the match ends on token 99, all 3 count as matched and stay recorded,
  // but the cache goes only to 2. An empty prompt gives -1, not the first checkpoint.
  const Row rows[] = {
      {"diverges", three, {7, 8, 5}, 2, -1, 2, {{7, 0}, {8, 1}}},
      {"prompt is a prefix", three, {7, 8}, 2, 9, 2, {{7, 0}, {8, 1}}},
      {"all match", three, {7, 8, 9}, 3, -1, 3, three},
      {"longer prompt", three, {7, 8, 9, 10}, 3, -1, 3, three},
      {"ends on end-of-sequence", {{7, 0}, {8, 1}, {99, 2}}, {7, 8, 99, 4}, 3, -1, 2, {{7, 0}, {8, 1}, {99, 2}}},
      {"no match", three, {4, 8}, 0, -1, 0, {}},
      {"no checkpoints", {}, {4, 8}, 0, -1, 0, {}},
      {"no tokens", three, {}, 0, -1, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Checkpoints accumulate in an engine, so every row needs its own.
    auto engine = make();
    for (const auto& [token, position] : row.checkpoints) engine->updateTokenCheckpoint(token, position);
    script->calls.clear();
    // An arbitrary start value that no row expects, proving that nPast is written even when
    // nothing matches.
    uint32_t nPast = 77;
    const auto result = engine->rewindKVCacheToPrefixMatch(row.tokens, nPast);
    EXPECT_EQ(result.first, row.matched);
    EXPECT_EQ(result.second, row.next);
    EXPECT_EQ(nPast, row.nPast);
    EXPECT_EQ(engine->getTokenCheckpoints(), row.kept);
    // The order is fixed, and both calls are made even for a match of zero.
    EXPECT_EQ(script->calls, (std::vector<std::string>{"setKVCacheNPast " + std::to_string(row.nPast),
                                                       "setHigherVariant"}));
  }
}

TEST_F(NspEngineProcessTest, CheckpointsAreRecordedAndRemovedFromTheEnd) {
  auto engine = make();
  EXPECT_FALSE(engine->updateTokenCheckpoint(7, 0));  // false also when recorded
  EXPECT_FALSE(engine->updateTokenCheckpoint(8, 1));
  EXPECT_FALSE(engine->updateTokenCheckpoint(9, 2));
  EXPECT_EQ(engine->getTokenCheckpoints(), (Checkpoints{{7, 0}, {8, 1}, {9, 2}}));
  // Three entries alone would not need this capacity: room for the whole context of 1024 is
  // reserved.
  EXPECT_GE(engine->getTokenCheckpoints().capacity(), 1024u);

  // The argument is a number of entries, not a position: removing 2 of 3 leaves only the first.
  EXPECT_TRUE(engine->removeTokenCheckpoint(2));
  EXPECT_EQ(engine->getTokenCheckpoints(), (Checkpoints{{7, 0}}));
  // Removing none is a success and changes nothing.
  EXPECT_TRUE(engine->removeTokenCheckpoint(0));
  EXPECT_EQ(engine->getTokenCheckpoints().size(), 1u);

  // More than recorded: what exists goes, and the caller hears of it.
  log.clear();
  // One entry is left and five are asked for: the list is emptied, yet the answer is false.
  EXPECT_FALSE(engine->removeTokenCheckpoint(5));
  EXPECT_TRUE(engine->getTokenCheckpoints().empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, 1);
}

// On an engine whose model is not loaded, the checkpoint operations refuse with one error line
// each and do not load it, whereas reset and process do.
TEST_F(NspEngineProcessTest, CheckpointOperationsRefuseWithoutAModel) {
  auto engine = make(true);
  uint32_t nPast = 12;
  // Results are wrapped in json so that a bool and a pair fit one column.
  const struct {
    std::function<json()> call;
    json result;
    const char* line;
  } rows[] = {
      {[&] { return json(engine->updateTokenCheckpoint(1, 0)); }, false,
       "qnn-htp: updateTokenCheckpoint failed model not initialized"},
      {[&] { return json(engine->removeTokenCheckpoint(1)); }, false,
       "qnn-htp: removeTokenCheckpoint failed model not initialized"},
      {[&] {
         const auto r = engine->rewindKVCacheToPrefixMatch({1, 2}, nPast);
         return json{r.first, r.second};
       },
       json{0, 0}, "qnn-htp: revertKVCacheToToken failed model not initialized"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    log.clear();
    EXPECT_EQ(row.call(), row.result);
    EXPECT_EQ(log.lines(), (std::vector<CapturingLogger::Line>{{1, row.line}}));
  }
  // A refused rewind leaves the caller's position as it was, while a rewind that finds no match
  // sets it to 0. Its second result also differs: 0 here, -1 there.
  EXPECT_EQ(nPast, 12u);
  EXPECT_TRUE(script->built.empty());
  EXPECT_TRUE(engine->getTokenCheckpoints().empty());
}

}  // namespace nsp_engine_process_test
}  // namespace
