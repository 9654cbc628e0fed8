/*
 * Exercises the frame that the C entry points run in, using a small test kind whose operation,
 * loggers and profilers are set on the object by the tests. A call comes in by handle; the handle
 * is looked up, the argument is checked and the operation runs, with trace lines around it and a
 * thrown exception turned into a status code. Log lines are gathered in one global list, so a test
 * clears it before the calls it measures. Error text is read back by capturing standard error.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Frame.hpp"
#include "Profiler.hpp"
#include "support/Capture.hpp"
#include "support/Exception.hpp"
#include "support/Logger.hpp"
#include "support/TestKind.hpp"

namespace {
namespace frame_test {

using namespace tevra;
using tevra::test::FdCapture;
using tevra::test::TestKind_call;
using tevra::test::TestKind_createLike;
using tevra::test::TestKind_free;
using tevra::test::TestObject;

std::vector<std::string> g_lines;

// The va_list is valid only during this call, so the text is formatted here and stored as a
// string. Lines over 511 characters are cut.
__attribute__((format(printf, 2, 0))) void sink(TevraLog_Handle_t, const char* fmt, TevraLog_Level_t, uint64_t, va_list args) {
  char buffer[512];
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  g_lines.emplace_back(buffer);
}

// The logger stays registered after this returns, so the test has to remove it by its handle.
std::shared_ptr<log::Logger> makeLogger(int level) {
  bool made = false;
  return log::Logger::get(log::Logger::create(sink, level, made));
}

const int kArg = 7;

TEST(Frame, InvalidHandlesAreRefusedBeforeAnythingElse) {
  auto object = std::make_shared<TestObject>();
  const uint64_t handle = test::addTestObject(object);
  auto other = std::make_shared<test::OtherObject>();
  const uint64_t otherHandle = test::OtherRegistry::instance().add(other);

  // Both the handle and the argument are bad here; the handle's error must win.
  EXPECT_EQ(TestKind_call(0, nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TestKind_call(otherHandle, &kArg), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TestKind_call(handle, &kArg), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TestKind_free(handle), TEVRA_STATUS_SUCCESS);
  // object still holds the TestObject, so it is the registration and not the object's lifetime
  // that makes a handle valid.
  EXPECT_EQ(TestKind_call(handle, &kArg), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TestKind_free(handle), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  test::OtherRegistry::instance().remove(otherHandle);
}

TEST(Frame, HandlesAreNeverZeroSharedOrReissued) {
  std::set<uint64_t> issued;
  std::vector<std::shared_ptr<TestObject>> alive;
  for (int i = 0; i < 1000; ++i) {
    auto object = std::make_shared<TestObject>();
    const uint64_t handle = test::addTestObject(object);
    ASSERT_NE(handle, 0u);
    // The set also remembers freed handles, so a reused number fails here.
    ASSERT_TRUE(issued.insert(handle).second) << "handle reissued at cycle " << i;
    // Re-adding the same object keeps its handle.
    ASSERT_EQ(test::addTestObject(object), handle);
    if (i % 10 == 0) {
      alive.push_back(object);  // some stay alive at the same time
    } else {
      // Letting go of the object before the free allows it to be destroyed there, so a later
      // object may get the same address; its handle must be new all the same.
      object.reset();
      ASSERT_EQ(TestKind_free(handle), TEVRA_STATUS_SUCCESS);
    }
  }
}

TEST(Frame, TraceLinesAtInfoAndVerboseOnlyAlsoOnArgumentErrors) {
  auto object = std::make_shared<TestObject>();
  const uint64_t handle = test::addTestObject(object);
  // The source line is part of the trace text, so it is asked from the helper and not written out.
  const std::string line = std::to_string(test::testKindCallLine());
  const std::vector<std::string> expected = {"Entering TestKind_call [TestKind:" + line + "]",
                                             "Returning from TestKind_call [TestKind:" + line + "]"};
  for (int level : {1, 2, 3, 4}) {
    auto logger = makeLogger(level);
    object->loggers = {logger};
    g_lines.clear();
    EXPECT_EQ(TestKind_call(handle, &kArg), 0);
    // The null argument fails the call, yet both trace lines are still due; at levels 3 and 4 the
    // two calls make four lines.
    EXPECT_EQ(TestKind_call(handle, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
    if (level >= 3) {
      EXPECT_EQ(g_lines, (std::vector<std::string>{expected[0], expected[1], expected[0], expected[1]}));
    } else {
      EXPECT_TRUE(g_lines.empty());
    }
    log::Logger::remove(logger->handle);
  }
  // A logger removed from the registry gets no trace line though the object holds it.
  g_lines.clear();
  // The object still holds the last logger, the one of level 4, which would admit these lines if
  // it were registered.
  EXPECT_EQ(TestKind_call(handle, &kArg), 0);
  EXPECT_TRUE(g_lines.empty());
  TestKind_free(handle);
}

TEST(Frame, ProfilingAppendsOneRecordPerCompletedCall) {
  auto object = std::make_shared<TestObject>();
  const uint64_t handle = test::addTestObject(object);

  // Without profilers no record is made at all.
  bool sawRecord = true;
  // sawRecord starts as true, so false afterwards shows that the operation ran and was given a
  // null record.
  object->operation = [&](const std::shared_ptr<ProfileStat>& stat) {
    sawRecord = stat != nullptr;
    return TEVRA_STATUS_SUCCESS;
  };
  EXPECT_EQ(TestKind_call(handle, &kArg), 0);
  EXPECT_FALSE(sawRecord);

  auto first = std::make_shared<Profiler>();
  auto second = std::make_shared<Profiler>();
  object->profilers = {first, second};

  // Argument error and throw append nothing.
  EXPECT_EQ(TestKind_call(handle, nullptr), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  object->operation = [](const std::shared_ptr<ProfileStat>&) -> Tevra_Status_t {
    throw std::runtime_error("boom");
  };
  {
    FdCapture quiet(2);
    EXPECT_EQ(TestKind_call(handle, &kArg), TEVRA_STATUS_ERROR_GENERAL);
  }
  EXPECT_TRUE(first->getProfileStats().empty());

  // An operation returning an error status still records the whole call, to every profiler.
  uint64_t beforeCall = 0;
  object->operation = [&](const std::shared_ptr<ProfileStat>& stat) {
    EXPECT_TRUE(stat);
    beforeCall = getCurrentTimeUs();
    // A profiler bound mid-call does not receive this record.
    object->profilers.insert(std::make_shared<Profiler>());
    return TEVRA_STATUS_ERROR_QUERY_FAILED;
  };
  const uint64_t start = getCurrentTimeUs();
  // The operation adds a third profiler while it runs, so the record must go to the profilers
  // bound when the call began; the loop further down checks that the third stays empty.
  EXPECT_EQ(TestKind_call(handle, &kArg), TEVRA_STATUS_ERROR_QUERY_FAILED);
  const uint64_t end = getCurrentTimeUs();
  const auto stats = first->getProfileStats();
  ASSERT_EQ(stats.size(), 1u);
  ASSERT_EQ(second->getProfileStats().size(), 1u);
  EXPECT_EQ(stats[0], second->getProfileStats()[0]);
  // The record must enclose the operation: start <= record start <= beforeCall, and record end <=
  // end.
  EXPECT_LE(start, stats[0]->start());
  EXPECT_LE(stats[0]->start(), beforeCall);
  EXPECT_LE(stats[0]->start() + stats[0]->duration(), end);
  EXPECT_EQ(stats[0]->componentName(), "widget");
  EXPECT_EQ(stats[0]->eventType(), TEVRA_PROFILE_EVENTTYPE_DIALOG_QUERY);
  for (const auto& profiler : object->profilers) {
    if (profiler != first && profiler != second) {
      EXPECT_TRUE(profiler->getProfileStats().empty());
    }
  }
  object->profilers.clear();
  TestKind_free(handle);
}

TEST(Frame, ExceptionTable) {
  auto object = std::make_shared<TestObject>();
  const uint64_t handle = test::addTestObject(object);
  // queryStatus is what TestKind_call must return; TestKind_createLike answers
  // TEVRA_STATUS_ERROR_GENERAL for every row, though the text still reaches standard error.
  struct Row {
    const char* name;
    std::function<void()> raise;
    Tevra_Status_t queryStatus;
    const char* text;
  };
  const std::vector<Row> rows = {
      {"parse error", [] { auto j = nlohmann::json::parse("{"); (void)j; }, TEVRA_STATUS_ERROR_JSON_FORMAT,
       "parse error"},
      {"context limit", [] { throw ContextLimitException(); }, TEVRA_STATUS_CONTEXT_EXCEEDED,
       "Context Size was exceeded."},
      {"tevra -9", [] { throw Exception(TEVRA_STATUS_ERROR_JSON_VALUE, "bad value"); },
       TEVRA_STATUS_ERROR_JSON_VALUE, "bad value"},
      {"runtime_error", [] { throw std::runtime_error("plain"); }, TEVRA_STATUS_ERROR_GENERAL,
       "plain"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    object->operation = [&](const std::shared_ptr<ProfileStat>&) -> Tevra_Status_t {
      row.raise();
      return TEVRA_STATUS_SUCCESS;
    };
    FdCapture capture(2);
    EXPECT_EQ(TestKind_call(handle, &kArg), row.queryStatus);
    const std::string err = capture.take();
    EXPECT_NE(err.find(row.text), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');

    FdCapture capture2(2);
    EXPECT_EQ(TestKind_createLike(handle, &kArg), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_NE(capture2.take().find(row.text), std::string::npos);
  }
  TestKind_free(handle);
}

TEST(Frame, GetterStatusSilentFlagAndFailureHook) {
  std::vector<Tevra_Status_t> hooked;
  // The last member silences the error text, which is why the capture is expected empty; the hook
  // still gets the mapped status, once.
  Catches getter{Catches::kObject, TEVRA_STATUS_ERROR_GET_HANDLE_FAILED, true};
  FdCapture capture(2);
  const Tevra_Status_t status = guard(
      getter, []() -> Tevra_Status_t { throw std::runtime_error("quiet"); },
      [&](Tevra_Status_t s) { hooked.push_back(s); });
  EXPECT_EQ(status, TEVRA_STATUS_ERROR_GET_HANDLE_FAILED);
  EXPECT_EQ(capture.take(), "");
  EXPECT_EQ(hooked, std::vector<Tevra_Status_t>{TEVRA_STATUS_ERROR_GET_HANDLE_FAILED});

  // Configuration functions map any JSON library exception to -7.
  FdCapture capture2(2);
  EXPECT_EQ(guard(Catches{Catches::kConfig},
                  []() -> Tevra_Status_t {
                    // Reading the number 5 as a string throws a type error and not a parse error,
                    // so the mapping covers more than malformed text.
                    nlohmann::json j = 5;
                    return static_cast<Tevra_Status_t>(j.get<std::string>().size());
                  }),
            TEVRA_STATUS_ERROR_JSON_FORMAT);
  EXPECT_NE(capture2.take().find("type must be string"), std::string::npos);
}

TEST(Frame, CopyOut) {
  static std::string storage;
  static bool giveNull = false;
  static size_t asked = 0;
  // The callback is a plain function pointer, so the lambda can capture nothing and its state has
  // to be static.
  Tevra_AllocCallback_t alloc = [](size_t size, const char** data) {
    asked = size;
    if (giveNull) {
      *data = nullptr;
      return;
    }
    // Filling with # makes a missing terminator visible: with 6 bytes asked for, the compare would
    // read hello# instead of hello.
    storage.assign(size, '#');
    *data = storage.data();
  };
  EXPECT_EQ(copyOut(alloc, "hello"), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(asked, 6u);
  EXPECT_STREQ(storage.c_str(), "hello");
  giveNull = true;
  EXPECT_EQ(copyOut(alloc, "hello"), TEVRA_STATUS_ERROR_GENERAL);
}

TEST(Frame, LogfFormatsOnlyWhenAdmitted) {
  auto logger = makeLogger(2);
  g_lines.clear();
  logf(logger, 3, "dropped {}", 1);
  // The braces take the 2, while %s and %n must arrive as plain text: sink runs its fmt through
  // vsnprintf, where a bare %s would read an argument that was never passed.
  logf(logger, 2, "kept {} %s %n", 2);  // outside text is never a format
  EXPECT_EQ(g_lines, std::vector<std::string>{"kept 2 %s %n"});
  log::Logger::remove(logger->handle);
}

}  // namespace frame_test
}  // namespace
