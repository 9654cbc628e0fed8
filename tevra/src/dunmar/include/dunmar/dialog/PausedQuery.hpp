// The paused query of a dialog: where it stopped, how many pieces it has streamed, and whether
// the query running now has paused it. A dialog holds at most one paused query; only a RESUME
// query goes on with it, every other query is refused while one is held.
#pragma once

#include <cstdint>

namespace dunmar {

// Where a query stopped. The value is the byte saved as "process-state" in "dialog.json":
// the numbers never change.
enum class ProcessState : uint8_t {
  kNone = 0,             // nothing held
  kInPrompt = 1,         // inside the prompt: the rest of the prompt is held
  kBeforeFirstStep = 2,  // the prompt is in the cache; the first generation step waits
  kInGeneration = 3,     // inside the answer: the sampled token (or draft tree) is held
};

class PausedQuery {
 public:
  ProcessState state() const noexcept { return m_state; }
  bool held() const noexcept { return m_state != ProcessState::kNone; }
  // Sets the state without marking the running query (restore, or a test placing a pause).
  void setState(ProcessState state) noexcept { m_state = state; }
  // The running query pauses at `where`.
  void hold(ProcessState where) noexcept {
    m_state = where;
    m_pausedNow = true;
  }
  // Whether the running query has paused (since its PauseGuard began).
  bool pausedNow() const noexcept { return m_pausedNow; }
  // Nothing held, nothing counted.
  void clear() noexcept {
    m_state = ProcessState::kNone;
    m_pieces = 0;
  }

  // The pieces the held query has streamed: its RESUME goes on counting from here against
  // the answer's limit. Saved with the held query ("held-query.json").
  uint32_t pieces() const noexcept { return m_pieces; }
  void setPieces(uint32_t pieces) noexcept { m_pieces = pieces; }

  // The saved byte and back. A byte outside the enumerators restores as held, as any
  // non-zero state is.
  static uint8_t toByte(ProcessState state) noexcept { return static_cast<uint8_t>(state); }
  static ProcessState fromByte(uint8_t byte) noexcept { return static_cast<ProcessState>(byte); }

 private:
  template <class OnEnd>
  friend class PauseGuard;

  ProcessState m_state = ProcessState::kNone;
  uint32_t m_pieces = 0;
  bool m_pausedNow = false;
};

// The one rule that ends a pause: a query that does not pause again leaves the paused state,
// however it ends (an abort or a full context included). `onEnd(resumed)` runs then, with
// whether the query began paused.
template <class OnEnd>
class PauseGuard {
 public:
  PauseGuard(PausedQuery& query, OnEnd onEnd) noexcept : m_query(query), m_onEnd(onEnd), m_entry(query.m_state) {
    m_query.m_pausedNow = false;
  }
  ~PauseGuard() {
    if (m_query.m_pausedNow) return;
    m_query.m_state = ProcessState::kNone;
    m_onEnd(m_entry != ProcessState::kNone);
  }
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

  // The state the query began in.
  ProcessState entryState() const noexcept { return m_entry; }

 private:
  PausedQuery& m_query;
  OnEnd m_onEnd;
  ProcessState m_entry;
};

}  // namespace dunmar
