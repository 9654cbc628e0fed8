// An execution priority set through the C interface reaches the simulated backend's context
// configuration on the real NPU engine.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace dialog_priority_e2e_test {

using nlohmann::json;
using namespace e2e;

// The priorities of the context configurations the backend was given since its last reset.
std::vector<uint32_t> contextPriorities() {
  void* htp = dlopen((std::string(::tevra::test::outputDir()) + "/libQnnHtp.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(htp, nullptr);
  if (htp == nullptr) return {};
  const auto callLog = reinterpret_cast<const char* (*)()>(dlsym(htp, "TvSimHtp_callLog"));
  EXPECT_NE(callLog, nullptr);
  std::vector<uint32_t> priorities;
  if (callLog != nullptr) {
    for (const json& record : json::parse(callLog())) {
      if (record.value("entry", "") != "contextSetConfig") continue;
      for (const json& config : record.at("configs")) {
        if (config.contains("priority")) priorities.push_back(config.at("priority").get<uint32_t>());
      }
    }
  }
  dlclose(htp);
  return priorities;
}

TEST(DialogPriority, ReachesTheContextConfiguration) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);

  const size_t before = contextPriorities().size();
  EXPECT_EQ(TevraDialog_setPriority(dialog, "primary", 200), TEVRA_STATUS_SUCCESS);
  const std::vector<uint32_t> priorities = contextPriorities();
  ASSERT_GT(priorities.size(), before);
  for (size_t i = before; i < priorities.size(); ++i) EXPECT_EQ(priorities[i], 200u);
  // A role the dialog has no engine for is refused by the dialog.
  EXPECT_EQ(TevraDialog_setPriority(dialog, "draft", 200), TEVRA_STATUS_ERROR_GENERAL);

  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_priority_e2e_test
}  // namespace
}  // namespace tevra::test
