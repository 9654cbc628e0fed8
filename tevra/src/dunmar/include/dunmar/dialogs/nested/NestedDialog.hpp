// The nested generator dialog: a dialog of kind `Base` whose outer "primary" engine hands
// the last step of every request to a nested execution policy, which may run a whole query
// of the nested dialog inside that step. Built by the dialog factory for a "basic" dialog
// with "nested-generator" and "nested-policy"; only NestedDialog<BasicDialog> exists.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "dunmar/dialog/ModelIOAdaptor.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"

namespace dunmar {

class NestedDialogExecutionPolicy;

// Registered on the outer engine: at a request's last step it calls the policy's `execute`
// with the nested dialog, before the step's graphs when the policy skips nested outputs,
// after them otherwise. Never asks the engine to skip a step.
class NestedARModelAdaptor : public ModelIOAdaptor {
 public:
  NestedARModelAdaptor(std::shared_ptr<NestedDialogExecutionPolicy> policy, std::shared_ptr<Dialog> nested);
  ~NestedARModelAdaptor() override;

  bool setup(std::shared_ptr<Env> env, ModelIOSpec* spec) override;
  bool prepareInputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& inputs) override;
  void handleOutputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& outputs) override;
  // "NestedARModelAdaptor".
  const std::string& getName() const override;

 private:
  // `execute` when the step ends its request and the policy wants it on this side.
  void executeAt(const InferenceInfo& info, bool beforeGraphs);

  // Release order: nested, then policy.
  std::shared_ptr<NestedDialogExecutionPolicy> m_policy;
  std::shared_ptr<Dialog> m_nested;
};

template <class Base>
class NestedDialog : public Base {
 public:
  // The base dialog, then registration: the policy's `setup` with both "primary" engines,
  // then this dialog's adaptor on the outer engine. A failed registration leaves the dialog
  // failed ("execution policy failed to register primary or secondary engine" when the
  // policy, the nested dialog or either "primary" engine is missing or `setup` refuses,
  // "primary engine failed to register adaptor" when the outer engine refuses); only the
  // base constructor and the policy's `setup` throw.
  NestedDialog(const std::shared_ptr<Env>& env, const std::string& name, const nlohmann::json& config,
               std::unique_ptr<Dialog> nested, std::shared_ptr<NestedDialogExecutionPolicy> policy);
  ~NestedDialog() override;

  // The base's step; registration when that completes the initialisation.
  void completeInit() override;

  using Base::process;
  // The policy sees the prompt and a copy of the callback first; then the base's processing.
  // A failed dialog returns false at once (the policy is not called).
  bool process(std::vector<int32_t>& tokens, ResponseCallback& callback) override;
  bool process(std::vector<uint8_t>& embeddings, T2ECallback t2e, ResponseCallback& callback) override;

  const std::shared_ptr<Dialog>& nestedDialog() const noexcept { return m_nested; }

 private:
  void registerWithEngines();

  // Release order: adaptor, policy, nested.
  std::shared_ptr<Dialog> m_nested;
  std::shared_ptr<NestedDialogExecutionPolicy> m_policy;
  std::shared_ptr<NestedARModelAdaptor> m_adaptor;
};

extern template class NestedDialog<BasicDialog>;

}  // namespace dunmar
