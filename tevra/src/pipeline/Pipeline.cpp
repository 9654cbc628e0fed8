/*
 * Groups nodes and runs operations over them, while each node keeps a raw pointer back to its
 * pipeline. Adding a node binds it first, and that binding may create the accumulator the nodes
 * share; a training node also brings a data loader. Connections set flags on the nodes, and a
 * wildcard connection additionally links two engines through a pair of adaptors. It needs an
 * earlier primary connection from the same producer and an accumulator already in place.
 */
#include "pipeline/Pipeline.hpp"
#include "support/JsonDepth.hpp"

#include <atomic>
#include <string>

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "support/Exception.hpp"
#include "support/Registry.hpp"
#include "TevraNode.h"
#include "dunmar/dialog/InjectiveConsumer.hpp"
#include "dunmar/dialog/InjectiveProducer.hpp"
#include "pipeline/DataLoader.hpp"
#include "support/pal/SaveDirectory.hpp"
#include "pipeline/Node.hpp"

namespace tevra::pipeline {

namespace {

// Shared by all pipelines in the process; it advances on each construction, so names are not
// reused until 32 bits wrap.
std::atomic<uint32_t> g_pipelineCounter{0};

[[noreturn]] void refuse(Tevra_Status_t status, const char* message) { throw Exception(status, message); }

}  // namespace

Pipeline::Config::Config(const char* text) : m_json(std::make_unique<nlohmann::json>()) {
  // A null or empty text skips parsing and leaves the JSON null. Otherwise nesting is checked
  // first, so a text refused there does not reach the parser.
  if (text != nullptr && text[0] != '\0') {
    checkJsonNesting(text);
    *m_json = nlohmann::json::parse(text);
  }
}

// Defined here because the header only forward-declares the JSON type, and unique_ptr needs the
// complete type to delete it.
Pipeline::Config::~Config() = default;

void Pipeline::Config::bindProfiler(const std::shared_ptr<Profiler>& profiler) {
  binding::bindAnyProfiler(m_profilers, profiler);
}

uint64_t Pipeline::Config::add(std::shared_ptr<Config> config) {
  return HandleRegistry<Config>::instance().add(std::move(config));
}
std::shared_ptr<Pipeline::Config> Pipeline::Config::get(uint64_t handle) {
  return HandleRegistry<Config>::instance().get(handle);
}
void Pipeline::Config::remove(uint64_t handle) { HandleRegistry<Config>::instance().remove(handle); }

// fetch_add returns the value before the increment, so the first pipeline is "pipeline0" and the
// next "pipeline1".
Pipeline::Pipeline(const std::shared_ptr<Config>&, const std::shared_ptr<log::Logger>&)
    : m_name("pipeline" + std::to_string(g_pipelineCounter.fetch_add(1, std::memory_order_acq_rel))) {}

// Nodes are shared and may outlive the pipeline; without this their raw pointer to it would
// dangle.
Pipeline::~Pipeline() {
  for (const auto& node : m_nodes) node->unbindPipeline();
}

int32_t Pipeline::addNode(const std::shared_ptr<Node>& node) {
  // Kept outside the try block: a node that refuses because it is already bound must keep its
  // existing binding, which the handler below would clear.
  node->bindPipeline(*this);
  try {
    m_nodes.insert(node);
    // The loader takes its limits from the first training node; later ones leave it as it is.
    if (node->mode() == "train" && !m_dataLoader) {
      auto loader = std::make_shared<DataLoader>();
      loader->setMaxIterations(node->getMaxIterations());
      loader->setBatchSize(node->getBatchSize());
      m_dataLoader = std::move(loader);
    }
  } catch (...) {
    // Erasing by key does nothing if the insertion itself failed, so one handler serves both
    // failures.
    m_nodes.erase(node);
    node->unbindPipeline();
    throw;
  }
  return 0;
}

int32_t Pipeline::connect(const std::shared_ptr<Node>& producer, int32_t producerName,
                          const std::shared_ptr<Node>& consumer, int32_t consumerName) {
  // A missing consumer is accepted, as is a producer paired with a consumer that takes no primary
  // input. The error is for such a consumer with no producer.
  if (!consumer || !consumer->acceptsPrimaryInput()) return producer || !consumer ? 0 : TEVRA_STATUS_ERROR_GENERAL;
  if (!producer) return 0;
  // Two nodes that both take primary input cannot be joined, as neither would be the source.
  if (producer->acceptsPrimaryInput()) return TEVRA_STATUS_ERROR_GENERAL;
  const bool producerWild = producerName == TEVRA_NODE_WILDCARD;
  const bool consumerWild = consumerName == TEVRA_NODE_WILDCARD;
  if (producerWild && consumerWild) {
    connectWildcard(producer, consumer);
    return 0;
  }
  if (producerWild || consumerWild) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
           "TEVRA_NODE_WILDCARD must be used for both consumer and producer connection.");
  }
  // The flag goes on the producer alone: it tells an encoder such as TextEncoder to append its
  // rows to the accumulator.
  producer->markPrimaryConnection();
  return 0;
}

void Pipeline::connectWildcard(const std::shared_ptr<Node>& producer, const std::shared_ptr<Node>& consumer) {
  if (!producer->hasPrimaryConnection()) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
           "Make a primary connection between nodes before using TEVRA_NODE_WILDCARD.");
  }
  if (producer->hasWildcardConnection() || consumer->hasWildcardConnection()) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT,
           "Cannot make multiple TEVRA_NODE_WILDCARD connections to the same node.");
  }
  if (!m_accumulator) {
    refuse(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "pipeline has no accumulator; add a text generator first");
  }
  // Both ends share the sequences and the accumulator's tracker; the producer is set up
  // first, since the consumer's set-up reads the producer model's description.
  auto sequences = std::make_shared<dunmar::TensorSequenceMap>();
  sequences->max_load_factor(1.0f);
  const auto& tracker = m_accumulator->tracker();
  auto producerAdaptor = std::make_shared<dunmar::InjectiveProducer>(tracker, sequences);
  auto consumerAdaptor = std::make_shared<dunmar::InjectiveConsumer>(tracker, sequences, producerAdaptor);
  // A refusal by either end's engine fails the connection: no node is marked.
  if (!producer->registerModelAdaptor(producerAdaptor)) {
    refuse(TEVRA_STATUS_ERROR_GENERAL, "The producer node's engine refused the TEVRA_NODE_WILDCARD connection.");
  }
  if (!consumer->registerModelAdaptor(consumerAdaptor)) {
    refuse(TEVRA_STATUS_ERROR_GENERAL, "The consumer node's engine refused the TEVRA_NODE_WILDCARD connection.");
  }
  producer->markWildcardConnection();
  consumer->markWildcardConnection();
}

int32_t Pipeline::execute(const void* userData, const std::shared_ptr<ProfileStat>& stat) {
  // Nodes receive null JSON as their options. The answer is 0 whenever no node throws.
  for (const auto& node : m_nodes) node->execute(userData, stat, nlohmann::json());
  return 0;
}

void Pipeline::reset() {
  for (const auto& node : m_nodes) node->reset();
  if (m_accumulator) m_accumulator->reset();
}

// Stops at the first non-zero status. With statuses 0, -1, 0 the third node is not called and -1
// is returned; work done by the first node is not undone here.
template <class Op>
int32_t Pipeline::eachUntilFailure(Op&& op) {
  for (const auto& node : m_nodes) {
    const int32_t status = op(*node);
    if (status != 0) return status;
  }
  return 0;
}

int32_t Pipeline::save(const std::string& path) {
  // The nodes share one directory: they write into one new directory beside it, which takes
  // its place once every node saved, so a failing node leaves the previous save whole (the
  // nodes are given `path`; their writers find the new directory). No path: each node saves
  // under a name of its own (a dialog's name), as a save of its own.
  const auto each = [&] { return eachUntilFailure([&](Node& node) { return node.save(path); }); };
  if (path.empty() || m_nodes.empty()) return each();
  pal::files::SaveDirectory staged(path);
  if (staged.path().empty()) throw Exception(TEVRA_STATUS_ERROR_GENERAL, "Pipeline save: " + staged.error());
  const int32_t status = each();
  // Returning before commit keeps the new directory from taking the place of the previous save.
  if (status != 0) return status;
  if (!staged.commit()) throw Exception(TEVRA_STATUS_ERROR_GENERAL, "Pipeline save: " + staged.error());
  return 0;
}

int32_t Pipeline::restore(const std::string& path) {
  return eachUntilFailure([&](Node& node) { return node.restore(path); });
}

int32_t Pipeline::setPriority(const std::string& role, uint32_t priority) {
  return eachUntilFailure([&](Node& node) { return node.setPriority(role, priority); });
}

// Rows held by the previous accumulator are not carried over. Code that kept a shared pointer to
// it still sees the old object.
void Pipeline::createAccumulator(uint64_t capacity, uint64_t rowLength) {
  m_accumulator = std::make_shared<Accumulator>(capacity, rowLength);
}

uint64_t Pipeline::add(std::shared_ptr<Pipeline> pipeline) {
  return HandleRegistry<Pipeline>::instance().add(std::move(pipeline));
}
std::shared_ptr<Pipeline> Pipeline::get(uint64_t handle) { return HandleRegistry<Pipeline>::instance().get(handle); }
void Pipeline::remove(uint64_t handle) { HandleRegistry<Pipeline>::instance().remove(handle); }

}  // namespace tevra::pipeline
