/*
 * Exercises the C interface of the profiler: creating and freeing configurations and profilers,
 * binding loggers, and fetching the JSON report through an allocation callback. The callback and
 * the log sink write to globals, which the tests reset where they need a clean start and then read
 * back to see what the library asked for or logged. Handles are turned into the objects behind
 * them to check state the C calls do not expose. The numeric statuses are part of what is tested,
 * including which one wins when several arguments are bad.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Profiler.hpp"
#include "TevraLog.h"
#include "TevraProfile.h"
#include "support/Capture.hpp"
#include "support/TestKind.hpp"

namespace {
namespace profile_interface_test {

using tevra::Profiler;
using tevra::test::FdCapture;

constexpr const char* kPlain = R"({"profile":{"version":1}})";
constexpr const char* kTraced = R"({"profile":{"version":1,"trace":{"enable":true,"version":1}}})";

// Allocation callback: one buffer per call, a little larger than asked, pre-filled.
struct Allocations {
  // Sizes are recorded even when no buffer is supplied, so their number is the number of callback
  // calls.
  std::vector<size_t> sizes;
  // When the outer vector grows, the inner vectors are moved and keep their storage, so pointers
  // handed out earlier stay valid until the struct is reset.
  std::vector<std::vector<char>> buffers;
  // Makes the callback return without touching the caller's pointer, to imitate a failed
  // allocation.
  bool leaveNull = false;
};
Allocations g_alloc;

void allocate(size_t size, const char** data) {
  g_alloc.sizes.push_back(size);
  if (g_alloc.leaveNull) return;
  // The 4 extra bytes keep their fill unless something writes past the requested size.
  g_alloc.buffers.emplace_back(size + 4, 'x');
  *data = g_alloc.buffers.back().data();
}

// Trace lines per logger handle.
struct Line {
  TevraLog_Handle_t logger;
  std::string text;
};
// Shared by all loggers made here and never emptied by the helpers, so readers filter by handle or
// clear it first.
std::vector<Line> g_lines;

// The 0 in the attribute says the arguments arrive as a va_list, so only the format string itself
// can be checked.
__attribute__((format(printf, 2, 0))) void sink(TevraLog_Handle_t handle, const char* fmt, TevraLog_Level_t, uint64_t, va_list args) {
  char buffer[512];
  // Longer lines are cut to 511 characters and still end in a NUL.
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  g_lines.push_back({handle, buffer});
}

std::vector<std::string> traceLines(TevraLog_Handle_t logger) {
  std::vector<std::string> out;
  for (const auto& line : g_lines) {
    // rfind with position 0 matches only at the start, so this skips the line a logger writes
    // about its own creation.
    if (line.logger == logger && line.text.rfind("Tevra Logger created", 0) != 0) {
      // Drops the variable part from the first " [" on, leaving for example "Entering
      // TevraProfile_create"; a line without it is kept whole.
      out.push_back(line.text.substr(0, line.text.find(" [")));
    }
  }
  return out;
}

TevraLog_Handle_t makeLogger() {
  TevraLog_Handle_t logger = nullptr;
  EXPECT_EQ(TevraLog_create(nullptr, sink, TEVRA_LOG_LEVEL_INFO, &logger), 0);
  return logger;
}

TevraProfileConfig_Handle_t makeConfig(const char* text) {
  TevraProfileConfig_Handle_t config = nullptr;
  EXPECT_EQ(TevraProfileConfig_createFromJson(text, &config), 0);
  return config;
}

// The handle's bits are the registry key. The returned pointer keeps the object alive after its
// handle is freed, which lets tests look at it afterwards.
std::shared_ptr<Profiler> objectOf(TevraProfile_Handle_t handle) {
  return Profiler::get(reinterpret_cast<uint64_t>(handle));
}

std::string fetch(TevraProfile_Handle_t profile) {
  const char* data = nullptr;
  EXPECT_EQ(TevraProfile_getJsonData(profile, allocate, &data), 0);
  // A null pointer must not reach the string constructor, so a failed fetch gives an empty string.
  return data == nullptr ? std::string() : std::string(data);
}

TEST(ProfileInterface, ProfilerWithoutConfiguration) {
  TevraProfile_Handle_t profile = nullptr;
  EXPECT_EQ(TevraProfile_create(nullptr, nullptr), -2);
  ASSERT_EQ(TevraProfile_create(nullptr, &profile), 0);
  auto object = objectOf(profile);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->getTraceLogger(), nullptr);
  EXPECT_TRUE(object->getLoggers().empty());

  const std::string text = fetch(profile);
  const auto report = nlohmann::json::parse(text);
  EXPECT_TRUE(report["components"].is_null());
  EXPECT_FALSE(report.contains("traceEvents"));
  // The timestamp is the profiler's creation time, not the time of the fetch.
  EXPECT_EQ(report["metadata"]["timestamp"], object->getCreationTime());
  EXPECT_EQ(text, report.dump(2));  // 2-space indentation, sorted keys
  EXPECT_EQ(TevraProfile_free(profile), 0);
}

TEST(ProfileInterface, CreateChecksItsArguments) {
  TevraProfile_Handle_t profile = nullptr;
  auto config = makeConfig(kPlain);
  EXPECT_EQ(TevraProfile_create(config, nullptr), -2);
  ASSERT_EQ(TevraProfileConfig_free(config), 0);
  // The freed configuration still has a non-null handle value, so this tests the registry lookup
  // and not the null check.
  EXPECT_EQ(TevraProfile_create(config, &profile), -5);
  EXPECT_EQ(profile, nullptr);
}

TEST(ProfileInterface, TracingConfigurationGivesNullTraceEvents) {
  auto config = makeConfig(kTraced);
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(config, &profile), 0);
  const auto report = nlohmann::json::parse(fetch(profile));
  ASSERT_TRUE(report.contains("traceEvents"));
  // With tracing on, the key is present but null until an event exists; with tracing off it is
  // absent.
  EXPECT_TRUE(report["traceEvents"].is_null());
}

TEST(ProfileInterface, TwoLoggersOnTheConfigurationOneTracesTheProfiler) {
  auto first = makeLogger();
  auto second = makeLogger();
  auto config = makeConfig(kPlain);
  ASSERT_EQ(TevraProfileConfig_bindLogger(config, first), 0);
  ASSERT_EQ(TevraProfileConfig_bindLogger(config, second), 0);
  ASSERT_EQ(TevraProfileConfig_bindLogger(config, second), 0);  // once only

  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(config, &profile), 0);
  fetch(profile);
  // Two loggers are bound to the configuration, but the profiler takes over just one.
  ASSERT_EQ(objectOf(profile)->getLoggers().size(), 1u);

  const auto a = traceLines(first);
  const auto b = traceLines(second);
  const std::vector<std::string> expected{
      "Entering TevraProfile_create", "Returning from TevraProfile_create",
      "Entering TevraProfile_getJsonData", "Returning from TevraProfile_getJsonData"};
  // Which logger is taken is left open. What matters is that one gets all four lines and the other
  // none, so no line is doubled or split between them.
  EXPECT_TRUE((a == expected && b.empty()) || (b == expected && a.empty()));
}

// A profile configuration and the profiler made from it count their logger bindings as every
// other binder does, and their frees give them back.
TEST(ProfileInterface, LoggerBindingsAreCountedAndReleased) {
  auto logger = makeLogger();
  // The count is read afresh through the registry each time, so the logger must still be
  // registered.
  auto bound = [&] { return tevra::log::Logger::get(reinterpret_cast<uint64_t>(logger))->boundCount.load(); };
  auto config = makeConfig(kPlain);
  ASSERT_EQ(TevraProfileConfig_bindLogger(config, logger), 0);
  ASSERT_EQ(TevraProfileConfig_bindLogger(config, logger), 0);
  // Binding the same logger twice counts once.
  EXPECT_EQ(bound(), 1);
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(config, &profile), 0);
  // The profiler adds a binding of its own: 1 from the configuration plus 1 makes 2. Each free
  // below takes back one.
  EXPECT_EQ(bound(), 2);
  ASSERT_EQ(TevraProfileConfig_free(config), 0);
  EXPECT_EQ(bound(), 1);
  ASSERT_EQ(TevraProfile_free(profile), 0);
  EXPECT_EQ(bound(), 0);
  EXPECT_EQ(TevraLog_free(logger), 0);
}

TEST(ProfileInterface, GetJsonDataChecksInOrder) {
  // With everything null, the null handle is reported first.
  EXPECT_EQ(TevraProfile_getJsonData(nullptr, nullptr, nullptr), -5);
  auto unregistered = reinterpret_cast<TevraProfile_Handle_t>(uintptr_t{0x1234});
  const char* data = nullptr;
  // A non-null handle passes the first check, so a missing callback or output pointer gives -2
  // before the registry is consulted.
  EXPECT_EQ(TevraProfile_getJsonData(unregistered, nullptr, &data), -2);
  EXPECT_EQ(TevraProfile_getJsonData(unregistered, allocate, nullptr), -2);
  g_alloc = {};
  // Only with valid pointers does the lookup fail, and the callback must not have run by then.
  EXPECT_EQ(TevraProfile_getJsonData(unregistered, allocate, &data), -5);
  EXPECT_TRUE(g_alloc.sizes.empty());
}

TEST(ProfileInterface, GetJsonDataHandsOutOneNulTerminatedCopy) {
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profile), 0);
  g_alloc = {};
  const char* data = nullptr;
  ASSERT_EQ(TevraProfile_getJsonData(profile, allocate, &data), 0);
  ASSERT_EQ(g_alloc.sizes.size(), 1u);
  ASSERT_EQ(data, g_alloc.buffers[0].data());
  // The requested size includes the terminating NUL.
  EXPECT_EQ(g_alloc.sizes[0], std::strlen(data) + 1);
  EXPECT_EQ(g_alloc.buffers[0][g_alloc.sizes[0]], 'x');  // nothing past the size
  EXPECT_TRUE(nlohmann::json::accept(data));

  // A callback that supplies no buffer: -1, and nothing is copied anywhere.
  g_alloc = {};
  g_alloc.leaveNull = true;
  data = nullptr;
  EXPECT_EQ(TevraProfile_getJsonData(profile, allocate, &data), -1);
  // The callback is asked once and not retried.
  EXPECT_EQ(g_alloc.sizes.size(), 1u);
  EXPECT_EQ(data, nullptr);
  g_alloc = {};
}

TEST(ProfileInterface, UnbuildableReportGivesGeneralErrorWithoutCallback) {
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &profile), 0);
  auto object = objectOf(profile);
  object->addProfileStat(std::make_shared<tevra::ProfileStat>(
      TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, 1, "dialog0", TEVRA_PROFILE_COMPONENTTYPE_DIALOG));
  const std::string before = fetch(profile);

  // The byte C3 opens a two-byte UTF-8 sequence, and "(" cannot continue it, so the JSON library
  // refuses to serialise the name.
  object->addProfileStat(std::make_shared<tevra::ProfileStat>(
      TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, 2, "\xc3(", TEVRA_PROFILE_COMPONENTTYPE_DIALOG));
  g_alloc = {};
  const char* data = nullptr;
  FdCapture err(2);
  EXPECT_EQ(TevraProfile_getJsonData(profile, allocate, &data), -1);
  EXPECT_NE(err.take().find("type_error.316"), std::string::npos);
  // The report is built before memory is requested, so a failed build leaves the caller with
  // nothing to release.
  EXPECT_TRUE(g_alloc.sizes.empty());

  std::vector<char> kept(before.size() + 1);
  // The last report that was built successfully is still held and can be copied.
  object->copyJsonData(kept.data(), kept.size());
  EXPECT_EQ(std::string(kept.data()), before);
}

TEST(ProfileInterface, FreeIsRefusedWhileBound) {
  auto logger = makeLogger();
  auto config = makeConfig(kPlain);
  ASSERT_EQ(TevraProfileConfig_bindLogger(config, logger), 0);
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(config, &profile), 0);
  auto object = objectOf(profile);
  object->addProfileStat(std::make_shared<tevra::ProfileStat>(
      TEVRA_PROFILE_EVENTTYPE_DIALOG_CREATE, 1, "dialog0", TEVRA_PROFILE_COMPONENTTYPE_DIALOG));

  object->incrementUseCount();
  // Drops the lines from creation, so that only those written by the free calls are compared.
  g_lines.clear();
  EXPECT_EQ(TevraProfile_free(profile), TEVRA_STATUS_ERROR_BOUND_HANDLE);
  // A refused free is not traced and leaves the records and the registration in place.
  EXPECT_TRUE(traceLines(logger).empty());
  EXPECT_EQ(object->getProfileStats().size(), 1u);
  EXPECT_EQ(objectOf(profile), object);

  object->decrementUseCount();
  EXPECT_EQ(TevraProfile_free(profile), 0);
  EXPECT_EQ(traceLines(logger),
            (std::vector<std::string>{"Entering TevraProfile_free", "Returning from TevraProfile_free"}));
  // The local pointer keeps the object alive, which shows that freeing the handle empties it even
  // while others hold it.
  EXPECT_TRUE(object->getProfileStats().empty());
  EXPECT_TRUE(object->getLoggers().empty());
  EXPECT_EQ(TevraProfile_free(profile), -5);
  EXPECT_EQ(TevraProfile_free(nullptr), -5);
}

TEST(ProfileInterface, ConfigurationLifecycle) {
  auto config = makeConfig(kTraced);
  TevraProfile_Handle_t profile = nullptr;
  ASSERT_EQ(TevraProfile_create(config, &profile), 0);
  EXPECT_EQ(TevraProfileConfig_free(config), 0);
  EXPECT_EQ(TevraProfileConfig_free(config), -5);
  EXPECT_EQ(TevraProfileConfig_free(nullptr), -5);
  // The profiler does not depend on its configuration.
  const auto report = nlohmann::json::parse(fetch(profile));
  EXPECT_TRUE(report.contains("traceEvents"));
  EXPECT_EQ(TevraProfile_free(profile), 0);

  auto logger = makeLogger();
  auto other = makeConfig(kPlain);
  EXPECT_EQ(TevraProfileConfig_bindLogger(nullptr, logger), -5);
  EXPECT_EQ(TevraProfileConfig_bindLogger(other, nullptr), -5);
  // Both handles must be registered. Each of the next two failing calls pairs one live handle with
  // one freed handle.
  EXPECT_EQ(TevraProfileConfig_bindLogger(config, logger), -5);  // freed configuration
  ASSERT_EQ(TevraLog_free(logger), 0);
  EXPECT_EQ(TevraProfileConfig_bindLogger(other, logger), -5);  // freed logger
  EXPECT_EQ(TevraProfileConfig_free(other), 0);
}

TEST(ProfileInterface, ProfiledCallsReachEveryBoundProfilerAndAccumulate) {
  TevraProfile_Handle_t p1 = nullptr;
  TevraProfile_Handle_t p2 = nullptr;
  ASSERT_EQ(TevraProfile_create(nullptr, &p1), 0);
  ASSERT_EQ(TevraProfile_create(nullptr, &p2), 0);
  auto widget = std::make_shared<tevra::test::TestObject>();
  widget->profilers = {objectOf(p1), objectOf(p2)};
  const uint64_t handle = tevra::test::addTestObject(widget);
  const int arg = 1;

  ASSERT_EQ(tevra::test::TestKind_call(handle, &arg), 0);
  ASSERT_EQ(objectOf(p1)->getProfileStats().size(), 1u);
  // Equal pointers mean that both profilers hold the same record, not two copies with equal
  // contents.
  EXPECT_EQ(objectOf(p1)->getProfileStats()[0], objectOf(p2)->getProfileStats()[0]);
  const auto first1 = nlohmann::json::parse(fetch(p1));
  const auto first2 = nlohmann::json::parse(fetch(p2));
  ASSERT_EQ(first1["components"].size(), 1u);
  // Only the components are compared, since the metadata carries each profiler's own creation
  // time.
  EXPECT_EQ(first1["components"], first2["components"]);
  EXPECT_EQ(first1["components"][0]["name"], "widget");
  EXPECT_EQ(first1["components"][0]["events"][0]["type"], "TevraDialog_query");

  ASSERT_EQ(tevra::test::TestKind_call(handle, &arg), 0);
  const auto second = nlohmann::json::parse(fetch(p1));
  ASSERT_EQ(second["components"][0]["events"].size(), 2u);
  // The second call adds a record and leaves the first one unchanged.
  EXPECT_EQ(second["components"][0]["events"][0], first1["components"][0]["events"][0]);
  // The object holds pointers to both profilers, so it is taken out of the shared registry at the
  // end.
  tevra::test::TestRegistry::instance().remove(handle);
}

}  // namespace profile_interface_test
}  // namespace
