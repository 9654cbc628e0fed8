/*
 * Queues tensor segments, each covering the positions [start, end) of a stream, and hands their
 * entries out in order as a model's input. append accepts segments in chronological order only,
 * while copySegment moves a cursor forward, copying or requantising what it finds, writing encoded
 * zeros where no segment lies and dropping segments it has passed. Elements are converted to
 * entries with the entry size set from outside, or from the tensor's shape when none is set.
 */
#include "dunmar/dialog/TensorSequence.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "dunmar/common/Requantize.hpp"
#include "support/Exception.hpp"

namespace dunmar {

namespace {

const char kOverlap[] = "Attempted to add overlapping or non-chronological tensor segment.";
const char kEntryMismatch[] = "Mismatch in wildcard tensor dimension between consumer and producer.";

int32_t requantCodeOf(int32_t type) noexcept {
  switch (type) {
    case Tensor::UFIXED_8: return REQUANT_UFIXED_8;
    case Tensor::UFIXED_16: return REQUANT_UFIXED_16;
    case Tensor::FLOAT_16: return REQUANT_FLOAT_16;
    case Tensor::FLOAT_32: return REQUANT_FLOAT_32;
    default: return REQUANT_OTHER;
  }
}

RequantParams quantisationOf(const Tensor& tensor) noexcept {
  return {tensor.scale, tensor.offset, requantCodeOf(tensor.type)};
}

// `count` elements of `source` from element `from` into `destination` from element `at`: a
// byte copy when both hold the same encoding, the requantisation kernel otherwise.
void copyEntries(const Tensor& source, uint64_t from, Tensor& destination, uint64_t at, const RequantParams& to,
                 uint64_t count) {
  const RequantParams params = quantisationOf(source);
  // Tensors of a type without a requantisation code go to the kernel even if their encodings
  // agree.
  if (source.type == destination.type && params.scale == to.scale && params.offset == to.offset &&
      params.code != REQUANT_OTHER) {
    const size_t element = Tensor::elementSize(source.type);
    std::memcpy(static_cast<uint8_t*>(destination.data) + at * element,
                static_cast<const uint8_t*>(source.data) + from * element, count * element);
    return;
  }
  requantize(source.data, from, params, destination.data, at, to, count);
}

}  // namespace

// The first dimension that is not 1 counts the entries: {1, 128, 64} gives 128, and a shape of
// only 1s gives 1.
uint32_t TensorSequence::entryCount(const std::vector<uint32_t>& dims) noexcept {
  for (uint32_t d : dims)
    if (d != 1) return d;
  return 1;
}

uint64_t TensorSequence::entrySize(const Tensor& tensor) noexcept {
  const uint32_t entries = entryCount(tensor.dims);
  return entries == 0 ? 0 : tensor.count / entries;
}

uint32_t TensorSequence::entriesOf(const Tensor& tensor) const noexcept {
  // The set entry size settles what the shape cannot: {1, 1, 64} is one entry with size 64, but
  // would count as 64 entries by shape.
  return m_entrySize != 0 ? static_cast<uint32_t>(tensor.count / m_entrySize) : entryCount(tensor.dims);
}

void TensorSequence::checkAppend(const TensorSegment& segment) const {
  // A segment may start exactly at the previous end or leave a gap after it; copySegment fills
  // gaps with zeros.
  if (!m_segments.empty() && segment.start < m_segments.back().end) {
    throw tevra::Exception(TEVRA_STATUS_ERROR_GENERAL, kOverlap);
  }
}

void TensorSequence::append(const TensorSegment& segment) {
  checkAppend(segment);
  m_segments.push_back(segment);
}

void TensorSequence::append(TensorSegment&& segment) {
  checkAppend(segment);
  m_segments.push_back(std::move(segment));
}

void TensorSequence::clear() noexcept {
  m_segments.clear();
  // The cursor goes back with the segments; otherwise new segments starting at position 0 would
  // count as already passed.
  m_cursor = 0;
}

void TensorSequence::zeroFill(Tensor& destination, uint64_t entrySize, uint64_t first, uint64_t end) {
  // The types are checked before the empty range, so a float destination throws even when there is
  // nothing to fill.
  if (destination.type == Tensor::FLOAT_16 || destination.type == Tensor::FLOAT_32) {
    throw std::runtime_error("Unsupported quantization type for zero fill.");
  }
  if (destination.type != Tensor::UFIXED_8 && destination.type != Tensor::UFIXED_16) {
    throw std::runtime_error("Unsupported quantization type.");
  }
  if (end <= first) return;
  const uint64_t from = first * entrySize, count = (end - first) * entrySize;
  // Unsigned arithmetic gives (-offset) modulo 2^8 or 2^16.
  const auto zero = static_cast<uint32_t>(0) - static_cast<uint32_t>(destination.offset);
  // An offset of -128 gives the byte 128, the code that stands for 0.0. The 16-bit case needs
  // std::fill, since memset could only repeat a single byte.
  if (destination.type == Tensor::UFIXED_8) {
    std::memset(static_cast<uint8_t*>(destination.data) + from, static_cast<uint8_t>(zero), count);
  } else {
    auto* p = static_cast<uint16_t*>(destination.data) + from;
    std::fill(p, p + count, static_cast<uint16_t>(zero));
  }
}

void TensorSequence::copySegment(Tensor& destination, uint32_t n) {
  const uint32_t capacity = entriesOf(destination);
  if (n > capacity) {
    throw tevra::Exception(TEVRA_STATUS_ERROR_GENERAL,
                           "Requested tensor segment of " + std::to_string(n) +
                               " entries, which exceeds the size of the destination tensor: " +
                               std::to_string(capacity));
  }
  const uint64_t e = m_entrySize != 0 ? m_entrySize : entrySize(destination);
  const RequantParams to = quantisationOf(destination);
  uint32_t delivered = 0;
  while (delivered < n) {
    if (m_segments.empty()) break;
    TensorSegment& f = m_segments.front();
    // Segments are released here, on the next request that finds the cursor at or past their end.
    if (m_cursor >= f.end) {
      m_segments.pop_front();
      continue;
    }
    const uint32_t requestEnd = m_cursor + (n - delivered);
    // If the request ends exactly at the segment's start, the pass goes on: the gap is zeroed and
    // no entries are copied.
    if (requestEnd < f.start) break;
    // A segment of another entry size would be read past its end (or short of it).
    if (f.tensor.count != static_cast<uint64_t>(f.end - f.start) * e) {
      throw tevra::Exception(TEVRA_STATUS_ERROR_GENERAL, kEntryMismatch);
    }
    // With the cursor at 4, a request for 5 entries and a segment [6, 10), requestEnd is 9, s is
    // 6, gap is 2 and t is 9: two zero entries are written, then the segment's first three.
    const uint32_t s = std::max(m_cursor, f.start);
    const uint32_t gap = s - m_cursor;
    const uint32_t t = std::min(f.end, requestEnd);
    zeroFill(destination, e, delivered, delivered + gap);
    copyEntries(f.tensor, static_cast<uint64_t>(s - f.start) * e, destination,
                static_cast<uint64_t>(delivered + gap) * e, to, static_cast<uint64_t>(t - s) * e);
    delivered += t - m_cursor;
    m_cursor = t;
  }
  if (delivered < n) {
    zeroFill(destination, e, delivered, n);
    // The cursor also moves over positions that had no data, so entries appended for them later
    // are skipped and positions stay in step with the requests.
    m_cursor += n - delivered;
    delivered = n;
  }
  // The tail past the request is zeroed without moving the cursor, so no values of an earlier step
  // remain in it.
  zeroFill(destination, e, delivered, capacity);
}

}  // namespace dunmar
