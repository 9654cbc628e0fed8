// Wildcard connections between nodes: the adaptors each end receives, their shared tracker
// and sequences, and what a refusal by either end leaves behind.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Accumulator.hpp"
#include "PipelineHarness.hpp"
#include "RecordingNode.hpp"
#include "TevraPipeline.h"
#include "dunmar/dialog/InjectiveConsumer.hpp"
#include "dunmar/dialog/InjectiveProducer.hpp"
#include "support/ModelIOSpecDouble.hpp"

namespace tevra::test {
namespace {
namespace wildcard_connection_test {

// The object text is spliced in as the value of "recorder", so it must be valid JSON. A failed
// creation is recorded without stopping the test. The caller frees the node.
TevraNode_Handle_t makeNode(const std::string& object) {
  TevraNode_Handle_t node = nullptr;
  EXPECT_EQ(createNode(R"({"recorder": )" + object + "}", node), 0);
  return node;
}

// Follows one wildcard connection from the connect call to a byte travelling through both
// adaptors, then checks that neither of its ends can take part in a second one.
TEST(WildcardConnection, EachEndGetsItsAdaptorOverSharedSequences) {
  RecordingKind kind;
  TevraNode_Handle_t generator = makeNode(R"({"consumer": true, "adaptors": true})");
  TevraNode_Handle_t encoder = makeNode(R"({"adaptors": true})");
  TevraNode_Handle_t other = makeNode(R"({"adaptors": true})");
  TevraPipeline_Handle_t p = makePipeline();
  ASSERT_EQ(TevraPipeline_addNode(p, generator), 0);
  const auto W = TEVRA_NODE_WILDCARD;
  ASSERT_EQ(TevraPipeline_connect(p, encoder, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, generator,
                                  TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT), 0);
  ASSERT_EQ(TevraPipeline_connect(p, encoder, W, generator, W), 0);
  const auto producer = recorderOf(encoder), consumer = recorderOf(generator);
  EXPECT_TRUE(producer->hasWildcardConnection());
  EXPECT_TRUE(consumer->hasWildcardConnection());
  ASSERT_EQ(producer->adaptors.size(), 1u);
  ASSERT_EQ(consumer->adaptors.size(), 1u);
  // The recorder keeps what it was given under a common type, so the cast shows which adaptor each
  // end received. A wrong type gives null and stops the test at the ASSERT below.
  auto producerAdaptor = std::dynamic_pointer_cast<dunmar::InjectiveProducer>(producer->adaptors[0]);
  auto consumerAdaptor = std::dynamic_pointer_cast<dunmar::InjectiveConsumer>(consumer->adaptors[0]);
  ASSERT_TRUE(producerAdaptor);
  ASSERT_TRUE(consumerAdaptor);

  // The two share one map and the accumulator's tracker: what the producer appends at the
  // tracker, the consumer delivers, and the consumer's step moves the tracker.
  ModelIOSpecDouble out, in;
  // The two tensors sit under different keys in separate specs, but agree in name, type and shape.
  // The value can reach the input only through the adaptors.
  dunmar::Tensor& o = out.output({0, -1}, "extra", dunmar::Tensor::UFIXED_8, {1, 1, 2, 2});
  dunmar::Tensor& i = in.input({2, 8}, "extra", dunmar::Tensor::UFIXED_8, {1, 1, 2, 2});
  ASSERT_TRUE(producerAdaptor->setup(nullptr, &out));
  ASSERT_TRUE(consumerAdaptor->setup(nullptr, &in));
  // The shape {1, 1, 2, 2} of 8-bit elements takes 4 bytes, so index 3 is the last one. Finding 42
  // there later shows that the copy reaches the end of the tensor.
  static_cast<uint8_t*>(o.data)[3] = 42;
  const auto& tracker = pipelineOf(p)->accumulator()->tracker();
  // The producer writes at the tracker's position, so it is set to the start before the outputs
  // are handed over. The outputs must come before prepareInputs, which delivers what has been
  // appended.
  tracker->position = 0;
  producerAdaptor->handleOutputs({}, out.outputs({0, -1}));
  dunmar::InferenceInfo step;
  step.n_past = 5;
  step.n_process = 2;
  EXPECT_TRUE(consumerAdaptor->prepareInputs(step, in.inputs({2, 8})));
  EXPECT_EQ(static_cast<uint8_t*>(i.data)[3], 42);
  // The step covers n_past 5 plus n_process 2, which leaves the tracker at 7.
  EXPECT_EQ(tracker->position, 7u);

  // One wildcard connection per node, on either side.
  TevraNode_Handle_t generator2 = makeNode(R"({"consumer": true, "adaptors": true})");
  // The ordinary connection from a second encoder is accepted, so the generator can have several
  // producers. Only the wildcard that follows is turned down.
  ASSERT_EQ(TevraPipeline_connect(p, other, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, generator,
                                  TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT), 0);
  EXPECT_EQ(TevraPipeline_connect(p, other, W, generator, W), -2);
  EXPECT_EQ(TevraPipeline_connect(p, encoder, W, generator2, W), -2);
  // This refusal comes before any adaptor is handed out, unlike a refusal by the consumer itself,
  // which leaves the producer with one.
  EXPECT_TRUE(recorderOf(other)->adaptors.empty());
  EXPECT_FALSE(recorderOf(other)->hasWildcardConnection());
  // The nodes are freed before the pipeline that holds them, and both calls are expected to
  // succeed in that order.
  for (auto n : {generator, generator2, encoder, other}) EXPECT_EQ(TevraNode_free(n), 0);
  EXPECT_EQ(TevraPipeline_free(p), 0);
}

TEST(WildcardConnection, AConsumerRefusalSetsNoFlag) {
  RecordingKind kind;
  // The consumer takes no adaptors: the producer keeps its registration, neither is marked.
  TevraNode_Handle_t generator = makeNode(R"({"consumer": true})");
  TevraNode_Handle_t encoder = makeNode(R"({"adaptors": true})");
  TevraPipeline_Handle_t p = makePipeline();
  ASSERT_EQ(TevraPipeline_addNode(p, generator), 0);
  ASSERT_EQ(TevraPipeline_connect(p, encoder, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, generator,
                                  TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT), 0);
  // Goes to the pipeline object directly, because TevraPipeline_connect returns the status without
  // the message.
  const auto [status, message] = refusal([&] { pipelineOf(p)->connectWildcard(nodeOf(encoder), nodeOf(generator)); });
  EXPECT_EQ(status, -2);
  EXPECT_EQ(message, "Model Adaptors are unsupported on this node.");
  // One adaptor on the encoder shows the order of work: the producer is served first, then the
  // consumer is asked. The flags are set only after both have accepted, so here both stay false.
  EXPECT_EQ(recorderOf(encoder)->adaptors.size(), 1u);
  EXPECT_FALSE(recorderOf(encoder)->hasWildcardConnection());
  EXPECT_FALSE(recorderOf(generator)->hasWildcardConnection());
  for (auto n : {generator, encoder}) EXPECT_EQ(TevraNode_free(n), 0);
  EXPECT_EQ(TevraPipeline_free(p), 0);
}

// An end whose engine refuses its adaptor fails the connection with the engine-failure status,
// and neither node is marked.
TEST(WildcardConnection, AnEnginesRefusalFailsTheConnection) {
  struct Case {
    const char* generator;
    const char* encoder;
    const char* message;
  };
  // Both nodes accept adaptors in both cases, and only the side whose engine refuses changes. The
  // message has to name that side, producer first and consumer second.
  const Case cases[] = {
      {R"({"consumer": true, "adaptors": true})", R"({"adaptors": true, "engine-refuses-adaptors": true})",
       "The producer node's engine refused the TEVRA_NODE_WILDCARD connection."},
      {R"({"consumer": true, "adaptors": true, "engine-refuses-adaptors": true})", R"({"adaptors": true})",
       "The consumer node's engine refused the TEVRA_NODE_WILDCARD connection."},
  };
  for (const Case& c : cases) {
    // Adds the expected message to any failure in this pass, which tells the two cases apart.
    SCOPED_TRACE(c.message);
    RecordingKind kind;
    TevraNode_Handle_t generator = makeNode(c.generator);
    TevraNode_Handle_t encoder = makeNode(c.encoder);
    TevraPipeline_Handle_t p = makePipeline();
    ASSERT_EQ(TevraPipeline_addNode(p, generator), 0);
    ASSERT_EQ(TevraPipeline_connect(p, encoder, TEVRA_NODE_IMAGE_ENCODER_EMBEDDING_OUTPUT, generator,
                                    TEVRA_NODE_TEXT_GENERATOR_EMBEDDING_INPUT), 0);
    EXPECT_EQ(TevraPipeline_connect(p, encoder, TEVRA_NODE_WILDCARD, generator, TEVRA_NODE_WILDCARD),
              TEVRA_STATUS_ERROR_GENERAL);
    // The same connection is tried a second time to read its message. It meets the engine's
    // refusal again and not the -2 of a node that already has its wildcard, so the first failure
    // did not use up either end.
    EXPECT_EQ(refusal([&] { pipelineOf(p)->connectWildcard(nodeOf(encoder), nodeOf(generator)); }),
              std::make_pair(-1, std::string(c.message)));
    EXPECT_FALSE(recorderOf(encoder)->hasWildcardConnection());
    EXPECT_FALSE(recorderOf(generator)->hasWildcardConnection());
    // Each pass frees its own nodes and pipeline, so the second case starts with new recorders
    // that hold no adaptors.
    for (auto n : {generator, encoder}) EXPECT_EQ(TevraNode_free(n), 0);
    EXPECT_EQ(TevraPipeline_free(p), 0);
  }
}

}  // namespace wildcard_connection_test
}  // namespace
}  // namespace tevra::test
