// Two dialogs sharing one NPU engine on the simulated backend: one model load, a query of one
// dialog refused at once while the other's runs, and alternating queries that each continue
// their own dialog's conversation with the CPU reference's tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EngineRegistry.hpp"
#include "TevraDialog.h"
#include "tevra/DialogEndToEnd.hpp"

namespace tevra::test {
namespace {
namespace shared_engine_e2e_test {

using nlohmann::json;
using namespace e2e;

// Queries dialog `other` in each form (text, tokens, a batch of one) from inside the first
// streamed piece of the running query.
struct Intruder {
  TevraDialog_Handle_t other = nullptr;
  Tevra_Status_t statuses[3] = {TEVRA_STATUS_SUCCESS, TEVRA_STATUS_SUCCESS, TEVRA_STATUS_SUCCESS};
  int otherCallbacks = 0;
  bool tried = false;
  TextStream stream;

  static void countOther(const char*, TevraDialog_SentenceCode_t, const void* user) {
    ++static_cast<Intruder*>(const_cast<void*>(user))->otherCallbacks;
  }
  static void countOtherTokens(const uint32_t*, uint32_t, TevraDialog_SentenceCode_t, const void* user) {
    ++static_cast<Intruder*>(const_cast<void*>(user))->otherCallbacks;
  }
  static void callback(const char* response, TevraDialog_SentenceCode_t code, const void* user) {
    auto* self = static_cast<Intruder*>(const_cast<void*>(user));
    TextStream::callback(response, code, &self->stream);
    if (self->tried) return;
    self->tried = true;
    self->statuses[0] = TevraDialog_query(self->other, "x", TEVRA_DIALOG_SENTENCE_COMPLETE, &Intruder::countOther, self);
    const uint32_t tokens[] = {static_cast<uint32_t>(kBos)};
    self->statuses[1] = TevraDialog_tokenQuery(self->other, tokens, 1, TEVRA_DIALOG_SENTENCE_COMPLETE,
                                               &Intruder::countOtherTokens, self);
    const char* prompts[] = {"x"};
    const void* users[] = {self};
    self->statuses[2] = TevraDialog_batchQuery(self->other, prompts, 1, TEVRA_DIALOG_SENTENCE_COMPLETE,
                                               &Intruder::countOther, users);
  }
};

TEST(SharedEngineEndToEnd, DialogsTakeTurnsOnOneModel) {
  loadStandIns();
  ASSERT_FALSE(HasFatalFailure());
  Fixture f;
  prepare(f, json::object());
  ASSERT_FALSE(HasFatalFailure());
  nlohmann::json& htp = f.dialogConfig["dialog"]["engine"]["backend"]["QnnHtp"];
  htp["shared-engine"] = true;
  htp["allow-async-init"] = true;  // sharing requires it

  ReferenceSide side;
  makeReferenceSide(f, side);
  ASSERT_FALSE(HasFatalFailure());

  TevraDialogConfig_Handle_t config = nullptr;
  ASSERT_EQ(TevraDialogConfig_createFromJson(f.dialogConfig.dump().c_str(), &config), TEVRA_STATUS_SUCCESS);
  TevraDialog_Handle_t dialogs[2] = {nullptr, nullptr};
  for (auto& dialog : dialogs) ASSERT_EQ(TevraDialog_create(config, &dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(Registry::size(), 1u);

  // While A's query runs, each of B's query forms is refused at once and its callback never runs.
  Intruder intruder;
  intruder.other = dialogs[1];
  std::vector<int32_t> conversations[2] = {{kBos}, {kBos}};
  // The same prompts for both (their reference margins are known to be wide): B's first answer
  // is the one of a fresh conversation only when B does not run on A's cache.
  const std::string prompts[2][2] = {{"Once upon a time", " The end came at last"},
                                     {"Once upon a time", " The end came at last"}};
  for (int round = 0; round < 2; ++round) {
    for (int d = 0; d < 2; ++d) {
      SCOPED_TRACE("round " + std::to_string(round) + ", dialog " + std::to_string(d));
      std::vector<int32_t>& conversation = conversations[d];
      if (round > 0) {
        conversation.push_back(kEos);
        conversation.push_back(kBos);
      }
      const std::vector<int32_t> promptTokens = side.text->encode(prompts[d][round]);
      conversation.insert(conversation.end(), promptTokens.begin(), promptTokens.end());
      const std::vector<int32_t> expected = referenceAnswer(*side.model, conversation, side.logitsScale);

      TextStream plain;
      const bool intrude = round == 0 && d == 0;
      const Tevra_Status_t status =
          intrude ? TevraDialog_query(dialogs[d], prompts[d][round].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE,
                                      &Intruder::callback, &intruder)
                  : TevraDialog_query(dialogs[d], prompts[d][round].c_str(), TEVRA_DIALOG_SENTENCE_COMPLETE,
                                      &TextStream::callback, &plain);
      ASSERT_EQ(status, TEVRA_STATUS_SUCCESS);
      EXPECT_EQ((intrude ? intruder.stream : plain).text(), side.text->text(expected));
      conversation.insert(conversation.end(), expected.begin(), expected.end());
    }
  }
  EXPECT_TRUE(intruder.tried);
  for (const Tevra_Status_t status : intruder.statuses) EXPECT_EQ(status, TEVRA_STATUS_ERROR_QUERY_FAILED);
  EXPECT_EQ(intruder.otherCallbacks, 0);

  for (auto dialog : dialogs) EXPECT_EQ(TevraDialog_free(dialog), TEVRA_STATUS_SUCCESS);
  EXPECT_EQ(Registry::size(), 0u);
  EXPECT_EQ(TevraDialogConfig_free(config), TEVRA_STATUS_SUCCESS);
}

}  // namespace shared_engine_e2e_test
}  // namespace
}  // namespace tevra::test
