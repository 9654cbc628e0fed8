/*
 * Checks that an error recorded through error() keeps failed() true even after the public flags
 * and message are cleared, and that a TraceScope leaves an event only when its object has a trace
 * logger.
 */
#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "dunmar/common/State.hpp"
#include "support/Trace.hpp"

namespace {
namespace state_test {

class Named : public dunmar::State {
 public:
  const char* getTraceName() const override { return "Named"; }
};

TEST(State, ErrorIsFatalAndOutlivesAReset) {
  Named state;
  EXPECT_FALSE(state.failed());
  EXPECT_TRUE(state.m_lastError.empty());
  state.error("x");
  EXPECT_TRUE(state.failed());
  EXPECT_EQ(state.m_lastError, "x");
  // What a dialog reset clears.
  state.m_busy.store(false);
  state.m_cancel.store(false);
  state.m_error.store(false);
  state.m_lastError.clear();
  // The flag and the message are both cleared by now, so failed() must also rest on state that
  // error() set elsewhere.
  EXPECT_TRUE(state.failed());

  // Setting m_error directly, without error(), stays reversible: failed() follows the flag both
  // ways.
  Named aborted;
  aborted.m_error.store(true);
  EXPECT_TRUE(aborted.failed());
  aborted.m_error.store(false);
  EXPECT_FALSE(aborted.failed());
}

TEST(State, TraceScopeRecordsOnlyWithACollector) {
  Named object;
  auto collector = std::make_shared<tevra::profiling::TraceLogger>();
  { tevra::profiling::TraceScope scope(&object, "untraced"); }
  nlohmann::json events;
  collector->writeTraceEvents(events);
  EXPECT_TRUE(events.is_null() || events.empty());

  object.setTraceLogger(collector);
  { tevra::profiling::TraceScope scope(&object, "step"); }
  nlohmann::json traced = nlohmann::json::array();
  collector->writeTraceEvents(traced);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_NE(traced[0].dump().find("Named"), std::string::npos) << traced.dump();
  EXPECT_NE(traced[0].dump().find("step"), std::string::npos) << traced.dump();
}

}  // namespace state_test
}  // namespace
