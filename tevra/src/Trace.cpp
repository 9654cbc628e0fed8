/*
 * Grows a tree of trace loggers and flattens it into one JSON array of events in the Chrome trace
 * event format. A logger writes its own events first and then those of its children, with its id
 * as the thread.
 */
#include "Trace.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace tevra::profiling {

std::shared_ptr<TraceLogger> TraceLogger::createChild() {
  auto child = std::make_shared<TraceLogger>();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_children.push_back(child);
  // Counted after the push: the first child of a logger with id 4 gets 5, the second 6.
  child->m_id = m_id + m_children.size();
  return child;
}

void TraceLogger::writeTraceEvents(nlohmann::json& out) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const TraceEvent& event : m_events) {
    nlohmann::json item = nlohmann::json::object();
    if (event.objectName != nullptr) {
      std::string name(event.objectName);
      name += "::";
      name += event.scopeName;
      item["name"] = std::move(name);
    } else {
      item["name"] = event.scopeName;
    }
    item["cat"] = "function";
    // "X" marks a complete event, which carries start and duration together and needs no matching
    // end event.
    item["ph"] = "X";
    item["ts"] = event.start;
    item["dur"] = event.duration;
    item["pid"] = 0;
    item["tid"] = m_id;
    item["args"] = nlohmann::json::object({{"stackDepth", event.stackDepth}});
    out.push_back(std::move(item));
  }
  // Each child locks its own mutex while the parent's is still held. Locks are thus taken from
  // parent to child, and code taking them the other way round could deadlock.
  for (const auto& child : m_children) child->writeTraceEvents(out);
}

}  // namespace tevra::profiling
