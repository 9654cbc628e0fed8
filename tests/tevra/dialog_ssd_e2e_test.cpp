// The "ssd-q1" kind on the real NPU engine over the simulated backend, whose decoder reads
// forecast ids: the text query answers with exactly the CPU reference's greedy tokens over the
// real tokens (positions from 0, the forecast prefix unseen) for every tree shape; a saved
// dialog restored into a new one continues identically; with two streams each stream is the
// reference's continuation of the prompt and its first token. A pause on the answer's last
// piece stops nothing; on a model 16 wide, whose steps split the tree, a pause and its resume
// give the uninterrupted answer. Every tree's first answer takes fewer engine steps than tokens
// and shows forecast drafts both taken and refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "DialogKinds.hpp"
#include "DialogPauseCases.hpp"
#include "SpeculativeSteps.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "reference/RefModel.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogTestAccess.hpp"

namespace tevra::test {
namespace {
namespace dialog_ssd_e2e_test {

using nlohmann::json;
using namespace e2e;
using namespace e2e::ssd;

const std::string kPrompts[] = {"Once upon a time", " The end came at last"};

class SsdEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(m_fixture, modelChanges());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_fixture, m_side);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_FATAL_FAILURE(makeForecastPrefix());
  }

  // Laid over the model's description.
  virtual json modelChanges() const { return {{"forecast", kForecastIds}}; }

  void makeForecastPrefix() { ssd::makeForecastPrefix(m_fixture); }

  std::filesystem::path prefixDir() const { return ssd::prefixDir(m_fixture); }

  json ssdConfig(const json& branches, int streams = 1) const { return ssd::ssdConfig(m_fixture, branches, streams); }

  // The reference's answer to the next prompt of `conversation` (extended by both).
  std::vector<int32_t> answer(std::vector<int32_t>& conversation, const std::string& prompt) {
    if (!conversation.empty()) conversation.push_back(kEos);
    conversation.push_back(kBos);
    const std::vector<int32_t> promptTokens = m_side.text->encode(prompt);
    conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
    std::vector<int32_t> out = referenceAnswer(*m_side.model, conversation, m_side.logitsScale);
    conversation.insert(conversation.end(), out.begin(), out.end());
    return out;
  }

  void create(const json& config, TevraDialogConfig_Handle_t& handle, TevraDialog_Handle_t& dialog) {
    ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  }

  // A text query whose pieces must be `expected`'s, closed by END.
  void expectAnswer(TevraDialog_Handle_t dialog, const std::string& prompt, const std::vector<int32_t>& expected) {
    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
              TEVRA_STATUS_SUCCESS)
        << ssdOf(dialog).m_lastError;
    ASSERT_FALSE(stream.pieces.empty());
    EXPECT_EQ(stream.pieces.back().second, TEVRA_DIALOG_SENTENCE_END);
    EXPECT_EQ(answerPieces(stream), m_side.text->pieces(expected));
  }

  // The engine's steps (process calls) since its creation.
  static uint64_t engineSteps(TevraDialog_Handle_t dialog) {
    return dunmar::DialogTestAccess::engines(ssdOf(dialog)).at("primary")->getKpis().process.count;
  }

  static dunmar::SelfSpecDecDialog& ssdOf(TevraDialog_Handle_t dialog) {
    return dynamic_cast<dunmar::SelfSpecDecDialog&>(tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner());
  }

  Fixture m_fixture;
  ReferenceSide m_side;
};

TEST_F(SsdEndToEnd, AnswersWithTheReferenceForEveryTreeAndContinuesAfterARestore) {
  std::vector<int32_t> conversation;
  const std::vector<int32_t> answer1 = answer(conversation, kPrompts[0]);
  const std::vector<int32_t> answer2 = answer(conversation, kPrompts[1]);
  ASSERT_EQ(answer1.size(), static_cast<size_t>(kAnswerTokens));
  // The plain dialog's answer and time, beside which the report keeps each tree's.
  double plainSeconds = 0;
  {
    TevraDialogConfig_Handle_t handle = nullptr;
    TevraDialog_Handle_t dialog = nullptr;
    ASSERT_NO_FATAL_FAILURE(create(m_fixture.dialogConfig, handle, dialog));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(expectAnswer(dialog, kPrompts[0], answer1));
    plainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  }
  for (const json& branches : {json::array({3}), json::array({3, 2}), json::array({2, 2})}) {
    SCOPED_TRACE(branches.dump());
    const json config = ssdConfig(branches);
    TevraDialogConfig_Handle_t handle = nullptr;
    TevraDialog_Handle_t dialog = nullptr;
    ASSERT_NO_FATAL_FAILURE(create(config, handle, dialog));
    const uint64_t stepsBefore = engineSteps(dialog);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(expectAnswer(dialog, kPrompts[0], answer1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The prompt's step, then steps of up to one token per level and the next one.
    const uint64_t taken = engineSteps(dialog) - stepsBefore;
    EXPECT_LT(taken, answer1.size());
    ASSERT_GE(taken, 1u);
    const SpeculativeSteps steps{1, answer1.size(), taken - 1, branches.size() + 1};
    EXPECT_TRUE(steps.draftsTaken()) << steps;
    EXPECT_TRUE(steps.draftsRefused()) << steps;
    std::string shape;
    for (const auto& b : branches) shape += std::to_string(b.get<int>());
    RecordProperty("tokens_per_step_" + shape,
                   fmt::format("{:.2f}", dunmar::DialogTestAccess::kpis(ssdOf(dialog)).acceptanceRate));
    RecordProperty("time_over_plain_" + shape, fmt::format("{:.2f}", seconds / plainSeconds));
    // The cache holds the forecast prefix, <s>, the prompt and every answer token but the
    // last, which was sampled only.
    const dunmar::SelfSpecDecDialog& ssd = ssdOf(dialog);
    EXPECT_EQ(ssd.counters().nPast, kPrefix + 1 + m_side.text->encode(kPrompts[0]).size() + answer1.size() - 1);

    const std::filesystem::path saved = m_fixture.dir.path() / "saved";
    std::filesystem::remove_all(saved);
    ASSERT_EQ(TevraDialog_save(dialog, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
    TevraDialogConfig_Handle_t handle2 = nullptr;
    TevraDialog_Handle_t restored = nullptr;
    ASSERT_NO_FATAL_FAILURE(create(config, handle2, restored));
    ASSERT_EQ(TevraDialog_restore(restored, saved.string().c_str()), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(ssdOf(restored).counters().nPast, ssd.counters().nPast);
    {
      SCOPED_TRACE("second query");
      ASSERT_NO_FATAL_FAILURE(expectAnswer(dialog, kPrompts[1], answer2));
    }
    {
      SCOPED_TRACE("second query, restored");
      ASSERT_NO_FATAL_FAILURE(expectAnswer(restored, kPrompts[1], answer2));
    }
    EXPECT_EQ(TevraDialog_free(restored), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(handle2), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  }
}

// Two streams: the reference's two best first tokens (margins asserted) each continue
// greedily. The end token is one both continuations reach early, so that each stream ends
// well inside the context and is delivered whole.
TEST_F(SsdEndToEnd, TwoStreamsAreEachTheReferenceContinuationOfTheirFirstToken) {
  // The first prompt whose best three first tokens are apart by the margin (the streams are
  // the best two).
  std::string prompt;
  std::vector<int32_t> conversation, order;
  for (const char* candidate : {"Once upon a time", " The end came at last", "Hello there", "A quiet river"}) {
    conversation = firstTurn(*m_side.text, candidate);
    const std::vector<float> last = m_side.model->decode(conversation).back();
    order.resize(last.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    std::partial_sort(order.begin(), order.begin() + 3, order.end(), [&](int32_t a, int32_t b) {
      return last[static_cast<size_t>(a)] > last[static_cast<size_t>(b)];
    });
    const auto at = [&](size_t i) { return last[static_cast<size_t>(order[i])]; };
    const double tolerance = 2 * m_side.logitsScale + 1e-3 * std::fabs(at(0));
    if (at(0) - at(1) > 2 * tolerance && at(1) - at(2) > 2 * tolerance) {
      prompt = candidate;
      break;
    }
  }
  ASSERT_FALSE(prompt.empty()) << "no prompt with clear first tokens";
  constexpr int kLonger = 48;
  std::vector<std::vector<int32_t>> continuations;
  for (int s = 0; s < 2; ++s) {
    std::vector<int32_t> c = conversation;
    c.push_back(order[static_cast<size_t>(s)]);
    const std::vector<int32_t> all = m_side.model->greedy(c, kLonger);
    // Up to the first choice whose margin is thin (the stream must end before it).
    const auto logits = m_side.model->decode(all);
    size_t clear = c.size();
    for (; clear < all.size(); ++clear) {
      std::vector<float> row = logits[clear - 1];
      std::partial_sort(row.begin(), row.begin() + 2, row.end(), std::greater<float>());
      if (row[0] - row[1] <= 2 * (2 * m_side.logitsScale + 1e-3 * std::fabs(row[0]))) break;
    }
    continuations.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(c.size()),
                               all.begin() + static_cast<std::ptrdiff_t>(clear));
  }
  // The end token both reach soonest (neither first token, no special id).
  int32_t end = -1;
  size_t best = kLonger;
  for (int32_t t = 0; t < kBos; ++t) {
    if (t == order[0] || t == order[1]) continue;
    size_t reach = 0;
    for (const std::vector<int32_t>& c : continuations) {
      const auto at = std::find(c.begin(), c.end(), t);
      reach = std::max(reach, at == c.end() ? size_t{kLonger} : static_cast<size_t>(at - c.begin()));
    }
    if (reach < best) {
      best = reach;
      end = t;
    }
  }
  ASSERT_GE(end, 0) << "no common token in the continuations: another prompt is needed";
  std::vector<std::string> expected;
  for (int s = 0; s < 2; ++s) {
    std::vector<int32_t> stream{order[static_cast<size_t>(s)]};
    const std::vector<int32_t>& c = continuations[static_cast<size_t>(s)];
    // The stream's part, its margins asserted.
    std::vector<int32_t> start = conversation;
    start.push_back(stream.front());
    const auto length = static_cast<int>(std::find(c.begin(), c.end(), end) - c.begin()) + 1;
    const std::vector<int32_t> part = referenceAnswer(*m_side.model, start, m_side.logitsScale, length);
    stream.insert(stream.end(), part.begin(), part.end());
    expected.push_back(m_side.text->text(stream) + "\n");
  }
  std::sort(expected.begin(), expected.end());

  // [3] and [2, 1] fit one run of the largest graph (AR-32); [3, 2] takes 2 × 30 positions,
  // two runs, whose commit keeps positions of both.
  for (const json& branches : {json::array({3}), json::array({2, 1}), json::array({3, 2})}) {
    SCOPED_TRACE(branches.dump());
    json config = ssdConfig(branches, 2);
    config["dialog"]["context"]["eos-token"] = end;
    TevraDialogConfig_Handle_t handle = nullptr;
    TevraDialog_Handle_t dialog = nullptr;
    ASSERT_NO_FATAL_FAILURE(create(config, handle, dialog));
    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
              TEVRA_STATUS_SUCCESS)
        << ssdOf(dialog).m_lastError;
    ASSERT_FALSE(stream.pieces.empty());
    EXPECT_EQ(stream.pieces.back(), (std::pair<std::string, int>{"\n", TEVRA_DIALOG_SENTENCE_END}));
    std::string shape;
    for (const auto& b : branches) shape += std::to_string(b.get<int>());
    RecordProperty("two_streams_tokens_per_step_" + shape,
                   fmt::format("{:.2f}", dunmar::DialogTestAccess::kpis(ssdOf(dialog)).acceptanceRate));
    std::vector<std::string> delivered = answerPieces(stream);
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  }
}

// A pause signalled on the token limit's piece, or on the END of an answer ended by its end
// token, stops nothing: the query is complete. (A pause on the piece before the end token
// holds the answer when the end token comes in the next tree step.)
TEST_F(SsdEndToEnd, PauseOnTheLastPieceStopsNothing) {
  constexpr uint32_t kLimit = 8;
  std::vector<int32_t> conversation;
  const std::vector<int32_t> answer1 = answer(conversation, kPrompts[0]);
  ASSERT_EQ(std::count(answer1.begin(), answer1.end(), kEos), 0) << "the reference ends early";
  struct Row {
    const char* name;
    bool beforeEnd;  // the answer ends with its end token; else at the token limit
    bool fromThread;
  };
  for (const Row& row : {Row{"pause on the limit's piece", false, false},
                         Row{"pause on the limit's piece, from a thread", false, true},
                         Row{"pause on the END of the end token", true, false}}) {
    SCOPED_TRACE(row.name);
    json config = ssdConfig(json::array({3}));
    std::vector<int32_t> expected(answer1.begin(), answer1.begin() + kLimit);
    if (row.beforeEnd) {
      // The first token that the answer has not had before, a few pieces in, ends it.
      size_t end = 3;
      while (std::count(answer1.begin(), answer1.begin() + static_cast<std::ptrdiff_t>(end), answer1[end]) != 0) ++end;
      config["dialog"]["context"]["eos-token"] = answer1[end];
      expected.assign(answer1.begin(), answer1.begin() + static_cast<std::ptrdiff_t>(end));
    }
    OwnedDialog dialog(config);
    ASSERT_NE(dialog.handle, nullptr);
    if (!row.beforeEnd) {
      ASSERT_EQ(TevraDialog_setMaxNumTokens(dialog.handle, kLimit), TEVRA_STATUS_SUCCESS);
    }
    expectCompleteDespiteALatePause(dialog.handle, kPrompts[0], m_side.text->pieces(expected),
                                    expected.size() + (row.beforeEnd ? 1 : 0), row.fromThread);
  }
}

// The model 16 wide: a tree step of more positions than that runs in parts.
class SsdNarrowEndToEnd : public SsdEndToEnd {
 protected:
  json modelChanges() const override { return {{"forecast", kForecastIds}, {"ar", {1, 16}}}; }
};

// The pause asks the engine to pause too; the dialog honours it between its own steps, and
// the resumed query's split steps run whole.
TEST_F(SsdNarrowEndToEnd, PauseAndResumeGiveTheUninterruptedAnswer) {
  std::vector<int32_t> conversation;
  const std::vector<int32_t> answer1 = answer(conversation, kPrompts[0]);
  const std::vector<std::string> expected = m_side.text->pieces(answer1);
  struct Row {
    json branches;
    size_t pauseAt;
    bool fromThread;
  };
  for (const Row& row : {Row{json::array({2, 2}), 4, false}, Row{json::array({2, 2}), 4, true},
                         Row{json::array({2, 2}), 1, false}, Row{json::array({3, 2}), 4, false}}) {
    SCOPED_TRACE(row.branches.dump() + " paused at " + std::to_string(row.pauseAt) +
                 (row.fromThread ? " from a thread" : ""));
    OwnedDialog dialog(ssdConfig(row.branches));
    ASSERT_NE(dialog.handle, nullptr);
    expectPausedAndResumed(dialog.handle, kPrompts[0], expected, row.pauseAt, row.fromThread);
  }
}

}  // namespace dialog_ssd_e2e_test
}  // namespace
}  // namespace tevra::test
