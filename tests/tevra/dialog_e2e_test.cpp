// A dialog on the real NPU engine over the simulated backend, queried through the C interface:
// the generated tiny model of tevra-run answers with exactly the tokens of the CPU reference's
// greedy decode, and a second query continues the conversation from the KV cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "dunmar/Context.hpp"
#include "dunmar/Tokenizer.hpp"
#include "reference/RefModel.hpp"
#include "support/TestEngine.hpp"
#include "support/dialog-api.hpp"

namespace tevra::test {
namespace {

using nlohmann::json;
using namespace e2e;

struct Variant {
  const char* name;
  json modelChanges;
};

class DialogEndToEnd : public ::testing::TestWithParam<Variant> {};

// 64 tokens per answer, the second query continuing from the cache of the first.
TEST_P(DialogEndToEnd, TwoQueriesAnswerWithTheReferenceTokens) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, GetParam().modelChanges);
  ASSERT_FALSE(HasFatalFailure());

  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const auto& tokenizer = side.tokenizer;
  const ref::Reference& reference = *side.model;
  const double logitsScale = side.logitsScale;

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);

  // The conversation as the basic prompt template renders it: <s> and the first prompt; a
  // later prompt follows the answer's last token with </s> <s>.
  const std::string prompts[] = {"Once upon a time", " and then the end came"};
  std::vector<int32_t> conversation{kBos};
  for (int q = 0; q < 2; ++q) {
    SCOPED_TRACE("query " + std::to_string(q + 1));
    if (q > 0) {
      conversation.push_back(kEos);
      conversation.push_back(kBos);
    }
    const std::vector<int32_t> promptTokens = tokenizer->encode(prompts[q]);
    conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
    const std::vector<int32_t> expected = referenceAnswer(reference, conversation, logitsScale);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";

    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, prompts[q].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &stream),
              TEVRA_STATUS_SUCCESS);
    ASSERT_FALSE(stream.pieces.empty());
    EXPECT_EQ(stream.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));

    // One piece per token, each the token's own text: the pieces name the tokens.
    std::vector<std::string> expectedPieces;
    tokenizer->resetDecoder();
    for (int32_t t : expected) expectedPieces.push_back(tokenizer->decode({t}));
    EXPECT_EQ(answerPieces(stream), expectedPieces);
    tokenizer->resetDecoder();
    EXPECT_EQ(stream.text(), tokenizer->decode(expected));

    conversation.insert(conversation.end(), expected.begin(), expected.end());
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

}  // namespace
}  // namespace tevra::test
