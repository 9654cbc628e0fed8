// Test-control state shared by the stand-in libraries: per-entry call counters, injected
// return codes and the call log. Each stand-in library holds its own instance (everything
// here has hidden visibility), reached by tests through the library's exported control
// functions.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#define TVSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace tevra::sim {

class ControlCore {
 public:
  // Counts the call, logs it with its arguments, and answers the injected code for this
  // call (0 when none applies).
  // `record` receives the index of the log record, for annotate.
  uint64_t enter(const char* entry, nlohmann::json args = nlohmann::json::object(),
                 size_t* record = nullptr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (record) *record = m_log.size();
    uint64_t n = ++m_counts[entry];
    args["entry"] = entry;
    args["call"] = n;
    uint64_t code = 0;
    auto it = m_injections.find(entry);
    if (it != m_injections.end() && n >= it->second.fromCall) code = it->second.code;
    if (code != 0) args["injected"] = code;
    m_log.push_back(std::move(args));
    return code;
  }

  // Adds a field (a result, a created handle, an error text) to a log record.
  void annotate(size_t record, const char* key, nlohmann::json value) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (record < m_log.size()) m_log[record][key] = std::move(value);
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

  // The call log as JSON text; the pointer stays valid until the next call of this
  // function or a reset.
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
    m_logText.clear();
  }

 private:
  struct Injection {
    uint64_t code;
    uint32_t fromCall;
  };
  std::mutex m_mutex;
  std::map<std::string, uint64_t> m_counts;
  std::map<std::string, Injection> m_injections;
  std::vector<nlohmann::json> m_log;
  std::string m_logText;
};

inline std::string hexHandle(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

}  // namespace tevra::sim

// Defines the four generic control functions <Prefix>_inject, _callCount, _callLog and
// _resetCalls over a ControlCore returned by `core()`.
#define TVSIM_DEFINE_CONTROL(Prefix, core)                                                   \
  TVSIM_EXPORT int Prefix##_inject(const char* entry, uint64_t code, uint32_t fromCall) {   \
    if (entry == nullptr) return -1;                                                         \
    core().inject(entry, code, fromCall);                                                    \
    return 0;                                                                                \
  }                                                                                          \
  TVSIM_EXPORT uint64_t Prefix##_callCount(const char* entry) {                              \
    return entry ? core().count(entry) : 0;                                                  \
  }                                                                                          \
  TVSIM_EXPORT const char* Prefix##_callLog(void) { return core().logText(); }
