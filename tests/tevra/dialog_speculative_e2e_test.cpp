// The speculative kinds on the real NPU engine over the simulated backend: "spd" with three
// drafts and "lade" over a grid of layouts and modes answer with exactly the CPU reference's
// greedy tokens, over two queries of one conversation; the drafts that differ from the target
// (and lade's n-gram pool) were both taken and refused, and lade needs fewer target steps than
// it gives tokens.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "SpeculativeSteps.hpp"
#include "TevraDialog.h"
#include "TevraProfile.h"
#include "dunmar/dialogs/lhd-dec/LhdDecDialog.hpp"
#include "dunmar/dialogs/spec-dec/SpecDecDialog.hpp"
#include "dunmar/engines/Engine.hpp"
#include "reference/RefModel.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogTestAccess.hpp"

namespace tevra::test {
namespace {
namespace dialog_speculative_e2e_test {

using nlohmann::json;
using namespace e2e;

thread_local std::string t_profile;
void allocate(size_t size, const char** data) {
  t_profile.assign(size, '\0');
  *data = t_profile.data();
}

class Speculative : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(m_target, json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_target, m_side);
  }

  // Two text queries answered with the reference's tokens, and the dialog's KPI record.
  // `inspect` sees the inner dialog before it is freed.
  void expectReferenceAnswers(const json& config, TevraProfile_Handle_t profile = nullptr,
                              const std::function<void(dunmar::Dialog&)>& inspect = nullptr) {
    TevraDialogConfig_Handle_t handle = nullptr;
    ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
    if (profile != nullptr) {
      ASSERT_EQ(TevraDialogConfig_bindProfiler(handle, profile), TEVRA_STATUS_SUCCESS);
    }
    TevraDialog_Handle_t dialog = nullptr;
    ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
    const std::string prompts[] = {"Once upon a time", " The end came at last"};
    m_answerTokens = 0;
    std::vector<int32_t> conversation{kBos};
    for (int q = 0; q < 2; ++q) {
      SCOPED_TRACE("query " + std::to_string(q + 1));
      if (q > 0) {
        conversation.push_back(kEos);
        conversation.push_back(kBos);
      }
      const std::vector<int32_t> promptTokens = m_side.text->encode(prompts[q]);
      conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
      const std::vector<int32_t> expected = referenceAnswer(*m_side.model, conversation, m_side.logitsScale);
      TextStream stream;
      ASSERT_EQ(TevraDialog_query(dialog, prompts[q].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                  &stream),
                TEVRA_STATUS_SUCCESS);
      ASSERT_FALSE(stream.pieces.empty());
      EXPECT_EQ(stream.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));
      EXPECT_EQ(answerPieces(stream), m_side.text->pieces(expected));
      m_answerTokens += expected.size();
      conversation.insert(conversation.end(), expected.begin(), expected.end());
    }
    if (inspect) inspect(tevra::Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner());
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  }

  Fixture m_target;
  ReferenceSide m_side;
  // The tokens of the two answers of the last expectReferenceAnswers.
  uint64_t m_answerTokens = 0;
};

TEST_F(Speculative, SpdAnswersWithTheReferenceForEveryDraft) {
  // Whether the answers show the draft's tokens taken, and refused: the same model is always
  // right, another seed (almost) never, one layer of the target both.
  struct Draft {
    const char* name;
    json changes;
    bool taken, refused;
  };
  for (const Draft& d : {Draft{"same model", json::object(), true, false},
                         Draft{"one layer", {{"layers", 1}, {"splits", 1}}, true, true},
                         Draft{"another seed", {{"seed", 29}}, false, true}}) {
    SCOPED_TRACE(d.name);
    Fixture draft;
    prepare(draft, d.changes);
    ASSERT_FALSE(HasFatalFailure());
    const json config = spdConfig(m_target, draft);
    TevraProfile_Handle_t profile = nullptr;
    ASSERT_EQ(TevraProfile_create(nullptr, &profile), TEVRA_STATUS_SUCCESS);
    expectReferenceAnswers(config, profile, [&](dunmar::Dialog& inner) {
      const auto& counts = dynamic_cast<dunmar::SpecDecDialog&>(inner).acceptedCounts;
      ASSERT_EQ(counts.size(), 4u);
      const int iterations = std::accumulate(counts.begin(), counts.end(), 0);
      EXPECT_GT(iterations, 0);
      // Iterations since creation: the acceptance rate is the last query's tokens over them.
      EXPECT_FLOAT_EQ(dunmar::DialogTestAccess::kpis(inner).acceptanceRate,
                      static_cast<float>(inner.counters().nGenerated - 1) / iterations);
      if (d.changes.empty()) {
        EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), counts.back()) << fmt::format("{}", counts);
      }
      // Each iteration is one target step giving up to draft-len + 1 tokens.
      const SpeculativeSteps steps{2, m_answerTokens, static_cast<uint64_t>(iterations), counts.size()};
      if (d.taken) {
        EXPECT_TRUE(steps.draftsTaken()) << steps << fmt::format(" {}", counts);
      }
      if (d.refused) {
        EXPECT_TRUE(steps.draftsRefused()) << steps << fmt::format(" {}", counts);
      }
    });
    const char* data = nullptr;
    ASSERT_EQ(TevraProfile_getJsonData(profile, allocate, &data), TEVRA_STATUS_SUCCESS);
    const std::string report(data);
    const size_t rate = report.find("token-acceptance-rate");
    ASSERT_NE(rate, std::string::npos) << report;
    EXPECT_NE(report.find("toks/iteration", rate), std::string::npos);
    EXPECT_EQ(TevraProfile_free(profile), TEVRA_STATUS_SUCCESS);
  }
}

// One layout (window, n-gram, cap) a case, so that each stays well within a test's time.
class LadeLayout : public Speculative, public ::testing::WithParamInterface<std::tuple<int, int, int>> {};

TEST_P(LadeLayout, AnswersWithTheReferenceInEveryMode) {
  const auto [W, N, G] = GetParam();
  for (const char* mode : {"ALWAYS_FWD_ONE", "FWD_MAX_HIT", "FWD_LEVEL"}) {
    SCOPED_TRACE(fmt::format("W {} N {} G {} {}", W, N, G, mode));
    json config = m_target.dialogConfig;
    config["dialog"]["type"] = "lade";
    config["dialog"]["lade"] = {{"version", 1}, {"window", W}, {"ngram", N}, {"gcap", G}, {"update-mode", mode}};
    const uint64_t ngram = static_cast<uint64_t>(N);
    expectReferenceAnswers(config, nullptr, [&](dunmar::Dialog& inner) {
      const auto& lade = dynamic_cast<dunmar::LhdDecDialog&>(inner);
      EXPECT_GT(lade.acceptCount, 0u);
      // Engine steps: a prompt each, N - 2 to fill the window in the first answer, then cycles
      // of up to N tokens.
      const uint64_t engineSteps = dunmar::DialogTestAccess::engines(inner).at("primary")->getKpis().process.count;
      EXPECT_LT(engineSteps, m_answerTokens);
      ASSERT_GE(engineSteps, ngram);
      const SpeculativeSteps steps{2, m_answerTokens, engineSteps - 2 - (ngram - 2), ngram};
      EXPECT_TRUE(steps.draftsTaken()) << steps;
      EXPECT_TRUE(steps.draftsRefused()) << steps;
    });

    // The same answer as ids through the token query (which adds BOS itself).
    TevraDialogConfig_Handle_t handle = nullptr;
    ASSERT_EQ(TevraDialogConfig_createFromJson(config.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
    TevraDialog_Handle_t dialog = nullptr;
    ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
    const std::vector<int32_t> prompt = m_side.text->encode("Once upon a time");
    std::vector<int32_t> conversation{kBos};
    conversation.insert(conversation.end(), prompt.begin(), prompt.end());
    const std::vector<int32_t> expected = referenceAnswer(*m_side.model, conversation, m_side.logitsScale);
    const std::vector<uint32_t> ids(prompt.begin(), prompt.end());
    IdStream stream;
    EXPECT_EQ(TevraDialog_tokenQuery(dialog, ids.data(), static_cast<uint32_t>(ids.size()),
                                     TEVRA_DIALOG_SENTENCE_COMPLETE, IdStream::callback, &stream),
              TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(stream.ids, std::vector<uint32_t>(expected.begin(), expected.end()));
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LadeLayout,
                         ::testing::Values(std::tuple<int, int, int>{8, 3, 8}, std::tuple<int, int, int>{4, 4, 2},
                                           std::tuple<int, int, int>{2, 2, 1}),
                         [](const ::testing::TestParamInfo<std::tuple<int, int, int>>& info) {
                           return "W" + std::to_string(std::get<0>(info.param)) + "N" +
                                  std::to_string(std::get<1>(info.param)) + "G" +
                                  std::to_string(std::get<2>(info.param));
                         });

}  // namespace dialog_speculative_e2e_test
}  // namespace
}  // namespace tevra::test
