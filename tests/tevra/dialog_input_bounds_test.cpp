// Inputs past what the model holds: token ids outside the vocabulary are refused before they
// reach an engine, and a prompt far longer than the context is refused without being
// tokenised whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Exception.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/common/Env.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "support/ScriptedEngine.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace dialog_input_bounds_test {

using nlohmann::json;

struct TokenStream {
  std::vector<std::vector<uint32_t>> pieces;
  static void callback(const uint32_t* tokens, uint32_t count, TevraDialog_SentenceCode_t, const void* user) {
    auto* self = static_cast<TokenStream*>(const_cast<void*>(user));
    self->pieces.emplace_back(tokens, tokens + count);
  }
};

TEST(DialogInputBounds, TokenIdsOutsideTheVocabularyAreRefused) {
  DialogApiFixture fixture;  // "n-vocab" 97
  setScriptedBackend({{"script", spell("ab")}});
  TevraDialogConfig_Handle_t config = fixture.makeConfig(fixture.config());
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  ScriptedEngine* engine = lastScriptedEngine();
  ASSERT_NE(engine, nullptr);

  struct Case {
    std::vector<uint32_t> ids;
    Tevra_Status_t expected;
  };
  const Case cases[] = {
      {{97}, TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {{1, 2, 258}, TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {{100000, 1}, TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {{0xFFFFFFFFu}, TEVRA_STATUS_ERROR_INVALID_ARGUMENT},
      {{0, 96}, TEVRA_STATUS_SUCCESS},  // the first and the last id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.ids).dump());
    const int before = engine->processCalls;
    TokenStream stream;
    EXPECT_EQ(TevraDialog_tokenQuery(dialog, c.ids.data(), static_cast<uint32_t>(c.ids.size()),
                                     TEVRA_DIALOG_SENTENCE_COMPLETE, &TokenStream::callback, &stream),
              c.expected);
    if (c.expected != TEVRA_STATUS_SUCCESS) {
      EXPECT_EQ(engine->processCalls, before) << "the ids reached the engine";
      EXPECT_TRUE(stream.pieces.empty());
    } else {
      EXPECT_GT(engine->processCalls, before);
    }
  }
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// Over the byte-level tokenizer of tevra-run's tiny model, whose pre-tokenizer splits words:
// a prompt of four million bytes is refused as before, after the ids that overfill the context.
TEST(DialogInputBounds, LongPromptStopsTokenisingPastTheContext) {
  DialogFixture fixture;
  std::filesystem::copy_file(std::filesystem::path(::tevra::test::sourceDir()) / "apps" / "tevra-run" / "tokenizer.json",
                             fixture.dir() / "tokenizer.json", std::filesystem::copy_options::overwrite_existing);
  CapturingLogger capture(2);
  fixture.env()->addLogger(capture.logger());
  json config = fixture.config();
  config["context"] = {{"size", 64}, {"n-vocab", 258}, {"bos-token", 256}, {"eos-token", 257}};
  const std::unique_ptr<dunmar::Dialog> dialog = dunmar::Dialog::create(fixture.env(), "long", config);

  std::string prompt;
  while (prompt.size() < (size_t{4} << 20)) prompt += " word";
  std::vector<std::pair<std::string, int>> out;
  try {
    dialog->query(prompt, dunmar::Sentence::COMPLETE, [&](const std::string& t, dunmar::Sentence::Code c) {
      out.emplace_back(t, c);
      return true;
    });
    ADD_FAILURE() << "no exception";
  } catch (const tevra::Exception& e) {
    EXPECT_EQ(e.status(), 4);
    EXPECT_STREQ(e.what(), "Context Size was exceeded.");
  }
  EXPECT_TRUE(out.empty());
  // "Context limit exceeded (0 + N > 64)": N counts the ids made, a few past the context.
  const std::vector<std::string> warnings = capture.texts();
  ASSERT_EQ(warnings.size(), 1u);
  std::smatch m;
  const std::regex form(R"(Context limit exceeded \(0 \+ (\d+) > 64\))");
  ASSERT_TRUE(std::regex_match(warnings[0], m, form)) << warnings[0];
  const unsigned long made = std::stoul(m[1].str());
  EXPECT_GT(made, 64u);
  EXPECT_LT(made, 64u + 8u);
}

}  // namespace dialog_input_bounds_test
}  // namespace
}  // namespace tevra::test
