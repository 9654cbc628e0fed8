// The profiler's JSON report: header, metadata, the records per component and the trace
// events of the collector.
#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Profiler.hpp"
#include "Trace.hpp"

namespace tevra {

namespace {

using nlohmann::json;

json versionObject() { return json{{"major", 0}, {"minor", 1}, {"patch", 0}}; }

json recordObject(const ProfileStat& stat) {
  json record = json::object();
  record["type"] = eventTypeToString(stat.eventType());
  record["duration"] = stat.duration();
  record["start"] = stat.start();
  record["stop"] = stat.start() + stat.duration();
  for (const auto& event : stat.events()) {
    json value = event->kind == ProfileEvent::kFloating ? json(event->floatValue)
                                                        : json(event->intValue);
    record[event->name] = json{{"unit", eventUnitToString(event->unit)}, {"value", std::move(value)}};
  }
  return record;
}

json componentsOf(const std::vector<std::shared_ptr<ProfileStat>>& stats) {
  if (stats.empty()) return nullptr;
  struct Component {
    TevraProfile_ComponentType_t type;
    size_t index;
  };
  // Names in ascending byte order; the first record met with a name gives its type.
  std::map<std::string_view, Component> byName;
  for (const auto& stat : stats) {
    byName.try_emplace(stat->componentName(), Component{stat->componentType(), 0});
  }
  json components = json::array();
  for (auto& [name, component] : byName) {
    component.index = components.size();
    components.push_back(json{{"events", json::array()},
                              {"name", std::string(name)},
                              {"type", componentTypeToString(component.type)}});
  }
  for (const auto& stat : stats) {
    const size_t index = byName.find(stat->componentName())->second.index;
    components[index]["events"].push_back(recordObject(*stat));
  }
  return components;
}

}  // namespace

size_t Profiler::buildJsonReport(std::shared_ptr<const std::string>* built) {
  std::lock_guard<std::mutex> lock(m_reportMutex);
  auto document = std::make_unique<json>(json::object());
  json& report = *document;
  report["header"] = json{{"artifact_type", "TEVRA_PROFILE"},
                          {"header_version", versionObject()},
                          {"version", versionObject()}};
  report["metadata"] = json{{"timestamp", m_creationTime}};
  report["components"] = componentsOf(getProfileStats());
  if (m_traceLogger) {
    json events;
    m_traceLogger->writeTraceEvents(events);
    report["traceEvents"] = std::move(events);
  }
  // Strict: a name that is not valid UTF-8 fails here and the previous report stays.
  auto text = std::make_shared<const std::string>(
      report.dump(2, ' ', false, json::error_handler_t::strict));
  m_reportDocument = std::move(document);
  m_reportText = text;
  if (built != nullptr) *built = text;
  return text->size() + 1;
}

void Profiler::copyJsonData(char* out, size_t size) const {
  if (out == nullptr || size == 0) return;
  std::lock_guard<std::mutex> lock(m_reportMutex);
  const size_t count = std::min(m_reportText->size(), size - 1);
  std::memcpy(out, m_reportText->data(), count);
  out[count] = '\0';
}

}  // namespace tevra
