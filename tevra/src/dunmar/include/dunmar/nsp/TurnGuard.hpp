// One step's turn on a flag shared by two models that alternate step by step: the model
// without feature rows uses marker 1 and goes first on a flag at 0, its partner marker 0.
// `wait` blocks while the flag holds this side's marker; the turn is handed over by storing
// the marker and waking the partner, after a completed step and on every early exit. The
// value `kReleased`, stored by the pair's owner once one side has stopped, ends the turns:
// nobody waits on it and no hand-over replaces it.
#pragma once

#include <atomic>
#include <cstdint>

namespace dunmar {

class TurnGuard {
 public:
  static constexpr int32_t kReleased = 2;

  // A null flag: no turn-taking, every call does nothing.
  TurnGuard(std::atomic<int32_t>* flag, int32_t marker) noexcept : m_flag(flag), m_marker(marker) {}
  ~TurnGuard() { handOver(); }
  TurnGuard(const TurnGuard&) = delete;
  TurnGuard& operator=(const TurnGuard&) = delete;

  void wait() noexcept {
    if (!m_flag) return;
    for (int32_t seen = m_flag->load(std::memory_order_seq_cst); seen == m_marker;
         seen = m_flag->load(std::memory_order_seq_cst))
      m_flag->wait(seen, std::memory_order_seq_cst);
    m_holding = true;
  }
  // Hands the turn over once; nothing unless `wait` gave this side the turn. A released flag
  // stays released.
  void handOver() noexcept {
    if (!m_holding) return;
    m_holding = false;
    int32_t seen = m_flag->load(std::memory_order_seq_cst);
    while (seen != kReleased && !m_flag->compare_exchange_weak(seen, m_marker, std::memory_order_seq_cst)) {
    }
    m_flag->notify_all();
  }
  // Ends the turns on `flag` for both sides and wakes the one waiting.
  static void release(std::atomic<int32_t>& flag) noexcept {
    flag.store(kReleased, std::memory_order_seq_cst);
    flag.notify_all();
  }

 private:
  std::atomic<int32_t>* m_flag;
  int32_t m_marker;
  bool m_holding = false;
};

}  // namespace dunmar
