// LoRA adapters given as QNN binary sections: applying an adapter (strengths, its group's
// quantisation sections, its own sections, the tensors' new quantisation), releasing it, and
// taking over a shared engine's LoRA configuration.
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/engines/EngineState.hpp"
#include "dunmar/engines/LoraConfig.hpp"
#include "dunmar/models/QnnNspBaseModel.hpp"
#include "dunmar/qnn/QnnApi.hpp"

namespace dunmar {

// Entry i of `paths` belongs to split i, so an empty path is skipped without shifting the others.
// The first failure ends the loop, with the sections of lower splits already handed to QnnApi.
bool QnnNspBaseModel::applyBinarySections(const std::vector<std::string>& paths) {
  const auto logger = env ? env->getLogger() : nullptr;
  if (m_params.weightSharedLora && paths.empty()) {
    tevra::logf(logger, kError,
                "qnn-htp: weight_shared_lora model requires an adapter to be applied before execution.");
    return false;
  }
  // In these two modes QnnNspGraph::execute applies cached sections just before a graph runs, so
  // what an earlier adapter left in the cache is cleared before new sections go in.
  if (m_params.weightSharedLora || (m_params.enableGraphSwitching && m_params.graphSwitchingLoraPolicy == "lazy"))
    qnnApi->clearCachedSections();
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    tevra::logf(logger, kVerbose, "qnn-htp: applyBinarySections adapters {}", paths[i]);
    if (!qnnApi->applyBinarySectionsToSplit(i, paths[i], m_params.useMmap, m_params.enableGraphSwitching,
                                            m_params.graphSwitchingLoraPolicy, m_params.weightSharedLora)) {
      tevra::logf(logger, kError, "qnn-htp: Error in applyBinarySections {}", i);
      return false;
    }
  }
  return true;
}

// Applies an adapter of LoRA version 2. The steps run in a fixed order: strengths, the group's
// quantisation sections when the group changes, the adapter's own sections, then the new
// quantisation of the tensors. The name is recorded last, so after a failure the configuration
// still names the previous adapter.
bool QnnNspBaseModel::applyLoraAdapter(const std::string& adapterName) {
  const auto logger = env ? env->getLogger() : nullptr;
  if (loraVersion != 2 || !loraConfig) {
    tevra::logf(logger, kError, "qnn-htp: Lora config is not enable for adapters");
    return false;
  }
  const auto adapter = loraConfig->getAdapter(adapterName);
  if (!adapter) {
    tevra::logf(logger, kError, "qnn-htp: Could not find lora adapters config to apply ");
    return false;
  }

  // Strengths, written for the adapter being applied (not the one applied before it).
  const std::string alphaTensor = loraConfig->getAlphaTensorName();
  const QnnUtils::Tensor* alpha = nullptr;
  for (auto& v : variants)
    if ((alpha = v.getInput(alphaTensor)) != nullptr) break;
  const size_t n = alpha ? alpha->dims.getNumElements() : 0;
  const size_t k = adapter->alphaNames.size();
  auto alphaValue = [&](size_t i) { return i < k ? loraConfig->getAlphaValue(adapter->alphaNames[i]) : 0.0f; };
  bool strengths = true;
  if (n <= 1) {
    // An adapter without alpha names has no strength to write.
    if (k) strengths = applyAlphaTensorFor(adapter->alphaNames[0], alphaValue(0), adapter);
  } else if (n <= k) {
    // One strength per row gives a k by 1 matrix, which applyLoraStrength2D writes only to a
    // tensor of exactly k elements.
    std::vector<std::vector<float>> matrix(k);
    for (size_t i = 0; i < k; ++i) matrix[i] = {alphaValue(i)};
    strengths = applyLoraStrength2D(alphaTensor, matrix);
  } else {
    // With more elements than names, the first strength fills the tensor. For a 4 by 8 tensor and
    // one strength of 0.5, all 32 elements get 0.5; without names the fill is 0.0.
    const float a = alphaValue(0);
    const uint32_t rows = alpha->dims.width;
    const uint32_t cols = alpha->dims.channel;
    tevra::logf(logger, kVerbose, "qnn-htp: Option1/V4 alpha fill: [{}x{}] = {}", rows, cols, a);
    strengths = applyLoraStrength2D(alphaTensor, std::vector<std::vector<float>>(rows, std::vector<float>(cols, a)));
  }
  if (!strengths) {
    tevra::logf(logger, kError, "qnn-htp: Could not apply Alpha tensor ");
    return false;
  }

  const auto applied = loraConfig->getAppliedAdapter();
  const std::string appliedGroup = applied ? applied->groupName : std::string();
  // Adapters of one group share their quantisation sections, so moving between two of them skips
  // this step.
  if (!adapter->groupName.empty() && adapter->groupName != appliedGroup) {
    if (!applyBinarySections(adapter->quantBinSections)) {
      tevra::logf(logger, kError, "qnn-htp: Could not apply quant binary Sections ");
      return false;
    }
  }
  if (!applyBinarySections(adapter->binSections)) {
    tevra::logf(logger, kError, "qnn-htp: Could not apply binary Sections ");
    return false;
  }
  // Has to follow the sections, since these bring the quantisation that the variants read again
  // here.
  for (auto& v : variants) v.refreshQuantParams();
  loraConfig->setAppliedAdapterName(adapterName);
  return true;
}

// Releases the adapter's sections, and its group's if it has one, whether or not it is applied.
// For the applied adapter the recorded name is cleared before the weights are flushed, so it
// counts as gone even when the flush fails.
bool QnnNspBaseModel::releaseLoraAdapter(const std::string& adapterName) {
  const auto logger = env ? env->getLogger() : nullptr;
  if (loraVersion != 2 || !loraConfig) {
    tevra::logf(logger, kError, "qnn-htp: Lora config is not enabled for adapters");
    return false;
  }
  const auto adapter = loraConfig->getAdapter(adapterName);
  if (!adapter) {
    tevra::logf(logger, kError, "qnn-htp: Could not find lora adapter {} to release", adapterName);
    return false;
  }
  const bool isApplied = loraConfig->getAppliedAdapterName() == adapterName;
  // Only the applied adapter's deferred sections are the ones pending in the wrapper.
  if (isApplied &&
      ((m_params.enableGraphSwitching && m_params.graphSwitchingLoraPolicy == "lazy") || m_params.weightSharedLora)) {
    qnnApi->clearCachedSections();
    qnnApi->resetAppliedCachedAdapter();
  }
  for (const auto& path : adapter->binSections)
    if (!path.empty()) qnnApi->releaseCachedAdapter(path);
  if (!adapter->groupName.empty())
    for (const auto& path : adapter->quantBinSections)
      if (!path.empty()) qnnApi->releaseCachedAdapter(path);
  if (isApplied) {
    loraConfig->setAppliedAdapterName("");
    if (hasLoraWeights && !flushLoraWeights()) {
      tevra::logf(logger, kError, "qnn-htp: Failed to flush LoRA weights buffers");
      return false;
    }
  }
  return true;
}

// Switches to the shared engine's LoRA configuration and applies its adapter if this model had
// another one. If the state has no configuration, or one of version 0, the model keeps its own.
bool QnnNspBaseModel::finalizeLoraState(const std::shared_ptr<EngineState>& state) {
  const auto cfg = state ? state->getLoraConfig() : nullptr;
  if (!cfg || cfg->getLoraVersion() == 0) return true;
  bool again = cfg->isAdapterApplied();
  // Compared before loraConfig is replaced, because afterwards both names would come from the same
  // object. Own adapter a and shared adapter b lead to b being applied; two equal names only swap
  // the configuration.
  if (loraConfig && cfg->getAppliedAdapterName() == loraConfig->getAppliedAdapterName()) again = false;
  loraConfig = cfg;
  loraVersion = cfg->getLoraVersion();
  const std::string name = cfg->getAppliedAdapterName();
  if (!name.empty() && again) {
    if (loraVersion == 2) return applyLoraAdapter(name);
    if (loraVersion == 1) return applyLoraWeights(name);
  }
  return true;
}

}  // namespace dunmar
