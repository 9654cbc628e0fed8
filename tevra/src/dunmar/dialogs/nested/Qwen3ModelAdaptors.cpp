/*
 * Links the inference passes of two engines to the shared state of a Qwen3NestedExecutionPolicy.
 * At setup each adaptor checks the tensors of the graph variants; around a pass, prepareInputs and
 * handleOutputs move data between the engine's tensors and the policy. The talker side leaves a
 * pointer to its input tensor and a copy of its last hidden row, while the code predictor side
 * writes the step number and adds up hidden rows. Both step counters live in the policy, which
 * also resets them, so the adaptors only count up. While the policy lacks a context, the per-pass
 * methods do nothing.
 */
#include "dunmar/dialogs/nested/Qwen3ModelAdaptors.hpp"

#include <algorithm>
#include <utility>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/common/TensorRows.hpp"
#include "dunmar/dialogs/nested/Qwen3NestedExecutionPolicy.hpp"

namespace dunmar {

namespace {

constexpr char kSetup[] = "setup";

std::shared_ptr<tevra::log::Logger> loggerOf(const std::shared_ptr<Env>& env) {
  return env ? env->getLogger() : nullptr;
}

// The policy has both contexts (a failed policy set-up clears them).
bool ready(const std::shared_ptr<Qwen3NestedExecutionPolicy>& policy) {
  return policy && policy->talkerContext() != nullptr && policy->codePredictorContext() != nullptr;
}

bool checkReady(const std::shared_ptr<Qwen3NestedExecutionPolicy>& policy, const std::shared_ptr<Env>& env) {
  if (ready(policy)) return true;
  tevra::logf(loggerOf(env), kError, "{}: Policy not initialized", kSetup);
  return false;
}

// The last processed token's row of `tensor` into `out` (n values; zeros when unreadable).
void copyLastRow(const Tensor& tensor, const InferenceInfo& info, std::vector<float>& out) {
  // With n_process 5 the row is 4. A count of zero or less falls back to row 0, so that the
  // subtraction cannot wrap to a huge unsigned index.
  const uint64_t row = info.n_process > 0 ? static_cast<uint64_t>(info.n_process - 1) : 0;
  // The size of `out` decides how many values are read, so callers must resize it first.
  if (!readTensorRow(tensor, row, out.size(), out.data())) std::fill(out.begin(), out.end(), 0.0f);
}

}  // namespace

// Finds the tensor by name and compares type and shape, logging the first mismatch. NO_TYPE skips
// the type test, and an expected dimension of 0 accepts any size.
bool checkTensorSpec(const std::shared_ptr<Env>& env, const ModelIOSpec::TensorMap& tensors, const std::string& name,
                     const std::vector<uint32_t>& expected, int32_t type, const ModelIOSpec::Key& variant) {
  const auto logger = loggerOf(env);
  const auto [ar, cl] = variant;
  if (expected.size() != 4) {
    tevra::logf(logger, kError, "{}: expectedDims must have exactly 4 elements", kSetup);
    return false;
  }
  const auto it = tensors.find(name);
  if (it == tensors.end() || it->second == nullptr) {
    tevra::logf(logger, kError, "{}: Missing '{}' tensor for variant [{},{}]", kSetup, name, ar, cl);
    return false;
  }
  const Tensor& tensor = *it->second;
  if (type != Tensor::NO_TYPE && tensor.type != type) {
    tevra::logf(logger, kError, "{}: '{}' has incorrect data type for variant [{},{}]", kSetup, name, ar, cl);
    return false;
  }
  // Four dimensions are compared: a shorter list cannot be the expected shape.
  if (tensor.dims.size() < 4) {
    tevra::logf(logger, kError, "{}: '{}' has {} dimensions, 4 expected, for variant [{},{}]", kSetup, name,
                tensor.dims.size(), ar, cl);
    return false;
  }
  // Expected {0, 0, 128, 1024} accepts {1, 1, 128, 1024} and refuses {1, 1, 64, 1024} at i = 2.
  // Dimensions after the fourth are not looked at.
  for (size_t i = 0; i < 4; ++i) {
    if (expected[i] != 0 && tensor.dims[i] != expected[i]) {
      tevra::logf(logger, kError, "{}: '{}' dim[{}]={} does not match expected {} for variant [{},{}]", kSetup, name, i,
                  tensor.dims[i], expected[i], ar, cl);
      return false;
    }
  }
  return true;
}

// ---- talker ---------------------------------------------------------------------------------

Qwen3TalkerModelAdaptor::Qwen3TalkerModelAdaptor(std::shared_ptr<Qwen3NestedExecutionPolicy> policy)
    : m_policy(std::move(policy)) {}

Qwen3TalkerModelAdaptor::~Qwen3TalkerModelAdaptor() {
  m_env.reset();
  m_policy.reset();
}

// The policy must already hold both contexts, because the embedding size that the tensors are
// checked against comes from the talker's context.
bool Qwen3TalkerModelAdaptor::setup(std::shared_ptr<Env> env, ModelIOSpec* spec) {
  m_env = std::move(env);
  if (!checkReady(m_policy, m_env) || spec == nullptr) return false;
  const auto n = static_cast<uint32_t>(m_policy->talkerContext()->nEmbd());
  for (const auto& variant : spec->getVariants()) {
    const auto* inputs = spec->getInputSpec(variant);
    const auto* outputs = spec->getOutputSpec(variant);
    // Dimension 2 must equal the variant's first number and dimension 3 the embedding size; the
    // two zeros leave the leading dimensions open.
    const std::vector<uint32_t> dims{0, 0, static_cast<uint32_t>(variant.first), n};
    if (inputs == nullptr || outputs == nullptr) return false;
    if (!checkTensorSpec(m_env, *inputs, "inputs_embeds", dims, Tensor::NO_TYPE, variant)) return false;
    if (!checkTensorSpec(m_env, *outputs, "last_hidden_states", dims, Tensor::NO_TYPE, variant)) return false;
  }
  return true;
}

bool Qwen3TalkerModelAdaptor::prepareInputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& inputs) {
  if (!ready(m_policy)) return true;
  // Only the pointer is kept: the policy's execute reads a row from this tensor and later writes
  // the composed row back into it. After startQuery has cleared the pointer, a pass with n_past 0
  // leaves it null, and execute then skips the nested run.
  if (info.isLast && info.n_past != 0) m_policy->m_talkerInputsEmbeds = inputs.at("inputs_embeds");
  return true;
}

// Only the last piece of a pass counts, so a pass split into pieces is one talker step. startQuery
// sets the counter to -1, so the first finished pass makes it 0.
void Qwen3TalkerModelAdaptor::handleOutputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& outputs) {
  if (!ready(m_policy) || !info.isLast) return;
  const Tensor* hidden = outputs.at("last_hidden_states");
  m_policy->m_talkerHiddenState.resize(m_policy->talkerContext()->nEmbd());
  if (hidden != nullptr) copyLastRow(*hidden, info, m_policy->m_talkerHiddenState);
  ++m_policy->m_talkerStep;
}

const std::string& Qwen3TalkerModelAdaptor::getName() const {
  static const std::string name = "Qwen3OmniTalker";
  return name;
}

// ---- code predictor ---------------------------------------------------------------------------

Qwen3CodePredictorModelAdaptor::Qwen3CodePredictorModelAdaptor(std::shared_ptr<Qwen3NestedExecutionPolicy> policy)
    : m_policy(std::move(policy)) {}

Qwen3CodePredictorModelAdaptor::~Qwen3CodePredictorModelAdaptor() {
  m_stepBuffer.clear();
  m_env.reset();
  m_policy.reset();
}

bool Qwen3CodePredictorModelAdaptor::setup(std::shared_ptr<Env> env, ModelIOSpec* spec) {
  m_env = std::move(env);
  if (!checkReady(m_policy, m_env) || spec == nullptr) return false;
  const auto n = static_cast<uint32_t>(m_policy->codePredictorContext()->nEmbd());
  for (const auto& variant : spec->getVariants()) {
    const auto* inputs = spec->getInputSpec(variant);
    const auto* outputs = spec->getOutputSpec(variant);
    const std::vector<uint32_t> dims{0, 0, static_cast<uint32_t>(variant.first), n};
    if (inputs == nullptr || outputs == nullptr) return false;
    if (!checkTensorSpec(m_env, *inputs, "inputs_embeds", dims, Tensor::NO_TYPE, variant)) return false;
    // prepareInputs writes this tensor through an int32_t pointer, so both its type and its
    // single-element shape are fixed here.
    if (!checkTensorSpec(m_env, *inputs, "generation_steps", {1, 1, 1, 1}, Tensor::INT_32, variant)) return false;
    if (!checkTensorSpec(m_env, *outputs, "hidden_states_0", dims, Tensor::NO_TYPE, variant)) return false;
  }
  return true;
}

bool Qwen3CodePredictorModelAdaptor::prepareInputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& inputs) {
  // The step number is written once per pass, with the piece at offset 0.
  if (!ready(m_policy) || info.offset != 0) return true;
  const Tensor* steps = inputs.at("generation_steps");
  // execute sets the counter to -1 before each nested run and handleOutputs raises it after a
  // pass, so the passes of a run receive 0, 1, 2 and so on.
  if (steps != nullptr && steps->data != nullptr) *static_cast<int32_t*>(steps->data) = m_policy->m_generationStep + 1;
  return true;
}

void Qwen3CodePredictorModelAdaptor::handleOutputs(const InferenceInfo& info, const ModelIOSpec::TensorMap& outputs) {
  if (!ready(m_policy) || !info.isLast) return;
  // The prompt pass is a step too, so the count comes before the n_past test: the counter goes
  // from -1 to 0, but the prompt's hidden row stays out of the sum.
  ++m_policy->m_generationStep;
  if (info.n_past == 0) return;
  const Tensor* hidden = outputs.at("hidden_states_0");
  m_stepBuffer.resize(m_policy->codePredictorContext()->nEmbd());
  if (hidden != nullptr) copyLastRow(*hidden, info, m_stepBuffer);
  // Adds this step's row to the policy's accumulator, to which compose adds the remaining parts
  // once the run has ended.
  m_policy->accumulateEmbedding(m_stepBuffer);
}

const std::string& Qwen3CodePredictorModelAdaptor::getName() const {
  static const std::string name = "Qwen3OmniCodePredictor";
  return name;
}

}  // namespace dunmar
