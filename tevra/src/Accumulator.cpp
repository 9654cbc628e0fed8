#include "Accumulator.hpp"

#include <cmath>
#include <cstring>

#include "dunmar/common/Requantize.hpp"

namespace tevra {

namespace {

// Byte sizes from element counts in double precision: exact for every size an array can
// have, where single precision would round above 2^24 elements.
uint64_t bytesOf(uint64_t elements, float bytesPerElement) {
  return static_cast<uint64_t>(static_cast<double>(elements) * static_cast<double>(bytesPerElement));
}

}  // namespace

Accumulator::Accumulator(uint64_t capacity, uint64_t rowLength)
    : m_rowLength(rowLength), m_tracker(std::make_shared<dunmar::InputSequenceTracker>()) {
  if (capacity != 0) m_data.reserve(capacity);
}

void Accumulator::setQuantization(const std::string& dataType, int32_t offset, double scale, float bytesPerElement) {
  m_dataType = dataType;
  m_offset = offset;
  m_scale = scale;
  m_bytesPerElement = bytesPerElement;
}

bool Accumulator::append(const void* source, const std::string& sourceType, int32_t sourceOffset, uint64_t count,
                         int32_t rows, double sourceScale) {
  const uint64_t added = bytesOf(count, m_bytesPerElement);
  const uint64_t before = m_data.size();
  const uint64_t start = elementsInBytes(before, m_bytesPerElement);
  dunmar::RequantParams from{sourceScale, sourceOffset, dunmar::requantTypeCode(sourceType)};
  // Float data ignores scale and offset (an encoder may report a float output's scale as 0).
  if (from.code == dunmar::REQUANT_FLOAT_32 || from.code == dunmar::REQUANT_FLOAT_16) from = {1.0, 0, from.code};
  const dunmar::RequantParams to{m_scale, m_offset, dunmar::requantTypeCode(m_dataType)};
  m_data.resize(before + added);
  try {
    dunmar::requantize(source, 0, from, m_data.data(), start, to, count);
  } catch (...) {
    // A pair without a conversion leaves the rows as they were.
    m_data.resize(before);
    throw;
  }
  m_tracker->advance(static_cast<uint32_t>(rows));
  m_total += rows;
  return true;
}

bool Accumulator::appendRaw(const void* bytes, uint64_t length) {
  if (length != 0) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    m_data.insert(m_data.end(), p, p + length);
  }
  const uint64_t rowBytes = bytesOf(m_rowLength, m_bytesPerElement);
  if (rowBytes != 0) m_tracker->advance(static_cast<uint32_t>(length / rowBytes));
  return true;
}

void Accumulator::addSegment(int32_t start, int32_t kind, int32_t height, int32_t width) {
  m_segments.insert(m_segments.end(), {start, kind, height, width});
}

void Accumulator::clear() noexcept {
  m_data.clear();
  m_segments.clear();
  m_total = 0;
}

void Accumulator::reset() noexcept {
  clear();
  m_tracker->reset();
}

}  // namespace tevra
