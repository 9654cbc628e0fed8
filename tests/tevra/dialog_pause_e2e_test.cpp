// A paused answer on the real NPU engine over the simulated backend, queried through the C
// interface: the pause lands between decode steps, the resumed query finishes the answer (the
// token limit counting the pieces before the pause), and a later prompt longer than the
// model's widest step (two steps) is answered as the CPU reference answers the whole
// conversation. The model keeps its own pause request until a run of two or more inputs sees
// it; that run stopping early must not fail the later query. The pause cases of the basic kind
// follow: a pause on the last piece stops nothing, and a resume on a model 16 wide.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "DialogPauseCases.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/TestEngine.hpp"
#include "support/DialogApi.hpp"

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
  // up to the query's token limit: together the uninterrupted answer.
  constexpr size_t kBeforePause = 4;
  const std::string first = "Once upon a time";
  std::vector<int32_t> conversation{kBos};
  const std::vector<int32_t> firstTokens = text.encode(first);
  conversation.insert(conversation.end(), firstTokens.begin(), firstTokens.end());
  const std::vector<int32_t> answer =
      referenceAnswer(reference, conversation, logitsScale, static_cast<int>(maxPieces));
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
  const std::string second = " After a long and winding road through the green hills, the end came.";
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

// The basic kind's pause cases, each on a dialog of its own: a pause signalled on the token
// limit's piece, on the piece before the end token or on the END stops nothing (the query is
// complete); a
// pause on a model 16 wide, whose engine keeps the request, resumes to the uninterrupted answer.
TEST(DialogPauseEndToEnd, BasicPauseCases) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  enum class Case { AtLimit, BeforeEnd, OnEnd, Resume };
  struct Row {
    const char* name;
    Case what;
    bool narrow;  // AR-16 as the widest step
    bool fromThread;
  };
  const Row rows[] = {
      {"pause on the limit's piece", Case::AtLimit, false, false},
      {"pause on the limit's piece, from a thread", Case::AtLimit, false, true},
      {"pause on the piece before the end token", Case::BeforeEnd, false, false},
      {"pause on the END of the end token, from a thread", Case::OnEnd, false, true},
      {"pause and resume, 16 wide", Case::Resume, true, false},
      {"pause and resume, 16 wide, from a thread", Case::Resume, true, true},
  };
  constexpr uint32_t kLimit = 8;
  constexpr size_t kPauseAt = 4;
  const std::string prompt = "Once upon a time";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    ASSERT_NO_FATAL_FAILURE(prepare(f, row.narrow ? json{{"ar", {1, 16}}} : json::object()));
    ReferenceSide side;
    ASSERT_NO_FATAL_FAILURE(makeReferenceSide(f, side));
    const std::vector<int32_t> answer =
        referenceAnswer(*side.model, firstTurn(*side.text, prompt), side.logitsScale);
    ASSERT_EQ(std::count(answer.begin(), answer.end(), kEos), 0) << "the reference ends early";
    json config = f.dialogConfig;
    std::vector<int32_t> expected = answer;
    if (row.what == Case::AtLimit) expected.resize(kLimit);
    if (row.what == Case::BeforeEnd || row.what == Case::OnEnd) {
      // The first token that the answer has not had before, a few pieces in, ends it.
      size_t end = 3;
      while (std::count(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(end), answer[end]) != 0) ++end;
      config["dialog"]["context"]["eos-token"] = answer[end];
      expected.resize(end);
    }
    OwnedDialog dialog(config);
    ASSERT_NE(dialog.handle, nullptr);
    if (row.what == Case::AtLimit) {
      ASSERT_EQ(TevraDialog_setMaxNumTokens(dialog.handle, kLimit), TEVRA_STATUS_SUCCESS);
    }
    if (row.what == Case::Resume) {
      expectPausedAndResumed(dialog.handle, prompt, side.text->pieces(expected), kPauseAt, row.fromThread);
    } else {
      const size_t pauseAt = expected.size() + (row.what == Case::OnEnd ? 1 : 0);
      expectCompleteDespiteALatePause(dialog.handle, prompt, side.text->pieces(expected), pauseAt, row.fromThread);
    }
  }
}

}  // namespace dialog_pause_e2e_test
}  // namespace
}  // namespace tevra::test
