// Fine-grained tracing of the engine layer: traced objects, the scopes their operations open
// and the collector that keeps the closed scopes as timed events.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tevra::json_text {
class Writer;
}

namespace tevra::profiling {

class TraceLogger;

// One closed scope. Both names point to text with static lifetime; the report composes the
// event's name from them only when it is written.
struct TraceEvent {
  const char* objectName;
  const char* scopeName;
  uint64_t start;     // microseconds since the trace time base
  uint64_t duration;  // microseconds
  uint64_t stackDepth;
};

// Base of every object whose operations open trace scopes. The object is traced once it holds
// a collector.
class Traceable {
 public:
  Traceable() = default;
  explicit Traceable(std::shared_ptr<TraceLogger> traceLogger)
      : m_traceLogger(std::move(traceLogger)) {}
  virtual ~Traceable() = default;

  // Not synchronised with the object's own scopes: call it during set-up.
  virtual void setTraceLogger(const std::shared_ptr<TraceLogger>& traceLogger) {
    m_traceLogger = traceLogger;
  }
  // Name of the object in trace events; none in the base.
  virtual const char* getTraceName() const { return nullptr; }

  const std::shared_ptr<TraceLogger>& getTraceLogger() const noexcept { return m_traceLogger; }

 protected:
  std::shared_ptr<TraceLogger> m_traceLogger;
};

// Collector of trace events, always held by shared ownership. Children record the events of
// other threads under their own "tid".
class TraceLogger {
 public:
  TraceLogger() = default;
  TraceLogger(const TraceLogger&) = delete;
  TraceLogger& operator=(const TraceLogger&) = delete;

  void append(const TraceEvent& event) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(event);
  }

  // A new collector at the end of the children list; its identifier is this one's plus the
  // new length of the list.
  std::shared_ptr<TraceLogger> createChild();

  // Appends this collector's events, then its children's depth-first, to `out`, which must be
  // null or an array.
  void writeTraceEvents(nlohmann::json& out) const;
  // The same events written as report text: an array, or null when the whole tree holds none.
  void writeTraceEventsText(json_text::Writer& out) const;

  uint64_t getId() const noexcept { return m_id; }

 private:
  void writeEventsText(json_text::Writer& out, bool& opened, std::string& name) const;

  mutable std::mutex m_mutex;
  std::deque<TraceEvent> m_events;  // grows without moving recorded events
  std::vector<std::shared_ptr<TraceLogger>> m_children;
  uint64_t m_id = 0;
};

namespace detail {
// Microseconds since the process-wide trace time base, taken on first use.
inline uint64_t traceNowUs() noexcept {
  static const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::steady_clock::now() - base;
  return static_cast<uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
         1000u;
}

// Scopes open on the calling thread.
inline thread_local uint64_t traceDepth = 0;
}  // namespace detail

// Lives on the stack of a traced operation and records one event when it closes, if its owner
// holds a collector by then. The clock is read only for an owner that holds a collector: a
// scope opened before the owner had one closes as an event of no duration. Never throws; an
// exception leaving the operation still records.
class TraceScope {
 public:
  TraceScope(const Traceable* owner, const char* name) noexcept
      : m_owner(owner),
        m_name(name),
        m_timed(owner->getTraceLogger() != nullptr),
        m_start(m_timed ? detail::traceNowUs() : 0),
        m_depth(detail::traceDepth++) {}

  ~TraceScope() noexcept {
    const std::shared_ptr<TraceLogger>& collector = m_owner->getTraceLogger();
    if (collector) {
      const uint64_t end = detail::traceNowUs();
      const uint64_t start = m_timed ? m_start : end;
      try {
        collector->append(TraceEvent{m_owner->getTraceName(), m_name, start, end - start, m_depth});
      } catch (...) {
        // The event is dropped when it cannot be stored.
      }
    }
    --detail::traceDepth;
  }

  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const Traceable* m_owner;
  const char* m_name;
  bool m_timed;  // the clock was read at the start
  uint64_t m_start;
  uint64_t m_depth;
};

}  // namespace tevra::profiling
