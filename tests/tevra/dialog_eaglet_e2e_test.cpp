// The "eaglet" dialog on the real NPU engine over the simulated backend: a target taking
// "inputs_embeds" from a "lut" table (its token twin's embedding table) and a draft fed with
// the target's last hidden states answer two text queries with exactly the CPU reference's
// greedy tokens; a draft that is the target itself needs far fewer target steps than tokens,
// and another draft has its tree's tokens both taken and refused.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "DialogKinds.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/eaglet/EagletDialog.hpp"
#include "reference/RefModel.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"
#include "support/Paths.hpp"

namespace tevra::test {
namespace {
namespace dialog_eaglet_e2e_test {

using nlohmann::json;
using namespace e2e;
using namespace e2e::eaglet;

const std::string kPrompts[] = {"Once upon a time", " And so it ended"};

struct Pair {
  const char* name;
  bool zeroAttention;  // target (and its token twin)
  json draft;          // the draft's description over tevra-run's model
  uint32_t draftVocab;  // 0: the target's
  bool draftKvCache;
  bool perfect;  // the draft predicts as the target does
};

void PrintTo(const Pair& p, std::ostream* os) { *os << p.name; }

class EagletEndToEnd : public ::testing::TestWithParam<Pair> {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    const Pair& pair = GetParam();
    // The token twin holds the embedding table and is the reference's model.
    prepare(m_twin, pair.zeroAttention ? json{{"attention", "zero"}} : json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_twin, m_side);
    ASSERT_FALSE(HasFatalFailure());
    prepare(m_target, targetModel(pair.zeroAttention));
    json draft = pair.draft;
    draft["prefix"] = "draft";
    if (pair.draftVocab) draft["vocab"] = pair.draftVocab;
    prepare(m_draft, draft);
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<float>& table = m_side.model->embeddingTable();
    m_lut = m_target.dir.path() / "embed.bin";
    writeLut(table, m_lut);
    void* htp = dlopen((std::string(outputDir()) + "/libQnnHtp.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(htp, nullptr);
    m_callLog = reinterpret_cast<const char* (*)()>(dlsym(htp, "TvSimHtp_callLog"));
    ASSERT_NE(m_callLog, nullptr);
  }

  json config() const {
    const Pair& pair = GetParam();
    return eagletConfig(m_target, m_draft, m_lut, pair.draftKvCache, pair.draftVocab);
  }

  // Executions of the target's first split since the last call.
  uint64_t targetSteps() {
    uint64_t n = 0, last = m_lastCall;
    for (const json& record : json::parse(m_callLog())) {
      if (record.value("entry", "") != "graphExecute") continue;
      const uint64_t call = record.value("call", uint64_t{0});
      if (call <= m_lastCall) continue;
      last = std::max(last, call);
      const std::string graph = record.value("graph", "");
      if (graph.rfind("llm_", 0) == 0 && graph.find("_1_of_2") != std::string::npos) ++n;
    }
    m_lastCall = last;
    return n;
  }

  Fixture m_twin, m_target, m_draft;
  ReferenceSide m_side;
  std::filesystem::path m_lut;
  const char* (*m_callLog)() = nullptr;
  uint64_t m_lastCall = 0;
};

// Two queries of one conversation: each answer is the reference's greedy continuation (its
// margins checked first), as the basic dialog over the target gives it; the perfect draft
// needs clearly fewer target steps than tokens. Target steps and query times are recorded.
TEST_P(EagletEndToEnd, AnswersWithTheReferenceTokens) {
  const json document = config();
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(document.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  json plainDocument = m_target.dialogConfig;
  // The basic dialog over the same target and table.
  for (const char* key : {"embedding", "context"}) plainDocument["dialog"][key] = document["dialog"][key];
  plainDocument["dialog"]["max-num-tokens"] = kAnswerTokens;
  plainDocument["dialog"]["context"].erase("draft-n-vocab");
  TevraDialogConfig_Handle_t plainHandle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(plainDocument.dump().c_str(), &plainHandle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t plain = nullptr;
  ASSERT_EQ(TevraDialog_create(plainHandle, &plain), TEVRA_STATUS_SUCCESS);
  // Every table query opens with <s>; the answer's last token, whose piece the limit
  // refused, stays out of the conversation (as with the basic dialog).
  std::vector<int32_t> conversation;
  std::vector<uint64_t> paths;
  uint64_t widest = 0;
  for (int q = 0; q < 2; ++q) {
    SCOPED_TRACE("query " + std::to_string(q + 1));
    conversation.push_back(kBos);
    const std::vector<int32_t> promptTokens = m_side.text->encode(kPrompts[q]);
    conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
    const std::vector<int32_t> expected = referenceAnswer(*m_side.model, conversation, m_side.logitsScale);
    ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";
    targetSteps();
    TextStream stream;
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(TevraDialog_query(dialog, kPrompts[q].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &stream),
              TEVRA_STATUS_SUCCESS);
    const auto eagletUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const uint64_t steps = targetSteps();
    TextStream plainStream;
    start = std::chrono::steady_clock::now();
    ASSERT_EQ(TevraDialog_query(plain, kPrompts[q].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &plainStream),
              TEVRA_STATUS_SUCCESS);
    const auto plainUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    const uint64_t plainSteps = targetSteps();
    EXPECT_EQ(answerPieces(plainStream), m_side.text->pieces(expected)) << "the basic dialog";
    ASSERT_GE(stream.pieces.size(), 2u);
    EXPECT_EQ(stream.pieces.front(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_BEGIN}));
    EXPECT_EQ(stream.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_END}));
    std::vector<std::string> pieces = answerPieces(stream);
    pieces.erase(pieces.begin());
    EXPECT_EQ(pieces, m_side.text->pieces(expected));
    const std::string n = std::to_string(q + 1);
    RecordProperty("target_steps_" + n, std::to_string(steps));
    RecordProperty("basic_target_steps_" + n, std::to_string(plainSteps));
    RecordProperty("query_us_" + n, std::to_string(eagletUs.count()));
    RecordProperty("basic_query_us_" + n, std::to_string(plainUs.count()));
    if (GetParam().perfect) {
      EXPECT_LE(steps, static_cast<uint64_t>(kAnswerTokens / 3)) << "target steps";
    }
    // The tokens of each accepted path but the first (from the prompt's step) and the last
    // (cut short by the limit).
    const auto& eaglet =
        dynamic_cast<const dunmar::EagletDialog&>(Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner());
    ASSERT_GE(eaglet.acceptanceLengths.size(), 2u);
    paths.insert(paths.end(), eaglet.acceptanceLengths.begin() + 1, eaglet.acceptanceLengths.end() - 1);
    widest = eaglet.settings.draftLen + 1;
    conversation.insert(conversation.end(), expected.begin(), expected.end() - 1);
  }
  // A path longer than the target's own token took draft tokens; one shorter than the tree's
  // depth and that token refused one.
  EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [](uint64_t n) { return n >= 2; }))
      << ::testing::PrintToString(paths);
  if (!GetParam().perfect) {
    EXPECT_TRUE(std::any_of(paths.begin(), paths.end(), [widest](uint64_t n) { return n < widest; }))
        << ::testing::PrintToString(paths);
  }
  EXPECT_EQ(TevraDialog_free(plain), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(plainHandle), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

// How the first answer of a conversation is interrupted before the conversation goes on: the
// answer limited to `tokens` pieces (all of them: the dialog's own limit), then, with `save`,
// the dialog saved, freed, and its directory restored into a new dialog of the same
// configuration.
struct Interruption {
  const char* name;
  int tokens;
  bool save;
};

const Interruption kInterruptions[] = {
    {"limited_to_1", 1, false},  {"limited_to_5", 5, false},  {"limited_to_20", 20, false},
    {"saved_after_1", 1, true},  {"saved_after_13", 13, true}, {"saved_at_the_limit", kAnswerTokens, true},
};

// The target's input row of `token`, made by the dialog's own conversion of its table.
std::vector<uint8_t> inputRow(TevraDialog_Handle_t dialog, int32_t token) {
  dunmar::Dialog& inner = Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner();
  std::vector<uint8_t> row(inner.getEmbeddingVectors());
  inner.defaultEmbeddingConversion()(inner, token, row.data(), static_cast<uint32_t>(row.size()));
  return row;
}

// An interrupted answer continued with a query of its last token (code END: the raw row) joins
// into the uninterrupted answer, and the next turn is the one the uninterrupted conversation
// gets; saved and restored, the conversation (n-past included) continues the same way. The
// draft's own cache must stay aligned too, but only the target's answer is checked: the draft
// changes the speed, not the tokens.
TEST_P(EagletEndToEnd, AnInterruptedAnswerContinuesAsTheUninterruptedOne) {
  if (GetParam().zeroAttention) GTEST_SKIP() << "a target that ignores its past cannot show a lost cache";
  std::vector<int32_t> conversation = firstTurn(*m_side.text, kPrompts[0]);
  const std::vector<int32_t> first = referenceAnswer(*m_side.model, conversation, m_side.logitsScale);
  ASSERT_EQ(std::count(first.begin(), first.end(), kEos), 0) << "the reference ends early";
  // The last token of an answer cut by the limit stays out of the conversation.
  conversation.insert(conversation.end(), first.begin(), first.end() - 1);
  conversation.push_back(kBos);
  const std::vector<int32_t> promptTokens = m_side.text->encode(kPrompts[1]);
  conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
  const std::vector<int32_t> second = referenceAnswer(*m_side.model, conversation, m_side.logitsScale);
  const std::vector<std::string> firstPieces = m_side.text->pieces(first);

  const json document = config();
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(document.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  for (const Interruption& row : kInterruptions) {
    SCOPED_TRACE(row.name);
    TevraDialog_Handle_t dialog = nullptr;
    ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
    const auto k = static_cast<size_t>(row.tokens);
    ASSERT_EQ(TevraDialog_setMaxNumTokens(dialog, static_cast<uint32_t>(k + 1)), TEVRA_STATUS_SUCCESS);
    TextStream stream;
    ASSERT_EQ(TevraDialog_query(dialog, kPrompts[0].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &stream),
              TEVRA_STATUS_SUCCESS);
    std::vector<std::string> joined = answerPieces(stream);
    ASSERT_FALSE(joined.empty());
    joined.erase(joined.begin());  // BEGIN's empty piece
    EXPECT_EQ(joined, std::vector<std::string>(firstPieces.begin(), firstPieces.begin() + static_cast<std::ptrdiff_t>(k)));
    if (row.save) {
      const uint32_t past = Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner().counters().nPast;
      const std::filesystem::path dir = m_target.dir.path() / row.name;
      ASSERT_EQ(TevraDialog_save(dialog, dir.string().c_str()), TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
      ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
      ASSERT_EQ(TevraDialog_restore(dialog, dir.string().c_str()), TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(Dialog::get(reinterpret_cast<uint64_t>(dialog))->inner().counters().nPast, past) << "n-past";
    }
    if (k < first.size()) {
      ASSERT_EQ(TevraDialog_setMaxNumTokens(dialog, static_cast<uint32_t>(first.size() - k + 1)), TEVRA_STATUS_SUCCESS);
      const std::vector<uint8_t> last = inputRow(dialog, first[k - 1]);
      TextStream rest;
      ASSERT_EQ(TevraDialog_embeddingQuery(dialog, last.data(), static_cast<uint32_t>(last.size()),
                                           TEVRA_DIALOG_SENTENCE_END, nullptr, TextStream::callback, &rest),
                TEVRA_STATUS_SUCCESS);
      std::vector<std::string> more = answerPieces(rest);
      ASSERT_FALSE(more.empty());
      more.erase(more.begin());
      joined.insert(joined.end(), more.begin(), more.end());
      EXPECT_EQ(joined, firstPieces) << "the joined answer";
      ASSERT_EQ(TevraDialog_setMaxNumTokens(dialog, kAnswerTokens + 1), TEVRA_STATUS_SUCCESS);
    }
    TextStream next;
    ASSERT_EQ(TevraDialog_query(dialog, kPrompts[1].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                                &next),
              TEVRA_STATUS_SUCCESS);
    std::vector<std::string> pieces = answerPieces(next);
    ASSERT_FALSE(pieces.empty());
    pieces.erase(pieces.begin());
    EXPECT_EQ(pieces, m_side.text->pieces(second)) << "the next turn";
    EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  }
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

// A context that fills while the answer is decoded (224 positions: the model's widest step
// can plan every step to the end): the query returns status 4 the first time, the stream
// closed by one END after the reference's tokens up to the full context; a query after it is
// refused the same way, and after a reset the dialog answers the reference again.
TEST_P(EagletEndToEnd, AFullContextEndsTheAnswerWithStatus4) {
  constexpr int64_t kContext = 224;
  json document = config();
  document["dialog"]["context"]["size"] = kContext;
  document["dialog"]["max-num-tokens"] = 4 * kContext;
  std::string prompt = "The long road ran north through the hills, past farms and rivers and woods";
  while (static_cast<int64_t>(prompt.size()) + 1 < kContext - 40) prompt += ", and on past farms and woods";
  prompt.resize(static_cast<size_t>(kContext - 40 - 1));
  const std::vector<int32_t> conversation = firstTurn(*m_side.text, prompt);
  const auto room = static_cast<int>(kContext - static_cast<int64_t>(conversation.size()));
  const std::vector<int32_t> expected = referenceAnswer(*m_side.model, conversation, m_side.logitsScale, room + 1);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";
  const std::vector<std::string> shown = m_side.text->pieces(expected);

  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(document.dump().c_str(), &handle), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_SUCCESS);
  const std::pair<std::string, int> end{"", TEVRA_DIALOG_SENTENCE_END};
  for (const std::string& text : {prompt, std::string("and")}) {
    SCOPED_TRACE(text.size());
    TextStream stream;
    EXPECT_EQ(TevraDialog_query(dialog, text.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream),
              TEVRA_STATUS_CONTEXT_EXCEEDED);
    ASSERT_FALSE(stream.pieces.empty());
    EXPECT_EQ(stream.pieces.back(), end);
    EXPECT_EQ(std::count(stream.pieces.begin(), stream.pieces.end(), end), 1);
    if (text == prompt) {
      std::vector<std::string> pieces = answerPieces(stream);
      ASSERT_FALSE(pieces.empty());
      pieces.erase(pieces.begin());
      // Near the end the trees shrink to what is left: the answer fills the room.
      EXPECT_GE(static_cast<int>(pieces.size()), room);
      ASSERT_LE(pieces.size(), shown.size());
      EXPECT_EQ(pieces, std::vector<std::string>(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(pieces.size())));
    }
  }
  ASSERT_EQ(TevraDialog_reset(dialog), TEVRA_STATUS_SUCCESS);
  ASSERT_EQ(TevraDialog_setMaxNumTokens(dialog, kAnswerTokens + 1), TEVRA_STATUS_SUCCESS);
  TextStream again;
  ASSERT_EQ(TevraDialog_query(dialog, kPrompts[0].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback,
                              &again),
            TEVRA_STATUS_SUCCESS);
  std::vector<std::string> pieces = answerPieces(again);
  ASSERT_FALSE(pieces.empty());
  pieces.erase(pieces.begin());
  EXPECT_EQ(pieces, m_side.text->pieces(referenceAnswer(*m_side.model, firstTurn(*m_side.text, kPrompts[0]),
                                                        m_side.logitsScale)));
  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

const json kReadingDraft = {{"seed", 29}, {"lm_head_seed", 28}, {"input", "embeddings"},
                            {"last_hidden_states", true}, {"target_hidden_states", "read"}};
const json kPerfectDraft = {{"attention", "zero"}, {"input", "embeddings"}, {"last_hidden_states", true},
                            {"target_hidden_states", true}};

INSTANTIATE_TEST_SUITE_P(
    Pairs, EagletEndToEnd,
    ::testing::Values(Pair{"another_seed_smaller_vocab", false, kReadingDraft, 200, false, false},
                      Pair{"another_seed_draft_kv_cache", false, kReadingDraft, 0, true, false},
                      Pair{"perfect", true, kPerfectDraft, 0, false, true},
                      Pair{"perfect_draft_kv_cache", true, kPerfectDraft, 0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A target taking tokens has neither embedding input: the dialog is built failed, and the
// creation through the C interface fails with the dialog's message.
TEST(EagletCreation, ATargetWithoutAnEmbeddingInputFailsTheCreation) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture target, draft;
  prepare(target, {{"last_hidden_states", true}});
  prepare(draft, {{"prefix", "draft"}, {"input", "embeddings"}, {"last_hidden_states", true},
                  {"target_hidden_states", true}});
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(target, side);
  ASSERT_FALSE(HasFatalFailure());
  const std::filesystem::path lut = target.dir.path() / "embed.bin";
  writeLut(side.model->embeddingTable(), lut);
  TevraDialogConfig_Handle_t handle = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(eagletConfig(target, draft, lut, false, 0).dump().c_str(), &handle),
            TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  {
    FdCapture err(2);
    EXPECT_EQ(TevraDialog_create(handle, &dialog), TEVRA_STATUS_ERROR_GENERAL);
    EXPECT_NE(err.take().find("Dialog create failed. Error: EagleDialog::EagleDialog tensor 'inputs_embeds' or "
                              "'_model_embed_tokens_Gather_Gather_output_0' not found in target model."),
              std::string::npos);
  }
  EXPECT_EQ(dialog, nullptr);
  EXPECT_EQ(TevraDialogConfig_free(handle), TEVRA_STATUS_SUCCESS);
}

}  // namespace dialog_eaglet_e2e_test
}  // namespace
}  // namespace tevra::test
