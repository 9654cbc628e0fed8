/*
 * Checks how scopes become trace events and how a tree of collectors writes them out as JSON. A
 * TraceScope is tied to a Traceable owner; when it closes, it appends an event to the collector
 * the owner has at that moment, with the nesting depth and a name built from the owner's trace
 * name. The scope tests drive this through two small owners and read the events back through
 * eventsOf. The collector tests append events by hand, so that order, identifiers and serialised
 * form can be compared with fixed values.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Trace.hpp"

namespace {
namespace trace_test {

using nlohmann::json;
using tevra::profiling::TraceEvent;
using tevra::profiling::TraceLogger;
using tevra::profiling::TraceScope;
using tevra::profiling::Traceable;

class NamedModel : public Traceable {
 public:
  using Traceable::Traceable;
  const char* getTraceName() const override { return "QnnNspModel"; }

  void runInference() const { TraceScope scope(this, "runInference"); }
  // Opens one scope per level and recurses while it is still open, so nested(3) has three scopes
  // open at its deepest point.
  void nested(int levels) const {
    TraceScope scope(this, "nested");
    if (levels > 1) nested(levels - 1);
  }
  void fail() const {
    TraceScope scope(this, "fail");
    throw std::runtime_error("step failed");
  }
};

// Does not override getTraceName, so its events carry the bare scope name with no prefix.
class Unnamed : public Traceable {
 public:
  using Traceable::Traceable;
  void work() const { TraceScope scope(this, "work"); }
};

// The value starts as JSON null and turns into an array with the first event, so a collector
// without events leaves it null.
json eventsOf(const TraceLogger& collector) {
  json out;
  collector.writeTraceEvents(out);
  return out;
}

TEST(TraceScope, NestedScopesRecordDepthsInnermostFirst) {
  auto collector = std::make_shared<TraceLogger>();
  NamedModel model(collector);
  model.nested(3);

  const json events = eventsOf(*collector);
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Events are appended as scopes close: the innermost, at depth 2, comes first and the
    // outermost, at depth 0, last.
    EXPECT_EQ(events[i]["args"]["stackDepth"], 2 - i);
    EXPECT_EQ(events[i]["name"], "QnnNspModel::nested");
  }
  // The outer scope opened first and closed last.
  EXPECT_LE(events[2]["ts"].get<uint64_t>(), events[0]["ts"].get<uint64_t>());
  // The outer scope encloses the inner ones, so its duration cannot be shorter; equality is
  // allowed because short scopes may measure the same.
  EXPECT_GE(events[2]["dur"].get<uint64_t>(), events[0]["dur"].get<uint64_t>());
}

TEST(TraceScope, UntracedScopesRecordNothingAndKeepTheDepthBalanced) {
  auto collector = std::make_shared<TraceLogger>();
  Unnamed untraced;  // no collector
  NamedModel model(collector);
  {
    TraceScope outer(&untraced, "outer");
    untraced.work();
    // The inner scope is left by an exception while `outer` is still open, which covers the
    // unwinding path for an untraced owner too.
    EXPECT_THROW(
        {
          TraceScope inner(&untraced, "inner");
          throw std::runtime_error("x");
        },
        std::runtime_error);
  }
  model.runInference();

  const json events = eventsOf(*collector);
  ASSERT_EQ(events.size(), 1u);
  // Had any of the untraced scopes failed to give its depth back, this later event would start
  // above 0.
  EXPECT_EQ(events[0]["args"]["stackDepth"], 0u);
  EXPECT_TRUE(eventsOf(TraceLogger()).is_null());
}

TEST(TraceScope, EventNameComesFromTheOwnersTraceName) {
  auto collector = std::make_shared<TraceLogger>();
  NamedModel named(collector);
  Unnamed unnamed(collector);
  named.runInference();
  unnamed.work();

  const json events = eventsOf(*collector);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "QnnNspModel::runInference");
  EXPECT_EQ(events[1]["name"], "work");
}

TEST(TraceScope, CollectorIsLookedUpWhenTheScopeCloses) {
  auto collector = std::make_shared<TraceLogger>();
  NamedModel model;
  {
    TraceScope scope(&model, "load");
    // Set while the scope is open, the collector still receives the "load" event; below, clearing
    // it in an open scope loses "unload".
    model.setTraceLogger(collector);
  }
  {
    TraceScope scope(&model, "unload");
    model.setTraceLogger(nullptr);
  }
  const json events = eventsOf(*collector);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], "QnnNspModel::load");
  // Opened untraced, the scope read no start time: it closes with no duration.
  EXPECT_EQ(events[0]["dur"], 0);
}

TEST(TraceScope, ScopeLeftByAnExceptionIsRecorded) {
  auto collector = std::make_shared<TraceLogger>();
  NamedModel model(collector);
  EXPECT_THROW(model.fail(), std::runtime_error);
  model.runInference();

  const json events = eventsOf(*collector);
  ASSERT_EQ(events.size(), 2u);
  // The event is written during unwinding, so it precedes the one from the later runInference.
  EXPECT_EQ(events[0]["name"], "QnnNspModel::fail");
  EXPECT_EQ(events[1]["args"]["stackDepth"], 0u);  // the failed scope gave its depth back
}

TEST(TraceLogger, WritesEventsDepthFirstWithChildIdentifiers) {
  auto root = std::make_shared<TraceLogger>();
  auto child1 = root->createChild();
  auto child2 = root->createChild();
  auto grandchild = child1->createChild();
  EXPECT_EQ(root->getId(), 0u);
  EXPECT_EQ(child1->getId(), 1u);
  EXPECT_EQ(child2->getId(), 2u);
  // Identifiers can repeat: child2 is 0 + 2 and the grandchild 1 + 1, so both have 2.
  EXPECT_EQ(grandchild->getId(), 2u);  // parent's id plus its position

  // Appended out of order on purpose: the output must list the root's own events first, in the
  // order they were appended, then the children in order of creation, whatever their timestamps.
  root->append(TraceEvent{nullptr, "r", 10, 1, 0});
  child2->append(TraceEvent{nullptr, "c2", 30, 3, 0});
  // The fields are owner name, scope name, start, duration and depth; this event comes back below
  // as "Kv::c1" with ts 20, dur 2 and stackDepth 4.
  child1->append(TraceEvent{"Kv", "c1", 20, 2, 4});
  root->append(TraceEvent{nullptr, "r2", 11, 1, 0});

  const json events = eventsOf(*root);
  std::vector<std::pair<std::string, uint64_t>> order;
  for (const auto& event : events) order.emplace_back(event["name"], event["tid"]);
  const std::vector<std::pair<std::string, uint64_t>> expected{
      {"r", 0}, {"r2", 0}, {"Kv::c1", 1}, {"c2", 2}};
  EXPECT_EQ(order, expected);

  // Exactly the eight members, in key order once serialised.
  EXPECT_EQ(events[2].dump(),
            R"({"args":{"stackDepth":4},"cat":"function","dur":2,"name":"Kv::c1","ph":"X",)"
            R"("pid":0,"tid":1,"ts":20})");
  EXPECT_TRUE(events[2]["pid"].is_number_integer());
  EXPECT_TRUE(events[2]["ts"].is_number_unsigned());
}

TEST(TraceLogger, WritingTwiceRepeatsEveryEventAndObjectsAreRefused) {
  TraceLogger collector;
  collector.append(TraceEvent{nullptr, "a", 1, 1, 0});
  collector.append(TraceEvent{nullptr, "b", 2, 1, 0});

  json out;
  collector.writeTraceEvents(out);
  // Writing neither empties the collector nor clears the target, so the second call adds the same
  // two events again.
  collector.writeTraceEvents(out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2], out[0]);
  EXPECT_EQ(out[3], out[1]);

  // Events are added with push_back, which the JSON library accepts on null or an array but
  // answers with type error 308 on an object.
  json object = json::object();
  try {
    collector.writeTraceEvents(object);
    FAIL() << "expected a type error";
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 308);
    EXPECT_NE(std::string(e.what()).find("cannot use push_back() with object"),
              std::string::npos);
  }
}

}  // namespace trace_test
}  // namespace
