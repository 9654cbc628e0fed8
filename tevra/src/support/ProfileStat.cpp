/*
 * Turns the timing and token figures of dialogs, encoders and engines into named events with
 * units, and gives the text names of the profile enumerations. A translate call picks the figures
 * that suit the event type and appends them under the record's mutex through the two add helpers,
 * and events() hands the list out. Nothing here clears the list, so translating twice into one
 * record appends the events twice.
 */
#include "ProfileStat.hpp"

#include <chrono>

#include "Kpi.hpp"

namespace tevra {

uint64_t getCurrentTimeUs() noexcept {
  // The integer division drops the rest: 1999 ns gives 1 us.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()) /
         1000u;
}

ProfileStat::ProfileStat(TevraProfile_EventType_t type, uint64_t start, std::string componentName,
                         TevraProfile_ComponentType_t componentType)
    : m_start(start),
      m_eventType(type),
      m_componentName(std::move(componentName)),
      m_componentType(componentType) {}

std::vector<std::shared_ptr<ProfileEvent>> ProfileStat::events() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Copies the list but not the events: the caller's pointers share the ProfileEvent objects with
  // the record. Events appended later do not show up in the copy.
  return m_events;
}

// Both helpers run with m_mutex held by the translator.
void ProfileStat::addInteger(const char* name, uint64_t value, TevraProfile_EventUnit_t unit) {
  auto event = std::make_shared<ProfileEvent>();
  event->name = name;
  event->intValue = value;
  // The kind tells a reader which of the two value fields counts. The floating one keeps its
  // default of 0.
  event->unit = unit;
  event->kind = ProfileEvent::kInteger;
  m_events.push_back(std::move(event));
}

void ProfileStat::addFloating(const char* name, double value, TevraProfile_EventUnit_t unit) {
  auto event = std::make_shared<ProfileEvent>();
  event->name = name;
  event->floatValue = value;
  event->unit = unit;
  event->kind = ProfileEvent::kFloating;
  m_events.push_back(std::move(event));
}

void ProfileStat::translateDialogKpis(TevraProfile_EventType_t type, const dunmar::DialogKpis& k) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An event type without a case adds nothing and is not an error.
  switch (static_cast<int>(type)) {
    case TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE:
      addInteger("init-time", k.init.total, TEVRA_PROFILE_EVENTUNIT_MICROSEC);
      break;
    case TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY:
      addInteger("num-prompt-tokens", k.promptTokens, TEVRA_PROFILE_EVENTUNIT_NONE);
      addFloating("prompt-processing-rate", k.promptRate, TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_SEC);
      // The query's times come from the last sample, because a total would also include earlier
      // queries since the statistics were reset.
      addInteger("time-to-first-token", k.prompt.last, TEVRA_PROFILE_EVENTUNIT_MICROSEC);
      addInteger("num-generated-tokens", k.generatedTokens, TEVRA_PROFILE_EVENTUNIT_NONE);
      addFloating("token-generation-rate", k.generateRate, TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_SEC);
      addInteger("token-generation-time", k.generate.last, TEVRA_PROFILE_EVENTUNIT_MICROSEC);
      // A Kpi without samples has 0 here, so the event is left out instead of being reported as 0.
      // A sample of 0 us is left out as well.
      if (k.applyEngineState.last != 0) {
        addInteger("apply-engine-state", k.applyEngineState.last, TEVRA_PROFILE_EVENTUNIT_MICROSEC);
      }
      // The exact comparison works because 0.0f is the field's initial value and not a computed
      // result.
      if (k.acceptanceRate != 0.0f) {
        addFloating("token-acceptance-rate", k.acceptanceRate,
                    TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_ITERATION);
      }
      break;
    case TEVRA_PROFILE_EVENTTYPE_DIALOG_GET_ENGINE:
      // This is the sum of the samples, not the latest one. DialogKpis::reset() leaves this entry
      // alone, so the sum carries on across conversation resets.
      addInteger("getEngine-time", k.getEngine.total, TEVRA_PROFILE_EVENTUNIT_MICROSEC);
      break;
    case TEVRA_PROFILE_EVENTTYPE_DIALOG_BIND_ENGINE:
      addInteger("bindEngine-time", k.bindEngine.total, TEVRA_PROFILE_EVENTUNIT_MICROSEC);
      break;
    case TEVRA_PROFILE_EVENTTYPE_APPLY_LORA:
      // Without a measured adapter switch the record gets no event at all.
      if (k.loraSwitch.last != 0) {
        addInteger("lora-adapter-switching-time", k.loraSwitch.last,
                   TEVRA_PROFILE_EVENTUNIT_MICROSEC);
      }
      break;
    default:
      break;
  }
}

void ProfileStat::translateEmbeddingKpis(TevraProfile_EventType_t type,
                                         const dunmar::EncoderKpis& k) {
  std::lock_guard<std::mutex> lock(m_mutex);
  switch (static_cast<int>(type)) {
    case TEVRA_PROFILE_EVENTTYPE_EMBEDDING_CREATE:
      addInteger("init-time", k.init.total, TEVRA_PROFILE_EVENTUNIT_MICROSEC);
      break;
    case TEVRA_PROFILE_EVENTTYPE_EMBEDDING_GENERATE:
      addInteger("num-prompt-tokens", k.promptTokens, TEVRA_PROFILE_EVENTUNIT_NONE);
      addFloating("prompt-processing-rate", k.promptRate, TEVRA_PROFILE_EVENTUNIT_TOKENS_PER_SEC);
      break;
    default:
      break;
  }
}

void ProfileStat::translateEngineKpis(TevraProfile_EventType_t type, const dunmar::EngineKpis& k) {
  // Other event types return before the mutex is taken, as they have nothing to add.
  if (type != TEVRA_PROFILE_EVENTTYPE_ENGINE_CREATE) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  addInteger("init-time", k.load.last, TEVRA_PROFILE_EVENTUNIT_MICROSEC);  // the latest load
}

std::string eventTypeToString(TevraProfile_EventType_t type) {
  // The cases are the enumeration's numeric values, so renumbering it would silently change the
  // names. Values without a case, such as 12 and 13, give an empty string.
  switch (static_cast<int>(type)) {
    case 0: return "TevraDialog_create";
    case 1: return "TevraDialog_query";
    case 2: return "TevraDialog_free";
    case 3: return "TevraEmbedding_create";
    case 4: return "TevraEmbedding_generate";
    case 5: return "TevraEmbedding_free";
    case 6: return "TevraPipeline_create";
    case 7: return "TevraPipeline_execute";
    case 8: return "TevraPipeline_free";
    case 9: return "TevraNode_create";
    case 10: return "TevraNode_setData";
    case 11: return "TevraNode_free";
    case 14: return "TevraDialog_getEngine";
    case 15: return "TevraDialog_bindEngine";
    case 16: return "TevraEngine_create";
    case 17: return "TevraEngine_free";
    case 18: return "TevraDialog_applyLora";
    default: return "";
  }
}

std::string componentTypeToString(TevraProfile_ComponentType_t type) {
  switch (static_cast<int>(type)) {
    case 0: return "dialog";
    case 1: return "embedding";
    case 2: return "pipeline";
    case 3: return "node";
    case 4: return "engine";
    default: return "";
  }
}

std::string eventUnitToString(TevraProfile_EventUnit_t unit) {
  // The values 0 and 3 have no case and give an empty string, like any unknown unit.
  switch (static_cast<int>(unit)) {
    case 1: return "us";
    case 2: return "bytes";
    case 4: return "cycles";
    case 5: return "toks/sec";
    case 6: return "toks/iteration";
    default: return "";
  }
}

}  // namespace tevra
