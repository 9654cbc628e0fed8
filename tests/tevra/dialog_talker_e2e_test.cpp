// The "qwen3-omni" nested dialog on the real NPU engine over the simulated backend: the talker
// is tevra-run's tiny model taking "inputs_embeds" with its last hidden states, the code
// predictor the same shape of model with 15 step heads picked by "generation_steps". Every
// talker decode step runs a whole code-predictor query inside it, and the stream (the talker's
// first token, then per step 15 code tokens and the talker token) equals a CPU reference loop
// that composes each step's input the same way in float. Paused at any piece and resumed, the
// joined answer is that stream; an abort or the token limit ends it with one END, the last
// piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "DialogKinds.hpp"
#include "DialogPauseCases.hpp"
#include "SimModelSpec.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_talker_e2e_test {

using nlohmann::json;
using namespace e2e;
using namespace e2e::talker;

constexpr int kTalkerSteps = 8;

// The talker's stream, as the pause, abort and limit cases watch it: the ids the converter is
// asked for are recorded, and a signal is sent at a chosen piece.
struct TalkerStream : talker::TalkerStream {
  std::vector<int32_t> converted;
  SignalAtPiece signal;
  static void t2e(int32_t token, void* out, uint32_t bytes, const void* user) {
    auto* self = static_cast<TalkerStream*>(const_cast<void*>(user));
    self->converted.push_back(token);
    talker::TalkerStream::t2e(token, out, bytes, static_cast<const talker::TalkerStream*>(self));
  }
  static void callback(const uint32_t* tokens, uint32_t count, TevraDialog_SentenceCode_t code, const void* user) {
    auto* self = static_cast<TalkerStream*>(const_cast<void*>(user));
    IdStream::callback(tokens, count, code, static_cast<IdStream*>(self));
    if (count != 0) self->signal.onPiece(self->ids.size());
  }
  size_t ends() const { return static_cast<size_t>(std::count(codes.begin(), codes.end(), TEVRA_DIALOG_SENTENCE_END)); }
};

class TalkerEndToEnd : public ::testing::Test, protected TalkerFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(build(kTalkerSteps)); }

  // One embedding query of the prompt (none for RESUME) into `stream`.
  Tevra_Status_t ask(TevraDialog_Handle_t dialog, TalkerStream& stream,
                     TevraDialog_SentenceCode_t code = TEVRA_DIALOG_SENTENCE_COMPLETE) {
    stream.table = &talkerTable;
    const std::vector<uint8_t> bytes = code == TEVRA_DIALOG_SENTENCE_RESUME ? std::vector<uint8_t>() : promptBytes();
    return TevraDialog_embeddingTokenQuery(dialog, bytes.empty() ? nullptr : bytes.data(),
                                           static_cast<uint32_t>(bytes.size()), code, TalkerStream::t2e,
                                           TalkerStream::callback, &stream);
  }
};

TEST_F(TalkerEndToEnd, EachTalkerStepRunsTheCodePredictorAsTheReferenceComposes) {
  const std::vector<uint32_t> expected = referenceStream();
  ASSERT_FALSE(HasFailure()) << "the reference's choices must be clear first";
  ASSERT_EQ(expected.size(), static_cast<size_t>(1 + kTalkerSteps * (kCodes + 1)));
  // The composed inputs steer the talker: fed its plain rows it would answer otherwise.
  {
    Rows rows;
    for (int32_t t : prompt) rows.push_back(row(talkerTable, static_cast<size_t>(t)));
    const std::vector<int32_t> plain =
        talkerRef->greedyRows(rows, kTalkerSteps + 1, [this](int32_t t) { return row(talkerTable, static_cast<size_t>(t)); });
    std::vector<uint32_t> composed;
    for (size_t i = 0; i < expected.size(); i += kCodes + 1) composed.push_back(expected[i]);
    EXPECT_EQ(composed.front(), static_cast<uint32_t>(plain.front()));
    EXPECT_NE(composed, std::vector<uint32_t>(plain.begin(), plain.end()));
  }

  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  TalkerStream stream;
  stream.table = &talkerTable;
  const std::vector<uint8_t> bytes = promptBytes();
  EXPECT_EQ(TevraDialog_embeddingTokenQuery(dialog, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                            TEVRA_DIALOG_SENTENCE_COMPLETE, TalkerStream::t2e, TalkerStream::callback,
                                            &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.ids, expected);
  // The code predictor's runs end inside the answer: only the outer answer begins and ends.
  ASSERT_FALSE(stream.codes.empty());
  EXPECT_EQ(stream.codes.front(), TEVRA_DIALOG_SENTENCE_BEGIN);
  EXPECT_EQ(stream.codes.back(), TEVRA_DIALOG_SENTENCE_END);
  for (size_t i = 1; i + 1 < stream.codes.size(); ++i) EXPECT_EQ(stream.codes[i], TEVRA_DIALOG_SENTENCE_CONTINUE) << i;
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
}

// One dialog, reset before each row. Pieces: 1 the talker's first token, then per talker
// step 15 code tokens and the talker's token (17, 33, ...). A pause is honoured after the
// next talker token is sampled (that token is held); a RESUME goes on from there with the
// paused query's count. An abort or the limit, also inside a code-predictor run, ends the
// answer with one END, and nothing follows it.
TEST_F(TalkerEndToEnd, PausedAbortedOrLimitedAnswersKeepTheStreamContract) {
  const std::vector<uint32_t> expected = referenceStream();
  ASSERT_FALSE(HasFailure()) << "the reference's choices must be clear first";
  const uint32_t limit = config["dialog"]["max-num-tokens"];
  ASSERT_EQ(expected.size(), limit);
  OwnedDialog dialog(config);
  ASSERT_NE(dialog.handle, nullptr);
  const std::string& error = innerError(dialog.handle);

  // The whole answer. The converter is asked first for the end token (the padding row of the
  // talker's steps), then for each talker token fed back: all but the last.
  {
    TalkerStream whole;
    ASSERT_EQ(ask(dialog.handle, whole), TEVRA_STATUS_SUCCESS) << error;
    EXPECT_EQ(whole.ids, expected);
    std::vector<int32_t> fedBack{kEos};
    for (size_t i = 0; i + 1 < expected.size(); i += kCodes + 1) fedBack.push_back(static_cast<int32_t>(expected[i]));
    EXPECT_EQ(whole.converted, fedBack);
  }

  struct PauseRow {
    size_t at;
    bool fromThread;
  };
  for (const PauseRow& row : {PauseRow{1, false}, PauseRow{5, false}, PauseRow{17, false}, PauseRow{40, false},
                              PauseRow{1, true}, PauseRow{5, true}, PauseRow{17, true}, PauseRow{40, true}}) {
    SCOPED_TRACE("paused at piece " + std::to_string(row.at) + (row.fromThread ? " from a thread" : ""));
    ASSERT_EQ(TevraDialog_reset(dialog.handle), TEVRA_STATUS_SUCCESS);
    TalkerStream paused;
    paused.signal = {dialog.handle, TEVRA_DIALOG_SIGNAL_PAUSE, row.at, row.fromThread};
    ASSERT_EQ(ask(dialog.handle, paused), TEVRA_STATUS_QUERY_PAUSED) << error;
    EXPECT_EQ(paused.signal.status, TEVRA_STATUS_SUCCESS);
    EXPECT_GE(paused.ids.size(), row.at);
    EXPECT_EQ(paused.ends(), 0u);
    TalkerStream resumed;
    ASSERT_EQ(ask(dialog.handle, resumed, TEVRA_DIALOG_SENTENCE_RESUME), TEVRA_STATUS_SUCCESS) << error;
    std::vector<uint32_t> joined = paused.ids;
    joined.insert(joined.end(), resumed.ids.begin(), resumed.ids.end());
    EXPECT_EQ(joined, expected);
    EXPECT_EQ(resumed.ends(), 1u);
    ASSERT_FALSE(resumed.codes.empty());
    EXPECT_EQ(resumed.codes.back(), TEVRA_DIALOG_SENTENCE_END);
  }

  // Stopped at piece k: k pieces of the answer, then END; the next answer is whole again.
  struct StopRow {
    const char* name;
    size_t k;
    bool abort;  // else the token limit
    bool fromThread;
  };
  for (const StopRow& row : {StopRow{"abort", 1, true, false}, StopRow{"abort", 5, true, false},
                             StopRow{"abort", 16, true, false}, StopRow{"abort from a thread", 5, true, true},
                             StopRow{"limit", 1, false, false}, StopRow{"limit", 5, false, false},
                             StopRow{"limit", 16, false, false}, StopRow{"limit", 17, false, false}}) {
    SCOPED_TRACE(std::string(row.name) + " at piece " + std::to_string(row.k));
    ASSERT_EQ(TevraDialog_reset(dialog.handle), TEVRA_STATUS_SUCCESS);
    TalkerStream stopped;
    if (row.abort) {
      stopped.signal = {dialog.handle, TEVRA_DIALOG_SIGNAL_ABORT, row.k, row.fromThread};
    } else {
      ASSERT_EQ(TevraDialog_setMaxNumTokens(dialog.handle, static_cast<uint32_t>(row.k)), TEVRA_STATUS_SUCCESS);
    }
    EXPECT_EQ(ask(dialog.handle, stopped), row.abort ? TEVRA_STATUS_QUERY_ABORTED : TEVRA_STATUS_SUCCESS) << error;
    EXPECT_EQ(stopped.ids, std::vector<uint32_t>(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(row.k)));
    EXPECT_EQ(stopped.ends(), 1u);
    ASSERT_FALSE(stopped.codes.empty());
    EXPECT_EQ(stopped.codes.back(), TEVRA_DIALOG_SENTENCE_END);
    EXPECT_EQ(stopped.codes.size(), row.k + 1);

    ASSERT_EQ(TevraDialog_setMaxNumTokens(dialog.handle, limit), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialog_reset(dialog.handle), TEVRA_STATUS_SUCCESS);
    TalkerStream next;
    ASSERT_EQ(ask(dialog.handle, next), TEVRA_STATUS_SUCCESS) << error;
    EXPECT_EQ(next.ids, expected);
  }
}

}  // namespace dialog_talker_e2e_test
}  // namespace
}  // namespace tevra::test
