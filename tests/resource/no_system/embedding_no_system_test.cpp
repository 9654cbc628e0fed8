// An embedding needs the QNN system library: this test runs from the isolated fixture
// directory, without a run path, where the library cannot be found.
#include <gtest/gtest.h>

#include <string>

#include "TevraEmbedding.h"
#include "support/Capture.hpp"

namespace {
namespace embedding_no_system_test {

TEST(EmbeddingWithoutSystemLibrary, CreationFailsWithTheResourceManagersText) {
  const char* text = R"({"embedding": {"version": 1, "type": "lut-encoder",
      "lut": {"version": 1, "size": 4, "lut-path": "t.bin"}}})";
  TevraEmbeddingConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraEmbeddingConfig_createFromJson(text, &config), TEVRA_STATUS_SUCCESS);
  TevraEmbedding_Handle_t embedding = nullptr;
  tevra::test::FdCapture err(2);
  EXPECT_EQ(TevraEmbedding_create(config, &embedding), TEVRA_STATUS_ERROR_GENERAL);
  const std::string written = err.take();
  EXPECT_EQ(embedding, nullptr);
  EXPECT_NE(written.find("Resource manager not able to create QnnSystemInterface"), std::string::npos) << written;
  EXPECT_EQ(TevraEmbeddingConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace embedding_no_system_test
}  // namespace
