// The attention mask a dialog may hand a query (nothing, a parent list per token, or a full
// matrix with or without explicit positions), checked once per query, and the writers that
// turn it into the `attention_mask` rows of each step, the masks of sliding-window cache
// groups and the cross-attention masks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dunmar/kv/InferenceStep.hpp"
#include "dunmar/kv/KVUpdate.hpp"

namespace dunmar {

class BatchPads;

// `length` consecutive cache slots from `start`.
struct MaskRun {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const MaskRun&) const = default;
};

class AttentionMaskSpec {
 public:
  enum Mode : uint32_t { NONE = 0, RELATIONAL = 1, CUSTOM = 2 };

  // Classifies and checks the dialog's mask for a query of `tokenCount` inputs starting at
  // `nPast`. With a non-zero `contextSize` every position the mask implies must lie in
  // [0, contextSize), and a RELATIONAL root may reach back at most `pastCount` entries.
  // Throws std::runtime_error. The mask is referenced, not copied.
  AttentionMaskSpec(const std::vector<int32_t>& mask, uint64_t nPast, uint64_t pastCount, uint64_t tokenCount,
                    uint64_t prefixOffset, uint64_t prefixSkip, uint64_t contextSize = 0);

  // Position ids of a step's `rows` rows into `out` (at least `rows` entries; rows from
  // `count` on get 0); allocates nothing.
  void positionIds(uint64_t offset, uint64_t count, uint64_t rows, int32_t* out) const;
  // The same for one sequence of a multi-batch query, left-padded to `maxLength`; the
  // sequence's `earlierPads` pad entries of earlier batched prompts are not counted. Never
  // negative.
  void batchPositionIds(uint64_t offset, uint64_t count, uint64_t rows, uint64_t batchLength, uint64_t maxLength,
                        int32_t* out, uint64_t earlierPads = 0) const;

  // Attended slots of one row (modes none and RELATIONAL), sorted and merged, into `out`,
  // whose capacity is reused. A RELATIONAL row attends itself and its ancestors: the whole
  // past when it descends from token 0, else pastCount - m past entries for its root's
  // parent -m.
  void maskRuns(uint64_t queryIndex, uint64_t row, int32_t n_kv, int32_t past_idx, int32_t new_idx,
                std::vector<MaskRun>& out) const;
  // The same for one sequence of a multi-batch query into `out` (a row of one sequence has at
  // most two runs); returns their count.
  static size_t batchMaskRuns(uint64_t row, int32_t n_kv, int32_t past_idx, int32_t new_idx, uint64_t batchLength,
                              uint64_t maxLength, MaskRun (&out)[2]);

  // One row of a single-batch step: `row` is the row within the step, `width` the entries of
  // the row (the step's context length). Entries outside the row are never written.
  template <class T>
  void fillMaskRow(T* rowBuffer, size_t width, const InferenceStep& step, uint64_t row, T attend) const;
  // One row of one sequence of a multi-batch step: the entries before the query (minus the
  // sequence's pad runs `earlierPads`, cache entry indices below nPast) and the query's own
  // entries after its left padding (batchMaskRuns). A padding row attends nothing. Entries
  // outside the row are never written.
  template <class T>
  void fillBatchMaskRow(T* rowBuffer, size_t width, const InferenceStep& step, uint64_t row, uint64_t batchLength,
                        uint64_t maxLength, std::span<const MaskRun> earlierPads, T attend, T masked) const;

  const std::vector<int32_t>& mask;
  std::vector<int32_t> explicitPositions;
  uint64_t nPast = 0;
  uint64_t pastCount = 0;
  uint64_t tokenCount = 0;
  uint32_t mode = NONE;
  uint64_t prefixOffset = 0;
  uint64_t prefixSkip = 0;
  std::vector<int32_t> treePositions;

 private:
  // Slot of query token k in a step whose first query token is `offset`.
  static int64_t slotOf(int64_t k, int64_t offset, int32_t n_kv, int32_t past_idx, int32_t new_idx);
};

// Fill values of `attention_mask` by its element type.
struct MaskValues {
  uint32_t attend = 0;
  uint32_t masked = 0;
};

// The single-batch `attention_mask` of a step: `elements` bounds every write. Encoder models
// get one row of `ctx_size` entries.
template <class T>
void writeAttentionMask(T* mask, size_t elements, const InferenceStep& step, const AttentionMaskSpec& spec, T attend,
                        T masked, bool encoder);

// The multi-batch mask: `batchSize` x variant x ctx_size entries; batches beyond the lengths
// given stay masked. Throws std::runtime_error for RELATIONAL and CUSTOM specs.
// `pads`, when given, holds every sequence's pad entries of earlier batched prompts.
template <class T>
void writeBatchAttentionMask(T* mask, size_t elements, const InferenceStep& step, const AttentionMaskSpec& spec,
                             const std::vector<uint64_t>& batchLengths, uint64_t batchSize, T attend, T masked,
                             const BatchPads* pads = nullptr);

// Mask of a sliding-window cache group, gathered from the main mask through the group's write
// ranges. `groupVariant` x `groupCtx` entries are set masked first; `positions` holds the
// step's position ids (n_process entries at least). Writes stay inside both masks.
template <class T>
void writeWindowGroupMask(T* groupMask, size_t groupElements, int32_t groupVariant, int32_t groupCtx,
                          const T* mainMask, size_t mainElements, const InferenceStep& step, int32_t groupNkv,
                          const std::vector<Range>& ranges, const int32_t* positions, int32_t windowSize,
                          uint64_t prefixSkip, T masked);

// Rearranges the main mask in place when the default group itself is a sliding window:
// `scratch` holds at least ctx_size entries.
template <class T>
void rearrangeWindowMask(T* mask, size_t elements, const InferenceStep& step, const std::vector<Range>& ranges,
                         T masked, T* scratch);

// The plain cross-attention mask: elements 0..n-1 get 1, the next `ctxSize` get 0, all
// bounded by `elements`.
template <class T>
void writeCrossAttentionMask(T* target, size_t elements, uint64_t n, int32_t ctxSize);

// The row-mask form: `flags` holds one entry per row, `cross` `variant` rows of
// `crossBytes / variant` bytes. `firstImage` is the index of the first image token or -1.
template <class T>
void writeCrossRowMask(T* cross, size_t crossBytes, T* flags, size_t flagElements, int32_t variant,
                       int64_t firstImage, uint64_t queryTokens);

// "[(q, n), ...]" for a log line.
std::string formatWriteRanges(const std::vector<Range>& ranges);

}  // namespace dunmar
