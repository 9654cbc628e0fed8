// Test-control state shared by the stand-in libraries: per-entry call counters, injected
// return codes and the call log. Each stand-in library holds its own instance (everything
// here has hidden visibility), reached by tests through the library's exported control
// functions. Also the lifetime of a stand-in's state (`lasting`).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#define TVSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace tevra::sim {

// A stand-in's state object of type T (one per type and library): made on first use and
// destroyed only when the library is unloaded, by its TVSIM_DEFINE_UNLOAD destructor. At a
// dlclose that is when the last handle goes; at process exit it comes after every static
// object of the process, so the library under test may still call in from its own
// exit-time cleanup (which frees the handles left open).
namespace detail {
struct Lasting {
  void* object;
  void (*destroy)(void*);
};
inline constexpr size_t kMaxLasting = 8;
inline Lasting g_lasting[kMaxLasting];
inline std::atomic<size_t> g_lastingCount{0};
}  // namespace detail

template <class T>
T& lasting() {
  static T* const object = [] {
    auto* made = new T();
    const size_t slot = detail::g_lastingCount.fetch_add(1);
    if (slot >= detail::kMaxLasting) std::abort();
    detail::g_lasting[slot] = {made, [](void* p) { delete static_cast<T*>(p); }};
    return made;
  }();
  return *object;
}

// The objects `lasting` made, last made first destroyed.
inline void destroyLasting() {
  for (size_t n = detail::g_lastingCount.exchange(0); n-- > 0;) {
    detail::g_lasting[n].destroy(detail::g_lasting[n].object);
  }
}

class ControlCore {
 public:
  // Records the call log keeps by default: the last ones, so that long runs stay small.
  static constexpr size_t kDefaultLogLimit = 4096;

  // Counts the call, logs it with its arguments, and answers the injected code for this
  // call (0 when none applies).
  // `record` receives the number of the log record, for annotate.
  uint64_t enter(const char* entry, nlohmann::json args = nlohmann::json::object(),
                 size_t* record = nullptr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (record) *record = m_dropped + m_log.size();
    uint64_t n = ++m_counts[entry];
    args["entry"] = entry;
    args["call"] = n;
    uint64_t code = 0;
    auto it = m_injections.find(entry);
    if (it != m_injections.end() && n >= it->second.fromCall) code = it->second.code;
    if (code != 0) args["injected"] = code;
    m_log.push_back(std::move(args));
    trimLog();
    return code;
  }

  // Adds a field (a result, a created handle, an error text) to a log record still kept.
  void annotate(size_t record, const char* key, nlohmann::json value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (record >= m_dropped && record - m_dropped < m_log.size()) {
      m_log[record - m_dropped][key] = std::move(value);
    }
  }

  void inject(const std::string& entry, uint64_t code, uint32_t fromCall) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (code == 0)
      m_injections.erase(entry);
    else
      m_injections[entry] = {code, fromCall == 0 ? 1u : fromCall};
  }

  uint64_t count(const std::string& entry) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_counts.find(entry);
    return it == m_counts.end() ? 0 : it->second;
  }

  // The log keeps the last `limit` records (at least one); older ones are dropped now and
  // from then on.
  void setLogLimit(size_t limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logLimit = limit == 0 ? 1 : limit;
    trimLog();
  }

  // The records kept, oldest first, as JSON text; the pointer stays valid until the next
  // call of this function or a reset.
  const char* logText() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_logText = nlohmann::json(m_log).dump();
    return m_logText.c_str();
  }

  void reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_counts.clear();
    m_injections.clear();
    m_log.clear();
    m_dropped = 0;
    m_logLimit = kDefaultLogLimit;
    m_logText.clear();
  }

 private:
  struct Injection {
    uint64_t code;
    uint32_t fromCall;
  };

  void trimLog() {
    while (m_log.size() > m_logLimit) {
      m_log.pop_front();
      ++m_dropped;
    }
  }

  std::mutex m_mutex;
  std::map<std::string, uint64_t> m_counts;
  std::map<std::string, Injection> m_injections;
  std::deque<nlohmann::json> m_log;
  size_t m_dropped = 0;  // records dropped from the front since the last reset
  size_t m_logLimit = kDefaultLogLimit;
  std::string m_logText;
};

inline std::string hexHandle(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

}  // namespace tevra::sim

// The library's ELF destructor, which runs at unload after the static objects' destructors:
// it destroys the `lasting` objects. Once per stand-in library.
#define TVSIM_DEFINE_UNLOAD() \
  __attribute__((destructor)) static void tvsimUnload() { tevra::sim::destroyLasting(); }

// Defines the generic control functions <Prefix>_inject, _callCount, _callLog and
// _setLogLimit over a ControlCore returned by `core()`, and the unload of TVSIM_DEFINE_UNLOAD.
#define TVSIM_DEFINE_CONTROL(Prefix, core)                                                   \
  TVSIM_DEFINE_UNLOAD()                                                                      \
  TVSIM_EXPORT int Prefix##_inject(const char* entry, uint64_t code, uint32_t fromCall) {   \
    if (entry == nullptr) return -1;                                                         \
    core().inject(entry, code, fromCall);                                                    \
    return 0;                                                                                \
  }                                                                                          \
  TVSIM_EXPORT uint64_t Prefix##_callCount(const char* entry) {                              \
    return entry ? core().count(entry) : 0;                                                  \
  }                                                                                          \
  TVSIM_EXPORT const char* Prefix##_callLog(void) { return core().logText(); }              \
  TVSIM_EXPORT void Prefix##_setLogLimit(size_t records) { core().setLogLimit(records); }
