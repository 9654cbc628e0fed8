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
#include "support/DialogFixtures.hpp"

namespace {
namespace embedding_config_interface_test {

using namespace tevra::test;

// A complete record with a look-up table and an engine. The engine's "dlc-path" is a made-up name,
// so a test can tell whether it was replaced on loading.
json embeddingRecord(const std::string& dlcPath = "stored.dlc") {
  return json::parse(R"({"embedding": {"version": 1, "type": "lut-encoder",
      "lut": {"version": 1, "size": 4, "lut-path": "t.bin"},
      "engine": {"version": 1, "dlc-path": ")" + dlcPath + R"(",
        "backend": {"version": 1, "type": "libtorch"},
        "model": {"version": 1, "type": "checkpoint", "checkpoint": {}}}}})");
}

// The shared pointer keeps the configuration alive as long as it is held, even after its handle is
// freed.
std::shared_ptr<tevra::Embedding::Config> configOf(TevraEmbeddingConfig_Handle_t handle) {
  return tevra::Embedding::Config::get(reinterpret_cast<uint64_t>(handle));
}

Tevra_Status_t fromDlc(TevraDlc_Handle_t dlc, const char* name, const char* user,
                       TevraEmbeddingConfig_Handle_t& out, std::string* stderrText = nullptr) {
  // Captures standard error around this one call, so the text belongs to this creation alone.
  FdCapture err(2);
  const Tevra_Status_t status = TevraEmbeddingConfig_createFromDlc(dlc, name, user, &out);
  const std::string text = err.take();
  if (stderrText != nullptr) *stderrText = text;
  return status;
}

// Runs the use-case search for embeddings over one container per row, each with the same record
// "emb" and different metadata.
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
  // The duplicates row passes over the 5 and takes the first "e"; the second names a record that
  // is not there and would fail. A numeric name ends as -1 here, while a dialog configuration
  // reports -7 for it.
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
    // Starts as null, so the failing rows can show that nothing was written.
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

// The override is merged before validation and has the last word on the container path. The second
// record has no engine and shows what is added on loading.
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
  // The path from the override stays, although a record without an override has its path replaced
  // by that of the container.
  ASSERT_EQ(fromDlc(dlc, "e", R"({"embedding": {"engine": {"dlc-path": "mine.dlc"}}})", handle), 0);
  EXPECT_EQ(configOf(handle)->getJson()["embedding"]["engine"]["dlc-path"], "mine.dlc");
  EXPECT_EQ(TevraEmbeddingConfig_free(handle), 0);

  std::string err;
  // Clears the value of the freed handle, so that the null check after the failure is meaningful.
  handle = nullptr;
  // The record alone is valid with version 1; the refusal comes from the merged document, where
  // the override has put 2.
  EXPECT_EQ(fromDlc(dlc, "e", R"({"embedding": {"version": 2}})", handle, &err), -9);
  EXPECT_EQ(err, "Invalid embedding config: unsupported version: 2\n");
  EXPECT_EQ(handle, nullptr);

  // A record without an engine gets one holding only the container path; the translation
  // reads nothing of it.
  ASSERT_EQ(fromDlc(dlc, "b", nullptr, handle), 0);
  const json& bare = configOf(handle)->getJson()["embedding"];
  // The outer parentheses are needed because the preprocessor would split the macro's arguments at
  // the comma inside the braces.
  EXPECT_EQ(bare["engine"], (json{{"dlc-path", path.string()}}));
  json translated;
  tevra::config::translateEmbeddingConfig(bare, translated);
  // An engine with nothing but a path does not count as one, so none appears in the translation.
  EXPECT_TRUE(translated["engine"].is_null());
  EXPECT_EQ(TevraEmbeddingConfig_free(handle), 0);

  // A missing container and a missing name are both refused as arguments, with -2.
  EXPECT_EQ(fromDlc(nullptr, "e", nullptr, handle), -2);
  EXPECT_EQ(fromDlc(dlc, nullptr, nullptr, handle), -2);
  EXPECT_EQ(TevraDlc_free(dlc), 0);
}

}  // namespace embedding_config_interface_test
}  // namespace

namespace {
namespace embedding_config_interface_test {

// Filled by `keepRows` during generation and read after it returns.
std::string g_rows;
std::vector<uint32_t> g_dims;

// Copies the result out of the callback. The size is the product of the dimensions, which equals
// the number of bytes only for elements of one byte: {2, 4} gives 8.
void keepRows(const uint32_t* dims, uint32_t rank, const void* data, const void*) {
  g_dims.assign(dims, dims + rank);
  size_t bytes = 1;
  for (uint32_t d : g_dims) bytes *= d;
  g_rows.assign(static_cast<const char*>(data), bytes);
}

// A look-up-table embedding whose table and tokenizer are records of the container.
TEST(EmbeddingConfigFromDlc, TableFromARecord) {
  SystemControl control;
  TempDir dir;
  std::string table;
  for (int row = 0; row < 97; ++row) {
    // Each row is the one before it shifted by a letter: row 0 is "ABCD", row 1 "BCDE". Reading
    // from a neighbouring row or a wrong offset therefore gives other bytes.
    for (int k = 0; k < 4; ++k) table.push_back(static_cast<char>('A' + (row + k) % 26));
  }
  const json record = json::parse(R"({"embedding": {"version": 1, "type": "lut-encoder",
      "tokenizer": {"version": 1, "path": "record://tok"},
      "lut": {"version": 1, "size": 4, "datatype": "ufixed8", "lut-path": "record://t"}}})");
  const auto path = writeContainer(dir.path(),
                                   json{{"emb", record}, {"t", table}, {"tok", tevra::test::perCharTokenizerJson()}},
                                   json::parse(R"({"use-cases": [{"name": "e", "config": {"name": "emb"}}]})"));
  TevraDlc_Handle_t dlc = openDlc(path);
  ASSERT_NE(dlc, nullptr);
  TevraEmbeddingConfig_Handle_t config = nullptr;
  ASSERT_EQ(fromDlc(dlc, "e", nullptr, config), 0);
  TevraEmbedding_Handle_t embedding = nullptr;
  ASSERT_EQ(TevraEmbedding_create(config, &embedding), 0);
  ASSERT_EQ(TevraEmbedding_generate(embedding, "ab", keepRows, nullptr), 0);
  // The tokenizer gives one token per character, so "ab" yields two rows of four values.
  EXPECT_EQ(g_dims, (std::vector<uint32_t>{2, 4}));
  const size_t a = static_cast<size_t>(tevra::test::charToken('a'));
  // The tokens of 'a' and 'b' follow each other, so their rows are adjacent in the table: 8 bytes
  // starting at four times the token of 'a'.
  EXPECT_EQ(g_rows, table.substr(a * 4, 8));
  // Released in the reverse order of creation: the embedding, then its configuration, then the
  // container.
  EXPECT_EQ(TevraEmbedding_free(embedding), 0);
  EXPECT_EQ(TevraEmbeddingConfig_free(config), 0);
  EXPECT_EQ(TevraDlc_free(dlc), 0);
}

}  // namespace embedding_config_interface_test
}  // namespace
