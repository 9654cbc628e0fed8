// TevraEmbeddingConfig_* made from container use-cases: the use-case selection, the engine's
// container path and the caller's override, which is validated with the record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "DlcHarness.hpp"
#include "Dlc.hpp"
#include "Embedding.hpp"
#include "config/EmbeddingTranslation.hpp"
#include "TevraEmbedding.h"

namespace {

using namespace tevra::test;

json embeddingRecord(const std::string& dlcPath = "stored.dlc") {
  return json::parse(R"({"embedding": {"version": 1, "type": "lut-encoder",
      "lut": {"version": 1, "size": 4, "lut-path": "t.bin"},
      "engine": {"version": 1, "dlc-path": ")" + dlcPath + R"(",
        "backend": {"version": 1, "type": "libtorch"},
        "model": {"version": 1, "type": "checkpoint", "checkpoint": {}}}}})");
}

std::shared_ptr<tevra::Embedding::Config> configOf(TevraEmbeddingConfig_Handle_t handle) {
  return tevra::Embedding::Config::get(reinterpret_cast<uint64_t>(handle));
}

Tevra_Status_t fromDlc(TevraDlc_Handle_t dlc, const char* name, const char* user,
                       TevraEmbeddingConfig_Handle_t& out, std::string* stderrText = nullptr) {
  FdCapture err(2);
  const Tevra_Status_t status = TevraEmbeddingConfig_createFromDlc(dlc, name, user, &out);
  const std::string text = err.take();
  if (stderrText != nullptr) *stderrText = text;
  return status;
}

TEST(EmbeddingConfigFromDlc, UseCases) {
  SystemControl control;
  TempDir dir;
  const auto chat = json::parse(R"({"name": "e", "config": {"name": "emb"}})");
  struct Case {
    const char* name;
    json metadata;
    int status;
    std::string message;
  };
  const std::vector<Case> cases{
      {"first of duplicates", json{{"use-cases", {5, chat, {{"name", "e"}, {"config", {{"name", "gone"}}}}}}}, 0, ""},
      {"no use-cases", json{{"x", 1}}, -8, "Use case not found: e"},
      {"string config", json{{"use-cases", {{{"name", "e"}, {"config", "emb"}}}}}, -8,
       "Missing name field in config of use-case"},
      {"empty config name", json{{"use-cases", {{{"name", "e"}, {"config", {{"name", ""}}}}}}}, -8,
       "Must provide Tevra config name for the use case"},
      {"numeric name", json{{"use-cases", {{{"name", 5}, {"config", {{"name", "emb"}}}}}}}, -1, ""},
  };
  int index = 0;
  for (const Case& c : cases) {
    const auto path =
        writeContainer(dir.path(), json{{"emb", embeddingRecord()}}, c.metadata, "e" + std::to_string(index++));
    TevraDlc_Handle_t dlc = openDlc(path);
    ASSERT_NE(dlc, nullptr) << c.name;
    TevraEmbeddingConfig_Handle_t handle = nullptr;
    std::string err;
    EXPECT_EQ(fromDlc(dlc, "e", nullptr, handle, &err), c.status) << c.name;
    if (c.status == 0) {
      auto config = configOf(handle);
      ASSERT_TRUE(config);
      EXPECT_TRUE(config->fromContainer());
      // The engine names the container it came from, whatever the record said.
      EXPECT_EQ(config->getJson()["embedding"]["engine"]["dlc-path"], path.string());
      EXPECT_EQ(TevraEmbeddingConfig_free(handle), 0);
    } else {
      EXPECT_EQ(handle, nullptr) << c.name;
      if (!c.message.empty()) {
        EXPECT_EQ(err, c.message + "\n") << c.name;
      }
    }
    EXPECT_EQ(TevraDlc_free(dlc), 0);
  }
}

TEST(EmbeddingConfigFromDlc, OverrideIsValidatedWithTheRecord) {
  SystemControl control;
  TempDir dir;
  json noEngine = embeddingRecord();
  noEngine["embedding"].erase("engine");
  const auto path = writeContainer(dir.path(), json{{"emb", embeddingRecord()}, {"bare", noEngine}},
                                   json::parse(R"({"use-cases": [{"name": "e", "config": {"name": "emb"}},
                                                                  {"name": "b", "config": {"name": "bare"}}]})"));
  TevraDlc_Handle_t dlc = openDlc(path);
  ASSERT_NE(dlc, nullptr);

  TevraEmbeddingConfig_Handle_t handle = nullptr;
  ASSERT_EQ(fromDlc(dlc, "e", R"({"embedding": {"engine": {"dlc-path": "mine.dlc"}}})", handle), 0);
  EXPECT_EQ(configOf(handle)->getJson()["embedding"]["engine"]["dlc-path"], "mine.dlc");
  EXPECT_EQ(TevraEmbeddingConfig_free(handle), 0);

  std::string err;
  handle = nullptr;
  EXPECT_EQ(fromDlc(dlc, "e", R"({"embedding": {"version": 2}})", handle, &err), -9);
  EXPECT_EQ(err, "Invalid embedding config: unsupported version: 2\n");
  EXPECT_EQ(handle, nullptr);

  // A record without an engine gets one holding only the container path; the translation
  // reads nothing of it.
  ASSERT_EQ(fromDlc(dlc, "b", nullptr, handle), 0);
  const json& bare = configOf(handle)->getJson()["embedding"];
  EXPECT_EQ(bare["engine"], (json{{"dlc-path", path.string()}}));
  json translated;
  tevra::config::translateEmbeddingConfig(bare, translated);
  EXPECT_TRUE(translated["engine"].is_null());
  EXPECT_EQ(TevraEmbeddingConfig_free(handle), 0);

  EXPECT_EQ(fromDlc(nullptr, "e", nullptr, handle), -2);
  EXPECT_EQ(fromDlc(dlc, nullptr, nullptr, handle), -2);
  EXPECT_EQ(TevraDlc_free(dlc), 0);
}

}  // namespace
