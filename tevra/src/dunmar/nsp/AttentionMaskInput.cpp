/*
 * Fills a graph's attention mask in the element width its tensor declares. deriveValues picks the
 * words for attended and masked cells; the writing methods then use forWidth to turn the width in
 * bytes into a C++ type and hand narrowed copies of those words to the mask templates, so
 * deriveValues has to run before them. Without a tensor the width is 0 and a write does nothing.
 */
#include "dunmar/nsp/AttentionMaskInput.hpp"

#include <algorithm>

#include "dunmar/qnn/QnnUtils.hpp"

namespace dunmar::nsp {

namespace {

// dims.bitwidth is used as bytes per element; the floor of 1 avoids dividing by zero.
size_t elementsOf(const QnnUtils::Tensor& t) {
  return static_cast<size_t>(t.dims.getSize() / std::max<uint32_t>(t.dims.bitwidth, 1));
}

// Calls `f` with a value of the element type of a `width`-byte mask; nothing for other widths.
template <class F>
void forWidth(uint32_t width, F&& f) {
  switch (width) {
    case 1: f(uint8_t{}); break;
    case 2: f(uint16_t{}); break;
    case 4: f(uint32_t{}); break;
    default: break;
  }
}

}  // namespace

const QnnUtils::Tensor* AttentionMaskInput::groupTensor(const std::string& prefix) const noexcept {
  const auto it = m_groupTensors.find(prefix);
  return it == m_groupTensors.end() ? nullptr : it->second;
}

uint32_t AttentionMaskInput::elementBytes() const noexcept { return m_tensor ? m_tensor->dims.bitwidth : 0; }

size_t AttentionMaskInput::elements() const noexcept { return m_tensor ? elementsOf(*m_tensor) : 0; }

// These widths have to match the cases of forWidth, since a write for another width returns
// without touching the mask.
bool AttentionMaskInput::writable() const noexcept {
  const uint32_t width = elementBytes();
  return width == 1 || width == 2 || width == 4;
}

bool AttentionMaskInput::deriveValues(bool encoder) noexcept {
  if (!m_tensor) return false;
  const uint32_t width = m_tensor->dims.bitwidth;
  if (QnnUtils::DataType(m_tensor->dtype).typeClass() == 2) {
    m_attend = 0;
    // This type class has a masked word for 2 and 4 byte elements only; another width returns
    // false with m_attend already 0 and m_masked unchanged.
    if (width == 2)
      m_masked = 0xE3D0;
    else if (width == 4)
      m_masked = 0xC47A0000;
    else
      return false;
  } else if (encoder) {
    m_attend = 1;
    m_masked = 0;
  } else {
    // Sets all bits of the element: width 1 gives 255, width 2 gives 65535. Width 4 is split off
    // because shifting a 32-bit value by 32 is undefined.
    m_attend = width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
    m_masked = 0;
  }
  return true;
}

void AttentionMaskInput::write(void* mask, const InferenceStep& step, const AttentionMaskSpec& spec,
                               bool encoder) const {
  forWidth(elementBytes(), [&](auto tag) {
    using T = decltype(tag);
    writeAttentionMask<T>(static_cast<T*>(mask), elements(), step, spec, static_cast<T>(m_attend),
                          static_cast<T>(m_masked), encoder);
  });
}

void AttentionMaskInput::writeBatch(void* mask, const InferenceStep& step, const AttentionMaskSpec& spec,
                                    const std::vector<uint64_t>& batchLengths, uint64_t batchSize,
                                    const BatchPads* pads) const {
  forWidth(elementBytes(), [&](auto tag) {
    using T = decltype(tag);
    writeBatchAttentionMask<T>(static_cast<T*>(mask), elements(), step, spec, batchLengths, batchSize,
                               static_cast<T>(m_attend), static_cast<T>(m_masked), pads);
  });
}

void AttentionMaskInput::writeWindowGroup(const QnnUtils::Tensor& group, void* groupMask, const InferenceStep& mapped,
                                          const void* mask, const InferenceStep& step, int32_t groupNkv,
                                          const int32_t* positions, int32_t windowSize, uint64_t prefixSkip) const {
  forWidth(elementBytes(), [&](auto tag) {
    using T = decltype(tag);
    // Both masks are addressed as T, taken from the main tensor's width, so the group tensor must
    // have the same element width.
    writeWindowGroupMask<T>(static_cast<T*>(groupMask), elementsOf(group), mapped.variant, mapped.ctx_size,
                            static_cast<const T*>(mask), elements(), step, groupNkv, m_windowRanges, positions,
                            windowSize, prefixSkip, static_cast<T>(m_masked));
  });
}

void AttentionMaskInput::rearrangeWindow(void* mask, const InferenceStep& step) {
  forWidth(elementBytes(), [&](auto tag) {
    using T = decltype(tag);
    const size_t ctx = static_cast<size_t>(std::max(step.ctx_size, 0));
    const size_t widest = static_cast<size_t>(std::max(m_widestContext, 0));
    // The first call sizes the scratch for the widest context so that later steps reuse it: 4096
    // elements of 2 bytes give 8192. It grows again only for a step wider than that.
    if (m_scratch.empty()) m_scratch.resize(std::max(widest, ctx) * sizeof(T));
    if (m_scratch.size() < ctx * sizeof(T)) m_scratch.resize(ctx * sizeof(T));
    rearrangeWindowMask<T>(static_cast<T*>(mask), elements(), step, m_windowRanges, static_cast<T>(m_masked),
                           reinterpret_cast<T*>(m_scratch.data()));
  });
}

}  // namespace dunmar::nsp
