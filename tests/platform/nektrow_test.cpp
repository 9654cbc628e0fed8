// The simulated logging library: records (tag, level, file, line, formatted text) exactly
// and writes one line per record to standard error.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "NektrowLog.hpp"
#include "SimLib.hpp"
#include "TevraSimControl.h"
#include "support/Capture.hpp"

namespace {
namespace nektrow_test {

TEST(NektrowSim, RecordsLevelFileLineAndFormattedText) {
  // The test binary links libnektrow.so through the library; dlopen reaches that instance.
  tevra::test::SimLib lib("libnektrow.so");
  auto count = lib.sym<TvSimNektrow_recordCount_t>("TvSimNektrow_recordCount");
  auto record = lib.sym<TvSimNektrow_record_t>("TvSimNektrow_record");
  lib.sym<TvSimNektrow_reset_t>("TvSimNektrow_reset")();

  tevra::test::FdCapture err(2);
  Morvek::Nektrow::clog_log("", 2, "TevraDialogEx", 42, "[TevraDialogEx] open file(%s) failure",
                            "/m/x.bin");
  Morvek::Nektrow::clog_log("tag", 0, "impl_zad248", 7, "%d%%|%-5s|%.2f", 12, "ab", 0.5);
  const std::string text = err.take();

  ASSERT_EQ(count(), 2u);
  const char *tag = nullptr, *file = nullptr, *msg = nullptr;
  int level = -1, line = -1;
  ASSERT_EQ(record(0, &tag, &level, &file, &line, &msg), 0);
  EXPECT_STREQ(tag, "");
  EXPECT_EQ(level, 2);
  EXPECT_STREQ(file, "TevraDialogEx");
  EXPECT_EQ(line, 42);
  EXPECT_STREQ(msg, "[TevraDialogEx] open file(/m/x.bin) failure");
  ASSERT_EQ(record(1, &tag, &level, &file, &line, &msg), 0);
  EXPECT_STREQ(tag, "tag");
  EXPECT_EQ(level, 0);
  EXPECT_EQ(line, 7);
  EXPECT_STREQ(msg, "12%|ab   |0.50");
  EXPECT_EQ(record(2, &tag, &level, &file, &line, &msg), -1);

  EXPECT_NE(text.find("TevraDialogEx:42 [TevraDialogEx] open file(/m/x.bin) failure\n"),
            std::string::npos);
  EXPECT_NE(text.find("impl_zad248:7 12%|ab   |0.50\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace nektrow_test
}  // namespace
