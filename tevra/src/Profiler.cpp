#include "Profiler.hpp"

namespace tevra {

void Profiler::addProfileStat(std::shared_ptr<ProfileStat> stat) {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  m_stats.push_back(std::move(stat));
}

std::vector<std::shared_ptr<ProfileStat>> Profiler::getProfileStats() const {
  std::lock_guard<std::mutex> lock(m_statsMutex);
  return m_stats;
}

}  // namespace tevra
