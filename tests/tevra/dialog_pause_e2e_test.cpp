// A paused answer on the real NPU engine over the simulated backend, queried through the C
// interface: the pause lands between decode steps, the resumed query finishes the answer, and
// a later prompt longer than the model's widest step (two steps) is answered as the CPU
// reference answers the whole conversation. The model keeps its own pause request until a run of two
// or more inputs sees it; that run stopping early must not fail the later query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/TestEngine.hpp"
#include "support/dialog-api.hpp"

namespace tevra::test {
namespace {
namespace dialog_pause_e2e_test {

using nlohmann::json;
using namespace e2e;

// Streams like TextStream and signals a pause (as the C interface's signal call does) from
// inside the callback once `pauseAfter` answer pieces went out.
struct PausingStream {
  TextStream stream;
  std::shared_ptr<Dialog> dialog;
  size_t pauseAfter = 0;
  int32_t signalStatus = 1;

  static void callback(const char* response, TevraDialog_SentenceCode_t code, const void* userData) {
    auto* self = static_cast<PausingStream*>(const_cast<void*>(userData));
    TextStream::callback(response, code, &self->stream);
    if (self->pauseAfter != 0 && answerPieces(self->stream).size() == self->pauseAfter) {
      self->signalStatus = self->dialog->signal(TEVRA_DIALOG_SIGNAL_PAUSE);
      self->pauseAfter = 0;
    }
  }
};

TEST(DialogPauseEndToEnd, AnswerPausedInItsDecodeLeavesALongerLaterPromptWhole) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<int64_t> ar = readJson(appsDir() / "tiny-model.json")["files"]["tiny.bin"]["context"]["models"][0]["ar"];
  const int64_t widestStep = *std::max_element(ar.begin(), ar.end());

  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  const TextOracle& text = *side.text;
  const ref::Reference& reference = *side.model;
  const double logitsScale = side.logitsScale;
  const uint32_t maxPieces = f.dialogConfig["dialog"]["max-num-tokens"];

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);

  // The first answer: paused after 4 pieces (the token sampled next is held), then resumed
  // for as many pieces as one query streams.
  constexpr size_t kBeforePause = 4;
  const std::string first = "Once upon a time";
  std::vector<int32_t> conversation{kBos};
  const std::vector<int32_t> firstTokens = text.encode(first);
  conversation.insert(conversation.end(), firstTokens.begin(), firstTokens.end());
  const std::vector<int32_t> answer =
      referenceAnswer(reference, conversation, logitsScale, static_cast<int>(kBeforePause + maxPieces));
  ASSERT_EQ(std::count(answer.begin(), answer.end(), kEos), 0) << "the reference ends early";
  const std::vector<std::string> answerText = text.pieces(answer);

  PausingStream paused;
  paused.dialog = Dialog::get(reinterpret_cast<uint64_t>(dialog));
  ASSERT_NE(paused.dialog, nullptr);
  paused.pauseAfter = kBeforePause;
  EXPECT_EQ(TevraDialog_query(dialog, first.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, PausingStream::callback,
                              &paused),
            TEVRA_STATUS_QUERY_PAUSED);
  EXPECT_EQ(paused.signalStatus, TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(paused.stream),
            std::vector<std::string>(answerText.begin(), answerText.begin() + kBeforePause));

  TextStream resumed;
  EXPECT_EQ(TevraDialog_query(dialog, "", TEVRA_DIALOG_SENTENCE_RESUME, TextStream::callback, &resumed),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(resumed), std::vector<std::string>(answerText.begin() + kBeforePause, answerText.end()));
  ASSERT_FALSE(resumed.pieces.empty());
  EXPECT_EQ(resumed.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));
  conversation.insert(conversation.end(), answer.begin(), answer.end());

  // A prompt the model takes in two steps or more: the answer's last token, </s> <s> and the
  // text.
  const std::string second = " After a long and winding road through the hills, the end came.";
  const std::vector<int32_t> secondTokens = text.encode(second);
  ASSERT_GT(static_cast<int64_t>(secondTokens.size()), widestStep);
  conversation.push_back(kEos);
  conversation.push_back(kBos);
  conversation.insert(conversation.end(), secondTokens.begin(), secondTokens.end());
  const std::vector<int32_t> expected = referenceAnswer(reference, conversation, logitsScale);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";

  TextStream later;
  EXPECT_EQ(TevraDialog_query(dialog, second.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &later),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(later), text.pieces(expected));
  ASSERT_FALSE(later.pieces.empty());
  EXPECT_EQ(later.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));

  paused.dialog.reset();
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_pause_e2e_test
}  // namespace
}  // namespace tevra::test
