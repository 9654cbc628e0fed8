// The attention-mask inputs of the NPU language model: `attention_mask` (the step's rows
// over the cache slots of its variant) and the masks of cache groups that have their own.
// It holds the bound descriptors (inside the model's variants, not owned), the values that
// attend and mask in the main mask's element format, the reused write ranges of a
// sliding-window group and the scratch row of the in-place window rearrangement; the writers
// of nsp/AttentionMask.hpp do the filling. The main mask's element width (1, 2 or 4 bytes)
// chooses the element type of every write; other widths write nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dunmar/kv/InferenceStep.hpp"
#include "dunmar/nsp/AttentionMask.hpp"

namespace dunmar {

namespace QnnUtils {
struct Tensor;
}

namespace nsp {

class AttentionMaskInput {
 public:
  // The slot the model's tensor binding fills, and what it holds.
  QnnUtils::Tensor*& slot() noexcept { return m_tensor; }
  const QnnUtils::Tensor* tensor() const noexcept { return m_tensor; }
  // The own masks of cache groups, by group prefix.
  std::map<std::string, QnnUtils::Tensor*>& groupSlots() noexcept { return m_groupTensors; }
  // The group's own mask, or null.
  const QnnUtils::Tensor* groupTensor(const std::string& prefix) const noexcept;

  // Bytes of one element and the elements of the main mask; 0 without one.
  uint32_t elementBytes() const noexcept;
  size_t elements() const noexcept;
  // True for a main mask of 1-, 2- or 4-byte elements, the widths the writes serve.
  bool writable() const noexcept;

  // The fill values from the main mask's type: float masks attend with 0 and mask with
  // -1000 (0xE3D0 in float16, 0xC47A0000 in float32); fixed-point masks of encoders 1 and
  // 0, of decoders all ones and 0. False for a float mask of another width (masked value
  // unchanged) and without a main mask.
  bool deriveValues(bool encoder) noexcept;
  uint32_t attendValue() const noexcept { return m_attend; }
  uint32_t maskedValue() const noexcept { return m_masked; }

  // The widest context of the model's variants: the scratch row is made for it the first
  // time a window is rearranged (and grown for a wider step), so later steps allocate
  // nothing.
  void setWidestContext(int32_t contexts) noexcept { m_widestContext = contexts; }
  // Write ranges of a sliding-window group, filled per step into reused storage.
  std::vector<Range>& windowRanges() noexcept { return m_windowRanges; }

  // The single-batch mask of `step` into the main mask's buffer `mask` (writeAttentionMask;
  // encoders one row). Writes stay inside elements().
  void write(void* mask, const InferenceStep& step, const AttentionMaskSpec& spec, bool encoder) const;
  // The multi-batch mask (writeBatchAttentionMask): `batchSize` x variant x ctx_size entries,
  // bounded by elements(). Throws std::runtime_error for RELATIONAL and CUSTOM specs.
  // `pads`, when given, holds the sequences' pad entries of earlier batched prompts.
  void writeBatch(void* mask, const InferenceStep& step, const AttentionMaskSpec& spec,
                  const std::vector<uint64_t>& batchLengths, uint64_t batchSize,
                  const BatchPads* pads = nullptr) const;
  // A sliding-window group's own mask `group` (buffer `groupMask`), gathered from the main
  // mask's buffer `mask` through windowRanges() (writeWindowGroupMask): `mapped` is the step
  // as the group sees it, `positions` holds the step's position ids. Writes stay inside the
  // group mask's elements; reads inside elements().
  void writeWindowGroup(const QnnUtils::Tensor& group, void* groupMask, const InferenceStep& mapped, const void* mask,
                        const InferenceStep& step, int32_t groupNkv, const int32_t* positions, int32_t windowSize,
                        uint64_t prefixSkip) const;
  // Rearranges the main mask in place for a default group that is a sliding window
  // (rearrangeWindowMask through windowRanges()); the scratch row holds the step's ctx_size
  // entries. Writes stay inside elements().
  void rearrangeWindow(void* mask, const InferenceStep& step);

 private:
  QnnUtils::Tensor* m_tensor = nullptr;
  std::map<std::string, QnnUtils::Tensor*> m_groupTensors;
  uint32_t m_attend = 0;
  uint32_t m_masked = 0;
  int32_t m_widestContext = 0;
  std::vector<Range> m_windowRanges;
  std::vector<uint8_t> m_scratch;
};

}  // namespace nsp

}  // namespace dunmar
