// A standalone engine needs the QNN system library: this test runs from the isolated fixture
// directory, without a run path, where the library cannot be found.
#include <gtest/gtest.h>

#include <string>

#include "TevraEngine.h"
#include "support/Capture.hpp"

namespace {
namespace engine_no_system_test {

TEST(StandaloneEngineWithoutSystemLibrary, CreationFailsWithTheResourceManagersText) {
  const char* text = R"({"standalone-engine": {"version": 1,
      "context": {"version": 1, "size": 256, "n-vocab": 258, "bos-token": 256, "eos-token": 257},
      "engine": {"version": 1, "n-threads": 1,
        "backend": {"version": 1, "type": "QnnHtp", "QnnHtp": {"version": 1,
            "spill-fill-bufsize": 0, "mmap-budget": 0, "use-mmap": false, "poll": false, "cpu-mask": "0x0",
            "kv-dim": 16, "allow-async-init": false}},
        "model": {"version": 1, "type": "binary", "binary": {"version": 1, "ctx-bins": ["tiny.bin"]}}}}})";
  TevraEngineConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraEngineConfig_createFromJson(text, &config), TEVRA_STATUS_SUCCESS);
  TevraEngine_Handle_t engine = nullptr;
  tevra::test::FdCapture err(2);
  EXPECT_EQ(TevraEngine_create(config, &engine), TEVRA_STATUS_ERROR_GENERAL);
  const std::string written = err.take();
  EXPECT_EQ(engine, nullptr);
  EXPECT_NE(written.find("Resource manager not able to create QnnSystemInterface"), std::string::npos) << written;
  EXPECT_EQ(TevraEngineConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace engine_no_system_test
}  // namespace
