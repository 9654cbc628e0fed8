// TevraPipelineConfig_* and TevraPipeline_*: configurations, the connection rules, node
// membership, execution order and the combined statuses of save, restore and priority, the
// accumulator's life with the pipeline, and the bindings.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "Accumulator.hpp"
#include "support/Logger.hpp"
#include "Profiler.hpp"
#include "PipelineHarness.hpp"
#include "RecordingNode.hpp"
#include "TevraLog.h"
#include "TevraPipeline.h"
#include "TevraProfile.h"
#include "pipeline/DataLoader.hpp"
#include "support/Capture.hpp"

namespace tevra::test {
namespace {
namespace pipeline_interface_test {

// Drives pipelines of recorder nodes through the C handles, then looks behind the handles with
// recorderOf and pipelineOf to see what a call changed. The recorders log the calls that reach
// them, such as "execute" or "save d", so the tests can tell a node that was skipped from one that
// ran. A RecordingKind is alive before the first node is made, and the tests free a pipeline
// before the nodes that were in it.
TevraNode_Handle_t makeNode(const std::string& object) {
  TevraNode_Handle_t node = nullptr;
  EXPECT_EQ(createNode(R"({"recorder": )" + object + "}", node), 0);
  return node;
}

// Members are initialised in declaration order, so kind must stay first: it then exists before the
// first makeNode and outlives the frees in the destructor body. The destructor also runs when an
// ASSERT leaves a test early. The handles stay with this struct even while the nodes are in a
// pipeline.
struct Nodes {
  RecordingKind kind;
  TevraNode_Handle_t consumer = makeNode(R"({"consumer": true})");
  TevraNode_Handle_t consumer2 = makeNode(R"({"consumer": true})");
  TevraNode_Handle_t producer = makeNode("{}");
  TevraNode_Handle_t producer2 = makeNode("{}");
  ~Nodes() {
    for (auto n : {consumer, consumer2, producer, producer2}) TevraNode_free(n);
  }
};

TEST(PipelineConnect, ConnectionRules) {
  Nodes n;
  TevraPipeline_Handle_t p = makePipeline();
  const auto W = TEVRA_NODE_WILDCARD;
  const auto E = TEVRA_NODE_TEXT_ENCODER_EMBEDDING_OUTPUT;
  const auto I = TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT;
  struct Case {
    const char* what;
    TevraNode_Handle_t producer;
    TevraNode_IOName_t producerName;
    TevraNode_Handle_t consumer;
    TevraNode_IOName_t consumerName;
    Tevra_Status_t status;
  };
  // The rows run in order on one pipeline that holds no nodes. A 0 here does not mean that
  // something was connected: a missing consumer, or a producer paired with a non-consumer, also
  // returns 0. That same non-consumer gives -1 once the producer is null. 0x77 is a made-up handle
  // that belongs to no node, hence -5 and not -1 or -2.
  const std::vector<Case> cases{
      {"no nodes", nullptr, E, nullptr, I, 0},
      {"producer, no consumer", n.producer, E, nullptr, I, 0},
      {"non-consumer consumer", n.producer, E, n.producer2, I, 0},
      {"non-consumer consumer, wildcards", n.producer, W, n.producer2, W, 0},
      {"non-consumer consumer, no producer", nullptr, E, n.producer2, I, -1},
      {"consumer, no producer", nullptr, E, n.consumer, I, 0},
      {"consumer to consumer", n.consumer2, E, n.consumer, I, -1},
      {"one wildcard", n.producer, W, n.consumer, I, -2},
      {"other wildcard", n.producer, E, n.consumer, W, -2},
      {"wildcard before primary", n.producer, W, n.consumer, W, -2},
      {"unknown producer", reinterpret_cast<TevraNode_Handle_t>(0x77), E, n.consumer, I, -5},
  };
  // Captures stderr up to the take() near the end of the test: refused connections report through
  // their status alone and print nothing.
  FdCapture err(2);
  for (const Case& c : cases) {
    EXPECT_EQ(TevraPipeline_connect(p, c.producer, c.producerName, c.consumer, c.consumerName), c.status) << c.what;
  }
  // Shows that the rows which returned 0 left no primary connection behind, so the checks below
  // start from unmarked nodes.
  for (auto h : {n.producer, n.producer2, n.consumer, n.consumer2}) EXPECT_FALSE(recorderOf(h)->hasPrimaryConnection());
  // A primary connection marks the producer, however often it is made; the names are not read.
  EXPECT_EQ(TevraPipeline_connect(p, n.producer, E, n.consumer, I), 0);
  EXPECT_EQ(TevraPipeline_connect(p, n.producer, E, n.consumer, I), 0);
  EXPECT_TRUE(recorderOf(n.producer)->hasPrimaryConnection());
  EXPECT_FALSE(recorderOf(n.consumer)->hasPrimaryConnection());
  // A wildcard connection needs the accumulator of a pipeline with a consumer in it.
  EXPECT_EQ(TevraPipeline_connect(p, n.producer, W, n.consumer, W), -2);
  // The status is -2 both before and after this call, though the reason for the refusal changes,
  // so the status alone cannot tell the two cases apart.
  EXPECT_EQ(TevraPipeline_addNode(p, n.consumer), 0);
  // A producer kind that takes no model adaptors refuses the connection.
  EXPECT_EQ(TevraPipeline_connect(p, n.producer, W, n.consumer, W), -2);
  // A refused wildcard connection must not leave either end marked.
  EXPECT_FALSE(recorderOf(n.producer)->hasWildcardConnection());
  EXPECT_FALSE(recorderOf(n.consumer)->hasWildcardConnection());
  EXPECT_EQ(err.take(), "");
  EXPECT_EQ(TevraPipeline_connect(nullptr, n.producer, E, n.consumer, I), -5);
  EXPECT_EQ(TevraPipeline_free(p), 0);
}

TEST(PipelineMembership, ANodeBelongsToOnePipeline) {
  Nodes n;
  TevraPipeline_Handle_t p = makePipeline(), q = makePipeline();
  ASSERT_EQ(TevraPipeline_addNode(p, n.consumer), 0);
  ASSERT_EQ(TevraPipeline_addNode(p, n.producer), 0);
  // Kept for comparison: after the refused adds the pipeline must still hold this very object, and
  // its producer must reach the same one.
  const auto accumulator = pipelineOf(p)->accumulator();
  ASSERT_TRUE(accumulator);
  // Twice, or into another pipeline: refused, and neither pipeline changes.
  EXPECT_EQ(TevraPipeline_addNode(p, n.producer), -1);
  EXPECT_EQ(TevraPipeline_addNode(q, n.producer), -1);
  EXPECT_EQ(TevraPipeline_addNode(q, n.consumer), -1);
  EXPECT_EQ(pipelineOf(p)->nodes().size(), 2u);
  EXPECT_TRUE(pipelineOf(q)->nodes().empty());
  // A consumer brings a pipeline its accumulator, so a refused one must not have created any in q.
  EXPECT_FALSE(pipelineOf(q)->accumulator());
  EXPECT_EQ(pipelineOf(p)->accumulator(), accumulator);
  EXPECT_EQ(&recorderOf(n.producer)->accumulator(), accumulator.get());
  EXPECT_EQ(TevraPipeline_addNode(p, nullptr), -5);
  EXPECT_EQ(TevraPipeline_addNode(nullptr, n.producer2), -5);

  // Every node runs once, in address order, with the caller's user data.
  int userData = 0;
  EXPECT_EQ(TevraPipeline_execute(p, &userData), 0);
  for (auto h : {n.consumer, n.producer}) {
    // Compares the whole log and not just its last entry, which also rules out a second run.
    EXPECT_EQ(recorderOf(h)->calls, std::vector<std::string>{"execute"});
    EXPECT_EQ(recorderOf(h)->lastUserData, &userData);
  }

  // Freed, the pipeline lets its nodes go: they refuse accumulator use and may join another.
  EXPECT_EQ(TevraPipeline_free(p), 0);
  EXPECT_EQ(recorderOf(n.producer)->getPipeline(), nullptr);
  EXPECT_THROW(recorderOf(n.producer)->accumulator(), Exception);
  EXPECT_EQ(TevraPipeline_addNode(q, n.producer), 0);
  // Being in a pipeline is not enough: q holds only a producer, so it has no accumulator to hand
  // out and the call still throws.
  EXPECT_THROW(recorderOf(n.producer)->accumulator(), Exception);
  EXPECT_EQ(TevraPipeline_free(q), 0);
}

TEST(PipelineExecution, FirstFailureStopsAndStatusesCombine) {
  Nodes n;
  TevraProfile_Handle_t profiler = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profiler), 0);
  TevraPipeline_Handle_t empty = makePipeline(profiler, "{\"any\": [1]}");
  const auto prof = Profiler::get(reinterpret_cast<uint64_t>(profiler));
  // One event is already there before anything runs, so the execute event is expected at index 1.
  // Save, restore, setPriority and reset add none, which keeps the total at 2.
  ASSERT_EQ(prof->getProfileStats().size(), 1u);
  // An empty pipeline executes, saves and restores without touching a file.
  TempDir dir;
  const std::string path = (dir.path() / "state").string();
  EXPECT_EQ(TevraPipeline_execute(empty, nullptr), 0);
  EXPECT_EQ(TevraPipeline_save(empty, path.c_str()), 0);
  EXPECT_EQ(TevraPipeline_restore(empty, path.c_str()), 0);
  EXPECT_EQ(TevraPipeline_setPriority(empty, "primary", 200), 0);
  EXPECT_EQ(TevraPipeline_reset(empty), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  const auto stats = prof->getProfileStats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[1]->eventType(), TEVRA_PROFILE_EVENTTYPE_PIPELINE_EXECUTE);
  EXPECT_EQ(stats[1]->componentName(), pipelineOf(empty)->getName());
  EXPECT_EQ(TevraPipeline_save(empty, nullptr), -2);
  // With a null pipeline, 50 gives -2 but 100 gives -5: the priority value is checked before the
  // handle.
  EXPECT_EQ(TevraPipeline_setPriority(nullptr, "primary", 50), -2);
  EXPECT_EQ(TevraPipeline_setPriority(nullptr, "primary", 100), -5);
  EXPECT_EQ(TevraPipeline_setPriority(empty, nullptr, 100), -2);
  EXPECT_EQ(TevraPipeline_free(empty), 0);
  EXPECT_EQ(TevraProfile_free(profiler), 0);

  // Save reaches every node until one fails, whichever address it has.
  TevraPipeline_Handle_t p = makePipeline();
  for (auto h : {n.producer, n.producer2, n.consumer}) ASSERT_EQ(TevraPipeline_addNode(p, h), 0);
  const auto& nodes = pipelineOf(p)->nodes();
  // Nodes are visited in address order, which the test cannot know beforehand, so the failing node
  // is picked by its place in the set. With the last one failing, all three must have logged "save
  // d".
  auto last = dynamic_cast<RecordingNode*>(std::prev(nodes.end())->get());
  last->saveStatus = -6;
  EXPECT_EQ(TevraPipeline_save(p, "d"), -6);
  for (const auto& node : nodes) EXPECT_EQ(dynamic_cast<RecordingNode&>(*node).calls, std::vector<std::string>{"save d"});
  // A failing node stops the run; the nodes after it do not execute.
  auto first = dynamic_cast<RecordingNode*>(nodes.begin()->get());
  first->failExecute = true;
  FdCapture err(2);
  EXPECT_EQ(TevraPipeline_execute(p, nullptr), -1);
  EXPECT_EQ(err.take(), "recording node failed\n");
  // The log still ends with the earlier save, so the run never got to this node.
  EXPECT_EQ(last->calls.back(), "save d");
  EXPECT_EQ(TevraPipeline_free(p), 0);
}

TEST(PipelineState, ResetEmptiesTheAccumulatorNotTheLoader) {
  RecordingKind kind;
  TevraNode_Handle_t a = makeNode(R"({"mode": "train", "iterations": 4, "batch": 2})");
  TevraNode_Handle_t b = makeNode(R"({"mode": "train", "iterations": 9, "batch": 7})");
  TevraNode_Handle_t c = makeNode(R"({"consumer": true})");
  TevraPipeline_Handle_t p = makePipeline();
  for (auto h : {a, b, c}) ASSERT_EQ(TevraPipeline_addNode(p, h), 0);
  const auto loader = pipelineOf(p)->dataLoader();
  ASSERT_TRUE(loader);
  // The loader has a's 4 iterations and batch of 2; b's 9 and 7, added later, do not replace them.
  EXPECT_EQ(loader->maxIterations(), 4u);
  EXPECT_EQ(loader->batchSize(), 2u);
  const float value = 1.0f;
  loader->addTensorData("x", &value, sizeof value, "float32", 0, {1}, 1.0);
  auto& accumulator = *pipelineOf(p)->accumulator();
  // Without this element the size check after the reset would pass on an accumulator that was
  // never filled.
  accumulator.append(&value, "QNN_DATATYPE_FLOAT_32", 0, 1, 1, 1.0);
  EXPECT_EQ(TevraPipeline_reset(p), 0);
  EXPECT_EQ(accumulator.size(), 0u);
  EXPECT_EQ(accumulator.tracker()->position, 0u);
  EXPECT_EQ(loader->getData().at("x").at(0).size(), 1u);
  for (auto h : {a, b, c}) EXPECT_EQ(recorderOf(h)->calls, std::vector<std::string>{"reset"});
  EXPECT_EQ(TevraPipeline_free(p), 0);
  for (auto h : {a, b, c}) EXPECT_EQ(TevraNode_free(h), 0);
}

TEST(PipelineBindings, RepeatedBindingsCountOnce) {
  TevraLog_Handle_t log = nullptr;
  ASSERT_EQ(TevraLog_create(nullptr, nullptr, TEVRA_LOG_LEVEL_ERROR, &log), 0);
  TevraProfile_Handle_t profiler = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profiler), 0);
  TevraPipelineConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraPipelineConfig_createFromJson("", &config), 0);
  FdCapture err(2);
  TevraPipelineConfig_Handle_t broken = nullptr;
  EXPECT_EQ(TevraPipelineConfig_createFromJson("{", &broken), TEVRA_STATUS_ERROR_JSON_FORMAT);
  EXPECT_NE(err.take(), "");
  // Binding the same handles twice must leave each count at 1, so that a single release is enough.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(TevraPipelineConfig_bindLogger(config, log), 0);
    EXPECT_EQ(TevraPipelineConfig_bindProfiler(config, profiler), 0);
  }
  const auto logger = log::Logger::get(reinterpret_cast<uint64_t>(log));
  const auto prof = Profiler::get(reinterpret_cast<uint64_t>(profiler));
  EXPECT_EQ(logger->boundCount.load(), 1);
  EXPECT_EQ(prof->getUseCount(), 1);
  TevraPipeline_Handle_t p = nullptr;
  ASSERT_EQ(TevraPipeline_create(config, &p), 0);
  // The pipeline holds the profiler in its own right, next to the config: 1 becomes 2.
  EXPECT_EQ(prof->getUseCount(), 2);
  EXPECT_EQ(TevraPipelineConfig_free(config), 0);
  // Freeing the config drops only its own hold. The pipeline's remains, so this free is refused
  // and the handle stays usable; the same call succeeds once the pipeline is gone.
  EXPECT_EQ(TevraProfile_free(profiler), TEVRA_STATUS_ERROR_BOUND_HANDLE);
  EXPECT_EQ(TevraPipeline_free(p), 0);
  EXPECT_EQ(logger->boundCount.load(), 0);
  EXPECT_EQ(TevraProfile_free(profiler), 0);
  EXPECT_EQ(TevraLog_free(log), 0);
}

}  // namespace pipeline_interface_test
}  // namespace
}  // namespace tevra::test
