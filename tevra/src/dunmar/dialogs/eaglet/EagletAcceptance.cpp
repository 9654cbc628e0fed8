// Acceptance of the "eaglet" dialog: the walk down the evaluated tree with the target's own
// samples, the target's KV commit of the accepted path, and the draft's run over the accepted
// tokens with the target's hidden states of their positions.
#include <algorithm>
#include <string>
#include <vector>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialog/GrammarMatcher.hpp"
#include "dunmar/dialogs/LogitsRow.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/Trace.hpp"

namespace dunmar {

std::vector<int32_t> EagletDialog::acceptFromTree(Engine& draft, Engine& target) {
  uint32_t depth = 0;
  uint32_t record = 0;
  std::vector<int32_t> accepted;
  uint32_t grammarCount = 0;
  int32_t lastRow = 0;
  bool eos = false;
  while (true) {
    int32_t row = 0;
    int32_t token = -1;
    if (!sampleFromTargetModel(depth, record, row, token, eos)) {
      // The walk ends at the token sampled last: it becomes the one the target contributes.
      if (accepted.empty()) return {-1};
      break;
    }
    if (token < 0) {
      failQuery("Sampling failed: the sampler returned no token.");
      return {-1};
    }
    lastRow = row;
    uint32_t match = record;
    accepted.push_back(token);
    if (!matchSequencesAt(depth, token, match)) break;
    record = match;
    ++depth;
    if (m_grammarMatcher && m_grammarMatcher->acceptToken(token)) {
      ++grammarCount;
      if (m_grammarMatcher->isTerminated()) break;
    }
  }
  // The accepted list ends with the token the walk ended at; the tokens before it are draft
  // tokens the target confirmed and now keeps.
  const auto kept = static_cast<uint32_t>(accepted.size() - 1);
  if (m_grammarMatcher && grammarCount > 0) m_grammarMatcher->rollback(grammarCount);
  if (!updateKvCache(draft, target, lastRow, kept)) {
    tevra::logf(loggerAt(kError), kError, "EagletDialog::acceptFromTree error in update KV cache");
    failQuery("error in updateKV");
    return {-1};
  }
  const std::vector<int32_t>& nodes = sequences[record].nodes;
  m_rows.assign(nodes.begin(), nodes.begin() + std::min<size_t>(nodes.size(), kept + 1));
  if (m_rows.empty()) m_rows.push_back(0);
  // Without a tree the target's rows belong to its latest plain run.
  if (!treeEvaluated) m_rows[0] = lastRunRow;
  processFeatureVectors(target, draft, record, kept, accepted, m_rows);
  draftPast += static_cast<uint32_t>(accepted.size());
  if (!draft.updateKV(draftPast)) {
    tevra::logf(loggerAt(kError), kError, "EagletDialog::processFeatureVectors updateKV failed");
    failQuery("updateKV failed for draft model");
    return {-1};
  }
  beginDraftTree(accepted.back());
  return accepted;
}

bool EagletDialog::sampleFromTargetModel(uint32_t depth, uint32_t index, int32_t& row, int32_t& token, bool& eos) {
  const DraftSequence& s = sequences[index];
  if (depth >= s.nodes.size()) return false;
  row = s.nodes[depth];
  if (row < 0 || static_cast<uint32_t>(row) >= settings.targetBudget) return false;
  const uint64_t vocab = m_ctx->nVocab();
  if (targetLogits.type >= 1 && targetLogits.type <= 6 && targetLogits.data != nullptr) {
    detail::logitsRow(targetLogits, vocab, static_cast<size_t>(row), m_row);
  } else {
    m_row = Tensor();
  }
  if (m_grammarMatcher && !m_grammarMatcher->maskLogits(m_row)) {
    tevra::logf(loggerAt(kError), kError, "[Grammar] maskLogits failed in sampleFromTargetModel");
    failQuery("Grammar maskLogits failed in sampleFromTargetModel");
    return false;
  }
  // The single-token form opens the sampler's own "process" scope.
  token = targetSampler->process(m_row, 0);
  if (token >= 0) targetSampler->updateTokenHistory(token, 0);
  if (m_ctx->isEos(token)) eos = true;
  return true;
}

bool EagletDialog::updateKvCache(Engine& draft, Engine& target, int32_t node, uint32_t count) {
  // Without an evaluated tree the target has committed everything it ran already.
  if (treeEvaluated) {
    m_keep.assign(treeParents.size(), false);
    if (!m_keep.empty()) m_keep[0] = true;
    for (int32_t i = node; i >= 0 && static_cast<size_t>(i) < treeParents.size();
         i = treeParents[static_cast<size_t>(i)]) {
      m_keep[static_cast<size_t>(i)] = true;
    }
    targetPast += count;
    if (!target.updateKV(targetPast, m_keep)) {
      tevra::logf(loggerAt(kError), kError, "EagletDialog::updateKvCache target failed");
      return false;
    }
  }
  if (settings.draftKvCache && !draft.updateKV(draftPast)) {
    tevra::logf(loggerAt(kError), kError, "EagletDialog::updateKvCache draft failed");
    return false;
  }
  return true;
}

void EagletDialog::processFeatureVectors(Engine& target, Engine& draft, uint32_t index, uint32_t depth,
                                         const std::vector<int32_t>& accepted, const std::vector<int32_t>& rows) {
  tevra::profiling::TraceScope scope(this, "processFeatureVectors");
  if (index >= sequenceCapacity) {
    tevra::logf(loggerAt(kVerbose), kVerbose, "EagletDialog::longestMatchedSequenceIdx {} greater than max allow {} ",
                index, sequenceCapacity);
    return;
  }
  void* hidden = nullptr;
  target.getIOBufferByName(hidden, targetHiddenName, false);
  if (!hidden) {
    tevra::logf(loggerAt(kError), kError, "EagletDialog::Required tensor '{}' not found in target model.",
                targetHiddenName);
    return;
  }
  void* inputs = nullptr;
  target.getIOBufferByName(inputs, targetEmbeddingName, false);
  if (!inputs) target.getIOBufferByName(inputs, alternativeEmbeddingName, false);
  if (!inputs) {
    tevra::logf(loggerAt(kError), kError, "EagletDialog::Required tensor '{}' or '{}' not found in target model.",
                targetEmbeddingName, alternativeEmbeddingName);
    return;
  }
  m_draftInput.clear();
  if (depth > 0) gatherPathRows(static_cast<const uint8_t*>(inputs), m_draftInput, rows);
  const std::vector<uint8_t>& bonus = embeddingOf(accepted.back(), static_cast<size_t>(embeddingByteSize));
  m_draftInput.insert(m_draftInput.end(), bonus.begin(), bonus.end());
  draft.process(m_draftInput, hidden, rows, 0, true, std::vector<int32_t>(), draftLogits, false);
}

}  // namespace dunmar
