// First-in first-out queue over one reused buffer: pushing and popping move elements in place
// and allocate nothing once the buffer holds the most elements ever queued at once. The buffer
// only grows (doubling) when a push finds it full, keeping the order across the wrap-around.
// Not synchronised: the owner guards it.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace dunmar {

template <typename T>
class Ring {
 public:
  Ring() = default;
  explicit Ring(size_t capacity) { reserve(capacity); }

  size_t size() const noexcept { return m_size; }
  bool empty() const noexcept { return m_size == 0; }
  size_t capacity() const noexcept { return m_slots.size(); }

  // Makes room for `capacity` elements (rounded up to a power of two) without reordering.
  void reserve(size_t capacity) {
    if (capacity <= m_slots.size()) return;
    size_t grown = m_slots.empty() ? 1 : m_slots.size();
    while (grown < capacity) grown *= 2;
    std::vector<T> slots(grown);
    for (size_t i = 0; i < m_size; ++i) slots[i] = std::move(m_slots[(m_head + i) & m_mask]);
    m_slots = std::move(slots);
    m_mask = grown - 1;
    m_head = 0;
  }

  template <typename U>
  void push_back(U&& value) {
    if (m_size == m_slots.size()) reserve(m_size == 0 ? 8 : m_size * 2);
    m_slots[(m_head + m_size) & m_mask] = std::forward<U>(value);
    ++m_size;
  }

  // The oldest element; the ring must not be empty.
  T& front() noexcept { return m_slots[m_head]; }
  const T& front() const noexcept { return m_slots[m_head]; }

  // Moves the oldest element out and leaves a default one in its slot (so that what it holds,
  // such as a shared owner, is let go now and not when the slot is next written).
  T pop_front() {
    T value = std::move(m_slots[m_head]);
    m_slots[m_head] = T{};
    m_head = (m_head + 1) & m_mask;
    --m_size;
    return value;
  }

  void clear() {
    while (m_size != 0) pop_front();
    m_head = 0;
  }

 private:
  std::vector<T> m_slots;
  size_t m_mask = 0;
  size_t m_head = 0;
  size_t m_size = 0;
};

}  // namespace dunmar
