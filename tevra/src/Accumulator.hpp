// The buffer through which the nodes of a pipeline hand embedding rows to its text generator:
// the rows in the generator's input quantisation, the segment records of the images among
// them, and the pipeline's shared position tracker.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dunmar/dialog/InputSequenceTracker.hpp"

namespace tevra {

// Whole elements in `bytes` bytes of `bytesPerElement` each, in exact arithmetic; 0 for an
// element size of 0 or less.
inline uint64_t elementsInBytes(uint64_t bytes, float bytesPerElement) noexcept {
  if (bytesPerElement <= 0.0f) return 0;
  return static_cast<uint64_t>(static_cast<double>(bytes) / static_cast<double>(bytesPerElement));
}

namespace detail {

// Leaves grown elements uninitialised: the conversion kernel writes every byte it grows by,
// so a zero fill first would only be a second pass over the rows.
template <class T>
struct DefaultInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  DefaultInit() = default;
  template <class U>
  DefaultInit(const DefaultInit<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

}  // namespace detail

class Accumulator {
 public:
  // Reserves `capacity` bytes (std::length_error "vector::reserve" beyond the largest
  // array); `rowLength` elements make one row.
  Accumulator(uint64_t capacity, uint64_t rowLength);

  // The quantisation of rows appended from now on; stored bytes are not converted.
  void setQuantization(const std::string& dataType, int32_t offset, double scale, float bytesPerElement);

  // Converts `count` source elements into the accumulator's quantisation and appends them;
  // the tracker and the running total move by `rows`. The data grows by exactly count x the
  // element size. A pair of types without a conversion throws std::runtime_error
  // "Unsupported requantization operation" and changes nothing.
  bool append(const void* source, const std::string& sourceType, int32_t sourceOffset, uint64_t count, int32_t rows,
              double sourceScale);
  // Appends bytes already in the accumulator's quantisation; the tracker moves by the whole
  // rows appended, the running total stays.
  bool appendRaw(const void* bytes, uint64_t length);
  void addSegment(int32_t start, int32_t kind, int32_t height, int32_t width);

  // Empties rows and segments and zeroes the running total; the tracker keeps its position.
  void clear() noexcept;
  // As clear, and the tracker goes back to 0.
  void reset() noexcept;

  const uint8_t* data() const noexcept { return m_data.data(); }
  uint64_t size() const noexcept { return m_data.size(); }
  uint64_t capacity() const noexcept { return m_data.capacity(); }
  int32_t total() const noexcept { return m_total; }
  const std::vector<int32_t>& segments() const noexcept { return m_segments; }
  const std::shared_ptr<dunmar::InputSequenceTracker>& tracker() const noexcept { return m_tracker; }

  uint64_t rowLength() const noexcept { return m_rowLength; }
  const std::string& dataType() const noexcept { return m_dataType; }
  double scale() const noexcept { return m_scale; }
  int32_t offset() const noexcept { return m_offset; }
  float bytesPerElement() const noexcept { return m_bytesPerElement; }

 private:
  uint64_t m_rowLength;
  std::string m_dataType = "QNN_DATATYPE_FLOAT_32";
  double m_scale = 1.0;
  int32_t m_offset = 0;
  float m_bytesPerElement = 4.0f;
  std::vector<uint8_t, detail::DefaultInit<uint8_t>> m_data;
  int32_t m_total = 0;
  std::shared_ptr<dunmar::InputSequenceTracker> m_tracker;
  std::vector<int32_t> m_segments;
};

}  // namespace tevra
