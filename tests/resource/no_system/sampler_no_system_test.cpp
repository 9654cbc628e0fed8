// A standalone sampler needs the QNN system library: this test runs from the isolated fixture
// directory, without a run path, where the library cannot be found.
#include <gtest/gtest.h>

#include <string>

#include "TevraSampler.h"
#include "support/Capture.hpp"

namespace {
namespace sampler_no_system_test {

TEST(StandaloneSamplerWithoutSystemLibrary, CreationFailsWithTheResourceManagersText) {
  const char* text = R"({"standalone-sampler": {"version": 1, "sampler": {"version": 1},
      "context": {"version": 1, "size": 64, "n-vocab": 8, "bos-token": 0, "eos-token": 1}}})";
  TevraSamplerConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraSamplerConfig_createFromJson(text, &config), TEVRA_STATUS_SUCCESS);
  TevraSampler_Handle_t sampler = nullptr;
  tevra::test::FdCapture err(2);
  EXPECT_EQ(TevraSampler_create(config, &sampler), TEVRA_STATUS_ERROR_GENERAL);
  const std::string written = err.take();
  EXPECT_EQ(sampler, nullptr);
  const std::string expected = "Resource manager not able to create QnnSystemInterface\n";
  ASSERT_GE(written.size(), expected.size()) << written;
  EXPECT_EQ(written.substr(written.size() - expected.size()), expected) << written;
  EXPECT_EQ(TevraSamplerConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace sampler_no_system_test
}  // namespace
