/*
 * Checks the life of log handles, the level filter and the exact text of the console sink.
 * Messages go either to recordingSink, which appends them to g_received, or to the default sink,
 * whose output is captured from descriptor 1. A logger created without a callback writes to the
 * console. Tests that count received messages clear g_received first, because it is shared by the
 * whole program.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "TevraLog.h"
#include "support/Capture.hpp"
#include "support/Logger.hpp"

namespace {
namespace log_test {

using tevra::log::Logger;
using tevra::test::FdCapture;

// Holds finished text, since a va_list can't be used after the sink has returned.
struct Received {
  int level;
  std::string text;
};
std::vector<Received> g_received;

// Text beyond 511 characters is cut by the buffer; the messages recorded here are far shorter.
__attribute__((format(printf, 2, 0))) void recordingSink(TevraLog_Handle_t, const char* fmt, TevraLog_Level_t level, uint64_t,
                   va_list args) {
  char buffer[512];
  vsnprintf(buffer, sizeof(buffer), fmt, args);
  g_received.push_back({level, buffer});
}

// Formats one console line through the sink's va_list interface.
__attribute__((format(printf, 3, 4))) std::string consoleLine(TevraLog_Level_t level, uint64_t ns,
                                                              const char* fmt, ...) {
  // The capture must be in place before the sink writes, and is read once the arguments are done
  // with.
  FdCapture capture(1);
  va_list args;
  va_start(args, fmt);
  tevra::log::defaultLogSink(nullptr, fmt, level, ns, args);
  va_end(args);
  return capture.take();
}

TEST(TevraLogCreate, RefusesBadArgumentsAndLeavesOutUntouched) {
  // A value that is neither null nor a real handle reveals any write to the output, even one that
  // clears it.
  const auto sentinel = reinterpret_cast<TevraLog_Handle_t>(0x1234);
  int reserved = 0;
  struct Row {
    const void* reserved;
    bool nullOut;
    TevraLog_Level_t level;
  };
  // Each row has a single fault. Levels 1 to 4 are valid, so 0 and 5 lie just outside the range.
  for (const Row& row : {Row{&reserved, false, 3}, Row{nullptr, true, 3}, Row{nullptr, false, 0},
                         Row{nullptr, false, 5}, Row{nullptr, false, -1}}) {
    TevraLog_Handle_t out = sentinel;
    EXPECT_EQ(TevraLog_create(row.reserved, nullptr, row.level, row.nullOut ? nullptr : &out),
              TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(out, sentinel);
  }
}

TEST(TevraLogCreate, CreationMessageOnlyAtInfoAndAbove) {
  for (TevraLog_Level_t level = 1; level <= 4; ++level) {
    // Creation itself writes the message, so the capture has to start before the create call.
    FdCapture capture(1);
    TevraLog_Handle_t logger = nullptr;
    ASSERT_EQ(TevraLog_create(nullptr, nullptr, level, &logger), TEVRA_STATUS_SUCCESS);
    const std::string out = capture.take();
    const std::string expected = "Tevra Logger created with level : " + std::to_string(level);
    if (level >= 3) {
      EXPECT_NE(out.find(expected), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, "");
    }
    EXPECT_EQ(TevraLog_free(logger), TEVRA_STATUS_SUCCESS);
  }
}

TEST(TevraLogCreate, CallbackReceivesCreationMessageFirst) {
  g_received.clear();
  TevraLog_Handle_t logger = nullptr;
  ASSERT_EQ(TevraLog_create(nullptr, recordingSink, TEVRA_LOG_LEVEL_VERBOSE, &logger), 0);
  ASSERT_EQ(g_received.size(), 1u);
  // The message is sent at level 3, while its text names the logger's own level, 4. That is why
  // loggers of level 1 and 2 stay silent on creation.
  EXPECT_EQ(g_received[0].level, 3);
  EXPECT_EQ(g_received[0].text, "Tevra Logger created with level : 4");
  EXPECT_EQ(TevraLog_free(logger), 0);
}

TEST(TevraLogFree, UnknownAndSecondFreeAreInvalidHandles) {
  TevraLog_Handle_t logger = nullptr;
  ASSERT_EQ(TevraLog_create(nullptr, recordingSink, 1, &logger), 0);
  EXPECT_EQ(TevraLog_free(nullptr), TEVRA_STATUS_ERROR_INVALID_HANDLE);
  // This value was never handed out and must come back as an error, not be followed as a pointer.
  EXPECT_EQ(TevraLog_free(reinterpret_cast<TevraLog_Handle_t>(0xdeadbeef)),
            TEVRA_STATUS_ERROR_INVALID_HANDLE);
  EXPECT_EQ(TevraLog_free(logger), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraLog_free(logger), TEVRA_STATUS_ERROR_INVALID_HANDLE);
}

TEST(TevraLogFree, HeldReferenceKeepsReachingTheSink) {
  g_received.clear();
  TevraLog_Handle_t handle = nullptr;
  // Level 2 holds back the creation message of level 3, so the one entry counted below is the
  // later message.
  ASSERT_EQ(TevraLog_create(nullptr, recordingSink, 2, &handle), 0);
  // The reference is taken before the free: freeing removes the handle from the registry, while
  // the logger lives on for those who still hold it.
  auto held = Logger::get(reinterpret_cast<uint64_t>(handle));
  ASSERT_TRUE(held);
  EXPECT_EQ(TevraLog_free(handle), TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(Logger::exists(reinterpret_cast<uint64_t>(handle)));
  held->log(2, "%s", "still here");
  ASSERT_EQ(g_received.size(), 1u);
  EXPECT_EQ(g_received[0].text, "still here");
}

TEST(Logger, LevelAdmitsLowerAndEqualLevelsOnly) {
  g_received.clear();
  bool made = false;
  const uint64_t handle = Logger::create(recordingSink, 2, made);
  ASSERT_TRUE(made);
  auto logger = Logger::get(handle);
  for (int level : {-1, 0, 1, 2, 3, 4}) logger->log(level, "m%d", level);
  // Levels -1, 0, 1 and 2 pass and 3 and 4 are dropped, which leaves four entries with m2 as the
  // last.
  ASSERT_EQ(g_received.size(), 4u);
  EXPECT_EQ(g_received.back().text, "m2");
  Logger::remove(handle);
}

TEST(Logger, InvalidLevelIsNotRegistered) {
  for (int level : {0, 5}) {
    // Starts as true so that the check proves create wrote false.
    bool made = true;
    EXPECT_EQ(Logger::create(nullptr, level, made), 0u);
    EXPECT_FALSE(made);
  }
  // 0 is the result of a failed create, so it must not name a logger.
  EXPECT_FALSE(Logger::exists(0));
}

TEST(ConsoleSink, HeaderLayout) {
  struct Row {
    TevraLog_Level_t level;
    uint64_t ns;
    const char* expected;
  };
  // Times are rounded to one decimal: 12345678 ns is 12.3 ms and 50000 ns, or 0.05 ms, becomes
  // 0.1. The sink doesn't filter by level; level 0 is printed with a blank name of the same width.
  for (const Row& row : {Row{3, 12345678, "\nTevra:     12.3ms [  INFO ] hi\n"},
                         Row{1, 1000000, "\nTevra:      1.0ms [ ERROR ] hi\n"},
                         Row{2, 2500000000ull, "\nTevra:   2500.0ms [WARNING] hi\n"},
                         Row{4, 50000, "\nTevra:      0.1ms [VERBOSE] hi\n"},
                         Row{0, 12345678, "\nTevra:     12.3ms [       ] hi\n"}}) {
    EXPECT_EQ(consoleLine(row.level, row.ns, "%s", "hi"), row.expected);
  }
}

TEST(ConsoleSink, LongMessageIsCutAt1023Characters) {
  const std::string message(5000, 'x');
  const std::string out = consoleLine(3, 1, "%s", message.c_str());
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.back(), '\n');
  // The limit covers the header too, so fewer than 1023 of the x characters are printed.
  EXPECT_EQ(out.size() - 1, 1023u);  // puts adds the line end
}

TEST(ConsoleSink, ZeroTimeIsMeasuredFromTheLatestConsoleLogger) {
  bool made = false;
  const uint64_t first = Logger::create(nullptr, 3, made);
  const uint64_t second = Logger::create(nullptr, 3, made);
  const std::string out = consoleLine(3, 0, "%s", "x");
  // Measured from the second logger's creation: well under a second.
  EXPECT_EQ(out.rfind("\nTevra: ", 0), 0u);
  // The prefix takes 8 characters including the line break, and the number fills the next 8; stod
  // skips its leading spaces.
  const double ms = std::stod(out.substr(8, 8));
  EXPECT_LT(ms, 1000.0);
  Logger::remove(first);
  Logger::remove(second);
}

TEST(Logger, ElapsedTimeIsMonotonic) {
  // Elapsed time comes from the steady clock: it never wraps to a huge value.
  static uint64_t seen = 0;
  bool made = false;
  // A sink is a plain function pointer, so the lambda can't capture and hands the time over
  // through a static variable.
  const uint64_t handle = Logger::create(
      [](TevraLog_Handle_t, const char*, TevraLog_Level_t, uint64_t ns, va_list) { seen = ns; }, 4,
      made);
  Logger::get(handle)->log(1, "%s", "t");
  // A negative difference would wrap to about 1.8e19 ns, far above this bound of 60 seconds.
  EXPECT_LT(seen, 60ull * 1000 * 1000 * 1000);
  Logger::remove(handle);
}

}  // namespace log_test
}  // namespace
