// The "ssd-q1" step kernels: the tiled multi-stream mask, the verification of a draft tree,
// the ranking of forecast rows and the layout of the next draft tree.
#include <algorithm>
#include <functional>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialogs/LogitsRow.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/sampler/sampler-utils.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// Higher value first, then the higher id: the result order of the ranking.
bool ranksBefore(const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) {
  // Of two equal values the higher id ranks first: (0.5, 7) comes before (0.5, 3).
  return a.first > b.first || (a.first == b.first && a.second > b.second);
}

}  // namespace

// Keeps the best wanted entries of a row in a small heap, so a long row is scanned once and not
// sorted. For values 1, 4, 2, 4 and wanted 2 the heap starts with ids 0 and 1, id 2 replaces id 0,
// id 3 replaces id 2, and out becomes 3, 1. The heap is the caller's scratch space and is
// overwritten. A wanted count of 0 or an empty row gives an empty out, and a wanted count above n
// gives n ids.
template <class T>
void selectTopCandidates(const T* values, uint64_t n, uint64_t wanted, std::vector<std::pair<float, int32_t>>& heap,
                         std::vector<int32_t>& out) {
  out.clear();
  heap.clear();
  if (wanted < 1 || n == 0) return;
  // A min-heap in (value, id) order: its front is the held pair a new id must beat.
  const std::greater<std::pair<float, int32_t>> minHeap;
  const uint64_t held = std::min(wanted, n);
  for (uint64_t i = 0; i < held; ++i) {
    heap.emplace_back(static_cast<float>(values[i]), static_cast<int32_t>(i));
    std::push_heap(heap.begin(), heap.end(), minHeap);
  }
  // The scan compares in the row's own type (exact: the held values came from the row).
  auto floor = static_cast<T>(heap.front().first);
  for (uint64_t i = held; i < n; ++i) {
    // The comparison is strict, so a value equal to the floor doesn't get in. With values 5, 5, 5
    // and wanted 2, ids 0 and 1 stay, and the final sort returns them as 1, 0.
    if (!(values[i] > floor)) continue;
    // pop_heap moves the smallest pair to the back, where it is overwritten; push_heap then
    // restores the heap order that the next read of front() needs.
    std::pop_heap(heap.begin(), heap.end(), minHeap);
    heap.back() = {static_cast<float>(values[i]), static_cast<int32_t>(i)};
    std::push_heap(heap.begin(), heap.end(), minHeap);
    floor = static_cast<T>(heap.front().first);
  }
  std::sort(heap.begin(), heap.end(), ranksBefore);
  for (const auto& [value, id] : heap) out.push_back(id);
}

// The template body lives in this source file, so other source files can link just the element
// types instantiated here.
template void selectTopCandidates<uint8_t>(const uint8_t*, uint64_t, uint64_t, std::vector<std::pair<float, int32_t>>&,
                                           std::vector<int32_t>&);
template void selectTopCandidates<uint16_t>(const uint16_t*, uint64_t, uint64_t,
                                            std::vector<std::pair<float, int32_t>>&, std::vector<int32_t>&);
template void selectTopCandidates<float>(const float*, uint64_t, uint64_t, std::vector<std::pair<float, int32_t>>&,
                                         std::vector<int32_t>&);

// Builds one row of 0 and 1 for each of the S * P new positions, over nPast cached columns and S *
// P new ones. Forecast positions alone see the forecast prefix, all rows see the shared cache,
// each stream sees its own cached entries, and within the new columns a position sees its
// ancestors and itself. With nPast 10, two streams and three parents the mask has 6 rows of 16
// columns.
void SelfSpecDecDialog::tileAttentionMask(const std::vector<int32_t>& parents, const std::vector<uint64_t>& streams,
                                          const std::vector<uint64_t>& cachedStreams, uint64_t treeSize,
                                          std::vector<int32_t>& mask) const {
  tevra::profiling::TraceScope scope(const_cast<SelfSpecDecDialog*>(this), "tileAttentionMask");
  const uint64_t P = parents.size();
  const uint64_t S = streams.size();
  const uint64_t nPast = m_counters.nPast;
  const uint64_t width = nPast + S * P;
  // resize leaves old values from an earlier call in place, so the loop below has to write every
  // column of every row.
  mask.resize(S * P * width);
  if (S == 0 || P == 0) return;
  // Regions of the cache, each bounded by the one after it.
  const uint64_t prefixEnd = std::min<uint64_t>(m_forecastPrefix, nPast);
  const uint64_t quantEnd = std::min<uint64_t>(prefixEnd + m_prefixQuant, nPast);
  // cachedStreams names the owners of the newest cache entries. With nPast 10, prefixes of 2 and 1
  // and three owners, columns 0-1 are the forecast prefix, 2-6 are shared and 7-9 belong to
  // streams.
  const uint64_t cached = std::min<uint64_t>(cachedStreams.size(), nPast - quantEnd);
  const uint64_t streamBegin = nPast - cached;
  // The cached part of every row is the first row's but for the prefix and the stream
  // entries: rows after the first copy it (a block copy is several times a fill's speed).
  const int32_t* first = mask.data();
  // If there are more owners than room behind the prefixes, the oldest are passed over so that the
  // rest still line up with the end of the cache.
  const uint64_t* owner = cachedStreams.data() + (cachedStreams.size() - cached);
  for (uint64_t s = 0; s < S; ++s) {
    const uint64_t id = streams[s];
    const uint64_t block = nPast + s * P;
    for (uint64_t j = 0; j < P; ++j) {
      int32_t* row = mask.data() + (s * P + j) * width;
      if (row == first) {
        std::fill(row + prefixEnd, row + streamBegin, 1);
      } else {
        std::copy(first + prefixEnd, first + streamBegin, row + prefixEnd);
      }
      std::fill(row, row + prefixEnd, j >= treeSize ? 1 : 0);
      for (uint64_t k = 0; k < cached; ++k) row[streamBegin + k] = owner[k] == id ? 1 : 0;
      std::fill(row + nPast, row + width, 0);
      const int32_t parent = parents[j];
      // The parent's row must be finished before it is copied, hence parent < j. A parent of -1 or
      // one at or after j makes the position a root that sees just itself among the new columns.
      if (parent >= 0 && static_cast<uint64_t>(parent) < j) {
        const int32_t* parentRow = mask.data() + (s * P + static_cast<uint64_t>(parent)) * width;
        // Copying up to and including the parent's own column hands down the whole chain of
        // ancestors, so no walk to the root is needed. Columns of other streams stay 0.
        std::copy(parentRow + block, parentRow + block + parent + 1, row + block);
      }
      row[block + j] = 1;
    }
  }
}

int32_t SelfSpecDecDialog::sampleRow(const Tensor& logits, size_t row) {
  if (m_sampler == nullptr || Tensor::elementSize(logits.type) == 0 || logits.data == nullptr) return -1;
  // The whole row must lie inside the tensor: with a vocabulary of 100, row 2 needs at least 300
  // values. The -1 serves as the failure mark that callers test with < 0.
  if ((static_cast<uint64_t>(row) + 1) * m_nVocab > logits.count) return -1;
  detail::logitsRow(logits, m_nVocab, row, m_rowView);
  return m_sampler->process(m_rowView, 0);
}

// Follows one path through the tree: the root's row gives a token, the child holding that token is
// confirmed, its own row gives the next token, and so on. Drafts 7, 9, 4 under the root with a
// root sample of 9 confirm node 2; if its row gives 12, the result is tokens 9, 12 at positions 0,
// 2. acceptedPositions[j] is the node whose row gave acceptedTokens[j]. On false both lists may be
// partly filled.
bool SelfSpecDecDialog::verify_draft_tree(const std::vector<int32_t>& tokens, const Tensor& logits, size_t firstRow,
                                          std::vector<int32_t>& acceptedTokens,
                                          std::vector<uint32_t>& acceptedPositions) {
  tevra::profiling::TraceScope scope(this, "verify_draft_tree");
  acceptedTokens.clear();
  acceptedPositions.clear();
  int32_t t = sampleRow(logits, firstRow);
  if (t < 0) return false;
  acceptedTokens.push_back(t);
  acceptedPositions.push_back(0);
  if (m_ctx->isEos(t)) return true;
  const size_t size = std::min<size_t>(m_treeSize, tokens.size());
  for (size_t i = 1; i < size; ++i) {
    // One forward pass is enough because children have higher indices than their parents. Once a
    // node is accepted, its siblings no longer match the last accepted position.
    if (m_attentionMap[i] != static_cast<int32_t>(acceptedPositions.back()) || tokens[i] != acceptedTokens.back()) {
      continue;
    }
    t = sampleRow(logits, firstRow + i);
    if (t < 0) return false;
    acceptedTokens.push_back(t);
    acceptedPositions.push_back(static_cast<uint32_t>(i));
    if (m_ctx->isEos(t)) break;
  }
  return true;
}

void SelfSpecDecDialog::sample_to_draft(const Tensor& logits, uint64_t row, int32_t wanted, int32_t stream,
                                        std::vector<int32_t>& out) {
  tevra::profiling::TraceScope scope(this, "sample_to_draft");
  // Failure is reported through an empty out, which levelCandidates turns into false.
  out.clear();
  const int32_t type = logits.type;
  if (type != Tensor::UFIXED_8 && type != Tensor::UFIXED_16 && type != Tensor::FLOAT_16 && type != Tensor::FLOAT_32) {
    tevra::logf(loggerAt(kError), kError, "Incorrect logits datatype.");
    return;
  }
  if (wanted < 1 || logits.data == nullptr || (row + 1) * m_nVocab > logits.count || m_sampler == nullptr) return;
  detail::logitsRow(logits, m_nVocab, static_cast<size_t>(row), m_rowView);
  const TokenPenalty& penalty = m_sampler->penalty;
  const auto m = static_cast<uint64_t>(wanted);
  if (type == Tensor::UFIXED_8) {
    auto* values = static_cast<uint8_t*>(m_rowView.data);
    // The penalty comes before the ranking so that the candidates reflect the penalized values.
    // m_rowView is shared with sampleRow, so its contents last until the next row is loaded.
    penalizeLogits<uint8_t>(values, m_nVocab, m_rowView.scale, m_rowView.offset, penalty, stream);
    selectTopCandidates<uint8_t>(values, m_nVocab, m, m_heap, out);
  } else if (type == Tensor::FLOAT_32) {
    auto* values = static_cast<float*>(m_rowView.data);
    penalizeLogits<float>(values, m_nVocab, m_rowView.scale, m_rowView.offset, penalty, stream);
    selectTopCandidates<float>(values, m_nVocab, m, m_heap, out);
  } else {
    // Half-precision rows take the unsigned 16-bit path, as the ranking of stored codes.
    auto* values = static_cast<uint16_t*>(m_rowView.data);
    penalizeLogits<uint16_t>(values, m_nVocab, m_rowView.scale, m_rowView.offset, penalty, stream);
    selectTopCandidates<uint16_t>(values, m_nVocab, m, m_heap, out);
  }
}

bool SelfSpecDecDialog::levelCandidates(const Tensor& logits, uint64_t row, uint64_t level, int32_t stream) {
  // sample_to_draft takes a signed 32-bit count, so a larger one is capped before the cast.
  const uint64_t wanted = std::min<uint64_t>(m_levelCandidates[level], INT32_MAX);
  sample_to_draft(logits, row, static_cast<int32_t>(wanted), stream, m_candidates);
  return !m_candidates.empty();
}

// Lays out the next tree in the order of m_attentionMap. Level k draws from row baseRow + k, and
// all its parents share that one candidate list. For three children under root 9 and candidates 4,
// 9, 7, 2 the children become 4, 7, 2. On false the tree is left incomplete and must not be run.
bool SelfSpecDecDialog::build_sample_tree(int32_t root, const Tensor& logits, uint64_t baseRow, int32_t stream,
                                          std::vector<int32_t>& tree) {
  tevra::profiling::TraceScope scope(this, "build_sample_tree");
  tree.clear();
  tree.push_back(root);
  size_t b = 1;
  size_t i = 0;
  for (uint64_t k = 0; k < m_nLevels; ++k) {
    if (!levelCandidates(logits, baseRow + k, k, stream)) return false;
    for (uint64_t node = 0; node < m_levelSizes[k]; ++node, ++b) {
      // A new parent starts again at the best candidate. This also covers a change of level,
      // because the first node of a level has a parent that no earlier node had.
      if (m_attentionMap[b] != m_attentionMap[b - 1]) i = 0;
      const int32_t parentToken = tree[static_cast<size_t>(m_attentionMap[b])];
      // A child doesn't repeat its parent's token. The ids in the list are distinct, so one skip
      // per parent is enough, and the extra candidate in m_levelCandidates pays for it.
      if (i < m_candidates.size() && m_candidates[i] == parentToken) ++i;
      if (i >= m_candidates.size()) return false;
      tree.push_back(m_candidates[i++]);
    }
  }
  return true;
}

void SelfSpecDecDialog::tokensToEmbeddings(const std::vector<int32_t>& tokens, std::vector<uint8_t>& out,
                                           size_t rowBytes, const T2ECallback& t2e) {
  for (const int32_t token : tokens) {
    // With no row size there is nothing to store, but the callback still runs once per token, with
    // a null buffer of length 0.
    if (rowBytes == 0) {
      t2e(*this, token, nullptr, 0);
      continue;
    }
    const size_t begin = out.size();
    out.resize(begin + rowBytes);
    // The address is taken after the resize, which may have moved the buffer. Rows are appended to
    // out, so a caller that wants a fresh batch clears it first, as step does.
    t2e(*this, token, out.data() + begin, static_cast<uint32_t>(rowBytes));
  }
}

}  // namespace dunmar
