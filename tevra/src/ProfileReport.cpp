// The profiler's JSON report: header, metadata, the records per component and the trace
// events of the collector. The text is written directly, members in key order, as the JSON
// library would serialise the document.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "Profiler.hpp"
#include "support/JsonText.hpp"
#include "support/Trace.hpp"

namespace tevra {

namespace {

using json_text::Writer;

void writeVersion(Writer& out) {
  out.beginObject();
  out.key("major");
  out.value(uint64_t{0});
  out.key("minor");
  out.value(uint64_t{1});
  out.key("patch");
  out.value(uint64_t{0});
  out.endObject();
}

// Texts of the event types, made once per build.
class EventTypeNames {
 public:
  const std::string& operator[](TevraProfile_EventType_t type) {
    const auto index = static_cast<uint32_t>(type);
    if (index < m_names.size()) {
      if (!m_made[index]) {
        m_names[index] = eventTypeToString(type);
        m_made[index] = true;
      }
      return m_names[index];
    }
    m_other = eventTypeToString(type);
    return m_other;
  }

 private:
  std::array<std::string, 19> m_names;
  std::array<bool, 19> m_made{};
  std::string m_other;
};

// One member of a record object before sorting.
struct Member {
  std::string_view key;
  uint64_t number = 0;
  const std::string* text = nullptr;         // the "type" member
  const ProfileEvent* event = nullptr;       // a KPI event
};

void writeRecord(Writer& out, const ProfileStat& stat, const std::string& typeName,
                 std::vector<Member>& members) {
  const auto events = stat.events();
  members.clear();
  members.push_back(Member{"type", 0, &typeName, nullptr});
  members.push_back(Member{"duration", stat.duration(), nullptr, nullptr});
  members.push_back(Member{"start", stat.start(), nullptr, nullptr});
  members.push_back(Member{"stop", stat.start() + stat.duration(), nullptr, nullptr});
  for (const auto& event : events) members.push_back(Member{event->name, 0, nullptr, event.get()});
  // Key order; of members with one key the one added last wins.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.key < b.key; });

  out.beginObject();
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    const Member& member = members[i];
    out.key(member.key);
    if (member.event != nullptr) {
      const ProfileEvent& event = *member.event;
      out.beginObject();
      out.key("unit");
      out.value(eventUnitToString(event.unit));
      out.key("value");
      if (event.kind == ProfileEvent::kFloating) {
        out.value(event.floatValue);
      } else {
        out.value(event.intValue);
      }
      out.endObject();
    } else if (member.text != nullptr) {
      out.value(std::string_view(*member.text));
    } else {
      out.value(member.number);
    }
  }
  out.endObject();
}

void writeComponents(Writer& out, const std::vector<std::shared_ptr<ProfileStat>>& stats) {
  if (stats.empty()) {
    out.null();
    return;
  }
  struct Component {
    TevraProfile_ComponentType_t type;  // of the first record with the name
    std::vector<const ProfileStat*> records;
  };
  std::map<std::string_view, Component> byName;  // ascending byte order
  for (const auto& stat : stats) {
    auto [it, made] = byName.try_emplace(stat->componentName(), Component{stat->componentType(), {}});
    it->second.records.push_back(stat.get());
  }
  EventTypeNames typeNames;
  std::vector<Member> members;
  out.beginArray();
  for (const auto& [name, component] : byName) {
    out.beginObject();
    out.key("events");
    out.beginArray();
    for (const ProfileStat* stat : component.records) {
      writeRecord(out, *stat, typeNames[stat->eventType()], members);
    }
    out.endArray();
    out.key("name");
    out.value(name);
    out.key("type");
    out.value(componentTypeToString(component.type));
    out.endObject();
  }
  out.endArray();
}

}  // namespace

size_t Profiler::buildJsonReport(std::shared_ptr<const std::string>* built) {
  std::lock_guard<std::mutex> lock(m_reportMutex);
  auto text = std::make_shared<std::string>();
  // Reports only grow: the last one's size avoids most regrowth of the text.
  text->reserve(m_reportText->size() + m_reportText->size() / 8 + 1024);
  Writer out(*text);
  out.beginObject();
  out.key("components");
  writeComponents(out, getProfileStats());
  out.key("header");
  out.beginObject();
  out.key("artifact_type");
  out.value("TEVRA_PROFILE");
  out.key("header_version");
  writeVersion(out);
  out.key("version");
  writeVersion(out);
  out.endObject();
  out.key("metadata");
  out.beginObject();
  out.key("timestamp");
  out.value(m_creationTime);
  out.endObject();
  if (m_traceLogger) {
    out.key("traceEvents");
    m_traceLogger->writeTraceEventsText(out);
  }
  out.endObject();

  // Only a complete build replaces the previous report.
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
