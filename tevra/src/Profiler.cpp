/*
 * Keeps the records of profiled calls in a mutex-guarded list and makes profilers reachable by
 * integer handle through a registry. Readers such as the report builder get a copy of the list, so
 * the lock is not held while they work through the records.
 */
#include "Profiler.hpp"

#include <nlohmann/json.hpp>

#include "support/Registry.hpp"
#include "support/Trace.hpp"

namespace tevra {

Profiler::Profiler(const std::shared_ptr<Config>& config)
    : m_reportText(std::make_shared<const std::string>()),
      m_creationTime(getCurrentTimeUs()) {
  if (config && config->isTraceEnabled()) {
    m_traceLogger = std::make_shared<profiling::TraceLogger>();
  }
}

Profiler::~Profiler() = default;

uint64_t Profiler::add(std::shared_ptr<Profiler> profiler) {
  return HandleRegistry<Profiler>::instance().add(std::move(profiler));
}

std::shared_ptr<Profiler> Profiler::get(uint64_t handle) {
  return HandleRegistry<Profiler>::instance().get(handle);
}

void Profiler::remove(uint64_t handle) {
  auto& registry = HandleRegistry<Profiler>::instance();
  if (auto profiler = registry.get(handle)) {
    // Cleared explicitly because another owner may keep the profiler alive after its handle is
    // gone.
    profiler->clearStats();
    registry.remove(handle);
  }
}

void Profiler::addProfileStat(std::shared_ptr<ProfileStat> stat) {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  m_stats.push_back(std::move(stat));
}

std::vector<std::shared_ptr<ProfileStat>> Profiler::getProfileStats() const {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  return m_stats;
}

void Profiler::clearStats() {
  // Declared outside the locked block so that the records are released after the mutex is
  // unlocked.
  std::vector<std::shared_ptr<ProfileStat>> dropped;
  {
    std::lock_guard<std::mutex> lock(m_statsMutex);
    dropped.swap(m_stats);
  }
}

void Profiler::bindLoggers(const Loggers& loggers) {
  for (const auto& logger : loggers) log::bind(m_loggers, logger);
}

}  // namespace tevra
