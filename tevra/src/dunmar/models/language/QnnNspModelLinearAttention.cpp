// Linear-attention state of the NPU language model: its tensors registered with the default
// cache group at set-up, and before every step the carry of the previous run's state (or its
// reset at the start of a sequence) and the linear_attn_mask.
#include <algorithm>
#include <cstring>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/IOTensor.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/nsp/LinearAttentionState.hpp"
#include "support/Trace.hpp"

namespace dunmar {

// Finds the linear-attention tensors of each variant at set-up, groups them by layer in the
// default cache group, and prepares them before a step. Registration has to come first, since
// without registered layers setupLinearAttention writes only the mask. Otherwise it zeroes the
// state when the step has no past, or copies the last outputs to the inputs.
// m_lastLinearAttentionVariant links one step to the next: it tells the carry which variant's conv
// output holds the newest state.
void QnnNspModel::registerLinearAttentionTensors() {
  tevra::profiling::TraceScope trace(this, "registerLinearAttentionTensors");
  if (!m_params.linearAttention || !m_kvManager || m_kvManager->getCacheGroups().empty()) return;
  const auto logger = env ? env->getLogger() : nullptr;
  CacheGroup& group = m_kvManager->getCacheGroups().at(m_params.defaultCacheGroup);
  for (const auto& [size, count] : variantGraphCount) {
    (void)count;
    // One record gathers the hits of all splits of this variant, so a layer whose tensors lie in
    // different splits is registered as a whole.
    LinearAttentionFound found;
    for (QnnNspGraph& graph : graphs) {
      const auto it = graph.variants.find(size);
      if (it == graph.variants.end() || !it->second) continue;
      nsp::findLinearAttentionTensors(it->second->inputs, it->second->outputs, size.first, size.second, logger,
                                      found);
    }
    if (!found.empty()) m_kvManager->registerLinearAttentionTensor(group, size.first, found);
  }
  if (group.linearAttention.empty())
    tevra::logf(logger, kWarn,
                "linear-attention enabled but no conv_state_*/recurrent_state_* tensors found in any variant");
}

CacheGroup* QnnNspModel::linearAttentionGroup() const {
  if (!m_params.linearAttention || !m_kvManager) return nullptr;
  auto& groups = m_kvManager->getCacheGroups();
  const auto it = groups.find(m_params.defaultCacheGroup);
  return it == groups.end() ? nullptr : &it->second;
}

bool QnnNspModel::hasLinearAttentionState() const {
  const CacheGroup* group = linearAttentionGroup();
  return group && !group->linearAttention.empty();
}

void QnnNspModel::resetLinearAttentionState(CacheGroup& group) {
  for (const auto& [layer, state] : group.linearAttention) {
    (void)layer;
    zeroInitializeTensor(state.convIn);
    zeroInitializeTensor(state.recurrentIn);
    zeroInitializeTensor(state.recurrentOut);
    // Conv outputs are held per variant, and each is cleared because the next carry may read from
    // whichever variant runs.
    for (const auto& [variant, convOut] : state.convOut) {
      (void)variant;
      zeroInitializeTensor(convOut);
    }
  }
}

void QnnNspModel::carryLinearAttentionState(CacheGroup& group, int32_t lastVariant) {
  for (const auto& [layer, state] : group.linearAttention) {
    (void)layer;
    // Only the variant that ran last has a current conv output. If it has none for this layer,
    // convIn keeps its contents.
    const auto out = state.convOut.find(lastVariant);
    if (out != state.convOut.end() && out->second && state.convIn) {
      const auto* from = static_cast<const uint8_t*>(bufferOf(out->second));
      auto* to = static_cast<uint8_t*>(bufferOf(state.convIn));
      // Equal pointers mean that input and output share a buffer, so the state is already in
      // place. Both shapes are passed because the two tensors may differ in size.
      if (from && to && from != to) nsp::carryConvState(from, out->second->dims, to, state.convIn->dims);
    }
    if (state.recurrentIn && state.recurrentOut) {
      const void* from = bufferOf(state.recurrentOut);
      void* to = bufferOf(state.recurrentIn);
      const uint64_t bytes = state.recurrentIn->dims.getSize();
      // The input's size sets the length, and an output smaller than that is not copied, which
      // keeps the read within its buffer.
      if (from && to && from != to && bytes != 0 && state.recurrentOut->dims.getSize() >= bytes)
        std::memcpy(to, from, bytes);
    }
  }
}

void QnnNspModel::setupLinearAttentionMask(const InferenceStep& step) {
  auto* mask = static_cast<uint16_t*>(bufferOf(m_linearAttnMaskTensor));
  if (!mask) return;
  const QnnUtils::QuantParam quant = m_linearAttnMaskTensor->quantParams.empty()
                                         ? QnnUtils::QuantParam{1.0, 0}
                                         : m_linearAttnMaskTensor->quantParams.front();
  // The byte size is halved to count 16-bit entries, so 256 bytes give 128. Negative step values
  // become 0 first, as the cast to size_t would turn them into huge counts.
  nsp::writeLinearAttnMask(mask, static_cast<size_t>(m_linearAttnMaskTensor->dims.getSize() / sizeof(uint16_t)),
                           static_cast<size_t>(std::max(step.n_process, 0)),
                           static_cast<size_t>(std::max(step.variant, 0)), quant);
}

void QnnNspModel::setupLinearAttention(const InferenceStep& step) {
  if (!m_params.linearAttention) return;
  if (hasLinearAttentionState()) {
    CacheGroup& group = *linearAttentionGroup();
    if (step.n_past == 0)
      resetLinearAttentionState(group);
    else
      carryLinearAttentionState(group, m_lastLinearAttentionVariant);
    // Set after the carry, which needs the previous step's variant and not this one's.
    m_lastLinearAttentionVariant = step.variant;
  }
  setupLinearAttentionMask(step);
}

}  // namespace dunmar
