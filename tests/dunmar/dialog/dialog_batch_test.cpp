// The batched text query and the basic dialog's batched processing over the scripted engine:
// refusals, the rows' prompts, the counters, the streamed rows and the failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_batch_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::charToken;
using tevra::test::kBosToken;
using tevra::test::kEosToken;
using tevra::test::ScriptedEngine;

// One delivery: the rows' texts, their finished flags, the code.
struct Delivery {
  std::vector<std::string> texts;
  std::vector<bool> finished;
  int code;
  bool operator==(const Delivery&) const = default;
};

std::string fmtIds(const std::vector<int32_t>& ids) { return fmt::format("{}", ids); }

class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    ScriptedEngine::clearCalls();
    fixture.env()->addLogger(capture.logger());
  }
  // A basic dialog whose engine answers row r with rows[r] in turn (absent: no batched form).
  void make(const std::vector<std::vector<int32_t>>& rows, json changes = json::object()) {
    json config = fixture.config();
    if (!rows.empty()) config["engine"]["batch-script"] = rows;
    for (auto& [key, value] : changes.items()) config[key].update(value);
    dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  }
  ScriptedEngine& engine() {
    return static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  }
  dunmar::Dialog::BatchCallback collect() {
    return [this](const std::vector<std::string>& texts, const std::vector<bool>& finished, Code c) {
      out.push_back({texts, finished, c});
      return true;
    };
  }
  bool ask(const std::vector<std::string>& prompts, Code code = dunmar::Sentence::COMPLETE) {
    return dialog->query(prompts, code, collect());
  }
  // The arguments of the engine's batched calls.
  static std::vector<std::string> batches() {
    std::vector<std::string> steps;
    for (const std::string& call : ScriptedEngine::calls())
      if (call.rfind("primary.processBatch(", 0) == 0) steps.push_back(call.substr(21, call.size() - 22));
    return steps;
  }
  bool logged(int level, const std::string& text) const {
    for (const auto& line : capture.lines())
      if (line.level == level && line.text == text) return true;
    return false;
  }

  tevra::test::DialogFixture fixture;
  CapturingLogger capture{4};
  std::unique_ptr<dunmar::Dialog> dialog;
  std::vector<Delivery> out;
};

// REWIND and stop sequences are refused with an error line and no callback; a stop sequence
// still lets a feed-only batch through, and the refused generating batch is counted.
TEST_F(Batch, RefusalsWithoutCallback) {
  make({{charToken('x')}});
  EXPECT_FALSE(ask({"a", "b"}, dunmar::Sentence::REWIND));
  EXPECT_TRUE(logged(1, "Sentence::REWIND operation is not yet supported in multi-batch queries."));
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 0u);

  make({{charToken('x')}}, {{"prompt", {{"stop-sequence", {"##"}}}}});
  capture.clear();
  ScriptedEngine::clearCalls();
  EXPECT_FALSE(ask({"a", "b"}));
  EXPECT_TRUE(logged(1, "Stop sequences are not currently supported in multi-batch queries."));
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 1u);
  EXPECT_TRUE(batches().empty());
  EXPECT_TRUE(ask({"a", "b"}, dunmar::Sentence::BEGIN));
  EXPECT_EQ(batches().size(), 1u);
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 2u);
  EXPECT_TRUE(out.empty());
}

// Both rows of a first COMPLETE start with the begin token and carry the system block; the
// prompt lengths advance the past by the longest and the prompt count by all.
TEST_F(Batch, RowsShareThePrologueAndAdvanceTogether) {
  make({{kEosToken}}, {{"prompt", {{"sys-tags", {"<<", ">>"}}, {"inst-tags", {"[", "]"}}, {"sys-prompt", "S"}}}});
  ASSERT_TRUE(ask({"hi", "yo"}));
  auto ids = [](const std::string& text) {
    std::vector<int32_t> row{kBosToken};
    for (char c : text) row.push_back(charToken(c));
    return row;
  };
  std::vector<int32_t> joined = ids("[<<S>>hi]");
  const std::vector<int32_t> second = ids("[<<S>>yo]");
  joined.insert(joined.end(), second.begin(), second.end());
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0], fmt::format("{},[10, 10]", fmtIds(joined)));
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 1u);

  // Lengths 5 and 9 through processing itself.
  make({{charToken('x'), kEosToken}, {kEosToken}});
  std::vector<int32_t> tokens(14, charToken('a'));
  ASSERT_TRUE(dialog->process(tokens, {5, 9}, collect()));
  EXPECT_EQ(dialog->counters().nPast, 9u + 1u);  // the prompt, then one decode step
  EXPECT_EQ(dialog->counters().nPrompt, 14u);
  EXPECT_EQ(dunmar::DialogTestAccess::batchQueryCount(*dialog), 2u);
}

// Streamed rows: finished rows get empty texts; every row ending at once is one END call;
// a follow-up with another row count is refused before any engine call.
TEST_F(Batch, StreamsRowsUntilAllFinish) {
  make({{charToken('x'), charToken('y'), kEosToken}, {charToken('z'), kEosToken}});
  ASSERT_TRUE(ask({"a", "b"}));
  const std::vector<Delivery> expected{{{"x", "z"}, {false, false}, 2},
                                       {{"y", ""}, {false, true}, 2},
                                       {{"", ""}, {true, true}, 3}};
  EXPECT_EQ(out, expected);
  // Both first tokens, then per step each row still open, its end token included.
  EXPECT_EQ(dialog->counters().nGenerated, 2u + 2u + 1u);

  make({{kEosToken}, {kEosToken}});
  out.clear();
  ASSERT_TRUE(ask({"a", "b"}));
  EXPECT_EQ(out, (std::vector<Delivery>{{{"", ""}, {true, true}, 3}}));
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).generate.count, 0u);

  make({{charToken('x'), kEosToken}});
  ASSERT_TRUE(ask({"a", "b", "c"}));
  ScriptedEngine::clearCalls();
  capture.clear();
  out.clear();
  EXPECT_FALSE(ask({"a", "b"}));
  EXPECT_TRUE(logged(1, "The number of queries mismatch for follow-up query: expected 3 queries, but received 2."));
  EXPECT_TRUE(batches().empty());
  EXPECT_TRUE(out.empty());
}

// Failures of batched processing: an engine without the batched form, a pause, a full
// context, an empty batch and a row without a sampled token.
TEST_F(Batch, Failures) {
  make({});
  EXPECT_FALSE(ask({"a", "b"}));
  EXPECT_TRUE(logged(1, "Engine processing failed. Engine returned 0 logits. Failed=false Error="));
  EXPECT_EQ(dialog->m_lastError, "Engine prompt processing failed. ");
  EXPECT_EQ(out, (std::vector<Delivery>{{{}, {}, 4}}));

  make({{charToken('x')}, {charToken('y')}});
  dialog->pauseQuery();
  capture.clear();
  out.clear();
  EXPECT_FALSE(ask({"a", "b"}));
  EXPECT_TRUE(logged(1, "Currently Pause/resume is not supported for multi-batch processing. Engine returned 1 "
                        "batches but expected 2. "));
  EXPECT_TRUE(out.empty());

  make({{charToken('x')}});
  dunmar::DialogTestAccess::counters(*dialog).nPast = 60;
  std::vector<int32_t> tokens(8, charToken('a'));
  capture.clear();
  try {
    dialog->process(tokens, {3, 5}, collect());
    ADD_FAILURE() << "no exception";
  } catch (const tevra::ContextLimitException& e) {
    EXPECT_EQ(e.status(), 4);
  }
  EXPECT_TRUE(logged(2, "Context limit exceeded (60 + 5 > 64)"));

  make({{charToken('x')}});
  ScriptedEngine::clearCalls();
  capture.clear();
  out.clear();
  EXPECT_FALSE(ask({}));
  EXPECT_TRUE(logged(1, "Multi-batch processing received no queries."));
  EXPECT_TRUE(batches().empty());
  EXPECT_TRUE(out.empty());

  // Rows without logits leave the sampler without a token: nothing is streamed but the abort.
  make({{charToken('x')}, {charToken('y')}});
  engine().emptyLogitsCall = 0;
  out.clear();
  std::vector<int32_t> two{charToken('a'), charToken('b')};
  EXPECT_FALSE(dialog->process(two, {1, 1}, collect()));
  EXPECT_EQ(dialog->m_lastError, "Sampling failed: the sampler returned no token.");
  EXPECT_EQ(out, (std::vector<Delivery>{{{}, {}, 4}}));
}

}  // namespace dialog_batch_test
}  // namespace
