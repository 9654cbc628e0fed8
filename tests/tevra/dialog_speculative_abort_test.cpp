// The speculative kinds "spd" and "lade" through the C interface over scripted sequence
// engines, when a step hands the sampler no logits: wherever in the answer that happens (the
// prompt's first token, a draft proposal, the target's verification, a lookahead warm-up or
// cycle), the query ends with one ABORT, status -6, the sampler's message logged as the
// abort; the next query then runs to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Dialog.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "support/Capture.hpp"
#include "support/DialogApi.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/RecordingLogger.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace dialog_speculative_abort_test {

using nlohmann::json;

constexpr const char* kNoToken = "[abort] Sampling failed: the sampler returned no token.";

// An "spd" dialog over a target and a draft, or a "lade" dialog over one engine, both on the
// scripted backend.
json speculativeDocument(const DialogApiFixture& fixture, const std::string& kind) {
  json document = fixture.config({{"type", kind}, {"max-num-tokens", 24}}, json::object(), 256);
  json& dialog = document["dialog"];
  if (kind == "spd") {
    dialog["spd"] = {{"version", 1}, {"draft-len", 3}};
    json target = dialog["engine"];
    json draft = target;
    target["role"] = "target";
    draft["role"] = "draft";
    dialog["engine"] = json::array({target, draft});
  } else {
    dialog["lade"] = {{"version", 1}, {"window", 2}, {"ngram", 3}, {"gcap", 2}};
  }
  return document;
}

ScriptedEngine& engineOf(TevraDialog_Handle_t handle, const char* role) {
  return dynamic_cast<ScriptedEngine&>(
      *dunmar::DialogTestAccess::engines(Dialog::get(reinterpret_cast<uint64_t>(handle))->inner()).at(role));
}

bool loggedLine(const RecordingLogger& log, const std::string& text) {
  const std::vector<std::string> lines = log.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(SpeculativeAbort, NoTokenEndsTheAnswerWithAbortAndTheStatus) {
  struct Case {
    const char* name;
    const char* kind;
    const char* role;  // the engine whose step gives no logits
    int call;          // its process call, from 0
  };
  const Case cases[] = {
      {"spd: the target's first token", "spd", "primary", 0},
      {"spd: a draft proposal", "spd", "secondary", 1},
      {"spd: the target's verification", "spd", "primary", 1},
      {"spd: a later verification", "spd", "primary", 2},
      {"lade: the first token", "lade", "primary", 0},
      {"lade: the lookahead warm-up", "lade", "primary", 1},
      {"lade: a decoding cycle", "lade", "primary", 2},
  };
  DialogApiFixture fixture;
  // The backend's settings are the process's: put back however the case ends.
  struct PlainBackend {
    ~PlainBackend() { setScriptedBackend(json::object()); }
  } plain;
  setScriptedBackend({{"sequence", {{"seed", 6}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLogger log;
    OwnedDialog dialog(speculativeDocument(fixture, c.kind), log.handle);
    ASSERT_NE(dialog.handle, nullptr);
    engineOf(dialog.handle, c.role).emptyLogitsCall = c.call;

    TextStream failed;
    EXPECT_EQ(queryText(dialog.handle, failed), TEVRA_STATUS_ERROR_QUERY_FAILED);
    ASSERT_FALSE(failed.pieces.empty());
    EXPECT_EQ(failed.pieces.back(), (std::pair<std::string, int>{"", TEVRA_DIALOG_SENTENCE_ABORT}));
    const auto closing = [](const std::pair<std::string, int>& p) {
      return p.second == TEVRA_DIALOG_SENTENCE_END || p.second == TEVRA_DIALOG_SENTENCE_ABORT;
    };
    EXPECT_EQ(std::count_if(failed.pieces.begin(), failed.pieces.end(), closing), 1);
    EXPECT_TRUE(loggedLine(log, kNoToken)) << ::testing::PrintToString(log.lines());

    // The next query runs to its end on what the caches hold.
    engineOf(dialog.handle, c.role).emptyLogitsCall = -1;
    TextStream answered;
    EXPECT_EQ(queryText(dialog.handle, answered), TEVRA_STATUS_SUCCESS);
    ASSERT_FALSE(answered.pieces.empty());
    EXPECT_EQ(answered.pieces.back().second, TEVRA_DIALOG_SENTENCE_END);
    for (const char* role : {"primary", "secondary"}) {
      if (c.kind == std::string("lade") && role == std::string("secondary")) continue;
      EXPECT_EQ(engineOf(dialog.handle, role).violations, std::vector<std::string>{}) << role;
    }
  }
}

}  // namespace dialog_speculative_abort_test
}  // namespace
}  // namespace tevra::test
