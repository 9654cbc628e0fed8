// The "qwen3-omni" policy's adaptors. The talker's records the step's "inputs_embeds" on
// every decode step and, after each request, copies its last token's "last_hidden_states"
// row into the policy and counts the request. The code predictor's writes the generation
// step into "generation_steps" before each request and, after each decode request, adds its
// last token's "hidden_states_0" row into the policy's accumulator. Both check their model's
// tensors at registration, and do nothing once the policy has lost its contexts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dunmar/dialog/ModelIOAdaptor.hpp"

namespace dunmar {

class Qwen3NestedExecutionPolicy;

// The tensor `name` of `tensors` has four dimensions equal to `expected` (0 matches any)
// and, unless `type` is 255, that element type; each refusal is logged at error level with
// the variant and returns false.
bool checkTensorSpec(const std::shared_ptr<Env>& env, const ModelIOSpec::TensorMap& tensors, const std::string& name,
                     const std::vector<uint32_t>& expected, int32_t type, const ModelIOSpec::Key& variant);

class Qwen3TalkerModelAdaptor : public ModelIOAdaptor {
 public:
  explicit Qwen3TalkerModelAdaptor(std::shared_ptr<Qwen3NestedExecutionPolicy> policy);
  ~Qwen3TalkerModelAdaptor() override;
  // Every variant: "inputs_embeds" in and "last_hidden_states" out, [*, *, AR-n, n-embd].
  bool setup(std::shared_ptr<Env> env, ModelIOSpec* spec) override;
  bool prepareInputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& inputs) override;
  void handleOutputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& outputs) override;
  const std::string& getName() const override;

 private:
  std::shared_ptr<Qwen3NestedExecutionPolicy> m_policy;
  std::shared_ptr<Env> m_env;
};

class Qwen3CodePredictorModelAdaptor : public ModelIOAdaptor {
 public:
  explicit Qwen3CodePredictorModelAdaptor(std::shared_ptr<Qwen3NestedExecutionPolicy> policy);
  ~Qwen3CodePredictorModelAdaptor() override;
  // Every variant: "inputs_embeds" [*, *, AR-n, n-embd] and int32 "generation_steps"
  // [1, 1, 1, 1] in, "hidden_states_0" [*, *, AR-n, n-embd] out.
  bool setup(std::shared_ptr<Env> env, ModelIOSpec* spec) override;
  bool prepareInputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& inputs) override;
  void handleOutputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& outputs) override;
  const std::string& getName() const override;

 private:
  std::shared_ptr<Qwen3NestedExecutionPolicy> m_policy;
  std::shared_ptr<Env> m_env;
  std::vector<float> m_stepBuffer;
};

}  // namespace dunmar
