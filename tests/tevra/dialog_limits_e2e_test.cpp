// Dialog paths at the edges of an answer, on the real NPU engine over the simulated backend and
// against the CPU reference: an end token sampled first (an empty answer closed with END), a
// context that fills while the answer is decoded (status 4, the stream closed with END, the
// dialog answering again after a reset), a prompt longer than the widest step of the model
// (taken in several steps within one query) or than that step's cache holds (finished by the
// narrow step), and, for a table of dialog kinds, a conversation of short
// queries that fills the context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/DialogFactory.hpp"
#include "support/RecordingNestedPolicy.hpp"
#include "TevraDialog.h"
#include "reference/RefModel.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_limits_e2e_test {

using nlohmann::json;
using namespace e2e;

const std::pair<std::string, int> kEnd{"", TEVRA_DIALOG_SENTENCE_END};

class DialogLimitsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    loadStandIns();
    ASSERT_FALSE(HasFatalFailure());
    prepare(m_f, json::object());
    ASSERT_FALSE(HasFatalFailure());
    makeReferenceSide(m_f, m_side);
  }

  void TearDown() override {
    if (m_dialog != nullptr) {
      EXPECT_EQ(TevraDialog_free(m_dialog), TEVRA_STATUS_SUCCESS);
    }
    if (m_config != nullptr) {
      EXPECT_EQ(TevraDialogConfig_free(m_config), TEVRA_STATUS_SUCCESS);
    }
  }

  void create() {
    ASSERT_EQ(TevraDialogConfig_createFromJson(m_f.dialogConfig.dump().c_str(), &m_config), TEVRA_STATUS_SUCCESS);
    ASSERT_EQ(TevraDialog_create(m_config, &m_dialog), TEVRA_STATUS_SUCCESS);
  }

  // <s> and the prompt's tokens: the first query of a conversation.
  std::vector<int32_t> opening(const std::string& prompt) const {
    std::vector<int32_t> conversation{kBos};
    const std::vector<int32_t> tokens = m_side.text->encode(prompt);
    conversation.insert(conversation.end(), tokens.begin(), tokens.end());
    return conversation;
  }

  Tevra_Status_t query(const std::string& prompt, TextStream& stream) {
    return TevraDialog_query(m_dialog, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &stream);
  }

  // After the reset the caller made, a new conversation is answered as the reference does.
  void answersAfterAReset() {
    constexpr int kAfterReset = 16;
    Dialog::get(reinterpret_cast<uint64_t>(m_dialog))->setMaxNumTokens(kAfterReset);
    const std::string again = "Once upon a time";
    const std::vector<int32_t> fresh = referenceAnswer(*m_side.model, opening(again), m_side.logitsScale, kAfterReset);
    TextStream after;
    EXPECT_EQ(query(again, after), TEVRA_STATUS_SUCCESS);
    EXPECT_EQ(answerPieces(after), m_side.text->pieces(fresh));
    ASSERT_FALSE(after.pieces.empty());
    EXPECT_EQ(after.pieces.back(), kEnd);
  }

  static int64_t widestStep() {
    const std::vector<int64_t> ar = readJson(appsDir() / "tiny-model.json")["files"]["tiny.bin"]["context"]["models"][0]["ar"];
    return *std::max_element(ar.begin(), ar.end());
  }

  Fixture m_f;
  ReferenceSide m_side;
  TevraDialogConfig_Handle_t m_config = nullptr;
  TevraDialog_Handle_t m_dialog = nullptr;
};

// The context's end token is the one the model answers first: nothing is streamed, only END.
TEST_F(DialogLimitsEndToEnd, EndTokenSampledFirstGivesAnEmptyAnswer) {
  const std::string prompt = "Once upon a time";
  const std::vector<int32_t> first = referenceAnswer(*m_side.model, opening(prompt), m_side.logitsScale, 1);
  ASSERT_EQ(first.size(), 1u);
  m_f.dialogConfig["dialog"]["context"]["eos-token"] = first[0];
  create();
  ASSERT_FALSE(HasFatalFailure());
  TextStream stream;
  EXPECT_EQ(query(prompt, stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(stream.pieces, (std::vector<std::pair<std::string, int>>{kEnd}));
}

// A prompt that leaves room for a few tokens only: the answer is the reference's until the
// context is full, then the query returns status 4 with the stream closed by END. After a reset
// the dialog answers a new conversation as the reference does.
TEST_F(DialogLimitsEndToEnd, ContextFilledWhileDecodingEndsTheAnswerAndResetRecovers) {
  json& d = m_f.dialogConfig["dialog"];
  const int64_t contextSize = d["context"]["size"];
  d["max-num-tokens"] = 4 * contextSize;
  create();
  ASSERT_FALSE(HasFatalFailure());

  // <s> and the prompt leave room for 32 tokens (the prompt's last tokens past the cache of the
  // widest step go through the narrow one).
  std::string prompt = "The long road ran north through the hills, past farms and rivers and woods";
  while (static_cast<int64_t>(prompt.size()) + 1 < contextSize - 32) prompt += ", and on past farms and woods";
  prompt.resize(static_cast<size_t>(contextSize - 32 - 1));
  const std::vector<int32_t> conversation = opening(prompt);
  const auto room = static_cast<int>(contextSize - static_cast<int64_t>(conversation.size()));
  // The first token comes from the prompt's logits, each later one needs a place in the cache:
  // room + 1 tokens at most, room at least (when the cache keeps its last place for none).
  const std::vector<int32_t> expected = referenceAnswer(*m_side.model, conversation, m_side.logitsScale, room + 1);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";

  TextStream stream;
  EXPECT_EQ(query(prompt, stream), TEVRA_STATUS_CONTEXT_EXCEEDED);
  const std::vector<std::string> pieces = answerPieces(stream);
  EXPECT_GE(static_cast<int>(pieces.size()), room);
  const std::vector<std::string> shown = m_side.text->pieces(expected);
  EXPECT_EQ(pieces, std::vector<std::string>(shown.begin(), shown.begin() + static_cast<std::ptrdiff_t>(
                                                                             std::min(pieces.size(), shown.size()))));
  ASSERT_FALSE(stream.pieces.empty());
  EXPECT_EQ(stream.pieces.back(), kEnd);

  Dialog::get(reinterpret_cast<uint64_t>(m_dialog))->inner().reset();
  answersAfterAReset();
}

// More prompt tokens than the widest step takes at once: one query, several steps, the
// reference's answer.
TEST_F(DialogLimitsEndToEnd, PromptLongerThanTheWidestStepRunsInSeveralSteps) {
  create();
  ASSERT_FALSE(HasFatalFailure());
  const std::string prompt = "In a quiet village by the sea there lived an old fisher who knew every wave by name.";
  const std::vector<int32_t> conversation = opening(prompt);
  ASSERT_GT(static_cast<int64_t>(conversation.size()), 2 * widestStep());
  const std::vector<int32_t> expected = referenceAnswer(*m_side.model, conversation, m_side.logitsScale);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";

  TextStream stream;
  EXPECT_EQ(query(prompt, stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(stream), m_side.text->pieces(expected));
  ASSERT_FALSE(stream.pieces.empty());
  EXPECT_EQ(stream.pieces.back(), kEnd);
}

// A fresh prompt past the cache of the widest step: its last tokens go through the narrow step,
// and the answer is the reference's.
TEST_F(DialogLimitsEndToEnd, PromptPastTheWidestStepsCacheIsAnswered) {
  constexpr int kAnswer = 8;
  m_f.dialogConfig["dialog"]["max-num-tokens"] = kAnswer;
  create();
  ASSERT_FALSE(HasFatalFailure());
  std::string prompt;
  while (prompt.size() < 239) prompt += "In a quiet village by the sea there lived an old fisher who knew every wave by name. ";
  prompt.resize(239);
  const std::vector<int32_t> conversation = opening(prompt);
  ASSERT_EQ(conversation.size(), 240u);
  const std::vector<int32_t> expected = referenceAnswer(*m_side.model, conversation, m_side.logitsScale, kAnswer);
  ASSERT_EQ(std::count(expected.begin(), expected.end(), kEos), 0) << "the reference ends early";
  TextStream stream;
  EXPECT_EQ(query(prompt, stream), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(stream), m_side.text->pieces(expected));
  ASSERT_FALSE(stream.pieces.empty());
  EXPECT_EQ(stream.pieces.back(), kEnd);
}

// One conversation of short queries until the context is full, for every kind that decodes
// on the NPU engine: each query is answered (0) or refused as a full context (4, the stream
// closed by END, never ABORT), never fails (-6); once refused it stays refused; after a reset
// the dialog answers as the reference does.
struct FullContextKind {
  const char* name;
  // The kind's configuration over the fixture (`draft`: a second model for the kinds that
  // take one).
  std::function<json(const Fixture& f, const Fixture& draft)> config;
  json draftChanges = json::object();
  // The outer dialog of a nested generator whose policy (recorded, skipping the nested
  // outputs) is registered for the test.
  bool nested = false;
};

void PrintTo(const FullContextKind& k, std::ostream* os) { *os << k.name; }

class FullContext : public DialogLimitsEndToEnd, public ::testing::WithParamInterface<FullContextKind> {};

TEST_P(FullContext, EveryQueryIsAnsweredOrRefusedWithTheContextLimit) {
  const FullContextKind& kind = GetParam();
  if (kind.nested) {
    auto policy = std::make_shared<RecordingNestedPolicy>();
    dunmar::detail::registerTestNestedPolicy("recording", [policy](const std::shared_ptr<dunmar::Env>&, const json&) {
      return std::shared_ptr<dunmar::NestedDialogExecutionPolicy>(policy);
    });
  }
  struct Unregister {
    bool nested;
    ~Unregister() {
      if (nested) dunmar::detail::registerTestNestedPolicy("recording", nullptr);
    }
  } unregister{kind.nested};
  Fixture draft;
  prepare(draft, kind.draftChanges);
  ASSERT_FALSE(HasFatalFailure());
  json config = kind.config(m_f, draft);
  config["dialog"]["max-num-tokens"] = 13;
  m_f.dialogConfig = config;
  create();
  ASSERT_FALSE(HasFatalFailure());

  const std::string prompts[] = {"Hi", "ab", "Hi there", "c"};
  int refused = 0;
  int answered = 0;
  for (int q = 0; q < 60 && refused < 3; ++q) {
    SCOPED_TRACE("query " + std::to_string(q + 1));
    TextStream stream;
    const Tevra_Status_t status = query(prompts[q % 4], stream);
    ASSERT_TRUE(status == TEVRA_STATUS_SUCCESS || status == TEVRA_STATUS_CONTEXT_EXCEEDED) << status;
    ASSERT_FALSE(stream.pieces.empty());
    EXPECT_EQ(stream.pieces.back(), kEnd);
    for (const auto& [text, code] : stream.pieces) EXPECT_NE(code, TEVRA_DIALOG_SENTENCE_ABORT) << text;
    if (status == TEVRA_STATUS_SUCCESS) {
      EXPECT_EQ(refused, 0) << "answered after a refusal";
      ++answered;
    } else {
      ++refused;
    }
  }
  EXPECT_GT(answered, 5);
  EXPECT_EQ(refused, 3);

  ASSERT_EQ(TevraDialog_reset(m_dialog), TEVRA_STATUS_SUCCESS);
  answersAfterAReset();
}

json basicKind(const Fixture& f, const Fixture&) { return f.dialogConfig; }

json spdKind(const Fixture& f, const Fixture& draft) { return spdConfig(f, draft); }

json ladeKind(const Fixture& f, const Fixture&) {
  json config = f.dialogConfig;
  config["dialog"]["type"] = "lade";
  config["dialog"]["lade"] = {{"version", 1}, {"window", 4}, {"ngram", 3}, {"gcap", 2}, {"update-mode", "ALWAYS_FWD_ONE"}};
  return config;
}

// The draft's model generates inside the outer dialog.
json nestedKind(const Fixture& f, const Fixture& inner) {
  const std::filesystem::path file = inner.dir.path() / "nested.json";
  std::ofstream(file) << json{{"text-generator", inner.dialogConfig["dialog"]}}.dump();
  json config = f.dialogConfig;
  config["dialog"]["nested-policy"] = {{"type", "recording"}, {"nested-generator-config-path", file.string()}};
  return config;
}

json locateKind(const Fixture& f, const Fixture&) {
  json config = f.dialogConfig;
  config["dialog"]["type"] = "locateanything-mtp";
  config["dialog"]["locateanything-mtp"] = {{"version", 1}, {"enable-mtp", false}};
  return config;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FullContext,
    ::testing::Values(FullContextKind{"basic", basicKind}, FullContextKind{"spd", spdKind},
                      // The draft's cache, of the wide step only, fills before the target's.
                      FullContextKind{"spd_draft_fills_first", spdKind, {{"ar", {32}}}},
                      FullContextKind{"lade", ladeKind}, FullContextKind{"locate", locateKind},
                      FullContextKind{"nested_generator", nestedKind, {{"seed", 5}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace dialog_limits_e2e_test
}  // namespace
}  // namespace tevra::test
