// An application that exits with a dialog and a DLC still open: the library's exit-time
// cleanup frees them and calls into the platform libraries while the process ends. A child
// process (this executable again, as a death test) does that; its exit status and standard
// error show whether the exit went clean, under a sanitizer build with the sanitizer's checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "SimFixtures.hpp"
#include "TevraDialog.h"
#include "TevraDlc.h"

namespace tevra::test {
namespace {
namespace exit_open_handles_test {

using namespace e2e;
using nlohmann::json;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// Opens the handles, answers one query and exits without freeing anything.
[[noreturn]] void leaveHandlesOpen(const std::string& dialogConfig, const std::string& dlcPath) {
  TevraDialogConfig_Handle_t config = nullptr;
  TevraDialog_Handle_t dialog = nullptr;
  TevraDlcConfig_Handle_t dlcConfig = nullptr;
  TevraDlc_Handle_t dlc = nullptr;
  TextStream stream;
  const bool opened =
      TevraDialogConfig_createFromJson(dialogConfig.c_str(), &config) == TEVRA_STATUS_SUCCESS &&
      TevraDialog_create(config, &dialog) == TEVRA_STATUS_SUCCESS &&
      TevraDialog_query(dialog, "Once upon a time", TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream) ==
          TEVRA_STATUS_SUCCESS &&
      TevraDlcConfig_create(dlcPath.c_str(), nullptr, &dlcConfig) == TEVRA_STATUS_SUCCESS &&
      TevraDlc_create(dlcConfig, &dlc) == TEVRA_STATUS_SUCCESS;
  std::fprintf(stderr, opened ? "handles left open\n" : "opening failed\n");
  std::fflush(stderr);
  std::exit(opened ? 0 : 2);
}

TEST(ExitWithOpenHandles, IsClean) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  const auto dlcPath = f.dir.path() / "any.dlc";
  const json container = {{"records", {{{"name", "genai.artifact.note"}, {"text", "{}"}}}}};
  sim::fixtures::writeBytes(dlcPath, sim::fixtures::makeDlc(container));

  EXPECT_EXIT(leaveHandlesOpen(f.dialogConfig.dump(), dlcPath.string()), ::testing::ExitedWithCode(0),
              AllOf(HasSubstr("handles left open"), Not(HasSubstr("Sanitizer")), Not(HasSubstr("runtime error"))));
}

}  // namespace exit_open_handles_test
}  // namespace
}  // namespace tevra::test
