// Profile records: one per profiled interface call, with the values the object measured.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TevraProfile.h"

namespace dunmar {
// Declarations suffice because the records take these by reference, so users of this header do not
// need Kpi.hpp.
struct DialogKpis;
struct EngineKpis;
struct EncoderKpis;
}  // namespace dunmar

namespace tevra {

// Steady clock in whole microseconds: every profiling stamp and duration uses it.
uint64_t getCurrentTimeUs() noexcept;

// One measured value. Only the field that kind selects is meaningful, and the other stays at 0.
struct ProfileEvent {
  static constexpr int32_t kInteger = 2;
  static constexpr int32_t kFloating = 3;

  std::string name;
  uint64_t intValue = 0;
  double floatValue = 0.0;
  TevraProfile_EventUnit_t unit = TEVRA_PROFILE_EVENTUNIT_NONE;
  int32_t kind = kInteger;
};

// One record of a profiled call. The mutex covers the event list alone: duration and component
// name are written without it, so callers must order those writes against reads from other
// threads.
class ProfileStat {
 public:
  ProfileStat(TevraProfile_EventType_t type, uint64_t start, std::string componentName,
              TevraProfile_ComponentType_t componentType);

  void setDuration(uint64_t us) noexcept { m_duration = us; }
  // The name must not be null, since it is assigned to a std::string.
  void setComponentName(const char* name) { m_componentName = name; }

  void translateDialogKpis(TevraProfile_EventType_t type, const dunmar::DialogKpis& kpis);
  void translateEmbeddingKpis(TevraProfile_EventType_t type, const dunmar::EncoderKpis& kpis);
  void translateEngineKpis(TevraProfile_EventType_t type, const dunmar::EngineKpis& kpis);

  uint64_t start() const noexcept { return m_start; }
  uint64_t duration() const noexcept { return m_duration; }
  TevraProfile_EventType_t eventType() const noexcept { return m_eventType; }
  // The reference lives as long as the record, and setComponentName() changes the text behind it.
  const std::string& componentName() const noexcept { return m_componentName; }
  TevraProfile_ComponentType_t componentType() const noexcept { return m_componentType; }
  // A copy of the events taken under the record's mutex.
  std::vector<std::shared_ptr<ProfileEvent>> events() const;

 private:
  // Neither helper locks, since the translators already hold the non-recursive mutex.
  void addInteger(const char* name, uint64_t value, TevraProfile_EventUnit_t unit);
  void addFloating(const char* name, double value, TevraProfile_EventUnit_t unit);

  uint64_t m_start;
  uint64_t m_duration = 0;
  std::vector<std::shared_ptr<ProfileEvent>> m_events;
  TevraProfile_EventType_t m_eventType;
  std::string m_componentName;
  TevraProfile_ComponentType_t m_componentType;
  // Mutable so that the const events() can lock it. It also makes the record neither copyable nor
  // movable.
  mutable std::mutex m_mutex;
};

std::string eventTypeToString(TevraProfile_EventType_t type);
std::string componentTypeToString(TevraProfile_ComponentType_t type);
std::string eventUnitToString(TevraProfile_EventUnit_t unit);

}  // namespace tevra
