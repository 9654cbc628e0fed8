// Profiler: collects the records of profiled calls of the objects it is bound to.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ProfileStat.hpp"

namespace tevra {

namespace profiling {
class TraceLogger;
}

class Profiler {
 public:
  Profiler() = default;
  Profiler(const Profiler&) = delete;
  Profiler& operator=(const Profiler&) = delete;

  void addProfileStat(std::shared_ptr<ProfileStat> stat);
  std::vector<std::shared_ptr<ProfileStat>> getProfileStats() const;

  // A profiler bound anywhere (use count above 0) cannot be freed.
  void incrementUseCount() noexcept { m_useCount.fetch_add(1, std::memory_order_acq_rel); }
  void decrementUseCount() noexcept { m_useCount.fetch_sub(1, std::memory_order_acq_rel); }
  int32_t getUseCount() const noexcept { return m_useCount.load(std::memory_order_acquire); }

  // The trace collector; set only for a profiler whose configuration enables tracing.
  const std::shared_ptr<profiling::TraceLogger>& getTraceLogger() const noexcept {
    return m_traceLogger;
  }

 private:
  std::shared_ptr<profiling::TraceLogger> m_traceLogger;
  mutable std::mutex m_statsMutex;
  std::vector<std::shared_ptr<ProfileStat>> m_stats;
  std::atomic<int32_t> m_useCount{0};
};

}  // namespace tevra
