/*
 * Supplies the base behaviour that concrete nodes override. Operations that need a particular kind
 * of node throw by default, while save, restore, reset and setPriority do nothing. Binding to a
 * pipeline gives a node access to that pipeline's accumulator and data loader, which it looks up
 * at each use. Nodes are also reachable through integer handles kept in one shared registry.
 */
#include "pipeline/Node.hpp"

#include <atomic>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "pipeline/Pipeline.hpp"
#include "support/Exception.hpp"
#include "support/Registry.hpp"

namespace tevra::pipeline {

namespace {

// Shared by all nodes and atomic, so nodes constructed on different threads draw different
// numbers.
std::atomic<uint32_t> g_nodeCounter{0};

// Being [[noreturn]], it lets the defaults below that return a value end without a return
// statement.
[[noreturn]] void unsupported(const char* operation, const char* suffix) {
  throw Exception(TEVRA_STATUS_ERROR_GENERAL, std::string(operation) + suffix);
}

constexpr const char* kInNode = " not supported in node";
constexpr const char* kByNode = " not supported by Node";

}  // namespace

// The match is exact and case-sensitive: "explicit" is accepted, "Explicit" throws the schema
// error.
ExecutionStrategy parseExecutionStrategy(const std::string& text) {
  static const std::unordered_map<std::string, ExecutionStrategy> kStrategies = {
      {"implicit", ExecutionStrategy::IMPLICIT}, {"explicit", ExecutionStrategy::EXPLICIT}};
  const auto it = kStrategies.find(text);
  if (it == kStrategies.end()) throw Exception(TEVRA_STATUS_ERROR_JSON_SCHEMA, "Unrecognized strategy type: " + text);
  return it->second;
}

// Both LM inputs share layer 0 and the logits are layer 1, so LmExecutor's token and embedding
// calls address the same engine layer.
int32_t Node::getLayerType(int32_t name) {
  static const std::unordered_map<int32_t, int32_t> kLayers = {
      {TEVRA_NODE_LM_EXECUTOR_TOKEN_INPUT, 0}, {TEVRA_NODE_LM_EXECUTOR_EMBEDDING_INPUT, 0},
      {TEVRA_NODE_LM_EXECUTOR_LOGIT_OUTPUT, 1}};
  const auto it = kLayers.find(name);
  if (it == kLayers.end()) throw Exception(TEVRA_STATUS_ERROR_GENERAL, "Failed to get Layer Name");
  return it->second;
}

// Keeps its own copy of the config. fetch_add returns the value before the increment, so the first
// node is "node0" and the next "node1".
Node::Node(const nlohmann::json& config)
    : m_config(std::make_unique<nlohmann::json>(config)),
      m_name("node" + std::to_string(g_nodeCounter.fetch_add(1, std::memory_order_acq_rel))) {}

Node::~Node() = default;

// A node binds once; a second call throws even for the same pipeline. Only the address is kept, so
// the pipeline must stay alive while the node uses it.
int32_t Node::bindPipeline(Pipeline& pipeline) {
  if (m_pipeline != nullptr) throw Exception(TEVRA_STATUS_ERROR_GENERAL, "Node already bound to Pipeline");
  m_pipeline = &pipeline;
  return 0;
}

// For callers that cannot go on without an accumulator: both missing cases throw, with `operation`
// opening the message. The reference is to the pipeline's own object, so it should not be kept
// beyond the call.
Accumulator& Node::boundAccumulator(const char* operation) const {
  if (m_pipeline == nullptr) {
    throw Exception(TEVRA_STATUS_ERROR_GENERAL, std::string(operation) + ": node is not bound to a pipeline");
  }
  const auto& accumulator = m_pipeline->accumulator();
  if (!accumulator) {
    throw Exception(TEVRA_STATUS_ERROR_GENERAL,
                    std::string(operation) + ": pipeline has no accumulator; add a text generator first");
  }
  return *accumulator;
}

// Null means either no pipeline or a pipeline without a loader; ImageEncoder treats both alike and
// turns to the accumulator.
DataLoader* Node::boundDataLoader() const noexcept {
  return m_pipeline != nullptr ? m_pipeline->dataLoader().get() : nullptr;
}

int32_t Node::train() { unsupported("train", kInNode); }
int32_t Node::saveLora(const std::string&, const std::string&, const std::shared_ptr<ProfileStat>&) {
  unsupported("saveLora", kInNode);
}
// These defaults report success, so a node without state to keep can be saved, restored or reset
// like the others. LmExecutor overrides all three.
int32_t Node::save(const std::string&) { return 0; }
int32_t Node::restore(const std::string&) { return 0; }
void Node::reset() {}
int32_t Node::setPriority(const std::string&, uint32_t) { return 0; }
int32_t Node::applyLora(const std::string&, const std::string&, const std::shared_ptr<ProfileStat>&) {
  unsupported("applyLora", kInNode);
}
int32_t Node::applyLoraStrength(const std::string&, const std::string&, float) {
  unsupported("applyLoraStrength", kInNode);
}
uint64_t Node::getEngineHandle(const std::string&, const std::shared_ptr<ProfileStat>&) {
  unsupported("getEngineHandle", kByNode);
}
void Node::bindEngine(const std::string&, const std::shared_ptr<Engine>&, const std::shared_ptr<ProfileStat>&) {
  unsupported("bindEngine", kByNode);
}
uint64_t Node::getSamplerHandle() { unsupported("getSamplerHandle", kByNode); }
uint64_t Node::getTokenizerHandle() { unsupported("getTokenizerHandle", kByNode); }
int32_t Node::setTextInputData(int32_t, const char*, const std::shared_ptr<ProfileStat>&) {
  unsupported("setTextInputData", kInNode);
}
int32_t Node::setEmbeddingInputData(int32_t, const void*, uint64_t, const std::shared_ptr<ProfileStat>&) {
  unsupported("setEmbeddingInputData", kInNode);
}
int32_t Node::setTokenInputData(int32_t, const uint32_t*, uint64_t, const std::shared_ptr<ProfileStat>&) {
  unsupported("setTokenInputData", kInNode);
}
int32_t Node::setImageInputData(int32_t, const void*, uint64_t, const std::shared_ptr<ProfileStat>&) {
  unsupported("setImageInputData", kInNode);
}
int32_t Node::setInputBufferData(int32_t, const void*, uint64_t, const nlohmann::json&,
                                 const std::shared_ptr<ProfileStat>&) {
  unsupported("setInputBufferData", kInNode);
}
int32_t Node::getOutputBufferData(int32_t, const nlohmann::json&, TevraNode_DataOutputCallback_t, const void*,
                                  const std::shared_ptr<ProfileStat>&) {
  unsupported("getOutputBufferData", kInNode);
}
int32_t Node::setTextOutputCallback(int32_t, TevraNode_TextOutputCallback_t) {
  unsupported("setTextOutputCallback", kInNode);
}
int32_t Node::setTokenOutputCallback(int32_t, TevraNode_TokenOutputCallback_t) {
  unsupported("setTokenOutputCallback", kInNode);
}
int32_t Node::setEmbeddingOutputCallback(int32_t, TevraNode_EmbeddingOutputCallback_t) {
  unsupported("setEmbeddingOutputCallback", kInNode);
}
// Throws the invalid-argument status, unlike the general error of the other defaults. ImageEncoder
// overrides it and forwards to its embedding.
bool Node::registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor>) {
  throw Exception(TEVRA_STATUS_ERROR_INVALID_ARGUMENT, "Model Adaptors are unsupported on this node.");
}

// The three calls must use the same registry instance for a handle to resolve. get returns a
// shared_ptr, so a caller still holding one keeps the node alive after remove.
uint64_t Node::add(std::shared_ptr<Node> node) { return HandleRegistry<Node>::instance().add(std::move(node)); }
std::shared_ptr<Node> Node::get(uint64_t handle) { return HandleRegistry<Node>::instance().get(handle); }
void Node::remove(uint64_t handle) { HandleRegistry<Node>::instance().remove(handle); }

}  // namespace tevra::pipeline
