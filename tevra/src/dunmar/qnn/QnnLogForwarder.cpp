#include "dunmar/qnn/QnnLogForwarder.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace dunmar::qnn {

namespace {

struct Holder {
  LogFunction function;
};

constexpr size_t kSlots = 64;

struct alignas(64) Slot {
  std::atomic<uint64_t> calls{0};
};

// Calls register in the counter set of the current epoch; a replacement moves the epoch on
// twice and waits for each set to drain, so every call that loaded the old function has
// finished before it is destroyed.
struct Shared {
  std::atomic<Holder*> current{nullptr};
  std::atomic<uint32_t> epoch{0};
  Slot slots[2][kSlots];
  std::mutex writer;
};

// Never destroyed: QNN threads may still log while the process exits.
Shared& shared() {
  static Shared* s = new Shared;
  return *s;
}

size_t slotOfThread() {
  static std::atomic<size_t> next{0};
  thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

}  // namespace

void setLogFunction(LogFunction function) {
  Holder* fresh = function ? new Holder{std::move(function)} : nullptr;
  Shared& s = shared();
  std::lock_guard<std::mutex> lock(s.writer);
  Holder* old = s.current.exchange(fresh);
  if (old == nullptr) return;
  for (int round = 0; round < 2; ++round) {
    const uint32_t drained = s.epoch.fetch_add(1) & 1u;
    for (Slot& slot : s.slots[drained])
      while (slot.calls.load() != 0) std::this_thread::yield();
  }
  delete old;
}

bool hasLogFunction() { return shared().current.load(std::memory_order_acquire) != nullptr; }

void forwardLog(const char* format, QnnLog_Level_t level, uint64_t timestamp, va_list args) {
  Shared& s = shared();
  if (s.current.load(std::memory_order_acquire) == nullptr) return;
  std::atomic<uint64_t>& calls = s.slots[s.epoch.load() & 1u][slotOfThread()].calls;
  calls.fetch_add(1);
  if (Holder* h = s.current.load()) h->function(format, level, timestamp, args);
  calls.fetch_sub(1, std::memory_order_release);
}

void silentLog(const char*, QnnLog_Level_t, uint64_t, va_list) {}

}  // namespace dunmar::qnn
