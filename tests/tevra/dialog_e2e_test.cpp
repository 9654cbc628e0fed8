// A dialog on the real NPU engine over the simulated backend, queried through the C interface:
// the generated tiny model of tevra-run answers with exactly the tokens of the CPU reference's
// greedy decode, and a second query continues the conversation from the KV cache. The expected
// text comes from the tokenizer definition, also when characters are cut across tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/TestEngine.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_e2e_test {

using nlohmann::json;
using namespace e2e;

struct Variant {
  const char* name;
  json modelChanges;
  std::string tokenizer = injectiveTokenizer();
  bool splitsCharacters = false;
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class DialogEndToEnd : public ::testing::TestWithParam<Variant> {};

// 64 tokens per answer, the second query continuing from the cache of the first.
TEST_P(DialogEndToEnd, TwoQueriesAnswerWithTheReferenceTokens) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, GetParam().modelChanges, GetParam().tokenizer);
  ASSERT_FALSE(HasFatalFailure());

  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const TextOracle& text = *side.text;
  const ref::Reference& reference = *side.model;
  const double logitsScale = side.logitsScale;

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);

  // The conversation as the basic prompt template renders it: <s> and the first prompt; a
  // later prompt follows the answer's last token with </s> <s>.
  const std::string prompts[] = {"Once upon a time", " The end came at last"};
  std::vector<int32_t> conversation{kBos};
  bool completed = false;
  for (int q = 0; q < 2; ++q) {
    SCOPED_TRACE("query " + std::to_string(q + 1));
    if (q > 0) {
      conversation.push_back(kEos);
      conversation.push_back(kBos);
    }
    const std::vector<int32_t> promptTokens = text.encode(prompts[q]);
    conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
    const std::vector<int32_t> expected = referenceAnswer(reference, conversation, logitsScale);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";

    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, prompts[q].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &stream),
              TEVRA_STATUS_SUCCESS);
    ASSERT_FALSE(stream.pieces.empty());
    EXPECT_EQ(stream.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));

    const std::vector<std::string> pieces = answerPieces(stream);
    if (!GetParam().splitsCharacters) {
      // One piece per token, each the token's own text: the pieces name the tokens.
      EXPECT_EQ(pieces, text.pieces(expected));
    } else {
      // One piece per token, none ending inside a character; together the answer's text.
      // (When the text of a cut character's stretch is shown is the decoder's choice.)
      EXPECT_EQ(pieces.size(), expected.size());
      for (const std::string& piece : pieces) {
        size_t held = 0;
        EXPECT_EQ(TextOracle::readable(piece, &held), piece) << "ill-formed piece";
        EXPECT_EQ(held, 0u) << "a piece ends inside a character";
      }
      // The fixture cuts a character that a later token completes: that token's bytes begin
      // with a continuation byte and what it makes readable begins with the whole character.
      const std::vector<std::string> shown = text.pieces(expected);
      for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& bytes = text.bytesOf(expected[i]);
        completed |= !bytes.empty() && (static_cast<uint8_t>(bytes[0]) & 0xC0) == 0x80 && !shown[i].empty() &&
                     static_cast<uint8_t>(shown[i][0]) >= 0xC2 && shown[i].compare(0, 3, "\xEF\xBF\xBD") != 0;
      }
    }
    EXPECT_EQ(stream.text(), text.text(expected));

    conversation.insert(conversation.end(), expected.begin(), expected.end());
  }

  if (GetParam().splitsCharacters) {
    EXPECT_TRUE(completed) << "no character of the answers is completed across tokens";
  }
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Shipped, DialogEndToEnd, ::testing::Values(Variant{"tiny_model", json::object()}),
                         [](const auto& info) { return std::string(info.param.name); });

// A graph that gives the logits of its last row only: every answer still starts from the
// logits of the prompt's last token, not of a padding row of a short window.
INSTANTIATE_TEST_SUITE_P(LastRowLogits, DialogEndToEnd,
                         ::testing::Values(Variant{"last_row_logits", {{"logits", {{"rows", "last"}}}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Answer tokens whose bytes cut UTF-8 characters: the stream holds a cut character back and
// shows it whole once its last byte arrives.
INSTANTIATE_TEST_SUITE_P(CutCharacters, DialogEndToEnd,
                         ::testing::Values(Variant{"utf8_pieces", json::object(), utf8Tokenizer(), true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace dialog_e2e_test
}  // namespace
}  // namespace tevra::test
