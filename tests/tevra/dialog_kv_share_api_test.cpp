// The kv-share kind through the C interface: a GPU secondary without in-memory sharing makes
// the creation fail with the dialog's message.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "TevraDialog.h"
#include "support/Capture.hpp"
#include "support/RefCpuEngine.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_kv_share_api_test {

using nlohmann::json;

TEST(KvShareApi, AGpuSecondaryNeedsInMemorySharing) {
  DialogApiFixture fixture;
  registerRefCpuEngine("qnn-gpu");
  json document = fixture.config({{"type", "kv-share"}});
  json primary = document["dialog"]["engine"];
  primary["role"] = "primary";
  json secondary = primary;
  secondary["role"] = "secondary";
  secondary["backend"] = {{"version", 1}, {"type", "QnnGpu"}, {"QnnGpu", {{"version", 1}}}};
  document["dialog"]["engine"] = json::array({primary, secondary});
  const auto config = fixture.makeConfig(document);
  TevraDialog_Handle_t dialog = nullptr;
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_NE(err.take().find("Dialog create failed. Error: Only in memory kv share supported in qnn-gpu!"),
              std::string::npos);
  }
  EXPECT_EQ(dialog, nullptr);
  TevraDialogConfig_free(config);
  registerRefCpuEngine("qnn-gpu", false);
}

}  // namespace dialog_kv_share_api_test
}  // namespace
}  // namespace tevra::test
