// The generation loop of the "eaglet" dialog over scripted engines: the answer is the
// target's own greedy answer whatever the draft proposes, the codes streamed, the prompt's
// feature rows and the refusals before any step.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "EagletFixture.hpp"
#include "dunmar/dialog/GrammarMatcher.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "support/Capture.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"

namespace {
namespace eaglet_generation_test {

using nlohmann::json;
using tevra::test::EagletFixture;
using tevra::test::ScriptedEngine;
using Code = dunmar::Sentence::Code;

std::vector<int32_t> prompt(size_t n, int32_t first = 3) {
  std::vector<int32_t> tokens(n);
  for (size_t i = 0; i < n; ++i) tokens[i] = static_cast<int32_t>((static_cast<size_t>(first) + 7 * i) % 90);
  return tokens;
}

class EagletGeneration : public ::testing::Test {
 protected:
  // The greedy answer of a basic dialog over the target alone, with the same model.
  std::string reference(const json& model, const std::vector<std::vector<int32_t>>& prompts, size_t query = 0) {
    const json c = f.dialogs.sequenceConfig("basic", model, nullptr, 512);
    auto basic = dunmar::Dialog::create(f.dialogs.env(), "reference", c);
    std::string text;
    for (size_t k = 0; k <= query; ++k) {
      text.clear();
      std::vector<int32_t> tokens = prompts[k];
      dunmar::ResponseCallback callback =
          dunmar::ResponseCallback::text([&](const std::string& piece, Code code) {
            if (code == dunmar::Sentence::BEGIN || code == dunmar::Sentence::CONTINUE) text += piece;
            return true;
          });
      basic->process(tokens, callback);
    }
    return text;
  }

  EagletFixture f;
};

// Greedy decoding gives the target's answer for every draft: one that always agrees, one
// that agrees half the time, one that never does; with and without the draft's own KV cache,
// and with a draft vocabulary mapped onto the target's.
TEST_F(EagletGeneration, GreedyAnswerIsTheTargetsForEveryDraft) {
  const std::vector<int32_t> p = prompt(10);
  const auto mapPath = f.dialogs.dir() / "map.json";
  std::vector<int32_t> reversed(96);
  std::iota(reversed.rbegin(), reversed.rend(), 0);
  std::ofstream(mapPath) << json(reversed).dump();
  for (const uint64_t seed : {3u, 11u}) {
    const json model{{"seed", seed}, {"eos-at", {10 + 40}}};
    const std::string expected = reference(model, {p});
    ASSERT_FALSE(expected.empty());
    for (const double differ : {0.0, 0.5, 1.0}) {
      for (const bool mapped : {false, true}) {
        for (const bool kvCache : {false, true}) {
          SCOPED_TRACE(fmt::format("seed {} differ {} mapped {} kv {}", seed, differ, mapped, kvCache));
          json draftModel = model;
          draftModel["differ"] = differ;
          json draft = {{"sequence", draftModel}};
          if (mapped) {
            draft["token-map"] = reversed;
            draft["token-map-file"] = mapPath.string();
          }
          json c = f.config({{"n-branches", 2}, {"draft-len", 4}, {"draft-kv-cache", kvCache}}, {{"sequence", model}},
                            draft);
          if (mapped) c["context"]["draft-n-vocab"] = 96;
          auto dialog = f.make(c, p.back());
          const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, p);
          EXPECT_TRUE(answer.result);
          EXPECT_EQ(answer.text(), expected);
          EXPECT_EQ(answer.pieces.front().second, dunmar::Sentence::BEGIN);
          EXPECT_EQ(answer.pieces.back().second, dunmar::Sentence::END);
          EXPECT_TRUE(EagletFixture::engine(*dialog, "primary").violations.empty());
          EXPECT_TRUE(EagletFixture::engine(*dialog, "secondary").violations.empty());
          const std::vector<uint64_t>& lengths = dialog->acceptanceLengths;
          ASSERT_GE(lengths.size(), 3u);
          EXPECT_EQ(lengths.front(), 1u);  // the prompt's token, without a tree
          if (differ == 0.0 && !mapped) {
            // A draft that always agrees: every tree's full depth of 4 plus the target's token.
            for (size_t i = 1; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 5u) << i;
          }
          // 40 tokens and the end token, each handled once.
          EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), uint64_t{0}), 41u);
          EXPECT_EQ(dialog->counters().nPast, 10u + 40u);
        }
      }
    }
  }
}

// A draft that always agrees: each iteration takes the pruned tree's depth plus one token.
TEST_F(EagletGeneration, PerfectDraftReachesThePrunedDepth) {
  const std::vector<int32_t> p = prompt(9);
  const json model{{"seed", 8}, {"eos-at", {9 + 30}}};
  const std::string expected = reference(model, {p});
  for (const uint32_t budget : {3u, 4u, 32u}) {
    SCOPED_TRACE(budget);
    auto dialog = f.make(f.config({{"n-branches", 3}, {"draft-len", 5}, {"max-tokens-target-can-evaluate", budget}},
                                  {{"sequence", model}}, {{"sequence", model}}));
    EXPECT_EQ(EagletFixture::query(*dialog, p).text(), expected);
    // The best path is kept first: root plus budget - 1 nodes deep, at most draft-len.
    const uint64_t depth = std::min<uint64_t>(budget - 1, 5);
    const std::vector<uint64_t>& lengths = dialog->acceptanceLengths;
    ASSERT_GE(lengths.size(), 3u);
    for (size_t i = 1; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], depth + 1) << i;
  }
}

TEST_F(EagletGeneration, ASecondQueryGoesOnFromTheFirst) {
  const json model{{"seed", 5}, {"eos-at", {60, 120}}};
  json draftModel = model;
  draftModel["differ"] = 0.3;
  auto dialog = f.make(f.config({{"n-branches", 3}, {"draft-len", 5}}, {{"sequence", model}}, {{"sequence", draftModel}}));
  const std::vector<int32_t> first = prompt(12);
  EXPECT_EQ(EagletFixture::query(*dialog, first).text(), reference(model, {first}));
  // The next prompt brings the end token the first answer closed with, as the token queries do.
  std::vector<int32_t> second{tevra::test::kEosToken};
  const std::vector<int32_t> more = prompt(6, 40);
  second.insert(second.end(), more.begin(), more.end());
  EXPECT_EQ(EagletFixture::query(*dialog, second).text(), reference(model, {first, second}, 1));
  EXPECT_TRUE(EagletFixture::engine(*dialog, "primary").violations.empty());

  // Cutting the answer back (as a completed stop sequence does) cuts both engines alike.
  dunmar::DialogTestAccess::counters(*dialog).nPast = 70;
  EXPECT_TRUE(dialog->syncEnginesKV());
  EXPECT_EQ(EagletFixture::engine(*dialog, "primary").cache.size(), 70u);
  EXPECT_EQ(EagletFixture::engine(*dialog, "secondary").kvLength, 70u);
  EXPECT_EQ(dialog->targetPast, 70u);
  EXPECT_EQ(dialog->draftPast, 70u);
}

// Saved and restored into a new dialog, both engines' counts come back: n-past and the
// target's from the target's cache, the draft's from the kind's own file; a draft holding
// fewer entries than the target does not lower n-past.
TEST_F(EagletGeneration, ARestoreTakesNPastFromTheTargetAndTheDraftsCountFromItsFile) {
  const json model{{"seed", 5}, {"eos-at", {60}}};
  const json c = f.config(json::object(), {{"sequence", model}}, {{"sequence", model}});
  auto dialog = f.make(c);
  ASSERT_TRUE(EagletFixture::query(*dialog, prompt(12), 5).result);
  ASSERT_EQ(dialog->counters().nPast,
            16u);  // the prompt and every streamed token but the last
  ASSERT_TRUE(dunmar::DialogTestAccess::engines(*dialog).at("secondary")->updateKV(14));
  dialog->draftPast = 14;
  tevra::test::TempDir saves;
  ASSERT_TRUE(dialog->save(saves.path().string()));

  auto restored = f.make(c);
  EagletFixture::engine(*restored, "primary").restoreCount = 16;
  EagletFixture::engine(*restored, "secondary").restoreCount = 14;
  ASSERT_TRUE(restored->restore(saves.path().string()));
  EXPECT_EQ(restored->counters().nPast, 16u);
  EXPECT_EQ(restored->targetPast, 16u);
  EXPECT_EQ(restored->draftPast, 14u);
  EXPECT_TRUE(EagletFixture::engine(*restored, "primary").violations.empty());
}

TEST_F(EagletGeneration, CodesOfTheAnswer) {
  const std::vector<int32_t> p = prompt(8);
  const json model{{"seed", 9}, {"eos-at", {8 + 2}}};
  json draftModel = model;
  draftModel.erase("eos-at");  // the draft proposes a token where the target ends
  const json c = f.config({{"n-branches", 2}, {"draft-len", 3}}, {{"sequence", model}}, {{"sequence", draftModel}});
  {
    auto dialog = f.make(c);
    const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, p);
    ASSERT_EQ(answer.pieces.size(), 4u);
    EXPECT_EQ(answer.pieces[0], std::make_pair(std::string(), dunmar::Sentence::BEGIN));
    EXPECT_EQ(answer.pieces[1].second, dunmar::Sentence::CONTINUE);
    EXPECT_EQ(answer.pieces[2].second, dunmar::Sentence::CONTINUE);
    EXPECT_EQ(answer.pieces[3], std::make_pair(std::string(), dunmar::Sentence::END));
    // The second iteration accepted the draft's token and took the end token from the target.
    EXPECT_EQ(dialog->acceptanceLengths, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(dialog->counters().nPast, 8u + 2u);
    EXPECT_EQ(dialog->counters().nGenerated, 3u);
  }
  {
    // A refused piece ends the answer without END.
    auto dialog = f.make(c);
    const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, p, 1);
    EXPECT_TRUE(answer.result);
    ASSERT_EQ(answer.pieces.size(), 2u);
    EXPECT_EQ(answer.pieces[1].second, dunmar::Sentence::CONTINUE);
    EXPECT_EQ(dialog->counters().nPast, 8u);
  }
  {
    // So does the stop flag, at the next iteration.
    auto dialog = f.make(c);
    std::vector<uint8_t> rows = tevra::test::embeddingRows(p, tevra::test::kEagletRowBytes);
    std::vector<uint8_t> none;
    std::vector<Code> codes;
    dunmar::EagletDialog* d = dialog.get();
    EXPECT_TRUE(dialog->query(rows, none, dunmar::Sentence::COMPLETE, EagletFixture::t2e(), dunmar::T2ECallback(),
                              [&](const std::string&, Code code) {
                                codes.push_back(code);
                                if (code == dunmar::Sentence::CONTINUE) d->m_cancel.store(true);
                                return true;
                              }));
    EXPECT_EQ(codes, (std::vector<Code>{dunmar::Sentence::BEGIN, dunmar::Sentence::CONTINUE}));
    EXPECT_EQ(dialog->acceptanceLengths.size(), 1u);
  }
}

TEST_F(EagletGeneration, PromptRowsOfTheDraft) {
  struct Case {
    size_t n;
    int32_t lastRow;
  };
  for (const Case& c : {Case{300, 43}, Case{256, 127}, Case{1, 0}}) {
    SCOPED_TRACE(c.n);
    auto dialog = f.make(f.config(json::object(), {{"ar-width", 128}}, {{"ar-width", 128}}));
    const std::vector<int32_t> p = prompt(c.n);
    const tevra::test::EagletAnswer answer = EagletFixture::query(*dialog, p, 1);
    EXPECT_TRUE(answer.result);
    const auto& steps = EagletFixture::engine(*dialog, "secondary").featureSteps;
    size_t at = 0;
    if (c.n > 1) {
      // The prompt without its first token, each step reading rows 0 ... of the target's step.
      ASSERT_GE(steps.size(), 2u);
      EXPECT_EQ(steps[0].tokens, std::vector<int32_t>(p.begin() + 1, p.end()));
      std::vector<int32_t> rows;
      for (size_t i = 0; i < c.n; ++i) rows.push_back(static_cast<int32_t>(i % 128));
      EXPECT_EQ(steps[0].rows, rows);
      EXPECT_FALSE(steps[0].draft);
      at = 1;
    }
    // The first acceptance: the target's first token over the row of the prompt's last one.
    ASSERT_GT(steps.size(), at);
    EXPECT_EQ(steps[at].rows, (std::vector<int32_t>{c.lastRow}));
    ASSERT_EQ(steps[at].tokens.size(), 1u);
    EXPECT_EQ(steps[at].tokens[0], dialog->counters().lastToken);
    EXPECT_EQ(dialog->draftPast, c.n);  // n - 1 of the prompt and the first token
    EXPECT_EQ(dialog->targetPast, c.n);
  }
}

TEST_F(EagletGeneration, PromptsRefusedBeforeAnyStep) {
  const json model{{"seed", 2}, {"eos-at", {30}}};
  auto dialog = f.make(f.config(json::object(), {{"sequence", model}}, {{"sequence", model}}, 20));
  const auto noStep = [] {
    for (const std::string& call : ScriptedEngine::calls()) {
      EXPECT_EQ(call.find("process"), std::string::npos) << call;
      EXPECT_EQ(call.find("feature"), std::string::npos) << call;
    }
  };
  ScriptedEngine::clearCalls();
  EXPECT_THROW(EagletFixture::query(*dialog, prompt(21)), tevra::ContextLimitException);
  noStep();
  EXPECT_THROW(EagletFixture::query(*dialog, {}), std::length_error);
  noStep();
  // The turn flag was released each time; the next query runs normally.
  EXPECT_EQ(EagletFixture::engine(*dialog, "primary").turn, nullptr);
  EXPECT_EQ(EagletFixture::engine(*dialog, "secondary").turn, nullptr);
  EXPECT_FALSE(EagletFixture::engine(*dialog, "primary").parallelMode);
  // Its answer fills the context of 20: as with the basic dialog that is the context-limit
  // exception (the interface closes the stream with END), with both engines holding the whole
  // context.
  std::vector<Code> codes;
  std::vector<uint8_t> rows = tevra::test::embeddingRows(prompt(12), tevra::test::kEagletRowBytes);
  std::vector<uint8_t> none;
  EXPECT_THROW(dialog->query(rows, none, dunmar::Sentence::COMPLETE, EagletFixture::t2e(), dunmar::T2ECallback(),
                             [&](const std::string&, Code code) {
                               codes.push_back(code);
                               return true;
                             }),
               tevra::ContextLimitException);
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.front(), dunmar::Sentence::BEGIN);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), dunmar::Sentence::END), 0);
  EXPECT_EQ(dialog->counters().nPast, 20u);
  EXPECT_EQ(dialog->targetPast, 20u);
  EXPECT_EQ(EagletFixture::engine(*dialog, "primary").cache.size(), 20u);
  EXPECT_TRUE(EagletFixture::engine(*dialog, "primary").violations.empty());
}

}  // namespace eaglet_generation_test
}  // namespace
