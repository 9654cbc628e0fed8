// The NPU language model's step inputs: token ids or embedding rows, feature rows of draft
// models, per-layer embeddings, cache indexes, the valid-token mask, the attention masks and
// the position inputs (rotary rows, absolute ids, ALiBi distances). Nothing here allocates
// once the per-step buffers have reached their size.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "dunmar/common/Env.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/kv/ContextManager.hpp"
#include "dunmar/models/language/QnnNspModel.hpp"
#include "dunmar/nsp/AttentionMask.hpp"
#include "dunmar/nsp/StepData.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// The size is in bytes and bitwidth serves as bytes per element: 4096 bytes at width 2 give 2048
// elements. A null tensor has 0 elements, and a width of 0 counts as 1 to avoid dividing by zero.
size_t elementsOf(const QnnUtils::Tensor* t) {
  return t ? static_cast<size_t>(t->dims.getSize() / std::max<uint32_t>(t->dims.bitwidth, 1)) : 0;
}

bool isFloatText(const std::string& type) { return type == "QNN_DATATYPE_FLOAT_32" || type == "float32"; }

}  // namespace

// Null stands for a missing tensor as well as for a missing ioTensor, so callers need one test
// only.
void* QnnNspModel::bufferOf(const QnnUtils::Tensor* tensor) const {
  return tensor && ioTensor ? ioTensor->getBuffer(tensor->tensor) : nullptr;
}

// The row is stored without a size check. writeEmbeddingRows refuses to run while it is empty and
// limits its copies to the stored length.
bool QnnNspModel::cacheEosEmbedding(const std::vector<uint8_t>& embedding) {
  m_eosEmbedding = embedding;
  return true;
}

// Stored unchecked as well; setupInput fails on an empty row only when a step brings per-layer
// embeddings.
bool QnnNspModel::cacheEosPerLayerEmbedding(const std::vector<uint8_t>& embedding) {
  m_eosPerLayerEmbedding = embedding;
  return true;
}

// start and count are in elements, not bytes. The range is cut to the tensor: with 1000 elements,
// start 900 and count 200 write 100 values. A start at or past the end writes nothing and still
// returns true, so false means a missing buffer or an unsupported data type.
bool QnnNspModel::quantizeIntoTensor(const float* values, size_t start, size_t count, QnnUtils::Tensor* tensor) {
  const auto logger = env ? env->getLogger() : nullptr;
  void* buffer = bufferOf(tensor);
  if (!buffer) {
    tevra::logf(logger, kError, "Input Tensor {} or {} not found during execute", m_layerNames[NspLayer::INPUT],
                m_layerNames[NspLayer::PER_LAYER_INPUTS]);
    return false;
  }
  const size_t capacity = elementsOf(tensor);
  if (start >= capacity) return true;
  count = std::min(count, capacity - start);
  // Without quantization parameters, scale 1 and offset 0 are used.
  const QnnUtils::QuantParam q = tensor->quantParams.empty() ? QnnUtils::QuantParam{1.0, 0} : tensor->quantParams[0];
  if (!quantizeFloats(tensor->dtype, q.scale, q.offset, values, count, buffer, start)) {
    tevra::logf(logger, kError, "Unsupported alpha tensor dtype {}", QnnUtils::DataType(tensor->dtype).name());
    return false;
  }
  return true;
}

// Fills the rows of the main input from the caller's embeddings and the remaining rows from the
// stored EOS embedding. Float embeddings are quantized on the way into the tensor; other types are
// taken to be in the tensor's own format and copied as bytes.
bool QnnNspModel::writeEmbeddingRows(const InferenceStep& step, uint64_t offset, uint64_t inputRowOffset,
                                     bool interleave, const uint8_t* embeddings, size_t embeddingBytes) {
  const auto logger = env ? env->getLogger() : nullptr;
  if (m_eosEmbedding.empty()) {
    tevra::logf(logger, kError, "SetupInput: EOS Embedding data is NULL.");
    return false;
  }
  const size_t nProcess = static_cast<size_t>(std::max(step.n_process, 0));
  const size_t variant = static_cast<size_t>(std::max(step.variant, 0));
  // An encoder's rows end at the last row, where its token ids, positions and mask go; the
  // pad rows lead.
  const bool rightAligned = m_params.isEncoder && step.variant == step.ctx_size && !m_params.crossAttention;
  // For a right-aligned step with variant 128 and 100 rows to process, lead is 28: rows 0 to 27
  // are padding and rows 28 to 127 hold the query. The inner minimum keeps the unsigned
  // subtraction from wrapping when more rows are asked for than fit.
  const size_t lead = rightAligned ? variant - std::min(variant, nProcess) : 0;
  const auto isPad = [&](size_t row) { return row < lead || row >= lead + nProcess; };
  if (isFloatText(embeddingDataType())) {
    const size_t e = m_params.embeddingSize;
    const size_t available = embeddingBytes / sizeof(float);
    // first and count are in floats and cut to what the caller supplied, so a short buffer is
    // never read past its end.
    const size_t first = std::min<size_t>(offset * e, available);
    const size_t count = std::min(nProcess * e, available - first);
    quantizeIntoTensor(reinterpret_cast<const float*>(embeddings) + first, lead * e, count, m_inputTensor);
    // A stored row shorter than one float embedding is not used, as quantizing a whole row from it
    // would read past its end.
    if (m_eosEmbedding.size() >= e * sizeof(float))
      for (size_t i = 0; i < variant; ++i)
        if (isPad(i))
          quantizeIntoTensor(reinterpret_cast<const float*>(m_eosEmbedding.data()), i * e, e, m_inputTensor);
    return true;
  }
  uint8_t* dst = static_cast<uint8_t*>(bufferOf(m_inputTensor));
  const size_t rowBytes = m_embeddingRowBytes;
  if (!dst || rowBytes == 0) return false;
  // Interleaved rows leave a gap of one row after each embedding, which setupInputEmbeddings fills
  // with feature rows.
  const size_t stride = interleave ? 2 * rowBytes : rowBytes;
  const size_t total = static_cast<size_t>(m_inputTensor->dims.getSize());
  const size_t base = inputRowOffset * rowBytes;
  // Checked before the row count below, whose unsigned subtraction would wrap if not even one row
  // fitted after the base.
  if (base + rowBytes > total) {
    tevra::logf(logger, kError, "SetupInput: input row offset {} is not below the {} rows of the input",
                inputRowOffset, total / rowBytes);
    return false;
  }
  // Rows past the tensor's end are not written.
  const size_t rows = std::min(variant, (total - base - rowBytes) / stride + 1);
  for (size_t k = 0; k < rows; ++k) {
    uint8_t* row = dst + base + k * stride;
    if (isPad(k)) {
      std::memcpy(row, m_eosEmbedding.data(), std::min(rowBytes, m_eosEmbedding.size()));
      continue;
    }
    // isPad has already taken the rows below lead, so k - lead is not negative here. A row whose
    // source would run past the supplied bytes is left as it was.
    const size_t source = (offset + k - lead) * rowBytes;
    if (source + rowBytes <= embeddingBytes) std::memcpy(row, embeddings + source, rowBytes);
  }
  return true;
}

// Places feature rows in one of three layouts, chosen by which tensors the model has and by where
// the features come from. rowSize, stride and start describe the layout, so the copying below is
// the same for all three. An empty selection copies rows in order; otherwise each entry names the
// source row, and a negative entry takes the row saved by an earlier call.
bool QnnNspModel::setupInputEmbeddings(const InferenceStep& step, uint64_t offset, uint64_t rowCount,
                                       const void* features, const std::vector<int32_t>& selection,
                                       uint64_t inputRowOffset, bool holdSavedFeature) {
  const auto logger = env ? env->getLogger() : nullptr;
  const uint8_t* src = static_cast<const uint8_t*>(features);
  const uint8_t* lastBuffer = static_cast<const uint8_t*>(bufferOf(m_lastHiddenStatesTensor));
  // Tells by address whether the features lie in the model's own last-hidden-states buffer or came
  // from elsewhere.
  const bool fromLast = lastBuffer && src >= lastBuffer && src < lastBuffer + m_lastHiddenStatesTensor->dims.getSize();
  QnnUtils::Tensor* destination = m_inputTensor;
  size_t rowSize = 0, stride = 0, start = 0;
  bool hold = holdSavedFeature;
  if (fromLast && m_targetHiddenStatesTensor && m_hiddenStatesTensor) {
    destination = m_hiddenStatesTensor;
    rowSize = stride = m_lastHiddenStateRowBytes;
  } else if (m_targetHiddenStatesTensor) {
    destination = m_targetHiddenStatesTensor;
    rowSize = stride = size_t{updatedEmbeddingLength} * m_targetHiddenStatesTensor->dims.bitwidth;
    hold = fromLast ? holdSavedFeature : true;
  } else {
    // Features share the main input with the embeddings. With both row sizes at 100 bytes,
    // embeddings start at 0, 200 and 400 and features at 100, 300 and 500, which is why start is
    // one embedding row and the stride two feature rows.
    rowSize = size_t{updatedEmbeddingLength} * (m_inputTensor ? m_inputTensor->dims.bitwidth : 0);
    stride = 2 * rowSize;
    start = m_embeddingRowBytes;
    // Features from outside the last-hidden-states buffer never replace the saved row when a
    // selection is given.
    hold = fromLast ? holdSavedFeature : true;
  }
  uint8_t* dst = static_cast<uint8_t*>(bufferOf(destination));
  if (!dst || rowSize == 0) return false;
  const size_t total = static_cast<size_t>(destination->dims.getSize());
  start += inputRowOffset * rowSize;
  // The saved row holds the largest row either side may copy.
  const size_t savedSize = std::max<size_t>(m_lastHiddenStateRowBytes, rowSize);
  // The buffer only grows, and new bytes are zero, so a negative pick before any row was saved
  // reads zeros.
  if (m_savedFeatureRow.size() < savedSize) m_savedFeatureRow.resize(savedSize, 0);
  // A row that would cross the tensor's end is skipped, not cut.
  const auto place = [&](size_t row, const uint8_t* from) {
    const size_t at = start + row * stride;
    if (at + rowSize <= total) std::memcpy(dst + at, from, rowSize);
  };
  // Rows are read from the start of the features, without adding offset. The last one is saved
  // even when holdSavedFeature is set.
  if (selection.empty()) {
    const size_t n = static_cast<size_t>(std::max(step.n_process, 0));
    for (size_t i = 0; i < n; ++i) place(i, src + i * rowSize);
    if (n > 0) std::memcpy(m_savedFeatureRow.data(), src + (n - 1) * rowSize, rowSize);
    return true;
  }
  // One entry more than there are rows is accepted; the loop below stops at rowCount and does not
  // read it.
  if (selection.size() != rowCount && selection.size() != rowCount + 1) {
    tevra::logf(logger, kError, "setupInputEmbeddings ERROR: wrong selected vector size");
    return false;
  }
  // Selection entries are indexed by position in the whole query, destination rows by position in
  // the step, hence t - offset when placing.
  const uint64_t end = std::min<uint64_t>(rowCount, offset + static_cast<uint64_t>(std::max(step.variant, 0)));
  for (uint64_t t = offset; t < end; ++t) {
    const int32_t pick = selection[t];
    place(t - offset, pick < 0 ? m_savedFeatureRow.data() : src + static_cast<size_t>(pick) * rowSize);
  }
  // Comes after the placing loop, so negative picks of this step still see the row saved before
  // it.
  if (!hold) {
    const uint64_t variant = static_cast<uint64_t>(std::max(step.variant, 0));
    const uint64_t row = rowCount <= offset + variant ? rowCount - offset : variant - 1;
    std::memcpy(m_savedFeatureRow.data(), src + row * rowSize, rowSize);
  }
  return true;
}

// Token ids take precedence: embeddings are read only when no tokens are given. Features are added
// afterwards, next to either kind of input.
bool QnnNspModel::setupInputTokensEmbedding(const InferenceStep& step, uint64_t offset,
                                            const std::vector<int32_t>& tokens, const uint8_t* embeddings,
                                            size_t embeddingBytes, const void* features,
                                            const std::vector<int32_t>& selection, uint64_t inputRowOffset,
                                            bool holdSavedFeature) {
  tevra::profiling::TraceScope trace(this, "setupInputTokensEmbedding");
  const auto logger = env ? env->getLogger() : nullptr;
  const size_t variant = static_cast<size_t>(std::max(step.variant, 0));
  const size_t nProcess = static_cast<size_t>(std::max(step.n_process, 0));
  if (!tokens.empty()) {
    int32_t* ids = static_cast<int32_t*>(bufferOf(m_inputTensor));
    if (!ids) return false;
    const size_t capacity = std::min(variant, elementsOf(m_inputTensor));
    // Padding goes in first, so the branches below write only real ids and the remaining rows need
    // no further care.
    std::fill(ids, ids + capacity, m_params.padToken);
    // Cuts the count to both the tokens left and the room left, and does nothing when either
    // starting point is already past its end.
    const auto copy = [&](size_t to, size_t from, size_t count) {
      if (from >= tokens.size() || to >= capacity) return;
      count = std::min({count, tokens.size() - from, capacity - to});
      std::copy_n(tokens.begin() + static_cast<std::ptrdiff_t>(from), count, ids + to);
    };
    if (m_params.isEncoder) {
      const bool rightAligned = step.variant == step.ctx_size && !m_params.crossAttention;
      copy(rightAligned ? variant - std::min(variant, nProcess) : 0, offset, nProcess);
    } else if (step.variant == step.ctx_size) {
      // A full-context step rewrites the whole sequence, so it must start at the query's first
      // token; the history in front of it comes from m_tokenHistory.
      if (offset != 0) {
        tevra::logf(logger, kError, "setupInput : a full-context step must start the query, not at token {}.",
                    offset);
        return false;
      }
      // The rows to process are the history plus the new tokens. With 12 rows and 5 tokens, 7
      // history entries are expected; any other number would put the ids at the wrong places. The
      // signed types let a query longer than the step show up as a negative number instead of
      // wrapping.
      const int64_t expected = static_cast<int64_t>(nProcess) - static_cast<int64_t>(tokens.size());
      const int64_t found = static_cast<int64_t>(m_tokenHistory.size());
      if (expected != found) {
        tevra::logf(logger, kError, "setupInput : Missing token history. Expected {}, Found {}.", expected,
                    found);
        return false;
      }
      // In the same example, ids 0 to 6 come from the history and ids 7 to 11 from the query.
      const size_t history = std::min(m_tokenHistory.size(), capacity);
      std::copy_n(m_tokenHistory.begin(), history, ids);
      copy(history, offset, nProcess - m_tokenHistory.size());
    } else {
      copy(0, offset, nProcess);
    }
  } else if (embeddingBytes != 0) {
    // Interleaving is asked for only when features come along and no separate target-hidden-states
    // tensor takes them; this is the same condition under which setupInputEmbeddings uses the
    // gaps.
    if (!writeEmbeddingRows(step, offset, inputRowOffset, features && !m_targetHiddenStatesTensor, embeddings,
                            embeddingBytes))
      return false;
  }
  if (!features) return true;
  // Both are cleared because setupInputEmbeddings writes only the rows it places, and the others
  // would otherwise keep the previous step's features.
  zeroInitializeTensor(m_targetHiddenStatesTensor);
  zeroInitializeTensor(m_hiddenStatesTensor);
  const uint64_t rowCount = m_embeddingRowBytes == 0 ? 0 : embeddingBytes / m_embeddingRowBytes;
  return setupInputEmbeddings(step, offset, rowCount, features, selection, inputRowOffset, holdSavedFeature);
}

// Writes the main mask first and then derives each sliding-window group's mask from it. A default
// group that is itself a sliding window has the main mask rearranged in place at the very end.
void QnnNspModel::setupAttentionMask(const InferenceStep& step, const AttentionMaskSpec& maskSpec) {
  tevra::profiling::TraceScope trace(this, "setupAttentionMask");
  void* mask = bufferOf(m_attentionMask.tensor());
  if (!mask) return;
  const auto logger = env ? env->getLogger() : nullptr;
  m_attentionMask.write(mask, step, maskSpec, m_params.isEncoder);
  // Group masks are gathered from the main mask, which only the served widths write.
  if (m_params.isEncoder || !m_kvManager || !m_attentionMask.writable()) return;
  const size_t variant = static_cast<size_t>(std::max(step.variant, 0));
  // Turns the step's position into an offset within the query: n_past 160 with a query that began
  // at 100 gives 60.
  const uint64_t queryOffset = static_cast<uint64_t>(step.n_past) - maskSpec.nPast;
  const int32_t* positions = nullptr;
  for (const auto& [prefix, config] : m_cacheGroups) {
    if (prefix == m_params.defaultCacheGroup) continue;
    const QnnUtils::Tensor* groupMask = m_attentionMask.groupTensor(prefix);
    if (!groupMask) continue;
    if (config.longcontext.type != ContextManagementConfig::SLIDING_WINDOW) {
      tevra::logf(logger, kError, "CacheGroup-specific attention mask only supported for SWA Cache groups");
      continue;
    }
    CacheGroup& group = m_kvManager->getCacheGroups().at(prefix);
    // Filled anew for each group, as all groups share one range list, and needed before
    // writeWindowGroup, which is not passed the ranges.
    group.contextManager->writeRanges(step, m_attentionMask.windowRanges());
    if (logger && logger->admits(kVerbose))
      tevra::logf(logger, kVerbose, "SWA Gather index = {}", formatWriteRanges(m_attentionMask.windowRanges()));
    // Computed at most once, on the first group that needs it, since the positions depend on the
    // step and not on the group.
    if (!positions)
      positions = m_positionInputs.stepPositions(maskSpec, queryOffset, static_cast<uint64_t>(step.n_process), variant);
    const InferenceStep mapped = group.mapInferenceStep(step);
    void* target = bufferOf(groupMask);
    if (!target) continue;
    m_attentionMask.writeWindowGroup(*groupMask, target, mapped, mask, step, group.n_kv, positions,
                                     config.longcontext.windowSize, kvPrefixSkip);
  }
  // Must stay after the loop: the group masks are gathered from the main mask, and rearranging it
  // earlier would change their source.
  const auto own = m_cacheGroups.find(m_params.defaultCacheGroup);
  if (own != m_cacheGroups.end() && own->second.longcontext.type == ContextManagementConfig::SLIDING_WINDOW &&
      m_kvManager->getDefaultGroup()) {
    m_kvManager->getDefaultGroup()->contextManager->writeRanges(step, m_attentionMask.windowRanges());
    m_attentionMask.rearrangeWindow(mask, step);
  }
}

// The mask's element width is known only at run time, so the switch at the end picks an unsigned
// type and passes a value of it to the generic lambda, which reads the type from its argument. Any
// other width writes nothing.
void QnnNspModel::setupCrossAttentionMask(const InferenceStep& step, const std::vector<int32_t>& tokens, uint64_t n,
                                          uint32_t width) {
  const auto logger = env ? env->getLogger() : nullptr;
  const auto run = [&](auto tag) {
    using T = decltype(tag);
    if (m_params.maskType == "cross-attn-row-mask") {
      T* cross = static_cast<T*>(bufferOf(m_encoderAttentionMaskTensor));
      T* flags = static_cast<T*>(bufferOf(m_fullTextRowMaskTensor));
      if (!cross || !flags) {
        tevra::logf(logger, kError,
                    "cross-attn-row-mask mask type requires cross_attn_mask and full_text_row_mask tensors");
        return;
      }
      // Index of the first image token in the query; it stays -1 when there is none.
      int64_t first = -1;
      for (size_t i = 0; i < tokens.size(); ++i)
        if (tokens[i] == m_params.imgToken) {
          first = static_cast<int64_t>(i);
          break;
        }
      writeCrossRowMask<T>(cross, static_cast<size_t>(m_encoderAttentionMaskTensor->dims.getSize()), flags,
                           elementsOf(m_fullTextRowMaskTensor), step.variant, first, tokens.size());
      return;
    }
    // An encoder's cross mask goes into its ordinary attention mask tensor, a decoder's into the
    // separate encoder attention mask.
    const QnnUtils::Tensor* target = m_params.isEncoder ? m_attentionMask.tensor() : m_encoderAttentionMaskTensor;
    T* buffer = static_cast<T*>(bufferOf(target));
    if (!buffer) return;
    tevra::logf(logger, kVerbose, "nsp-model: cross attention mask is setup to attend to {} cross tokens out of {}",
                n, step.ctx_size);
    writeCrossAttentionMask<T>(buffer, elementsOf(target), n, step.ctx_size);
  };
  switch (width) {
    case 1: run(uint8_t{}); break;
    case 2: run(uint16_t{}); break;
    case 4: run(uint32_t{}); break;
    default: break;
  }
}

// Each group may keep its cache at other indexes than the step does, so the step is mapped by the
// group before its new_idx is written. Both setupInput overloads use this.
void QnnNspModel::writeCacheIndexes(const InferenceStep& step) {
  for (const auto& [prefix, tensor] : m_groupCacheIndex) {
    if (!tensor) continue;
    const CacheGroup& group = m_kvManager->getCacheGroups().at(prefix);
    const InferenceStep mapped = group.mapInferenceStep(step);
    if (int32_t* idx = static_cast<int32_t*>(bufferOf(tensor)))
      writeCacheIndex(idx, elementsOf(tensor), mapped.new_idx);
  }
}

// Marks the rows that carry tokens with one quantized word and sets the rest to 0. When any token
// id lies outside the vocabulary, only the first row is marked. An empty token list, as with
// embeddings, counts as inside, so n_process rows are marked.
void QnnNspModel::writeValidTokenMask(const InferenceStep& step, const std::vector<int32_t>& tokens) {
  if (!m_validMaskTensor) return;
  uint16_t* mask = static_cast<uint16_t*>(bufferOf(m_validMaskTensor));
  if (!mask) return;
  // While the flag is off, the numerator is 1.0 in place of the configured one. The flag is set
  // again after the write, so switching it off lasts for one written mask.
  const double numerator = m_validMaskEnabled ? m_validMaskNumerator : 1.0;
  bool outside = false;
  for (const int32_t t : tokens)
    if (t < 0 || static_cast<uint64_t>(t) >= vocab) outside = true;
  const size_t marked = outside ? 1 : static_cast<size_t>(std::max(step.n_process, 0));
  const QnnUtils::QuantParam q =
      m_validMaskTensor->quantParams.empty() ? QnnUtils::QuantParam{1.0, 0} : m_validMaskTensor->quantParams[0];
  const uint16_t word = validMaskWord(numerator, step.n_process, q.scale, q.offset);
  const size_t capacity = std::min(static_cast<size_t>(std::max(step.variant, 0)), elementsOf(m_validMaskTensor));
  for (size_t i = 0; i < capacity; ++i) mask[i] = i < marked ? word : 0;
  m_validMaskEnabled = true;
}

// firstRow is the destination row, which lets the batched set-up place each batch's rows behind
// the previous ones. A position without a table row is reported and fails the step.
bool QnnNspModel::writeRopeRows(const nsp::RopeTables& tables, const int32_t* positions, size_t rows,
                               size_t firstRow, void* sinDst, void* cosDst) {
  int32_t outside = 0;
  if (tables.copyRopeRows(positions, rows, firstRow, sinDst, cosDst, outside)) return true;
  tevra::logf(env ? env->getLogger() : nullptr, kError, "setupInput : position {} lies outside the {} rotary rows.",
              outside, contextSize());
  return false;
}

// Fills the inputs of a single-batch step in turn. A false return can come after some tensors have
// been written, so the step must not be run then. With skipMain the main input and the features
// stay as they are, while the masks, cache indexes and positions are still written.
bool QnnNspModel::setupInput(const InferenceStep& step, uint64_t offset, const std::vector<int32_t>& tokens,
                             const uint8_t* embeddings, size_t embeddingBytes,
                             const std::vector<uint8_t>& perLayerEmbeddings, const void* features,
                             const std::vector<int32_t>& selection, uint64_t inputRowOffset, bool holdSavedFeature,
                             const AttentionMaskSpec& maskSpec, bool skipMain) {
  tevra::profiling::TraceScope trace(this, "setupInput");
  const auto logger = env ? env->getLogger() : nullptr;
  const size_t variant = static_cast<size_t>(std::max(step.variant, 0));
  const size_t nProcess = static_cast<size_t>(std::max(step.n_process, 0));
  if (!skipMain && !setupInputTokensEmbedding(step, offset, tokens, embeddings, embeddingBytes, features, selection,
                                              inputRowOffset, holdSavedFeature))
    return false;
  setupLinearAttention(step);

  if (!perLayerEmbeddings.empty()) {
    const auto begin = std::chrono::steady_clock::now();
    tevra::logf(logger, kVerbose, "Per Layer embedding is enabled.");
    if (m_eosPerLayerEmbedding.empty()) {
      tevra::logf(logger, kError, "setupInput : per layer EOS embedding data is NULL.");
      return false;
    }
    uint8_t* dst = static_cast<uint8_t*>(bufferOf(m_perLayerInputTensor));
    const size_t r = m_perLayerEmbeddingRowBytes;
    if (dst && r) {
      const size_t total = static_cast<size_t>(m_perLayerInputTensor->dims.getSize());
      // Rows after the processed ones get the stored EOS row, as long as they fit whole in the
      // tensor; the query rows are copied to the front afterwards.
      for (size_t row = nProcess; row < variant && (row + 1) * r <= total; ++row)
        std::memcpy(dst + row * r, m_eosPerLayerEmbedding.data(), std::min(r, m_eosPerLayerEmbedding.size()));
      const size_t from = offset * r;
      // The smallest of the rows wanted, the tensor's size and the bytes left after the offset. An
      // offset past the end gives 0, where a plain subtraction would wrap.
      const size_t bytes =
          std::min({nProcess * r, total, from < perLayerEmbeddings.size() ? perLayerEmbeddings.size() - from : 0});
      if (bytes) std::memcpy(dst, perLayerEmbeddings.data() + from, bytes);
    }
    tevra::logf(
        logger, kVerbose, "Per layer embedding processing took {} usec",
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin).count());
  }

  if (m_kvUpdateMethod == NATIVE_KV) {
    // The step's rows are rounded up to a multiple of 32 and must still fit in the context. With
    // ctx_size 4096 and variant 100, (100 + 31) / 32 is 4, so 128 rows are reserved and the limit
    // is 3968: index 3968 passes and 3969 fails.
    const int32_t limit = step.ctx_size - 32 * ((step.variant + 31) / 32);
    if (step.new_idx > limit) {
      failSetup(fmt::format("Error: cache_index {} cannot be greater than {} in native mode.", step.new_idx, limit));
      return false;
    }
  }

  writeCacheIndexes(step);
  writeValidTokenMask(step, tokens);

  // Embedding rows and tokens are added because a query normally brings one or the other; the sum
  // is the number of entries either way.
  const uint64_t queryCount = (m_embeddingRowBytes == 0 ? 0 : embeddingBytes / m_embeddingRowBytes) + tokens.size();
  if (m_params.crossAttention && m_params.isEncoder) {
    setupCrossAttentionMask(step, tokens, queryCount, 4);
  } else if (m_attentionMask.tensor()) {
    setupAttentionMask(step, maskSpec);
  }
  // m_crossAttentionCount counts values, not rows: 1024 values at an embedding size of 256 are 4
  // cross-attention states. The condition below therefore asks for at least one whole state.
  const uint64_t crossCount = m_params.embeddingSize == 0 ? 0 : m_crossAttentionCount / m_params.embeddingSize;
  tevra::logf(logger, kVerbose, "cross attention state count: {}", crossCount);
  if (m_params.crossAttention && m_params.embeddingSize != 0 && m_crossAttentionCount >= m_params.embeddingSize &&
      m_encoderAttentionMaskTensor)
    setupCrossAttentionMask(step, tokens, crossCount, m_encoderAttentionMaskTensor->dims.bitwidth);

  if (m_params.isEncoder && !m_params.crossAttention && m_tokenTypeTensor)
    if (int32_t* types = static_cast<int32_t*>(bufferOf(m_tokenTypeTensor)))
      std::fill(types, types + std::min(variant, elementsOf(m_tokenTypeTensor)), 0);

  // Shared by the encodings in the loop and computed by the first one that needs it, so later
  // encodings reuse the same positions.
  const int32_t* positions = nullptr;
  for (const auto& [prefix, config] : m_params.positionalEncodings) {
    const nsp::RopeTables* rt = m_positionInputs.find(prefix);
    if (!rt) continue;
    switch (config.type) {
      case PositionalEncodingConfig::ROPE: {
        void* sinDst = bufferOf(rt->sinTensor());
        void* cosDst = bufferOf(rt->cosTensor());
        // A missing buffer or unallocated table only leaves this encoding out, whereas a position
        // outside the table fails the whole step.
        if (!sinDst || !cosDst || !rt->allocated()) break;
        if (!positions)
          positions = m_positionInputs.stepPositions(maskSpec, static_cast<uint64_t>(step.n_past) - maskSpec.nPast,
                                                     nProcess, variant);
        if (!writeRopeRows(*rt, positions, variant, 0, sinDst, cosDst)) return false;
        break;
      }
      case PositionalEncodingConfig::ABSOLUTE:
        if (int32_t* ids = static_cast<int32_t*>(bufferOf(rt->positionIdsTensor()))) {
          // A dialog's own map (a tree or rows with position ids) places its entries itself.
          const bool mapped = maskSpec.mode != AttentionMaskSpec::NONE || !maskSpec.explicitPositions.empty();
          // Without a map of its own, the step's ids are written directly from the step; an
          // encoder takes this path even when a map is present.
          if (m_params.isEncoder || !mapped) {
            nsp::PositionInputs::writeAbsolutePositions(ids, elementsOf(rt->positionIdsTensor()), step,
                                                        m_params.isEncoder);
            break;
          }
          if (!positions)
            positions = m_positionInputs.stepPositions(maskSpec, static_cast<uint64_t>(step.n_past) - maskSpec.nPast,
                                                       nProcess, variant);
          std::copy_n(positions, std::min(variant, elementsOf(rt->positionIdsTensor())), ids);
        }
        break;
      case PositionalEncodingConfig::ALIBI:
        if (int32_t* d = static_cast<int32_t*>(bufferOf(rt->positionIdsTensor())))
          writeAlibiDistances(d, elementsOf(rt->positionIdsTensor()), step);
        break;
      default:
        break;
    }
  }
  return true;
}

// Writes one mask for all batches and records in m_batchPads the padding that setupInput reads
// when it computes each batch's positions, so this must run before the rotary rows are written.
// Unlike the other refusals, a sliding-window group with its own mask tensor ends in an exception.
void QnnNspModel::setupAttentionMask(const InferenceStep& step, const AttentionMaskSpec& maskSpec,
                                     const std::vector<uint64_t>& batchLengths) {
  tevra::profiling::TraceScope trace(this, "setupAttentionMask");
  const auto logger = env ? env->getLogger() : nullptr;
  if (void* mask = bufferOf(m_attentionMask.tensor()))
    m_attentionMask.writeBatch(mask, step, maskSpec, batchLengths, batchSize(), &m_batchPads);
  for (const auto& [prefix, config] : m_cacheGroups) {
    if (prefix == m_params.defaultCacheGroup) continue;
    if (!m_attentionMask.groupTensor(prefix)) continue;
    if (config.longcontext.type == ContextManagementConfig::SLIDING_WINDOW) {
      tevra::logf(logger, kError,
                  "Long context and sliding window attention are not supported for multi-batch processing.");
      throw std::runtime_error("Sliding window attention is not supported in multi-batch queries");
    }
    tevra::logf(logger, kError, "CacheGroup-specific attention mask only supported for SWA Cache groups");
  }
}

// Checks the step, the token count and the tensor sizes before copying any batch, then writes
// tokens, cache indexes, masks and rotary rows. The batches share one offset and one variant;
// their different lengths are handled through the mask and the positions.
bool QnnNspModel::setupInput(const InferenceStep& step, uint64_t offset, const std::vector<int32_t>& tokens,
                             const std::vector<uint64_t>& batchLengths, const AttentionMaskSpec& maskSpec) {
  tevra::profiling::TraceScope trace(this, "setupInput");
  const auto logger = env ? env->getLogger() : nullptr;
  const size_t variant = static_cast<size_t>(std::max(step.variant, 0));
  const size_t nProcess = static_cast<size_t>(std::max(step.n_process, 0));
  setupLinearAttention(step);

  if (tokens.empty()) {
    tevra::logf(logger, kError,
                "Multi-batch processing currently requires non-empty token input.Please provide valid tokens or use "
                "single-batch mode.");
    return false;
  }
  const size_t batches = batchLengths.size();
  if (batches == 0 || batches > batchSize()) {
    tevra::logf(logger, kError, "setupInput : {} batches do not fit the model's batch size {}.", batches, batchSize());
    return false;
  }
  int32_t* ids = static_cast<int32_t*>(bufferOf(m_inputTensor));
  if (!ids) return false;
  const size_t idCapacity = static_cast<size_t>(m_inputTensor->dims.getSize()) / sizeof(int32_t);
  // Pads the rows of the full batch size, not just of the batches given, so unused batches hold
  // padding instead of ids from an earlier step.
  std::fill(ids, ids + std::min(variant * batchSize(), idCapacity), m_params.padToken);

  if (m_params.isEncoder || step.variant >= step.ctx_size) {
    tevra::logf(logger, kError,
                "Multi-batch processing currently does not support ENCODER model architecture or variant == "
                "ctx_size.");
    return false;
  }

  // The token vector holds the batches back to back, each padded to the longest; a step may
  // read only inside every batch, and every batch's rows must fit each tensor written.
  const uint64_t longest = *std::max_element(batchLengths.begin(), batchLengths.end());
  // Batches lie variant rows apart in the input, so a longer copy would run into the next batch's
  // rows.
  if (nProcess > variant) {
    tevra::logf(logger, kError, "setupInput : the step processes {} of its {} rows.", nProcess, variant);
    return false;
  }
  // With lengths 5 and 3 the longest is 5, so 10 tokens are needed and the second batch starts at
  // token 5. A step at offset 4 may then process one row, as 4 + 1 does not exceed 5.
  if (offset + nProcess > longest || tokens.size() < batches * longest) {
    tevra::logf(logger, kError,
                "setupInput : tokens {} .. {} of {} batches of {} lie outside the {} tokens given.", offset,
                offset + nProcess, batches, longest, tokens.size());
    return false;
  }
  // A tensor that is absent or has no buffer passes. The others need room for batches times
  // variant rows: 2 batches of 32 rows at 4 bytes need 256 bytes.
  const auto fits = [&](const QnnUtils::Tensor* tensor, size_t bytesPerRow) {
    if (!tensor || !bufferOf(tensor) || static_cast<size_t>(tensor->dims.getSize()) >= batches * variant * bytesPerRow)
      return true;
    tevra::logf(logger, kError, "setupInput : {} batches of {} rows do not fit the tensor {}.", batches, variant,
                tensor->name);
    return false;
  };
  // A mask row has one element for each context position, so its size in bytes is the element
  // width times ctx_size.
  if (!fits(m_inputTensor, sizeof(int32_t)) ||
      !fits(m_attentionMask.tensor(),
            size_t{m_attentionMask.elementBytes()} * static_cast<size_t>(std::max(step.ctx_size, 0))))
    return false;
  for (const auto& [prefix, config] : m_params.positionalEncodings) {
    const nsp::RopeTables* tables = m_positionInputs.find(prefix);
    if (config.type != PositionalEncodingConfig::ROPE || !tables) continue;
    const size_t rowBytes = tables->rowBytes();
    if (!fits(tables->sinTensor(), rowBytes) || !fits(tables->cosTensor(), rowBytes)) return false;
  }

  // Reads are longest tokens apart and writes variant rows apart. With longest 5, variant 32 and
  // offset 0, batch 1 is read from token 5 and written from id 32.
  for (size_t b = 0; b < batches; ++b)
    std::copy_n(tokens.begin() + static_cast<std::ptrdiff_t>(offset + b * longest), nProcess, ids + b * variant);

  writeCacheIndexes(step);
  writeValidTokenMask(step, tokens);
  // Has to come before the loop below, which reads the m_batchPads filled here.
  if (m_attentionMask.tensor()) setupAttentionMask(step, maskSpec, batchLengths);

  for (const auto& [prefix, config] : m_params.positionalEncodings) {
    if (config.type != PositionalEncodingConfig::ROPE) {
      tevra::logf(logger, kError,
                  "Unsupported positional encoding type for multi-batch processing.Please use ROPE encoding or switch "
                  "to single-batch mode.");
      return false;
    }
    const nsp::RopeTables* tables = m_positionInputs.find(prefix);
    if (!tables) continue;
    void* sinDst = bufferOf(tables->sinTensor());
    void* cosDst = bufferOf(tables->cosTensor());
    for (size_t b = 0; b < batches; ++b) {
      // Recomputed for each batch, since the batch's own length and the padding before its past
      // shift the positions; the rows then go to the tables' destination at b * variant, matching
      // the token ids.
      const int32_t* positions =
          m_positionInputs.batchPositions(maskSpec, offset, nProcess, variant, batchLengths[b], longest,
                                          m_batchPads.before(b, maskSpec.nPast));
      if (!writeRopeRows(*tables, positions, variant, b * variant, sinDst, cosDst)) return false;
    }
  }
  return true;
}

}  // namespace dunmar
