// The token query and both embedding queries over the scripted engine: the opening tokens per
// sentence code, prefix reuse, pause refusals and their counting, the converters handed to
// processing, the look-up-table paths and the cut of a completed stop sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/DialogFactory.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/LutEncoder.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_token_query_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using tevra::test::charToken;
using tevra::test::kBosToken;
using tevra::test::kEosToken;
using tevra::test::ScriptedEngine;

// Differs from the basic dialog in its answer on pause support alone. The pause test registers it
// under the kind "no-pause".
class NoPauseDialog : public dunmar::BasicDialog {
 public:
  using BasicDialog::BasicDialog;
  bool supportsPauseResume() override { return false; }
};

// An f32 table of 128 rows of 8 elements (32 bytes), enough for every id of the vocabulary.
json lutEncoder(const std::string& type = "QNN_DATATYPE_FLOAT_32") {
  // The type sets the element width and so the row size: 8 elements take 32 bytes as floats but 8
  // bytes as 8-bit values. Tests that change the type must give the engine a matching row-bytes.
  return {{"type", "lut"}, {"rows", 128}, {"context", {{"embedding-datatype", type}}}};
}

// Fixture for token, embedding and text queries. A test first calls make() or makeEmbedding(),
// then asks; the callbacks collect token answers in out and text answers in texts, while the
// static call record of the scripted engine shows what was fed to the model.
class TokenQuery : public ::testing::Test {
 protected:
  // The failure switch and the call record are static and outlive a test, so they are reset before
  // each one.
  void SetUp() override {
    tevra::test::registerLutEncoder();
    tevra::test::LutEncoder::failEncoding() = false;
    ScriptedEngine::clearCalls();
  }
  // Runs after a failed test too, so neither the "no-pause" factory nor a switched-on encoding
  // failure carries over to the next test.
  void TearDown() override {
    dunmar::detail::registerTestDialogKind("no-pause", nullptr);
    tevra::test::LutEncoder::failEncoding() = false;
    tevra::test::unregisterLutEncoder();
  }

  // The merge is shallow: a "context" or "engine" in changes replaces the whole object, so such a
  // test has to spell out the keys it still needs. The script goes in after the merge so that it
  // lands in the final engine object.
  void make(json changes = json::object(), const std::vector<int32_t>& script = {}) {
    json config = fixture.config();
    // A call such as make({}, {}) passes a null json, on which update() would throw.
    if (changes.is_object()) config.update(changes);
    if (!script.empty()) config["engine"]["script"] = script;
    dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  }
  // An embedding model: 32-byte rows.
  void makeEmbedding(json changes = json::object(), const std::vector<int32_t>& script = {}) {
    // Merges in three layers: the fixture's engine, the embedding defaults, then the test's own
    // engine keys. A test can thus override just "row-bytes". The full object goes back into
    // changes because make() replaces "engine" as a whole.
    json engine = fixture.config()["engine"];
    engine.update({{"input-type", 2}, {"row-bytes", 32}, {"per-layer-row-bytes", 8}});
    if (!changes.is_object()) changes = json::object();
    if (changes.contains("engine")) engine.update(changes["engine"]);
    changes["engine"] = engine;
    make(changes, script);
  }
  // The reference belongs to the current dialog. make() replaces the dialog, so fetch the engine
  // again after it.
  ScriptedEngine& engine() {
    return static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  }

  dunmar::ResponseCallback tokens() {
    return dunmar::ResponseCallback::tokens([this](const int32_t* ids, uint32_t n, Code c) {
      out.emplace_back(std::vector<int32_t>(ids, ids + n), c);
      // Returns true to go on. With limit 1 the first piece gives 1 < 1, which is false, and the
      // answer stops there. The count runs on across queries until a test resets it.
      return ++pieces < limit;
    });
  }
  bool askTokens(const std::vector<int32_t>& ids, Code code = dunmar::Sentence::COMPLETE) {
    return dialog->query(ids, code, tokens());
  }
  // The token lists of the engine's process calls since the last clearCalls.
  static std::vector<std::string> processed(const std::string& prefix = "primary.process(") {
    std::vector<std::string> steps;
    for (const std::string& call : ScriptedEngine::calls()) {
      // Strips the prefix and the closing parenthesis, so "primary.process([1, 2])" gives "[1,
      // 2]". The opening parenthesis in the prefix keeps processEmbeddings calls out of the plain
      // process list.
      if (call.rfind(prefix, 0) == 0) steps.push_back(call.substr(prefix.size(), call.size() - prefix.size() - 1));
    }
    return steps;
  }
  bool askEmbeddings(std::vector<uint8_t>& rows, Code code, dunmar::T2ECallback t2e = {},
                     std::vector<uint8_t> perLayer = {}) {
    // The second converter is left empty here. Rows are passed on by reference, and tests refill
    // the vector before using it again instead of relying on what a query left in it.
    return dialog->query(rows, perLayer, code, std::move(t2e), dunmar::T2ECallback(),
                         [this](const std::string& text, Code c) {
                           texts.emplace_back(text, c);
                           return ++pieces < limit;
                         });
  }

  tevra::test::DialogFixture fixture;
  std::unique_ptr<dunmar::Dialog> dialog;
  std::vector<std::pair<std::vector<int32_t>, Code>> out;
  std::vector<std::pair<std::string, Code>> texts;
  size_t pieces = 0;
  // High enough that the answers here are not cut short; tests lower it to 1 to stop after the
  // first piece.
  size_t limit = 1000;
};

// Follows what goes in front of a prompt: BOS alone on the first query, and later the unfed last
// token, the end token and BOS, in that order and without feeding the end token twice.
TEST_F(TokenQuery, OpensAnswersWithTheLastTokenEndTokenAndBos) {
  make({}, {});  // every answer ends on the end token at once
  ASSERT_TRUE(askTokens({1, 2}));
  ASSERT_TRUE(askTokens({3}));
  std::vector<std::string> steps = processed();
  // Guards the indexing below. The second answer ends at once, so its prompt is the last process
  // call.
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], fmt::format("{}", std::vector<int32_t>{kBosToken, 1, 2}));
  // The end token the answer ended on is fed once, as the last token.
  EXPECT_EQ(steps.back(), fmt::format("{}", std::vector<int32_t>{kEosToken, kBosToken, 3}));

  ScriptedEngine::clearCalls();
  make({}, {7, 8, 9});
  limit = 1;  // the answer stops after its first token, 7
  ASSERT_TRUE(askTokens({1}));
  EXPECT_EQ(dialog->counters().lastToken, 7);
  ScriptedEngine::clearCalls();
  ASSERT_TRUE(askTokens({4}));
  // Token 7 was given out but not yet fed when the answer stopped, so it goes first, and the end
  // token then closes the unfinished answer.
  EXPECT_EQ(processed().at(0), fmt::format("{}", std::vector<int32_t>{7, kEosToken, kBosToken, 4}));

  ScriptedEngine::clearCalls();
  // The context is written out in full because make() replaces it. With an end token of -1 there
  // is nothing to close the answer with, so the next prompt opens with 7 and BOS.
  make({{"context", {{"size", 64}, {"n-vocab", 97}, {"bos-token", kBosToken}, {"eos-token", -1}}}}, {7});
  limit = 1;
  pieces = 0;
  ASSERT_TRUE(askTokens({1}));
  ScriptedEngine::clearCalls();
  pieces = 0;
  ASSERT_TRUE(askTokens({4}));
  EXPECT_EQ(processed().at(0), fmt::format("{}", std::vector<int32_t>{7, kBosToken, 4}));
}

// A rewind on a token dialog feeds without answering. It counts as a query but leaves the last
// token as it was.
TEST_F(TokenQuery, RewindFeedsTheRestAfterThePrefixWithoutOutput) {
  make({}, {});
  ASSERT_TRUE(askTokens({1, 2, 3}));
  // The new prompt BOS, 1, 2, 5, 6 agrees with this record in its first three tokens and parts at
  // 3 against 5, so just 5 and 6 are fed. BOS is part of the caller's list and is not added again.
  engine().checkpoint = {{kBosToken, 0}, {1, 1}, {2, 2}, {3, 3}};
  const int32_t last = dialog->counters().lastToken;
  const uint32_t queries = dunmar::DialogTestAccess::nQueries(*dialog);
  out.clear();
  ScriptedEngine::clearCalls();
  ASSERT_TRUE(askTokens({kBosToken, 1, 2, 5, 6}, dunmar::Sentence::REWIND));
  EXPECT_EQ(processed(), (std::vector<std::string>{fmt::format("{}", std::vector<int32_t>{5, 6})}));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), queries + 1);
  EXPECT_EQ(dialog->counters().lastToken, last);
}

// A refused query returns false, sets m_lastError and calls back once with ABORT. A refused token
// query leaves the query count at 0, whereas the embedding form raises it to 1.
TEST_F(TokenQuery, PauseRefusalsComeBeforeCounting) {
  struct Case {
    std::string kind;
    uint8_t state;
    Code code;
    std::string message;
  };
  // In the first case the dialog is not paused either, so both RESUME refusals would apply; the
  // expected message shows that support is checked before state. The trailing blanks belong to the
  // messages.
  const Case cases[] = {
      {"no-pause", 0, dunmar::Sentence::RESUME, "Pause/Resume is not supported on this dialog. "},
      {"basic", 0, dunmar::Sentence::RESUME, "Cannot resume a query which is not paused. "},
      {"basic", 1, dunmar::Sentence::COMPLETE, "Need to resume a paused query. "},
  };
  // The kind has to be registered before make() asks for it by name.
  dunmar::detail::registerTestDialogKind(
      "no-pause", [](const std::shared_ptr<dunmar::Env>& env, const std::string& name, const json& c) {
        return std::make_unique<NoPauseDialog>(env, name, c);
      });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A new dialog for each case starts the query count at 0 and carries no earlier pause.
    make({{"type", c.kind}});
    dunmar::DialogTestAccess::pausedQuery(*dialog).setState(dunmar::PausedQuery::fromByte(c.state));
    out.clear();
    ScriptedEngine::clearCalls();
    EXPECT_FALSE(askTokens({1}, c.code));
    EXPECT_EQ(dialog->m_lastError, c.message);
    EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second, dunmar::Sentence::ABORT);
    EXPECT_TRUE(processed().empty());

    // The embedding queries count the refused query.
    makeEmbedding({{"type", c.kind}});
    // Set once more because makeEmbedding() has just built a new dialog.
    dunmar::DialogTestAccess::pausedQuery(*dialog).setState(dunmar::PausedQuery::fromByte(c.state));
    std::vector<uint8_t> rows(32);
    texts.clear();
    EXPECT_FALSE(askEmbeddings(rows, c.code));
    EXPECT_EQ(dialog->m_lastError, c.message);
    EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 1u);
    EXPECT_EQ(texts, (std::vector<std::pair<std::string, Code>>{{"", dunmar::Sentence::ABORT}}));
  }
}

// With a table, token ids are turned into rows before they reach the engine, so the calls to look
// for are processEmbeddings and not process.
TEST_F(TokenQuery, LookUpTableDialogsRunTokensAsEmbeddings) {
  makeEmbedding({{"encoder", lutEncoder()}}, {charToken('h')});
  // Token 1 is on record, so of the two 32-byte rows for {1, 2} one is reused and 32 bytes remain,
  // with 0 per-layer bytes.
  engine().checkpoint = {{1, 0}};
  ASSERT_TRUE(askTokens({1, 2}, dunmar::Sentence::REWIND));
  // REWIND generates there, as a COMPLETE embedding query over the row left after the reuse.
  ASSERT_FALSE(processed("primary.processEmbeddings(").empty());
  EXPECT_EQ(processed("primary.processEmbeddings(").at(0), "32,0");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].first, std::vector<int32_t>{charToken('h')});
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 1u);

  // When encoding fails the query returns false without any callback, unlike a pause refusal,
  // which sends an ABORT.
  tevra::test::LutEncoder::failEncoding() = true;
  out.clear();
  EXPECT_FALSE(askTokens({1}));
  EXPECT_TRUE(out.empty());
}

TEST_F(TokenQuery, EmbeddingQueriesFeedOrGenerateByCode) {
  const int32_t q = charToken('q');
  // The four feeding queries each use up one scripted token although they give no output, so the
  // four q's go to them and the generating query starts at 'a'.
  makeEmbedding({}, {q, q, q, q, charToken('a'), charToken('b')});
  for (const Code code : {dunmar::Sentence::BEGIN, dunmar::Sentence::CONTINUE, dunmar::Sentence::ABORT,
                          dunmar::Sentence::REWIND}) {
    // Two rows of 32 bytes each.
    std::vector<uint8_t> rows(64);
    EXPECT_TRUE(askEmbeddings(rows, code));
  }
  EXPECT_TRUE(texts.empty());
  // The rows go to the engine as given: no BOS, no end token.
  EXPECT_EQ(engine().embeddingSteps, (std::vector<size_t>(4, 64)));
  std::vector<uint8_t> rows(96);
  EXPECT_TRUE(askEmbeddings(rows, dunmar::Sentence::COMPLETE));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0].first, "a");
  // Index 4 is the fifth query, whose three rows make 96 bytes.
  EXPECT_EQ(engine().embeddingSteps.at(4), 96u);
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 5u);
}

TEST_F(TokenQuery, EmbeddingQueriesTakeConvertersAndPausedRows) {
  // The per-layer table has 8 one-byte elements, which matches the 8 bytes of per-layer-row-bytes.
  makeEmbedding({{"encoder", lutEncoder()}, {"perlayer-encoder", lutEncoder("QNN_DATATYPE_UFIXED_POINT_8")}},
                {charToken('a')});
  // An empty converter gets the table's: the end token's row is row 96 of the table.
  std::vector<uint8_t> rows(32);
  ASSERT_TRUE(askEmbeddings(rows, dunmar::Sentence::COMPLETE));
  // Must be built with the type and size that lutEncoder() configures, or the slice below would be
  // taken from a different table. Row 96 covers bytes 3072 up to 3104.
  const std::vector<uint8_t> table = tevra::test::lutTableBytes("QNN_DATATYPE_FLOAT_32", 128, 8);
  ASSERT_FALSE(engine().eosEmbeddings.empty());
  EXPECT_EQ(engine().eosEmbeddings.back(), std::vector<uint8_t>(table.begin() + 96 * 32, table.begin() + 97 * 32));
  // A given one is kept.
  rows.assign(32, 0);
  ASSERT_TRUE(askEmbeddings(rows, dunmar::Sentence::COMPLETE,
                            [](dunmar::Dialog&, int32_t, void* row, uint32_t bytes) { std::memset(row, 0x5A, bytes); }));
  EXPECT_EQ(engine().eosEmbeddings.back(), std::vector<uint8_t>(32, 0x5A));
  // Per-layer rows select the per-layer forms.
  ScriptedEngine::clearCalls();
  rows.assign(32, 0);
  // One 32-byte row goes with one 8-byte per-layer row, which the engine records as "32,8".
  ASSERT_TRUE(askEmbeddings(rows, dunmar::Sentence::BEGIN, {}, std::vector<uint8_t>(8, 1)));
  EXPECT_EQ(processed("primary.processEmbeddings("), (std::vector<std::string>{"32,8"}));

  // RESUME replaces the caller's rows with the paused ones.
  dunmar::DialogTestAccess::pausedQuery(*dialog).setState(dunmar::ProcessState::kInPrompt);
  // Two paused rows against one from the caller: the recorded 64 bytes can only be the paused
  // ones.
  dunmar::DialogTestAccess::unprocessedEmbedding(*dialog).assign(64, 3);
  ScriptedEngine::clearCalls();
  std::vector<uint8_t> mine(32, 9);
  ASSERT_TRUE(askEmbeddings(mine, dunmar::Sentence::RESUME));
  EXPECT_EQ(processed("primary.processEmbeddings("), (std::vector<std::string>{"64,0"}));

  // Token output: the same rules.
  ScriptedEngine::clearCalls();
  out.clear();
  std::vector<uint8_t> none;
  rows.assign(32, 0);
  // CONTINUE just feeds, while END further down generates, as with text output.
  ASSERT_TRUE(dialog->query(rows, none, dunmar::Sentence::CONTINUE, {}, {}, tokens()));
  EXPECT_TRUE(out.empty());
  rows.assign(32, 0);
  ASSERT_TRUE(dialog->query(rows, none, dunmar::Sentence::END, {}, {}, tokens()));
  ASSERT_FALSE(out.empty());
}

// After a stop sequence the cache keeps exactly the rows before it; a failed cut aborts.
TEST_F(TokenQuery, EmbeddingQueryCutsAStopSequenceFromTheCache) {
  // Generation yields x, then A, which may begin the stop sequence "AB", then B, which completes
  // it. The z behind it would show up if generation ran past the stop.
  const std::vector<int32_t> script = {charToken('x'), charToken('A'), charToken('B'), charToken('z')};
  const json prompt = {{"prompt", {{"stop-sequence", {"AB"}}}}};
  makeEmbedding(prompt, script);
  // Generated tokens go back to the model through a converter.
  const dunmar::T2ECallback zeros = [](dunmar::Dialog&, int32_t, void* row, uint32_t bytes) { std::memset(row, 0, bytes); };
  std::vector<uint8_t> rows(64);  // two prompt rows
  ASSERT_TRUE(askEmbeddings(rows, dunmar::Sentence::COMPLETE, zeros));
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*dialog).hit);
  // The prompt's two rows and "x"; "A" reached the cache and was cut, "B" never did.
  EXPECT_EQ(dialog->counters().nPast, 3u);
  // The dialog's count and the engine's cache length have to agree after the cut: four rows less
  // the one for "A" leaves three.
  EXPECT_EQ(engine().kvLength, 3u);
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*dialog).pieces.empty());
  const int kvCalls = engine().updateKvCalls;

  makeEmbedding(prompt, script);
  // The second run repeats the first one on a new engine, so it makes the same cache updates.
  // Counted from zero, kvCalls - 1 is the last of them, which is the cut.
  engine().failKvCall = kvCalls - 1;
  texts.clear();
  pieces = 0;
  rows.assign(64, 0);
  EXPECT_FALSE(askEmbeddings(rows, dunmar::Sentence::COMPLETE, zeros));
  EXPECT_EQ(dialog->m_lastError, "Removal of stop sequence tokens from KV cache failed. ");
  ASSERT_FALSE(texts.empty());
  // Just the last callback is checked, because text from before the stop may have been delivered
  // by then.
  EXPECT_EQ(texts.back(), (std::pair<std::string, Code>{"", dunmar::Sentence::ABORT}));
}

TEST_F(TokenQuery, TextQueryOfALookUpTableDialogRunsRows) {
  // The prompt "ab" gives two rows, so bytes is twice rowBytes: 8 elements of 2 bytes make a
  // 16-byte row and 32 bytes in all.
  struct Case {
    std::string table;
    json engineParam;
    size_t bytes;  // of the two-character prompt
    size_t rowBytes;
  };
  const json u16 = {{"datatype", "QNN_DATATYPE_UFIXED_POINT_16"}, {"scale", 0.5}, {"offset", 0}, {"bytes", 2}};
  const json u8 = {{"datatype", "QNN_DATATYPE_UFIXED_POINT_8"}, {"scale", 1.0}, {"offset", 0}, {"bytes", 1}};
  const Case cases[] = {
      {"QNN_DATATYPE_UFIXED_POINT_8", u16, 32, 16},  // requantised to 16 bits
      {"QNN_DATATYPE_UFIXED_POINT_8", u8, 16, 8},    // unchanged
      {"QNN_DATATYPE_FLOAT_32", u16, 64, 32},        // float rows are never converted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    // The row-bytes given here overrides the default 32 through the engine merge in
    // makeEmbedding(), since it has to match the width of the rows after conversion.
    makeEmbedding({{"encoder", lutEncoder(c.table)}, {"engine", {{"tensor-param", c.engineParam}, {"row-bytes", c.rowBytes}}}},
                  {charToken('o')});
    texts.clear();
    pieces = 0;
    ASSERT_TRUE(dialog->query("ab", dunmar::Sentence::COMPLETE, [this](const std::string& t, Code code) {
      texts.emplace_back(t, code);
      return true;
    }));
    EXPECT_EQ(engine().embeddingSteps.at(0), c.bytes);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts[0].first, "o");
  }
  // Switched on after the dialog was built, so creation succeeds and it is the query that fails,
  // again without a callback.
  tevra::test::LutEncoder::failEncoding() = true;
  texts.clear();
  EXPECT_FALSE(dialog->query("ab", dunmar::Sentence::COMPLETE, [this](const std::string& t, Code code) {
    texts.emplace_back(t, code);
    return true;
  }));
  EXPECT_TRUE(texts.empty());
}

}  // namespace dialog_token_query_test
}  // namespace
