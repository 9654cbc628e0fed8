// The draft token tree of the "eaglet" dialog: its records, level-by-level growth from the
// draft engine's rows, the level masks and feature rows, pruning to the target's budget, the
// target's evaluation and the resets between cycles.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Log.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/Trace.hpp"

namespace dunmar {

namespace {

// Grows, prunes and evaluates a tree of guessed tokens. beginDraftTree plants the root,
// createDraftTokenTree adds levels from the draft's rows, pruneDraftTokenTree cuts the tree to a
// budget, and evaluateDraftTokenTree runs the rest through the target, after which
// matchSequencesAt follows the sampled tokens. treeTokens, treeParents and treeProbs are parallel
// and hold every candidate, while selectedTokens and selectedParents hold those picked for a draft
// run. Each sequence is one path, with nodes indexing the tree and batchIndices the selection.
// Pruning must precede evaluation, because the target's rows are numbered by node.
constexpr float kSmallestNormal = std::numeric_limits<float>::min();

// A borrowed view of `count` elements of `tensor` from element row x count; an empty view of
// type 255 for an element type without a size.
void rowView(const Tensor& tensor, uint64_t count, uint64_t row, Tensor& view) {
  const size_t element = tensor.type >= 1 && tensor.type <= 6 ? Tensor::elementSize(tensor.type) : 0;
  if (element == 0 || tensor.data == nullptr) {
    view.data = nullptr;
    view.type = Tensor::NO_TYPE;
    view.scale = 1.0;
    view.offset = 0;
    view.count = 0;
    view.dims.clear();
    view.borrowed = true;
    return;
  }
  // The offset is in bytes: with 4-byte elements and a count of 1000, row 2 starts at byte 8000.
  // The view points into the tensor's own buffer, so it shows whatever a later run writes there.
  view.data = static_cast<uint8_t*>(tensor.data) + element * count * row;
  view.type = tensor.type;
  view.scale = tensor.scale;
  view.offset = tensor.offset;
  view.count = count;
  if (view.dims.size() != 2) view.dims.assign(2, 0);
  view.dims[0] = 1;
  view.dims[1] = static_cast<uint32_t>(count);
  view.borrowed = true;
}

// Sets `n` entries to 1 at the speed of a copy: each copy doubles the ones written.
void fillOnes(int32_t* out, uint64_t n) {
  if (n == 0) return;
  out[0] = 1;
  for (uint64_t done = 1; done < n;) {
    // For n = 10 the copies write 1, 2, 4 and then 2 entries. part never exceeds done, so source
    // and destination do not overlap, as memcpy requires.
    const uint64_t part = std::min(done, n - done);
    std::memcpy(out + done, out, part * sizeof(int32_t));
    done += part;
  }
}

}  // namespace

// The root is node 0 but is not part of the selection, hence its batch index of -1, which becomes
// the selected parent of first-level tokens. Its probability of 1 leaves their scores unchanged
// when multiplied in.
bool EagletDialog::beginDraftTree(int32_t root) {
  for (DraftSequence& s : sequences) s.clear();
  selectedCount = 0;
  if (!sequences.empty()) {
    DraftSequence& first = sequences.front();
    first.valid = true;
    first.active = true;
    first.tokens.push_back(root);
    first.nodes.push_back(0);
    first.batchIndices.push_back(-1);
    first.pathProbs.push_back(1.0f);
  }
  sequencesInUse = 1;
  treeTokens.assign(1, root);
  treeParents.assign(1, -1);
  treeProbs.assign(1, 1.0f);
  selectedTokens.clear();
  selectedParents.clear();
  treeEvaluated = false;
  return true;
}

bool EagletDialog::beginEmptyDraftTree(int32_t root) {
  beginDraftTree(root);
  // Only the token goes. nodes still starts with 0, so the target's row 0 can be sampled while
  // matchSequencesAt has nothing to match.
  if (!sequences.empty()) sequences.front().tokens.clear();
  return true;
}

void EagletDialog::resetDraftSkipFlags() noexcept {
  for (DraftSequence& s : sequences) s.skip = false;
}

// Unlike beginDraftTree this leaves no root: growth started now finds no active sequence and
// returns without adding a node.
void EagletDialog::resetDraftTree() {
  resetDraftSkipFlags();
  tevra::logf(loggerAt(kVerbose), kVerbose, "resetDraftSkipFlags ");
  for (DraftSequence& s : sequences) s.clear();
  tevra::logf(loggerAt(kVerbose), kVerbose, "Draft manger all seq clear ");
  selectedCount = 0;
  treeTokens.clear();
  treeParents.clear();
  treeProbs.clear();
  selectedTokens.clear();
  selectedParents.clear();
  treeEvaluated = false;
}

void EagletDialog::sampleTokenCandidates(uint32_t index, std::vector<int32_t>& tokens, std::vector<float>& scores) {
  tevra::profiling::TraceScope scope(this, "sampleTokenCandidates");
  const DraftSequence& s = sequences[index];
  const uint64_t vocab = draftVocabDiffers ? tokenMap.size() : m_ctx->nVocab();
  // With the draft's cache a run covers just the latest level, so the row is counted within that
  // level. Without it the whole selection is run again, and the row is the index in the selection.
  const uint32_t row = settings.draftKvCache ? s.levelRow : s.globalRow;
  rowView(draftLogits, vocab, row, m_candidateRow);
  scores.clear();
  {
    // A greedy sampler has no distribution of its own: candidates are ranked by the row's at
    // temperature 1.
    Sampler& sampler = *candidateSampler;
    const float temp = sampler.temp;
    struct Restore {
      Sampler& sampler;
      float temp;
      ~Restore() { sampler.temp = temp; }
    } restore{sampler, temp};
    // Restore puts the old temperature back even if process throws; the target draws from the same
    // sampler.
    if (!(temp > 0.0f)) sampler.temp = 1.0f;
    const std::vector<int32_t>& drawn = sampler.process(
        m_candidateRow, &scores, static_cast<int32_t>(settings.nBranches), 0, settings.topnProbs, false);
    tokens.assign(drawn.begin(), drawn.end());
  }
  // Log-form scores become probabilities, so that path scores multiply.
  if (candidateSampler->gumbel) {
    for (float& score : scores) score = std::exp(score);
  }
  // Forks index tokens and scores with the same j, so the lengths must agree; a missing score
  // counts as 0.
  scores.resize(tokens.size(), 0.0f);
  if (draftVocabDiffers) {
    // The logits row is indexed by draft ids, so translation has to wait until after sampling.
    // With tokenMap[7] = 42, candidate 7 becomes 42; an id outside the map stays as it is.
    for (int32_t& token : tokens) {
      if (token >= 0 && static_cast<size_t>(token) < tokenMap.size()) token = tokenMap[static_cast<size_t>(token)];
    }
  }
}

// Each pass forks the active sequences into their candidates, ranks the new paths by probability
// and lets at most nBranches of them go on to the next draft run. Paths that drop out stay valid
// and keep their nodes, so the target can still accept them. Leaves of the last level are added
// without a draft run.
void EagletDialog::createDraftTokenTree(Engine& draft, Engine& target) {
  tevra::profiling::TraceScope scope(this, "createDraftTokenTree");
  if (settings.draftLen == 0) return;
  const uint64_t n = settings.nBranches;
  uint32_t level = 0;
  uint32_t tokensRun = 0;
  uint32_t position = draftPast;
  m_levelEnds.clear();
  while (level < settings.draftLen) {
    resetDraftSkipFlags();
    m_levelScores.clear();
    for (uint32_t i = 0; i < sequenceCapacity && i < sequences.size(); ++i) {
      if (!sequences[i].active || sequences[i].skip) continue;
      const int32_t parentNode = sequences[i].nodes.back();
      sampleTokenCandidates(i, m_candidates, m_scores);
      if (m_candidates.empty()) {
        sequences[i].active = false;  // nothing to grow from
        continue;
      }
      m_forks.assign(1, i);
      const uint64_t wanted = std::min<uint64_t>(m_candidates.size(), n);
      // The original takes candidate 0 and the copies take the others. Copying comes before any
      // append, so all of them share the path up to the parent. skip stops this same pass from
      // sampling a copy when it reaches the higher index. Candidates left over when capacity runs
      // out are dropped.
      for (uint64_t j = 1; j < wanted && sequencesInUse < sequenceCapacity; ++j) {
        DraftSequence& copy = sequences[sequencesInUse];
        copy = sequences[i];
        copy.valid = true;
        copy.active = true;
        copy.skip = true;
        m_forks.push_back(sequencesInUse++);
      }
      for (size_t j = 0; j < m_forks.size(); ++j) {
        DraftSequence& f = sequences[m_forks[j]];
        float x = m_scores[j];
        // A path scores the product of its tokens: 0.4 after a path of 0.5 gives 0.2.
        if (!f.pathProbs.empty()) x *= f.pathProbs.back();
        f.tokens.push_back(m_candidates[j]);
        f.pathProbs.push_back(x);
        // The size before the push below is the index of the node being added.
        f.nodes.push_back(static_cast<int32_t>(treeTokens.size()));
        treeTokens.push_back(m_candidates[j]);
        treeParents.push_back(parentNode);
        treeProbs.push_back(x);
        m_levelScores.push_back(x);
      }
    }
    if (m_levelScores.empty() || level + 1 == settings.draftLen) return;

    std::sort(m_levelScores.begin(), m_levelScores.end(), std::greater<float>());
    // The n-th best score is the bar, or the lowest one if there are fewer than n. For n = 3 and
    // scores 0.5, 0.3, 0.2, 0.2 and 0.1 the bar is 0.2; two paths tie there, and the kept counter
    // admits only the one with the lower sequence index.
    const float threshold = m_levelScores.size() >= n ? m_levelScores[n - 1] : m_levelScores.back();

    m_levelBatch.clear();
    uint64_t kept = 0;
    for (uint32_t i = 0; i < sequenceCapacity && i < sequences.size(); ++i) {
      DraftSequence& s = sequences[i];
      if (!s.active) continue;
      if (kept == n) {
        s.active = false;
      } else if (s.pathProbs.back() >= threshold) {
        // These sizes are taken before the pushes, so they equal the token's index in the
        // selection and in the batch. Likewise the parent's batch index must be read before the
        // token's own is appended.
        s.globalRow = static_cast<uint32_t>(selectedTokens.size());
        s.levelRow = static_cast<uint32_t>(m_levelBatch.size());
        const int32_t parentBatch = s.batchIndices.back();
        s.batchIndices.push_back(static_cast<int32_t>(selectedCount++));
        m_levelBatch.push_back(s.tokens.back());
        selectedTokens.push_back(s.tokens.back());
        selectedParents.push_back(parentBatch);
        ++kept;
      } else {
        s.active = false;
      }
      // An end token stays in the batch, which keeps the row numbers right, but its path is not
      // sampled further.
      if (m_ctx->isEos(s.tokens.back())) s.active = false;
    }

    // Growth stops when probability is spread too evenly over the active paths. Two paths of 0.3
    // each normalise to 0.5 and 0.5, with entropy 0.69; shares of 0.9 and 0.1 give 0.33. This
    // level's nodes are in the tree already, so stopping gives up only deeper ones.
    if (settings.earlyStop && static_cast<int64_t>(level) >= settings.minDraftLevels) {
      double sum = 0.0;
      bool any = false;
      for (uint32_t i = 0; i < sequenceCapacity && i < sequences.size(); ++i) {
        const DraftSequence& s = sequences[i];
        if (!s.active || s.pathProbs.empty()) continue;
        sum += s.pathProbs.back();
        any = true;
      }
      if (any) {
        double entropy = 0.0;
        if (sum > kSmallestNormal) {
          for (uint32_t i = 0; i < sequenceCapacity && i < sequences.size(); ++i) {
            const DraftSequence& s = sequences[i];
            if (!s.active || s.pathProbs.empty()) continue;
            const double q = s.pathProbs.back() / sum;
            if (q > kSmallestNormal) entropy -= q * std::log(q);
          }
        }
        if (static_cast<double>(settings.entropyThreshold) < entropy) {
          tevra::logf(loggerAt(kVerbose), kVerbose, "EagletDialog Early termination triggered");
          return;
        }
      }
    }

    const auto batch = static_cast<uint32_t>(m_levelBatch.size());
    // Stored while tokensRun still counts the earlier levels alone; processDraftTokens then
    // advances tokensRun and position by reference.
    m_levelEnds.push_back(tokensRun + batch);
    prepareDraftLevel(level, tokensRun, batch, position);
    void* features = nullptr;
    draft.getIOBufferByName(features, draftHiddenName, false);
    if (!features) {
      tevra::logf(loggerAt(kError), kError, "EagletDialog::Required tensor '{}' not found in draft model.",
                  draftHiddenName);
      return;
    }
    processDraftTokens(draft, target, features, m_levelBatch, m_featureRows, tokensRun, position, m_levelMask);
    ++level;
  }
}

void EagletDialog::prepareDraftLevel(uint32_t level, uint32_t first, uint32_t batch, uint32_t position) {
  m_featureRows.clear();
  m_levelMask.clear();
  // Without the cache both lists stay empty, and processDraftTokens passes selectedParents in
  // their place.
  if (!settings.draftKvCache) return;
  for (uint32_t row = 0; row < batch; ++row) {
    const int32_t parent = selectedParents[first + row];
    // Feature rows count from the start of the previous level, which is the end of the level
    // before that. With two levels of 3 tokens run, parent 4 of a token at level 2 becomes 4 - 3 =
    // 1. At level 1 the parents already count from 0.
    m_featureRows.push_back(level < 2 || parent < 0 ? parent : parent - static_cast<int32_t>(m_levelEnds[level - 2]));
  }
  // updateAttentionMap writes every entry: only the size changes here.
  m_levelMask.resize(static_cast<size_t>(batch) * (position + batch));
  updateAttentionMap(first, batch, position, m_levelMask);
}

// Each row has the cached positions first, then a column per selected token. With draftPast 10, 3
// tokens run before and a batch of 3, the width is 16. Row 1 is selection index 4; if its parent
// is 1, a first-level token, it gets ones in columns 0 to 9, 11 and 14.
void EagletDialog::updateAttentionMap(uint32_t first, uint32_t count, uint32_t position, std::vector<int32_t>& mask) {
  const uint64_t width = static_cast<uint64_t>(position) + count;
  const uint64_t size = static_cast<uint64_t>(count) * width;
  if (mask.size() < size) mask.resize(size, 0);
  const auto verbose = loggerAt(kVerbose);
  for (uint32_t k = 0; k < count; ++k) {
    const uint64_t start = k * width;
    const uint64_t g = static_cast<uint64_t>(first) + k;
    // The draft's cache, then nothing of the selection but the ancestors and the token itself.
    const uint64_t past = std::min<uint64_t>(draftPast, width);
    int32_t* row = mask.data() + start;
    // The cached part is the same in every row, so row 0 must be filled first for the others to
    // copy.
    if (k == 0) {
      fillOnes(row, past);
    } else {
      std::memcpy(row, mask.data(), past * sizeof(int32_t));
    }
    // Zeros go in before the ancestors are marked, since resize does not clear entries that
    // already exist. The climb below ends at the -1 of a first-level token.
    std::memset(row + past, 0, (width - past) * sizeof(int32_t));
    for (int32_t a = g < selectedParents.size() ? selectedParents[g] : -1;
         a >= 0 && static_cast<size_t>(a) < selectedParents.size(); a = selectedParents[static_cast<size_t>(a)]) {
      const uint64_t index = start + draftPast + static_cast<uint64_t>(a);
      if (index < size) {
        mask[index] = 1;
      } else if (verbose) {
        tevra::logf(verbose, kVerbose, " updateAttentionMap Not allowing attention {} crossed size {}", index, size);
      }
    }
    const uint64_t self = start + draftPast + g;
    if (self < size) {
      mask[self] = 1;
    } else if (verbose) {
      tevra::logf(verbose, kVerbose, " drop new attention mask index {}", self);
    }
  }
}

void EagletDialog::processDraftTokens(Engine& draft, Engine& target, void* features, const std::vector<int32_t>& batch,
                                      const std::vector<int32_t>& featureRows, uint32_t& tokensRun,
                                      uint32_t& position, const std::vector<int32_t>& mask) {
  tevra::profiling::TraceScope scope(this, "processDraftTokens");
  const size_t rowBytes = target.getEmbeddingVectors();
  const bool cached = settings.draftKvCache;
  const std::vector<int32_t>& tokens = cached ? batch : selectedTokens;
  m_draftInput.clear();
  appendEmbeddings(tokens, rowBytes, m_draftInput);
  // A cached run sends the new level with its own feature rows and mask. An uncached run sends the
  // whole selection, with selectedParents serving as both lists and tokensRun giving the number of
  // tokens run before.
  draft.process(m_draftInput, features, cached ? featureRows : selectedParents,
                cached ? 0 : static_cast<int32_t>(tokensRun), true, cached ? mask : selectedParents, draftLogits,
                true);
  tokensRun += static_cast<uint32_t>(batch.size());
  position += static_cast<uint32_t>(batch.size());
  // Commits the level so that the next one can attend to it. draftPast is left alone, and
  // updateKvCache later takes the draft back to that count.
  if (cached && !draft.updateKV(position)) failQuery("error in draft model updateKV");
}

void EagletDialog::pruneDraftTokenTree(uint32_t budget) {
  tevra::profiling::TraceScope scope(this, "pruneDraftTokenTree");
  const size_t count = treeProbs.size();
  if (count <= budget) return;
  // A node ranks by its score capped by its parent's rank, so a kept node's ancestors rank at
  // least as high and, with lower indices, win every tie: the kept nodes stay a tree.
  m_pruneScores.resize(count);
  // One forward pass is enough, because a parent has the lower index and is ranked before its
  // children.
  for (size_t i = 0; i < count; ++i) {
    const int32_t parent = treeParents[i];
    const bool inside = parent >= 0 && static_cast<size_t>(parent) < i;
    m_pruneScores[i] = inside ? std::min(treeProbs[i], m_pruneScores[static_cast<size_t>(parent)]) : treeProbs[i];
  }
  m_sorted.assign(m_pruneScores.begin(), m_pruneScores.end());
  float threshold = 0.0f;
  if (budget > 0) {
    // nth_element reorders its input, hence the copy; m_pruneScores must stay in node order. With
    // a budget of 3 and ranks 1, 0.5, 0.2, 0.2 and 0.1 the threshold is 0.2, two nodes lie above
    // it, and the one place left goes to the first 0.2.
    std::nth_element(m_sorted.begin(), m_sorted.begin() + (budget - 1), m_sorted.end(), std::greater<float>());
    threshold = m_sorted[budget - 1];
  }
  size_t above = 0;
  for (const float score : m_pruneScores) above += score > threshold ? 1 : 0;
  int64_t ties = static_cast<int64_t>(budget) - static_cast<int64_t>(above);
  m_keep.assign(count, false);
  m_newIndex.assign(count, -1);
  int32_t next = 0;
  for (size_t i = 0; i < count; ++i) {
    const float score = m_pruneScores[i];
    const bool keep = score > threshold || (score == threshold && ties-- > 0);
    m_keep[i] = keep;
    if (keep) m_newIndex[i] = next++;
  }
  size_t out = 0;
  // Compacting in place works because out never passes i. If nodes 0, 1 and 3 are kept, they
  // become 0, 1 and 2, and parent links are renumbered to match.
  for (size_t i = 0; i < count; ++i) {
    if (!m_keep[i]) continue;
    const int32_t parent = treeParents[i];
    treeTokens[out] = treeTokens[i];
    treeProbs[out] = treeProbs[i];
    treeParents[out] = parent >= 0 ? m_newIndex[static_cast<size_t>(parent)] : parent;
    ++out;
  }
  treeTokens.resize(out);
  treeProbs.resize(out);
  treeParents.resize(out);
  for (DraftSequence& s : sequences) {
    if (!s.valid || s.tokens.empty()) continue;
    size_t length = 0;
    // A path is cut at its first dropped node. batchIndices keeps its length, since it refers to
    // the selection, which is not pruned.
    while (length < s.nodes.size() && length < s.tokens.size()) {
      const int32_t node = s.nodes[length];
      if (node < 0 || static_cast<size_t>(node) >= count || !m_keep[static_cast<size_t>(node)]) break;
      ++length;
    }
    s.tokens.resize(length);
    s.nodes.resize(length);
    if (s.pathProbs.size() > length) s.pathProbs.resize(length);
    for (int32_t& node : s.nodes) node = m_newIndex[static_cast<size_t>(node)];
  }
}

bool EagletDialog::evaluateDraftTokenTree(Engine& target) {
  tevra::profiling::TraceScope scope(this, "evaluateDraftTokenTree");
  const size_t rowBytes = target.getEmbeddingVectors();
  m_targetInput.clear();
  // Embeddings go in node order, so row i of targetLogits belongs to node i, which is how
  // sampleFromTargetModel reads it.
  appendEmbeddings(treeTokens, rowBytes, m_targetInput);
  const size_t done = target.process(m_targetInput, treeParents, targetLogits, true);
  // Counts the root; updateKvCache adds the confirmed draft tokens. With two confirmed, targetPast
  // rises by 3 in all.
  ++targetPast;
  treeEvaluated = true;
  for (DraftSequence& s : sequences) {
    // Dropping the root token shifts tokens against nodes: tokens[d] is now the guess that follows
    // nodes[d], so it can be compared directly with what the target samples from that node's row.
    if (s.valid && !s.tokens.empty()) s.tokens.erase(s.tokens.begin());
  }
  return done != 0;
}

// Positions must be walked in order from 0, since a sequence ruled out here stays out until a new
// tree is begun. Sequences that are too short are passed over. The last match sets index; with
// none it keeps the caller's value.
bool EagletDialog::matchSequencesAt(uint32_t position, int32_t token, uint32_t& index) {
  bool matched = false;
  for (uint32_t i = 0; i < sequenceCapacity && i < sequences.size(); ++i) {
    DraftSequence& s = sequences[i];
    if (!s.valid || s.tokens.size() <= position) continue;
    if (s.tokens[position] == token) {
      index = i;
      matched = true;
    } else {
      s.valid = false;
    }
  }
  return matched;
}

// The first entry of list, the start of the path, is left out. Rows go to the front of out in list
// order, ahead of anything it already holds. With list {0, 2, 5} and 8-byte rows, row 2 fills
// bytes 0 to 7 and row 5 bytes 8 to 15.
void EagletDialog::gatherPathRows(const uint8_t* source, std::vector<uint8_t>& out,
                                  const std::vector<int32_t>& list) const {
  const auto rowBytes = static_cast<size_t>(embeddingByteSize);
  for (size_t i = 1; i < list.size(); ++i) {
    const uint8_t* row = source + static_cast<size_t>(list[i]) * rowBytes;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>((i - 1) * rowBytes), row, row + rowBytes);
  }
}

}  // namespace dunmar
