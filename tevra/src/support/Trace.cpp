/*
 * Grows a tree of event collectors and writes its events in two forms, a JSON value and streamed
 * text. Both walks hold a collector's lock while they descend into its children, so a collector
 * cannot gain events or children while its subtree is being written. The text walk passes one
 * opened flag and one name buffer through the whole tree.
 */
#include "Trace.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "JsonText.hpp"

namespace tevra::profiling {

namespace {

// "Object::scope", or the scope alone for an object without a trace name.
void composeName(const TraceEvent& event, std::string& name) {
  name.clear();
  if (event.objectName != nullptr) {
    name += event.objectName;
    name += "::";
  }
  name += event.scopeName;
}

}  // namespace

std::shared_ptr<TraceLogger> TraceLogger::createChild() {
  auto child = std::make_shared<TraceLogger>();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_children.push_back(child);
  // The list already counts the new child here, so the first child of collector 0 gets 1 and the
  // second gets 2.
  child->m_id = m_id + m_children.size();
  return child;
}

void TraceLogger::writeTraceEvents(nlohmann::json& out) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string name;
  for (const TraceEvent& event : m_events) {
    composeName(event, name);
    nlohmann::json item = nlohmann::json::object();
    item["name"] = name;
    item["cat"] = "function";
    item["ph"] = "X";
    item["ts"] = event.start;
    item["dur"] = event.duration;
    item["pid"] = 0;
    item["tid"] = m_id;
    item["args"] = nlohmann::json::object({{"stackDepth", event.stackDepth}});
    out.push_back(std::move(item));
  }
  // Parent before child: the lock order of the whole tree.
  for (const auto& child : m_children) child->writeTraceEvents(out);
}

void TraceLogger::writeTraceEventsText(json_text::Writer& out) const {
  bool opened = false;
  std::string name;
  writeEventsText(out, opened, name);
  // The array is closed here and not in the recursion, because a collector at any depth may have
  // opened it.
  if (opened) {
    out.endArray();
  } else {
    out.null();
  }
}

void TraceLogger::writeEventsText(json_text::Writer& out, bool& opened, std::string& name) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The first collector that holds events opens the array; later ones find the flag set and
  // continue the same array.
  if (!m_events.empty() && !opened) {
    out.beginArray();
    opened = true;
  }
  for (const TraceEvent& event : m_events) {
    composeName(event, name);
    out.beginObject();
    // Keys go out in sorted order, as nlohmann::json's default object keeps them in
    // writeTraceEvents.
    out.key("args");
    out.beginObject();
    out.key("stackDepth");
    out.value(event.stackDepth);
    out.endObject();
    out.key("cat");
    out.value("function");
    out.key("dur");
    out.value(event.duration);
    out.key("name");
    out.value(std::string_view(name));
    out.key("ph");
    out.value("X");
    out.key("pid");
    out.value(int64_t{0});
    out.key("tid");
    out.value(m_id);
    out.key("ts");
    out.value(event.start);
    out.endObject();
  }
  for (const auto& child : m_children) child->writeEventsText(out, opened, name);
}

}  // namespace tevra::profiling
