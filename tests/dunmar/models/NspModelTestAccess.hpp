// The one reach into the NPU models' internals for tests: QnnNspBaseModel, QnnNspModel and
// QnnNspImageModel befriend QnnNspModelTestAccess. It holds only what no owning type or
// accessor of the model gives: the graph tables, the counters and flags of the run, the KV
// layout worked out per cache group, and the bound tensors. What an owning type holds is read
// through the model's accessors instead (getQnnApi, getIOTensor, getKVManager, getLayerNames,
// settings, getTokenHistory, getExternalInput).
#pragma once

#include "dunmar/models/QnnNspBaseModel.hpp"
#include "dunmar/models/QnnNspImageModel.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"

namespace dunmar {

struct QnnNspModelTestAccess {
  // ---- every NPU model -------------------------------------------------------------------------
  static auto& graphs(QnnNspBaseModel& m) { return m.graphs; }
  static auto& graphTypes(QnnNspBaseModel& m) { return m.graphTypes; }
  static auto& variants(QnnNspBaseModel& m) { return m.variants; }
  static auto& variantByGraphName(QnnNspBaseModel& m) { return m.variantByGraphName; }
  static auto& variantGraphCount(QnnNspBaseModel& m) { return m.variantGraphCount; }
  static auto& iteration(QnnNspBaseModel& m) { return m.iteration; }
  static auto& hasLoraWeights(QnnNspBaseModel& m) { return m.hasLoraWeights; }
  static auto& modelIOSpec(QnnNspBaseModel& m) { return m.modelIOSpec; }

  // ---- the language model ----------------------------------------------------------------------
  static bool pooledOutput(const QnnNspModel& m) { return m.pooledOutput(); }
  static auto& cacheGroups(QnnNspModel& m) { return m.m_cacheGroups; }
  static auto& groupScatter(QnnNspModel& m) { return m.groupScatter; }
  static auto& groupContextSize(QnnNspModel& m) { return m.groupContextSize; }
  static auto& groupVariantMap(QnnNspModel& m) { return m.m_groupVariantMap; }
  static auto& groupKvDim(QnnNspModel& m) { return m.m_groupKvDim; }
  static auto& kvDim(QnnNspModel& m) { return m.m_kvDim; }
  static auto& kvDataFormat(QnnNspModel& m) { return m.m_kvDataFormat; }
  static auto& vocab(QnnNspModel& m) { return m.vocab; }
  static auto& inputTensor(QnnNspModel& m) { return m.m_inputTensor; }
  static auto& hiddenStatesTensor(QnnNspModel& m) { return m.m_hiddenStatesTensor; }
  static auto& targetHiddenStatesTensor(QnnNspModel& m) { return m.m_targetHiddenStatesTensor; }
  static auto& batchCount(QnnNspModel& m) { return m.m_batchCount; }
  static auto& ownLogits(QnnNspModel& m) { return m.m_ownLogits; }
  static auto& pauseFlag(QnnNspModel& m) { return m.m_pauseFlag; }
  static auto& tokenHistory(QnnNspModel& m) { return m.m_tokenHistory; }
  static auto& trackTokenHistory(QnnNspModel& m) { return m.m_trackTokenHistory; }
  static auto& visionParam(QnnNspModel& m) { return m.m_visionParam; }

  // ---- the image model -------------------------------------------------------------------------
  static auto& fullAttentionMaskTensor(QnnNspImageModel& m) { return m.fullAttentionMaskTensor; }
};

}  // namespace dunmar

// The short name the tests use.
using NspAccess = dunmar::QnnNspModelTestAccess;
