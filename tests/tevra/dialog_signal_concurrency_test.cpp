// Signals from other threads against running queries: an abort mid-stream, a pause and its
// resume, a refused pause, an abort of a batch, and stress runs for the thread sanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Dialog.hpp"
#include "dunmar/dialogs/DialogFactory.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace dialog_signal_concurrency_test {

using nlohmann::json;
using Piece = std::pair<std::string, int>;

// The basic kind without pause and resume.
class NoPauseDialog : public dunmar::BasicDialog {
 public:
  using dunmar::BasicDialog::BasicDialog;
  // Refusing here is what makes a pause signal to this kind come back as
  // TEVRA_STATUS_ERROR_INVALID_ARGUMENT, which the refused-pause test relies on.
  bool supportsPauseResume() override { return false; }
};

// Holds one config and one dialog per test. A test calls make() first, since the handle and
// m_dialog are null until then.
class DialogSignal : public ::testing::Test {
 protected:
  // Builds the dialog on a scripted backend, so the text of each answer is known in advance. A
  // non-null `kind` registers NoPauseDialog under that name and selects it; a null `batchScript`
  // leaves the backend with the single-query script alone.
  void make(const std::string& script, const char* kind = nullptr, uint32_t contextSize = 64,
            const json& batchScript = json()) {
    json backend = {{"script", spell(script)}};
    if (!batchScript.is_null()) backend["batch-script"] = batchScript;
    setScriptedBackend(backend);
    m_config = m_fixture.makeConfig(m_fixture.config(json::object(), json::object(), contextSize));
    if (kind != nullptr) {
      dunmar::detail::registerTestDialogKind(
          kind, [](const std::shared_ptr<dunmar::Env>& env, const std::string& name, const json& config) {
            return std::unique_ptr<dunmar::Dialog>(new NoPauseDialog(env, name, config));
          });
      // The type is written into the stored config in place, so this has to come before
      // TevraDialog_create, which builds the dialog from that config.
      Dialog::Config::get(reinterpret_cast<uint64_t>(m_config))->getJson()["dialog"]["type"] = kind;
    }
    ASSERT_EQ(TevraDialog_create(m_config, &m_handle), TEVRA_STATUS_SUCCESS);
    m_dialog = Dialog::get(reinterpret_cast<uint64_t>(m_handle));
  }
  void TearDown() override {
    // The fixture's own reference goes first, so that it does not keep the dialog alive past the
    // freeing of its handle; the config goes last.
    m_dialog.reset();
    if (m_handle != nullptr) TevraDialog_free(m_handle);
    if (m_config != nullptr) TevraDialogConfig_free(m_config);
  }
  Tevra_Status_t ask(TextStream& stream, TevraDialog_SentenceCode_t code = TEVRA_DIALOG_SENTENCE_COMPLETE) {
    // A resume carries on the paused answer and has no prompt of its own, hence the null text.
    return TevraDialog_query(m_handle, code == TEVRA_DIALOG_SENTENCE_RESUME ? nullptr : "q", code,
                             &TextStream::callback, &stream);
  }

  DialogApiFixture m_fixture;
  TevraDialogConfig_Handle_t m_config = nullptr;
  TevraDialog_Handle_t m_handle = nullptr;
  std::shared_ptr<Dialog> m_dialog;
};

// A stream whose first piece waits until another thread has sent a signal.
struct SignalledStream {
  Dialog* dialog;
  int32_t action;
  std::vector<Piece> pieces;
  // 99 is none of the statuses the tests compare with, so a callback that did not run shows up as
  // a failed expectation.
  int32_t signalResult = 99;

  static void callback(const char* text, TevraDialog_SentenceCode_t code, const void* user) {
    auto* self = static_cast<SignalledStream*>(const_cast<void*>(user));
    self->pieces.emplace_back(text, code);
    // Pieces after the first are recorded without a signal, so each query gets one signal at a
    // known point of its answer.
    if (self->pieces.size() != 1) return;
    std::atomic<bool> sent{false};
    // The query's callback stays blocked until signal() has returned on the other thread. So
    // signal() must not wait for the running query: if it did, neither thread could go on and the
    // test would hang.
    std::thread signaller([&] {
      self->signalResult = self->dialog->signal(self->action);
      // The release store pairs with the acquire load in the wait below, so the plain write to
      // signalResult is visible once the loop ends.
      sent.store(true, std::memory_order_release);
    });
    while (!sent.load(std::memory_order_acquire)) std::this_thread::yield();
    // The thread refers to `sent` and `self` by reference, so it must be finished before this
    // frame goes away.
    signaller.join();
  }
};

TEST_F(DialogSignal, AbortMidStreamDeliversThePieceThenTheEnd) {
  make("abcdefghij");
  SignalledStream stream{m_dialog.get(), TEVRA_DIALOG_SIGNAL_ABORT, {}};
  EXPECT_EQ(TevraDialog_query(m_handle, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, &SignalledStream::callback, &stream),
            TEVRA_STATUS_QUERY_ABORTED);
  EXPECT_EQ(stream.signalResult, TEVRA_STATUS_SUCCESS);
  // The abort arrives inside the callback for "a", and the query sees it before delivering "b":
  // one piece, then the empty closing piece with code 3.
  EXPECT_EQ(stream.pieces, (std::vector<Piece>{{"a", 1}, {"", 3}}));

  // The flag went with that query.
  TextStream next;
  EXPECT_EQ(ask(next), TEVRA_STATUS_SUCCESS);
  // The text goes on at "b", so the aborted query neither used up a further letter nor left "a" to
  // be repeated.
  EXPECT_EQ(next.text(), "bcdefghij");
}

TEST_F(DialogSignal, AbortWithoutAQueryChangesNothing) {
  make("ab");
  // With no query running the abort is accepted but not kept: the query below still delivers the
  // whole "ab" and reports success.
  EXPECT_EQ(m_dialog->signal(TEVRA_DIALOG_SIGNAL_ABORT), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(m_dialog->signal(7), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  TextStream stream;
  EXPECT_EQ(ask(stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.text(), "ab");
}

TEST_F(DialogSignal, PauseMidStreamThenResume) {
  make("abcdef");
  SignalledStream stream{m_dialog.get(), TEVRA_DIALOG_SIGNAL_PAUSE, {}};
  EXPECT_EQ(TevraDialog_query(m_handle, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, &SignalledStream::callback, &stream),
            TEVRA_STATUS_QUERY_PAUSED);
  EXPECT_EQ(stream.signalResult, TEVRA_STATUS_SUCCESS);

  TextStream resumed;
  EXPECT_EQ(ask(resumed, TEVRA_DIALOG_SENTENCE_RESUME), TEVRA_STATUS_SUCCESS);
  std::string all;
  // How many pieces came before the pause is left open. What must hold is that both parts joined
  // give "abcdef", with no letter lost or doubled at the seam.
  for (const auto& [text, code] : stream.pieces) all += text;
  EXPECT_EQ(all + resumed.text(), "abcdef");
  ASSERT_FALSE(resumed.pieces.empty());
  EXPECT_EQ(resumed.pieces.back(), (Piece{"", 3}));

  // Nothing of the pause is left for the next query.
  TextStream next;
  EXPECT_EQ(ask(next), TEVRA_STATUS_SUCCESS);
}

TEST_F(DialogSignal, RefusedPauseLeavesNoFlagBehind) {
  make("abcd", "no-pause");
  SignalledStream stream{m_dialog.get(), TEVRA_DIALOG_SIGNAL_PAUSE, {}};
  EXPECT_EQ(TevraDialog_query(m_handle, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, &SignalledStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.signalResult, TEVRA_STATUS_ERROR_INVALID_ARGUMENT);
  // The refusal does not depend on a running query: the idle dialog gives the same status.
  EXPECT_EQ(m_dialog->signal(TEVRA_DIALOG_SIGNAL_PAUSE), TEVRA_STATUS_ERROR_INVALID_ARGUMENT);

  TextStream next;
  EXPECT_EQ(ask(next), TEVRA_STATUS_SUCCESS);
}

// `codes` belongs to one query, while `pieces` points to a total shared by all queries of the
// test.
struct CountingStream {
  std::atomic<int>* pieces;
  std::vector<int> codes;
  static void callback(const char*, TevraDialog_SentenceCode_t code, const void* user) {
    auto* self = static_cast<CountingStream*>(const_cast<void*>(user));
    self->codes.push_back(code);
    // Relaxed order is enough because no other data is published through this counter.
    self->pieces->fetch_add(1, std::memory_order_relaxed);
  }
};

TEST_F(DialogSignal, AbortsRacingQueriesAlwaysEndTheirStreams) {
  std::string script;
  // 40 × 26 = 1040 letters, more than the 30 × 20 = 600 that the queries below can take at their
  // token limit, so the script does not run out.
  for (int i = 0; i < 40; ++i) script += "abcdefghijklmnopqrstuvwxyz";
  make(script, nullptr, 2048);
  m_dialog->setMaxNumTokens(20);
  std::atomic<bool> done{false};
  std::atomic<int> pieces{0};
  std::thread signaller([&] {
    while (!done.load(std::memory_order_acquire)) {
      m_dialog->signal(TEVRA_DIALOG_SIGNAL_ABORT);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 30; ++i) {
    CountingStream stream{&pieces, {}};
    const Tevra_Status_t status =
        TevraDialog_query(m_handle, "q", TEVRA_DIALOG_SENTENCE_COMPLETE, &CountingStream::callback, &stream);
    // Where an abort lands is a matter of timing: one that falls between two queries is dropped,
    // and one that falls within a query ends it. Both results are right; the closing END is
    // required either way.
    EXPECT_TRUE(status == TEVRA_STATUS_SUCCESS || status == TEVRA_STATUS_QUERY_ABORTED) << status;
    ASSERT_FALSE(stream.codes.empty());
    EXPECT_EQ(stream.codes.back(), TEVRA_DIALOG_SENTENCE_END);
  }
  // The flag has to be set before the join, as the signaller loops until it sees it.
  done.store(true, std::memory_order_release);
  signaller.join();
  EXPECT_GT(pieces.load(), 0);
}

// A batch stream that records every call; at its `signalAt`-th piece for the first row it
// waits until another thread has sent an abort.
struct BatchRecorder {
  Dialog* dialog;
  // Counted from 1, so 0 means that the recorder sends no abort itself.
  size_t signalAt;
  std::vector<std::tuple<std::string, int, int>> calls;  // text, code, row
  size_t firstRowPieces = 0;

  // The user data of one row. It leads the static callback back to the shared recorder and tells
  // it which row the text belongs to.
  struct Row {
    BatchRecorder* recorder;
    int index;
  };
  static void callback(const char* text, TevraDialog_SentenceCode_t code, const void* user) {
    const auto* row = static_cast<const Row*>(user);
    BatchRecorder* self = row->recorder;
    self->calls.emplace_back(text, code, row->index);
    // The order of the tests matters: the counter goes up just for pieces of row 0 that are not
    // its END. With signalAt 2, "a" makes it 1 and returns, "b" makes it 2 and goes on to signal.
    if (row->index != 0 || code == TEVRA_DIALOG_SENTENCE_END || ++self->firstRowPieces != self->signalAt) return;
    std::atomic<bool> sent{false};
    std::thread signaller([&] {
      self->dialog->signal(TEVRA_DIALOG_SIGNAL_ABORT);
      sent.store(true, std::memory_order_release);
    });
    while (!sent.load(std::memory_order_acquire)) std::this_thread::yield();
    signaller.join();
  }
  Tevra_Status_t ask(TevraDialog_Handle_t handle) {
    const char* prompts[] = {"p", "q", "r"};
    // These rows live on this frame, so the pointers handed out in `users` are valid only until
    // the batch call returns.
    const Row rows[] = {{this, 0}, {this, 1}, {this, 2}};
    const void* users[] = {&rows[0], &rows[1], &rows[2]};
    return TevraDialog_batchQuery(handle, prompts, 3, TEVRA_DIALOG_SENTENCE_COMPLETE, &callback, users);
  }
};

// An abort noticed at the second step: that step is still delivered to every unfinished row
// (the row that ended at its end token stays silent), then the batch is closed once, with the
// first row's user data, and nothing follows. The next batch runs with the flag clear.
TEST_F(DialogSignal, BatchAbortMidStreamDeliversTheStepThenClosesOnce) {
  make("a", nullptr, 256, {spell("abcdef"), {charToken('x'), kEosToken}, spell("uvwxyz")});
  BatchRecorder recorder{m_dialog.get(), 2, {}};
  EXPECT_EQ(recorder.ask(m_handle), TEVRA_STATUS_QUERY_ABORTED);
  using Call = std::tuple<std::string, int, int>;
  // Step one gives a, x, u. The abort goes out during "b", row 0's second piece, yet "v" of the
  // same step still follows; "c" and "w" do not. Batch pieces carry code 2 from the first step on,
  // where a single query opens with 1.
  EXPECT_EQ(recorder.calls, (std::vector<Call>{{"a", 2, 0}, {"x", 2, 1}, {"u", 2, 2}, {"b", 2, 0}, {"v", 2, 2},
                                                {"", 3, 0}}));

  BatchRecorder next{m_dialog.get(), 0, {}};
  EXPECT_EQ(next.ask(m_handle), TEVRA_STATUS_SUCCESS);
  ASSERT_FALSE(next.calls.empty());
  EXPECT_EQ(next.calls.back(), (Call{"", 3, 0}));
}

// Aborts racing batch queries: whenever the abort lands, every batch ends with exactly one
// closing END, its last call, and reports either success or the abort.
TEST_F(DialogSignal, AbortsRacingBatchesAlwaysCloseThemOnce) {
  std::string script;
  for (int i = 0; i < 40; ++i) script += "abcdefghijklmnopqrstuvwxyz";
  // Each row has 1040 letters, and 20 batches of up to 20 tokens take at most 400 of them, so a
  // row does not end by running out of script.
  make("a", nullptr, 2048, {spell(script), spell(script), spell(script)});
  m_dialog->setMaxNumTokens(20);
  std::atomic<bool> done{false};
  std::thread signaller([&] {
    while (!done.load(std::memory_order_acquire)) {
      m_dialog->signal(TEVRA_DIALOG_SIGNAL_ABORT);
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 20; ++i) {
    // signalAt is 0 because the aborts come from the racing thread here, not from the callback.
    BatchRecorder recorder{m_dialog.get(), 0, {}};
    const Tevra_Status_t status = recorder.ask(m_handle);
    EXPECT_TRUE(status == TEVRA_STATUS_SUCCESS || status == TEVRA_STATUS_QUERY_ABORTED) << status;
    ASSERT_FALSE(recorder.calls.empty());
    EXPECT_EQ(std::get<1>(recorder.calls.back()), TEVRA_DIALOG_SENTENCE_END);
    EXPECT_EQ(std::get<2>(recorder.calls.back()), 0);
    const auto ends = std::count_if(recorder.calls.begin(), recorder.calls.end(), [](const auto& c) {
      return std::get<1>(c) == TEVRA_DIALOG_SENTENCE_END;
    });
    // Together with the check of the last call, a count of one rules out an earlier END for any of
    // the three rows.
    EXPECT_EQ(ends, 1);
  }
  done.store(true, std::memory_order_release);
  signaller.join();
}

}  // namespace dialog_signal_concurrency_test
}  // namespace
}  // namespace tevra::test
