// Signals sent at a chosen piece of a streamed answer, and the pause cases of the dialog tests
// on the simulated NPU: a pause that lands on a live answer holds it, and its RESUME finishes
// it as the uninterrupted query would (nothing repeated, one END); a pause that lands on the
// answer's last piece stops nothing, and the query is complete.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test::e2e {

// Sends `action` to the dialog when the stream reports its `at`-th piece (0: never): from
// inside the callback, or from a second thread that the callback starts and waits for, so
// that the signal lands on the same piece in every run.
struct SignalAtPiece {
  TevraDialog_Handle_t dialog = nullptr;
  TevraDialog_Signal_t action = TEVRA_DIALOG_SIGNAL_PAUSE;
  size_t at = 0;
  bool fromThread = false;
  Tevra_Status_t status = 99;  // the signal's result, once sent

  void onPiece(size_t seen) {
    if (at == 0 || seen != at) return;
    at = 0;
    if (!fromThread) {
      status = TevraDialog_signal(dialog, action);
      return;
    }
    std::thread([this] { status = TevraDialog_signal(dialog, action); }).join();
  }
};

// A text stream that counts its pieces (the END one too) for the signal.
struct SignallingTextStream {
  TextStream stream;
  SignalAtPiece signal;

  static void callback(const char* response, TevraDialog_SentenceCode_t code, const void* userData) {
    auto* self = static_cast<SignallingTextStream*>(const_cast<void*>(userData));
    TextStream::callback(response, code, &self->stream);
    self->signal.onPiece(self->stream.pieces.size());
  }
};

inline size_t endCount(const TextStream& stream) {
  return static_cast<size_t>(std::count_if(stream.pieces.begin(), stream.pieces.end(),
                                           [](const auto& p) { return p.second == TEVRA_DIALOG_SENTENCE_END; }));
}

inline const std::string& innerError(TevraDialog_Handle_t dialog) {
  return tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner().m_lastError;
}

// The first answer of `dialog` to `prompt`, paused at piece `pauseAt` and resumed: 3, then 0;
// the joined pieces are `expected` (the uninterrupted answer), and the one END is the last.
inline void expectPausedAndResumed(TevraDialog_Handle_t dialog, const std::string& prompt,
                                   const std::vector<std::string>& expected, size_t pauseAt, bool fromThread) {
  SignallingTextStream paused;
  paused.signal = {dialog, TEVRA_DIALOG_SIGNAL_PAUSE, pauseAt, fromThread};
  ASSERT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, SignallingTextStream::callback,
                              &paused),
            TEVRA_STATUS_QUERY_PAUSED)
      << innerError(dialog);
  EXPECT_EQ(paused.signal.status, TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(endCount(paused.stream), 0u);
  TextStream resumed;
  ASSERT_EQ(TevraDialog_query(dialog, "", TEVRA_DIALOG_SENTENCE_RESUME, TextStream::callback, &resumed),
            TEVRA_STATUS_SUCCESS)
      << innerError(dialog);
  std::vector<std::string> joined = answerPieces(paused.stream);
  EXPECT_GE(joined.size(), pauseAt);
  const std::vector<std::string> rest = answerPieces(resumed);
  joined.insert(joined.end(), rest.begin(), rest.end());
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(endCount(resumed), 1u);
  ASSERT_FALSE(resumed.pieces.empty());
  EXPECT_EQ(resumed.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));
}

// The first answer of `dialog` to `prompt`, `expected`, with a pause signalled at piece
// `pauseAt` that cannot stop it any more: the token limit's piece, the one before the end
// token, or the END piece. The query is complete (0, one END, the last); a RESUME then has
// nothing to continue (-6), and the dialog answers its next prompt.
inline void expectCompleteDespiteALatePause(TevraDialog_Handle_t dialog, const std::string& prompt,
                                            const std::vector<std::string>& expected, size_t pauseAt,
                                            bool fromThread) {
  SignallingTextStream stream;
  stream.signal = {dialog, TEVRA_DIALOG_SIGNAL_PAUSE, pauseAt, fromThread};
  ASSERT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, SignallingTextStream::callback,
                              &stream),
            TEVRA_STATUS_SUCCESS)
      << innerError(dialog);
  EXPECT_EQ(stream.signal.status, TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(stream.stream), expected);
  EXPECT_EQ(endCount(stream.stream), 1u);
  ASSERT_FALSE(stream.stream.pieces.empty());
  EXPECT_EQ(stream.stream.pieces.back().second, TEVRA_DIALOG_SENTENCE_END);

  TextStream stray;
  EXPECT_EQ(TevraDialog_query(dialog, "", TEVRA_DIALOG_SENTENCE_RESUME, TextStream::callback, &stray),
            TEVRA_STATUS_ERROR_QUERY_FAILED);
  EXPECT_NE(innerError(dialog).find("Cannot resume a query which is not paused."), std::string::npos)
      << innerError(dialog);
  TextStream next;
  EXPECT_EQ(TevraDialog_query(dialog, " The end", TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &next),
            TEVRA_STATUS_SUCCESS)
      << innerError(dialog);
  EXPECT_FALSE(answerPieces(next).empty());
  EXPECT_EQ(endCount(next), 1u);
}

}  // namespace tevra::test::e2e
