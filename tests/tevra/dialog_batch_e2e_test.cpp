// A batched query on the real NPU engine over the simulated backend, through the C interface:
// the tiny decoder compiled for four sequences answers every row with exactly the CPU
// reference's greedy tokens for that row alone, one graph execution per split and step, over
// two turns; a follow-up with another row count is refused before the engine runs. More rows
// than the model takes are refused and leave the dialog usable. The probe decoder shows each
// row attending only its own entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "DialogEndToEnd.hpp"
#include "TevraDialog.h"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/models/language/ProbeOracle.hpp"
#include "platform/SimLib.hpp"
#include "support/DialogApi.hpp"

namespace tevra::test {
namespace {
namespace dialog_batch_e2e_test {

using nlohmann::json;
using namespace e2e;

constexpr int kRowTokens = 24;

struct Rows {
  std::vector<std::vector<std::string>> pieces;
  int ends = 0;
};

void collectRow(const char* text, TevraDialog_SentenceCode_t code, const void* user) {
  auto* slot = static_cast<std::vector<std::string>*>(const_cast<void*>(user));
  if (code == TEVRA_DIALOG_SENTENCE_CONTINUE || code == TEVRA_DIALOG_SENTENCE_BEGIN) slot->push_back(text);
}

uint64_t graphExecutions() {
  SimLib lib{"libQnnHtp.so"};
  return lib.sym<uint64_t (*)(const char*)>("TvSimHtp_callCount")("graphExecute");
}

TEST(DialogBatchEndToEnd, EveryRowAnswersAsItsPromptAlone) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, {{"batch", 4}, {"ar", {1, 8}}, {"cl", {64, 128}}, {"splits", 2}, {"logits", {{"batch_axis", 1}}}});
  ASSERT_FALSE(HasFatalFailure());
  json& d = f.dialogConfig["dialog"];
  d["context"]["size"] = 128;
  d["max-num-tokens"] = kRowTokens;
  d["engine"]["backend"]["QnnHtp"]["batch-size"] = 4;
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);

  // What each row has fed so far, as the basic template renders it: <s> and the prompt; a
  // later turn follows with </s> <s> (a batch keeps no last token).
  const std::vector<std::vector<std::string>> turns = {{"Once upon a time", "A", "The cat"},
                                                       {" And then they left", " It ended", " No"}};
  std::vector<std::vector<int32_t>> fed(3);
  for (size_t t = 0; t < turns.size(); ++t) {
    SCOPED_TRACE("turn " + std::to_string(t + 1));
    std::vector<std::vector<int32_t>> expected(3);
    size_t longest = 0;
    for (size_t r = 0; r < 3; ++r) {
      if (t > 0) fed[r].insert(fed[r].end(), {kEos, kBos});
      else fed[r].push_back(kBos);
      const std::vector<int32_t> prompt = side.text->encode(turns[t][r]);
      fed[r].insert(fed[r].end(), prompt.begin(), prompt.end());
      longest = std::max(longest, prompt.size() + (t > 0 ? 2 : 1));
      expected[r] = referenceAnswer(*side.model, fed[r], side.logitsScale, kRowTokens);
      ASSERT_EQ(std::count(expected[r].begin(), expected[r].end(), kEos), 0) << "the reference ends early, row " << r;
    }
    Rows rows;
    rows.pieces.resize(3);
    const char* prompts[] = {turns[t][0].c_str(), turns[t][1].c_str(), turns[t][2].c_str()};
    const void* users[] = {&rows.pieces[0], &rows.pieces[1], &rows.pieces[2]};
    const uint64_t before = graphExecutions();
    ASSERT_EQ(TevraDialog_batchQuery(dialog, prompts, 3, TEVRA_DIALOG_SENTENCE_COMPLETE, collectRow, users),
              TEVRA_STATUS_SUCCESS);
    // One execution per split and step: the prompt in AR-8 steps, then one step per token
    // after the first.
    EXPECT_EQ(graphExecutions() - before, 2 * ((longest + 7) / 8 + kRowTokens - 1));
    for (size_t r = 0; r < 3; ++r) {
      EXPECT_EQ(rows.pieces[r], side.text->pieces(expected[r])) << "row " << r;
      // The last token sampled is not fed: the token limit ends the turn first.
      fed[r].insert(fed[r].end(), expected[r].begin(), expected[r].end() - 1);
    }
  }

  const char* two[] = {"a", "b"};
  const void* users[] = {nullptr, nullptr};
  const uint64_t before = graphExecutions();
  EXPECT_EQ(TevraDialog_batchQuery(dialog, two, 2, TEVRA_DIALOG_SENTENCE_COMPLETE, collectRow, users),
            TEVRA_STATUS_ERROR_QUERY_FAILED);
  EXPECT_EQ(graphExecutions(), before);

  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// More rows than the model is compiled for are refused before anything runs: -6 with the
// model's reason. Nothing of the refused batch reaches the cache and no failure stays behind:
// without a reset, the next query answers exactly as the reference does over an empty cache.
// The refused batch still counts as a turn, as every query does, so that query is the
// dialog's second: </s>, <s> and the prompt.
TEST(DialogBatchEndToEnd, ARefusedBatchLeavesTheDialogUsable) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());
  OwnedDialog d(f.dialogConfig);
  ASSERT_NE(d.handle, nullptr);

  const char* two[] = {"a", "b"};
  const void* users[] = {nullptr, nullptr};
  const uint64_t before = graphExecutions();
  EXPECT_EQ(TevraDialog_batchQuery(d.handle, two, 2, TEVRA_DIALOG_SENTENCE_COMPLETE, collectRow, users),
            TEVRA_STATUS_ERROR_QUERY_FAILED);
  EXPECT_EQ(graphExecutions(), before);
  const std::string said = tevra::Dialog::get(reinterpret_cast<uint64_t>(d.handle))->inner().m_lastError;
  EXPECT_NE(said.find("Query batch size (2) exceeds model's configured batch size (1). Please reduce the number of "
                      "input queries."),
            std::string::npos)
      << said;

  const std::string prompt = "The cat";
  std::vector<int32_t> fed;
  laterTurn(*side.text, fed, prompt);
  const std::vector<int32_t> expected = referenceAnswer(*side.model, fed, side.logitsScale);
  TextStream answer;
  ASSERT_EQ(TevraDialog_query(d.handle, prompt.c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE, TextStream::callback, &answer),
            TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(answerPieces(answer), side.text->pieces(expected));

  // The refused batch was not processed, so it sets no row count for later batches: a batch
  // the model holds runs.
  const char* one[] = {"a"};
  std::vector<std::string> row;
  const void* rowUser[] = {&row};
  EXPECT_EQ(TevraDialog_batchQuery(d.handle, one, 1, TEVRA_DIALOG_SENTENCE_COMPLETE, collectRow, rowUser),
            TEVRA_STATUS_SUCCESS);
  EXPECT_FALSE(row.empty());
}

// The probe decoder compiled for four sequences, through the C interface: each row's greedy
// answer is exactly what the probe computes from that row's own entries at its own positions,
// as if it were asked alone, whatever the other rows' lengths (the shorter rows are padded).
TEST(DialogBatchEndToEnd, ProbeRowsAttendOnlyTheirOwnEntries) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, {{"kind", "probe"}, {"hidden", 4}, {"heads", 1}, {"kv_heads", 1}, {"batch", 4}, {"ar", {1, 8}},
              {"cl", {64, 128}}, {"splits", 2}, {"position", "rope"}, {"rope_tables", {{"data_type", "float32"}}},
              {"mask", {{"data_type", "float16"}}}, {"logits", {{"batch_axis", 1}}}});
  ASSERT_FALSE(HasFatalFailure());
  json& d = f.dialogConfig["dialog"];
  d["context"]["size"] = 128;
  d["max-num-tokens"] = kRowTokens;
  d["engine"]["backend"]["QnnHtp"]["batch-size"] = 4;
  d["engine"]["backend"]["QnnHtp"]["kv-dim"] = 4;
  d["engine"]["model"]["positional-encoding"]["rope-dim"] = 2;
  const TextOracle text(f.tokenizerText);
  const ProbeOracle probe{258, 2};

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialog = nullptr;
  ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);

  const char* prompts[] = {"Once upon a time", "q", "The cat", "Tell me more"};
  Rows rows;
  rows.pieces.resize(4);
  std::vector<std::vector<std::string>> expected(4);
  for (size_t r = 0; r < 4; ++r) {
    std::vector<ProbeEntry> entries;
    std::vector<int32_t> fed = {kBos};
    const std::vector<int32_t> prompt = text.encode(prompts[r]);
    fed.insert(fed.end(), prompt.begin(), prompt.end());
    for (const int32_t t : fed) entries.push_back({t, static_cast<int64_t>(entries.size())});
    std::vector<int32_t> answer;
    for (int i = 0; i < kRowTokens; ++i) {
      const int32_t next = probe.next(entries, entries.back().position);
      ASSERT_LT(next, kBos) << "the probe ends row " << r << " early";
      answer.push_back(next);
      entries.push_back({next, static_cast<int64_t>(entries.size())});
    }
    expected[r] = text.pieces(answer);
  }
  const void* users[] = {&rows.pieces[0], &rows.pieces[1], &rows.pieces[2], &rows.pieces[3]};
  ASSERT_EQ(TevraDialog_batchQuery(dialog, prompts, 4, TEVRA_DIALOG_SENTENCE_COMPLETE, collectRow, users),
            TEVRA_STATUS_SUCCESS);
  for (size_t r = 0; r < 4; ++r) EXPECT_EQ(rows.pieces[r], expected[r]) << "row " << r;

  EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

// A sliding window on the default cache group of the probe decoder (64 cache slots, a context
// of 128): alone, each prompt's answer runs well past the cache, every step seeing the last 64
// positions. Compiled for four sequences, the model's batched mask does not follow the
// window's slots: the batch query is refused at planning, naming the group, before any row
// is answered.
TEST(DialogBatchEndToEnd, ADefaultGroupWindowAnswersAloneAndIsRefusedInABatch) {
  constexpr int kCache = 64;
  constexpr int kTokens = 80;
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  const auto make = [&](Fixture& f, uint32_t batch) {
    prepare(f, {{"kind", "probe"}, {"hidden", 4}, {"heads", 1}, {"kv_heads", 1}, {"batch", batch}, {"ar", {1, 8}},
                {"cl", {kCache}}, {"splits", 2}, {"position", "rope"}, {"rope_tables", {{"data_type", "float32"}}},
                {"mask", {{"data_type", "float16"}}}, {"logits", {{"batch_axis", 1}}}});
    json& d = f.dialogConfig["dialog"];
    d["context"]["size"] = 2 * kCache;
    d["max-num-tokens"] = kTokens;
    json& engine = d["engine"];
    if (batch > 1) engine["backend"]["QnnHtp"]["batch-size"] = batch;
    engine["backend"]["QnnHtp"]["kv-dim"] = 4;
    engine["model"]["positional-encoding"]["rope-dim"] = 2;
    engine["longcontext"] = {
        {"version", 1}, {"type", "sliding-window"}, {"sliding-window", {{"version", 1}, {"window-size", 16}}}};
  };
  Fixture batched, single;
  make(single, 1);
  ASSERT_FALSE(HasFatalFailure());
  make(batched, 4);
  ASSERT_FALSE(HasFatalFailure());
  const TextOracle text(single.tokenizerText);
  // The window holds the cache's 64 slots; its "window-size" is the mask's for other groups.
  const ProbeOracle probe{258, 2, 1, kCache};
  const char* prompts[] = {"Once upon a time", "q", "The cat", "Tell me more"};
  {
    OwnedDialog d(single.dialogConfig);
    ASSERT_NE(d.handle, nullptr);
    for (const char* prompt : prompts) {
      SCOPED_TRACE(prompt);
      std::vector<ProbeEntry> entries;
      std::vector<int32_t> fed = {kBos};
      const std::vector<int32_t> tokens = text.encode(prompt);
      fed.insert(fed.end(), tokens.begin(), tokens.end());
      for (const int32_t t : fed) entries.push_back({t, static_cast<int64_t>(entries.size())});
      std::vector<int32_t> answer;
      for (int i = 0; i < kTokens; ++i) {
        const int32_t next = probe.next(entries, entries.back().position);
        ASSERT_LT(next, kBos) << "the probe ends early";
        answer.push_back(next);
        entries.push_back({next, static_cast<int64_t>(entries.size())});
      }
      ASSERT_GT(entries.size(), static_cast<size_t>(kCache));
      std::vector<std::string> pieces;
      ASSERT_EQ(TevraDialog_query(d.handle, prompt, TEVRA_DIALOG_SENTENCE_COMPLETE, collectRow, &pieces),
                TEVRA_STATUS_SUCCESS);
      EXPECT_EQ(pieces, text.pieces(answer));
      ASSERT_EQ(TevraDialog_reset(d.handle), TEVRA_STATUS_SUCCESS);
    }
  }
  OwnedDialog d(batched.dialogConfig);
  ASSERT_NE(d.handle, nullptr);
  Rows rows;
  rows.pieces.resize(4);
  const void* users[] = {&rows.pieces[0], &rows.pieces[1], &rows.pieces[2], &rows.pieces[3]};
  EXPECT_NE(TevraDialog_batchQuery(d.handle, prompts, 4, TEVRA_DIALOG_SENTENCE_COMPLETE, collectRow, users),
            TEVRA_STATUS_SUCCESS);
  const std::string said = tevra::Dialog::get(reinterpret_cast<uint64_t>(d.handle))->inner().m_lastError;
  EXPECT_NE(said.find("Sliding window attention is not supported in multi-batch queries: CacheGroup past_ would "
                      "move the entries of 4 batch rows under a mask that does not follow them"),
            std::string::npos)
      << said;
  for (size_t r = 0; r < 4; ++r) EXPECT_EQ(rows.pieces[r], std::vector<std::string>()) << "row " << r;
}

}  // namespace dialog_batch_e2e_test
}  // namespace
}  // namespace tevra::test
