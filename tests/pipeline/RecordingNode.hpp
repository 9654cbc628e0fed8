// A node kind for the pipeline and node interface tests, registered through the node
// factory's test hook under a configuration key: it records what reaches it and keeps the
// base's defaults for everything else. {"consumer": true} in its object makes it a primary
// consumer that makes the pipeline's accumulator when bound, as a text generator does;
// {"mode": "train", "iterations": n, "batch": b} sets its training settings; {"explicit":
// true} lets it run alone; {"adaptors": true} makes it keep the model adaptors registered with
// it (the base refuses them).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Accumulator.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "pipeline/Node.hpp"
#include "pipeline/Pipeline.hpp"
#include "pipeline/detail/NodeFactory.hpp"
#include "support/Exception.hpp"

namespace tevra::test {

class RecordingNode : public pipeline::Node {
 public:
  RecordingNode(const nlohmann::json& config, const Context&) : Node(config) {
    const nlohmann::json& v = config.begin().value();
    m_acceptsPrimaryInput = v.value("consumer", false);
    m_mode = v.value("mode", std::string("inference"));
    m_maxIterations = v.value("iterations", uint64_t{0});
    m_batchSize = v.value("batch", uint64_t{0});
    if (v.value("explicit", false)) m_executionStrategy = pipeline::ExecutionStrategy::EXPLICIT;
    saveStatus = v.value("save", 0);
    m_acceptsAdaptors = v.value("adaptors", false);
    m_engineRefusesAdaptors = v.value("engine-refuses-adaptors", false);
  }

  int32_t bindPipeline(pipeline::Pipeline& p) override {
    Node::bindPipeline(p);
    if (m_acceptsPrimaryInput) p.createAccumulator(0, 4);
    return 0;
  }
  int32_t execute(const void* userData, const std::shared_ptr<ProfileStat>&, const nlohmann::json&) override {
    calls.push_back("execute");
    lastUserData = userData;
    if (failExecute) throw Exception(TEVRA_STATUS_ERROR_GENERAL, "recording node failed");
    return executeStatus;
  }
  int32_t setTokenInputData(int32_t, const uint32_t* ids, uint64_t count, const std::shared_ptr<ProfileStat>&) override {
    calls.push_back("tokens");
    tokens.assign(ids, ids + count);
    return executeStatus;
  }
  int32_t setTextInputData(int32_t, const char* text, const std::shared_ptr<ProfileStat>&) override {
    calls.push_back(std::string("text ") + text);
    return executeStatus;
  }
  int32_t save(const std::string& path) override {
    calls.push_back("save " + path);
    return saveStatus;
  }
  void reset() override { calls.push_back("reset"); }
  bool registerModelAdaptor(std::shared_ptr<dunmar::ModelIOAdaptor> adaptor) override {
    if (!m_acceptsAdaptors) Node::registerModelAdaptor(adaptor);
    adaptors.push_back(std::move(adaptor));
    return !m_engineRefusesAdaptors;
  }
  // What the node's accumulator use sees; throws as every kind's would when unbound.
  Accumulator& accumulator() { return boundAccumulator("test"); }

  std::vector<std::string> calls;
  std::vector<uint32_t> tokens;
  const void* lastUserData = nullptr;
  int32_t executeStatus = 0;
  int32_t saveStatus = 0;
  bool failExecute = false;
  std::vector<std::shared_ptr<dunmar::ModelIOAdaptor>> adaptors;

 private:
  bool m_acceptsAdaptors = false;
  bool m_engineRefusesAdaptors = false;  // takes the adaptor but answers as a refusing engine
};

// Registers the kind under "recorder" for the lifetime of the object.
struct RecordingKind {
  explicit RecordingKind(std::string k = "recorder") : key(std::move(k)) {
    pipeline::detail::registerTestNodeKind(key, [](const nlohmann::json& config, const pipeline::Node::Context& c) {
      return std::make_shared<RecordingNode>(config, c);
    });
  }
  ~RecordingKind() { pipeline::detail::registerTestNodeKind(key, {}); }
  std::string key;
};

inline std::shared_ptr<RecordingNode> recorderOf(TevraNode_Handle_t handle) {
  return std::dynamic_pointer_cast<RecordingNode>(pipeline::Node::get(reinterpret_cast<uint64_t>(handle)));
}

}  // namespace tevra::test
