// A naive sliding window over cache slots, the model the window tests compare caches with:
// each slot holds the position of the entry in it, or -1.
#pragma once

#include <algorithm>
#include <vector>

namespace tevra::test {

struct NaiveWindow {
  int reserved;
  std::vector<int> slotPos;
  int count = 0;

  NaiveWindow(int slots, int reservedSlots) : reserved(reservedSlots), slotPos(static_cast<size_t>(slots), -1) {}

  // Fill the lowest empty slot while there is room, else overwrite the oldest non-reserved entry.
  void commit(int pos, int cap) {
    if (count < cap) {
      for (int s = 0; s < cap; ++s)
        if (slotPos[s] < 0) {
          slotPos[s] = pos;
          ++count;
          return;
        }
    }
    int oldest = -1;
    for (int s = reserved; s < cap; ++s)
      if (slotPos[s] >= 0 && (oldest < 0 || slotPos[s] < slotPos[oldest])) oldest = s;
    slotPos[oldest] = pos;
  }
  void rewind(int n) {
    for (int& p : slotPos)
      if (p >= n) {
        p = -1;
        --count;
      }
  }
  // Down to `cap` entries: the oldest go, and the entries at or beyond `cap` move into their
  // slots, lowest first.
  void shrink(int cap) {
    if (count <= cap) return;
    const int slots = static_cast<int>(slotPos.size());
    std::vector<int> evicted;
    for (int i = 0; i < count - cap; ++i) {
      int oldest = -1;
      for (int s = reserved; s < slots; ++s)
        if (slotPos[s] >= 0 && std::find(evicted.begin(), evicted.end(), s) == evicted.end() &&
            (oldest < 0 || slotPos[s] < slotPos[oldest]))
          oldest = s;
      evicted.push_back(oldest);
    }
    for (int s : evicted) slotPos[s] = -1;
    std::sort(evicted.begin(), evicted.end());
    size_t next = 0;
    for (int s = cap; s < slots; ++s)
      if (slotPos[s] >= 0) {
        slotPos[evicted[next++]] = slotPos[s];
        slotPos[s] = -1;
      }
    count = cap;
  }
  void clear() {
    std::fill(slotPos.begin(), slotPos.end(), -1);
    count = 0;
  }
};

}  // namespace tevra::test
