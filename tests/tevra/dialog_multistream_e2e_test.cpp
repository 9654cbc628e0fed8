// The "multistream" kind on the real NPU engine over the simulated backend, through the C
// interface: every stream is the CPU reference's greedy continuation of the prompt and its
// first token, and an abort signalled from another thread ends the query at the next stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <atomic>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_multistream_e2e_test {

using nlohmann::json;
using namespace e2e;
using Piece = std::pair<std::string, int>;

constexpr int kStreams = 3;
// The dialog's context: room for a few dozen tokens per stream after the prompt.
constexpr uint32_t kContext = 96;

class MultiStreamE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(m_f, json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_f, m_side);
    m_config = m_f.dialogConfig;
    m_config["dialog"]["type"] = "multistream";
    m_config["dialog"]["context"]["size"] = kContext;
    m_config["dialog"]["multistream"] = {{"version", 1}, {"n-streams", kStreams}, {"p-threshold", 0.0}};
  }

  // Whether the reference's best kStreams first tokens after `conversation` win by clear
  // margins (over the next one too), so the branching cannot depend on rounding.
  bool clearBranching(const std::vector<int32_t>& conversation, std::vector<int32_t>& firsts) const {
    const std::vector<float> row = m_side.model->decode(conversation).back();
    std::vector<int32_t> order(row.size());
    std::iota(order.begin(), order.end(), 0);
    std::partial_sort(order.begin(), order.begin() + kStreams + 1, order.end(),
                      [&](int32_t a, int32_t b) { return row[a] > row[b]; });
    float top = 0;
    for (float x : row) top = std::max(top, std::fabs(x));
    const double tolerance = 2 * m_side.logitsScale + 1e-3 * top;
    for (int i = 0; i < kStreams; ++i) {
      if (row[order[i]] - row[order[i + 1]] <= 2 * tolerance || order[i] == kEos) return false;
    }
    firsts.assign(order.begin(), order.begin() + kStreams);
    return true;
  }

  // Whether every greedy choice along `stream` (after `conversation`) wins clearly.
  bool clearAnswer(const std::vector<int32_t>& conversation, const std::vector<int32_t>& stream) const {
    std::vector<int32_t> all = conversation;
    all.insert(all.end(), stream.begin(), stream.end());
    const auto logits = m_side.model->decode(all);
    for (size_t p = conversation.size(); p + 1 < all.size(); ++p) {
      std::vector<float> sorted = logits[p];
      float top = 0;
      for (float x : sorted) top = std::max(top, std::fabs(x));
      const double tolerance = 2 * m_side.logitsScale + 1e-3 * top;
      std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
      if (sorted[0] - sorted[1] <= 2 * tolerance) return false;
    }
    return true;
  }

  // The first of a few prompts whose branching and streams are clear.
  std::string pickPrompt(std::vector<int32_t>& conversation, std::vector<int32_t>& firsts) const {
    for (const char* prompt : {"Once upon a time", "The end came at last", "Hello there", "A cat sat", "Why?",
                               "In the beginning", "It was late"}) {
      conversation = firstTurn(*m_side.text, prompt);
      if (!clearBranching(conversation, firsts)) continue;
      bool clear = true;
      for (const auto& stream : schedule(conversation, firsts)) clear = clear && clearAnswer(conversation, stream);
      if (clear) return prompt;
    }
    ADD_FAILURE() << "no prompt with a clear branching";
    return {};
  }

  // The streams the dialog must deliver, in delivery order (see schedule), with the margins
  // of every choice asserted.
  std::vector<std::vector<int32_t>> expectedStreams(const std::vector<int32_t>& conversation,
                                                    const std::vector<int32_t>& firsts) const {
    const std::vector<std::vector<int32_t>> delivered = schedule(conversation, firsts);
    for (const auto& stream : delivered) {
      std::vector<int32_t> start = conversation;
      start.push_back(stream.front());
      const std::vector<int32_t> answer =
          referenceAnswer(*m_side.model, start, m_side.logitsScale, static_cast<int>(stream.size() - 1));
      EXPECT_TRUE(std::equal(answer.begin(), answer.end(), stream.begin() + 1));
    }
    return delivered;
  }

  // Each first token continued greedily while the shared context has room for a step of all
  // live streams, a stream leaving at its end token.
  std::vector<std::vector<int32_t>> schedule(const std::vector<int32_t>& conversation,
                                             const std::vector<int32_t>& firsts) const {
    std::vector<std::vector<int32_t>> continued(kStreams);
    size_t horizon = (kContext - conversation.size()) / kStreams + 2;
    const auto tokenAt = [&](int s, size_t i) {
      while (continued[s].size() <= i) {
        horizon = std::min<size_t>(std::max(horizon, i + 1) * 2, kContext - conversation.size());
        std::vector<int32_t> start = conversation;
        start.push_back(firsts[s]);
        const std::vector<int32_t> all = m_side.model->greedy(start, static_cast<int>(horizon));
        continued[s].assign(all.begin() + static_cast<std::ptrdiff_t>(conversation.size()), all.end());
      }
      return continued[s][i];
    };
    std::vector<std::vector<int32_t>> delivered;
    std::vector<int> active(kStreams);
    std::iota(active.begin(), active.end(), 0);
    std::vector<size_t> length(kStreams, 1);
    size_t nPast = conversation.size();
    const auto taken = [&](int s) {
      tokenAt(s, length[s] - 1);
      return std::vector<int32_t>(continued[s].begin(), continued[s].begin() + static_cast<std::ptrdiff_t>(length[s]));
    };
    while (!active.empty()) {
      if (kContext < nPast + active.size()) {
        for (int s : active) delivered.push_back(taken(s));
        break;
      }
      nPast += active.size();
      std::vector<int> next;
      for (int s : active) {
        ++length[s];
        if (tokenAt(s, length[s] - 1) == kEos) {
          delivered.push_back(taken(s));
        } else {
          next.push_back(s);
        }
      }
      active = next;
    }
    return delivered;
  }

  Fixture m_f;
  ReferenceSide m_side;
  json m_config;
};

TEST_F(MultiStreamE2e, EveryStreamIsTheReferenceContinuationOfItsFirstToken) {
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(m_config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  std::vector<int32_t> conversation, firsts;
  const std::string prompt = pickPrompt(conversation, firsts);
  const std::vector<std::vector<int32_t>> streams = expectedStreams(conversation, firsts);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(streams.size(), static_cast<size_t>(kStreams));

  TextStream stream;
  ASSERT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
            TEVRA_STATUS_SUCCESS);
  std::vector<Piece> expected;
  for (const auto& s : streams) expected.emplace_back(m_side.text->text(s) + "\n", TEVRA_DIALOG_SENTENCE_CONTINUE);
  expected.emplace_back("\n", TEVRA_DIALOG_SENTENCE_END);
  EXPECT_EQ(stream.pieces, expected);
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

// The first delivered stream waits for an abort signalled from another thread; the query then
// ends there: the stream, the interface's END and nothing more.
struct AbortingStream {
  TevraDialog_Handle_t dialog = nullptr;
  std::vector<Piece> pieces;
  Tevra_Status_t signalResult = TEVRA_STATUS_ERROR_GENERAL;

  static void callback(const char* text, TevraDialog_SentenceCode_t code, const void* user) {
    auto* self = static_cast<AbortingStream*>(const_cast<void*>(user));
    self->pieces.emplace_back(text, code);
    if (self->pieces.size() != 1) return;
    std::atomic<bool> sent{false};
    std::thread signaller([&] {
      self->signalResult = TevraDialog_signal(self->dialog, TEVRA_DIALOG_SIGNAL_ABORT);
      sent.store(true, std::memory_order_release);
    });
    while (!sent.load(std::memory_order_acquire)) std::this_thread::yield();
    signaller.join();
  }
};

TEST_F(MultiStreamE2e, AnAbortFromAnotherThreadEndsTheQueryAtTheNextStream) {
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(m_config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  std::vector<int32_t> conversation, firsts;
  const std::string prompt = pickPrompt(conversation, firsts);
  const std::vector<std::vector<int32_t>> streams = expectedStreams(conversation, firsts);
  ASSERT_FALSE(HasFailure());

  AbortingStream stream;
  stream.dialog = dialog;
  EXPECT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, &AbortingStream::callback,
                              &stream),
            TEVRA_STATUS_QUERY_ABORTED);
  EXPECT_EQ(stream.signalResult, TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.pieces, (std::vector<Piece>{{m_side.text->text(streams.front()) + "\n", TEVRA_DIALOG_SENTENCE_CONTINUE},
                                               {"", TEVRA_DIALOG_SENTENCE_END}}));
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_multistream_e2e_test
}  // namespace
}  // namespace tevra::test
