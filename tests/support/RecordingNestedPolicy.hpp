// A nested execution policy for tests: records what the nested dialog and its adaptor hand
// it, answers `setup` and `skipNestedOutputs` as told, may register an adaptor of its own on
// the outer engine during `setup` (as a real policy does), and runs `onExecute` for each
// `execute`. Registered under a policy type with registerTestNestedPolicy.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/dialogs/nested/NestedDialogExecutionPolicy.hpp"
#include "dunmar/engines/Engine.hpp"

namespace tevra::test {

class RecordingNestedPolicy : public dunmar::NestedDialogExecutionPolicy {
 public:
  // The policy's own adaptor: notes each step it sees in the policy's event list.
  class OwnAdaptor : public dunmar::ModelIOAdaptor {
   public:
    explicit OwnAdaptor(RecordingNestedPolicy& policy) : m_policy(policy) {}
    bool setup(std::shared_ptr<dunmar::Env>, dunmar::ModelIOSpec*) override { return true; }
    bool prepareInputs(const dunmar::InferenceInfo& info, const dunmar::ModelIOSpec::TensorMap&) override {
      m_policy.note(info.isLast ? "own.prepare.last" : "own.prepare");
      return true;
    }
    void handleOutputs(const dunmar::InferenceInfo& info, const dunmar::ModelIOSpec::TensorMap&) override {
      m_policy.note(info.isLast ? "own.handle.last" : "own.handle");
    }
    const std::string& getName() const override {
      static const std::string name = "RecordingPolicyAdaptor";
      return name;
    }

   private:
    RecordingNestedPolicy& m_policy;
  };

  bool setup(dunmar::Engine* outer, dunmar::Engine* inner) override {
    ++setups;
    this->outer = outer;
    this->inner = inner;
    if (setupResult && registerOwnAdaptor && outer != nullptr) {
      ownAdaptor = std::make_shared<OwnAdaptor>(*this);
      if (!outer->registerModelAdaptor(ownAdaptor)) return false;
    }
    return setupResult;
  }
  void executeTokens(std::vector<int32_t>& tokens, dunmar::ResponseCallback callback) override {
    promptTokens.push_back(tokens);
    this->callback = std::move(callback);
    note("executeTokens");
  }
  void executeEmbeddings(std::vector<uint8_t>& embeddings, dunmar::ResponseCallback callback) override {
    promptEmbeddings.push_back(embeddings);
    this->callback = std::move(callback);
    note("executeEmbeddings");
  }
  bool skipNestedOutputs() override { return skip; }
  bool execute(dunmar::Dialog& nested, const dunmar::InferenceInfo& info) override {
    executed.push_back(info);
    nestedSeen = &nested;
    note("execute");
    return onExecute ? onExecute(nested, info) : true;
  }

  // Each event with the probe's value at that moment (0 without a probe).
  void note(const char* event) {
    events.push_back(event);
    probed.push_back(probe ? probe() : 0);
  }

  bool setupResult = true;
  bool registerOwnAdaptor = true;
  bool skip = true;
  std::function<bool(dunmar::Dialog&, const dunmar::InferenceInfo&)> onExecute;

  int setups = 0;
  dunmar::Engine* outer = nullptr;
  dunmar::Engine* inner = nullptr;
  std::shared_ptr<OwnAdaptor> ownAdaptor;
  std::vector<std::vector<int32_t>> promptTokens;
  std::vector<std::vector<uint8_t>> promptEmbeddings;
  dunmar::ResponseCallback callback;
  std::vector<dunmar::InferenceInfo> executed;
  dunmar::Dialog* nestedSeen = nullptr;
  std::vector<std::string> events;
  std::function<uint64_t()> probe;
  std::vector<uint64_t> probed;
};

}  // namespace tevra::test
