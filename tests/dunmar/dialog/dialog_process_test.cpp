// Prompt processing and the decode loop of the basic dialog: a full context, the first token
// as an end token or refused, engine and commit failures, pause and resume, the embedding
// form and a sampler that returns no token.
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
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_process_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::charToken;
using tevra::test::kBosToken;
using tevra::test::kEosToken;
using tevra::test::ScriptedEngine;

using Piece = std::pair<std::string, int>;

// make() builds a dialog whose engine yields the tokens of a script, and ask() runs a query and
// collects the streamed pieces in out. In the expected pieces code 1 marks the first text, 2 later
// text, 3 the empty closing piece and 4 the empty piece after a failure. Several tests call make()
// more than once, and out and capture carry over unless cleared.
class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call record is static, so calls from an earlier test would otherwise show up here.
    ScriptedEngine::clearCalls();
    fixture.env()->addLogger(capture.logger());
  }
  // The engine section is merged key by key and keeps the fixture's other settings. Any other key
  // replaces its whole section, which is why the tests that change the context size repeat the
  // vocabulary and the special tokens. An empty script leaves the engine section as it is.
  void make(json changes = json::object(), const std::vector<int32_t>& script = {}) {
    json config = fixture.config();
    for (auto& [key, value] : changes.items()) {
      if (key == "engine") {
        config["engine"].update(value);
      } else {
        config[key] = value;
      }
    }
    if (!script.empty()) config["engine"]["script"] = script;
    dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  }
  // The reference belongs to the current dialog's engine, so fetch it again after each make().
  ScriptedEngine& engine() {
    return static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  }
  // The callback reads keepGoing on each call; false tells the dialog to stop streaming. It
  // captures the fixture, so it must not outlive the test.
  dunmar::Dialog::TextCallback collect() {
    return [this](const std::string& t, Code c) {
      out.emplace_back(t, c);
      return keepGoing;
    };
  }
  bool ask(const std::string& text, Code code = dunmar::Sentence::COMPLETE) {
    return dialog->query(text, code, collect());
  }
  // The token lists of the engine's process calls since the last clearCalls.
  static std::vector<std::string> processed() {
    std::vector<std::string> steps;
    for (const std::string& call : ScriptedEngine::calls()) {
      // rfind with position 0 is a prefix test. The prefix has 16 characters and the closing
      // parenthesis one more, so "primary.process([1, 2])" becomes "[1, 2]". The parenthesis in
      // the prefix keeps processEmbeddings calls out.
      if (call.rfind("primary.process(", 0) == 0) steps.push_back(call.substr(16, call.size() - 17));
    }
    return steps;
  }
  // Formats expected tokens as fmt prints a vector, for example "[1, 2]", to match what
  // processed() cuts out of the calls.
  static std::vector<std::string> lists(const std::vector<std::vector<int32_t>>& steps) {
    std::vector<std::string> texts;
    for (const auto& tokens : steps) texts.push_back(fmt::format("{}", tokens));
    return texts;
  }
  // Picks one exact level, not that level and the more severe ones.
  std::vector<std::string> lines(int level) {
    std::vector<std::string> texts;
    for (const auto& line : capture.lines()) {
      if (line.level == level) texts.push_back(line.text);
    }
    return texts;
  }

  tevra::test::DialogFixture fixture;
  // Built with level 4 because one of the embedding tests expects a line at that level.
  CapturingLogger capture{4};
  std::unique_ptr<dunmar::Dialog> dialog;
  std::vector<Piece> out;
  bool keepGoing = true;
};

TEST_F(Process, FullContext) {
  make({{"context", {{"size", 8}, {"n-vocab", 97}, {"bos-token", kBosToken},
                     {"eos-token", kEosToken}}}},
       {charToken('x'), charToken('y')});
  // bos + 7 characters fill the context exactly: the first token goes out, the first decode
  // step does not fit.
  try {
    ask("abcdefg");
    ADD_FAILURE() << "no exception";
  } catch (const tevra::Exception& e) {
    EXPECT_EQ(e.status(), 4);
    EXPECT_STREQ(e.what(), "Context Size was exceeded.");
  }
  EXPECT_EQ(out, (std::vector<Piece>{{"x", 1}}));
  // The decode step is refused before it reaches the engine, so the prompt remains the only call.
  EXPECT_EQ(engine().processCalls, 1);
  EXPECT_EQ(lines(2), (std::vector<std::string>{"Context limit exceeded (8 + 1 > 8)"}));

  // Without the reset the past would still be 8. After it the count starts from 0, as the second
  // message shows: bos and 8 characters make 9, one more than fits.
  dialog->reset();
  capture.clear();
  out.clear();
  EXPECT_THROW(ask("abcdefgh"), tevra::ContextLimitException);
  // The engine's call counter survives the reset, so an unchanged 1 means the long prompt never
  // reached the engine.
  EXPECT_EQ(engine().processCalls, 1);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(lines(2), (std::vector<std::string>{"Context limit exceeded (0 + 9 > 8)"}));
}

TEST_F(Process, FirstTokenIsAnEndTokenOrRefused) {
  // The first sampled token ends the answer: the prompt is counted, generation is not, and the
  // only piece is the closing one.
  make(json::object(), {kEosToken});
  EXPECT_TRUE(ask("a"));
  EXPECT_EQ(out, (std::vector<Piece>{{"", 3}}));
  EXPECT_EQ(engine().processCalls, 1);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).generate.count, 0u);
  EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).prompt.count, 1u);
  EXPECT_FALSE(dialog->m_busy.load());

  make(json::object(), {charToken('x'), charToken('y')});
  // The callback refuses the first piece. The query still succeeds, but no closing piece follows
  // and the engine is not called for a second token.
  keepGoing = false;
  out.clear();
  EXPECT_TRUE(ask("a"));
  EXPECT_EQ(out, (std::vector<Piece>{{"x", 1}}));
  EXPECT_EQ(engine().processCalls, 1);
  EXPECT_EQ(dialog->counters().lastToken, charToken('x'));
}

TEST_F(Process, EngineFailuresAbort) {
  make(json::object(), {charToken('x'), kEosToken});
  // Call indexes start at 0, so this fails the prompt step.
  engine().failCall = 0;
  engine().failError = "boom";
  EXPECT_FALSE(ask("a"));
  EXPECT_EQ(out, (std::vector<Piece>{{"", 4}}));
  EXPECT_EQ(dialog->m_lastError, "Engine prompt processing failed. boom");
  EXPECT_EQ(lines(1), (std::vector<std::string>{
                          "Engine processing failed. Engine returned 0 logits. Failed=true Error=boom",
                          "[abort] Engine prompt processing failed. boom"}));
  // Failed until reset: no engine call.
  EXPECT_FALSE(ask("b"));
  // Still 1 from the first query: the refused one did not touch the engine.
  EXPECT_EQ(engine().processCalls, 1);
  dialog->reset();
  out.clear();
  // The failing index 0 is already used up, so the engine works again without changing the setup.
  EXPECT_TRUE(ask("c"));
  EXPECT_EQ(out, (std::vector<Piece>{{"x", 1}, {"", 3}}));

  struct Case {
    const char* name;
    int failCall;
    size_t failResult;
    int failKvCall;
    std::string message;
  };
  // An index of -1 matches no call. Engine call 0 and commit 0 belong to the prompt, and index 1
  // belongs to the first decode step. The message tells the places apart: the commit in the loop
  // reports a fixed text, while the other two append the engine's error.
  for (const Case& c : std::vector<Case>{
           {"commit after the prompt", -1, 0, 0, "KV cache update failed. kv"},
           {"engine step in the loop", 1, 0, -1, "Engine processing failed. boom"},
           {"commit in the loop", -1, 0, 1, "KV update failed"},
       }) {
    SCOPED_TRACE(c.name);
    make(json::object(), {charToken('x'), charToken('y'), kEosToken});
    engine().failCall = c.failCall;
    engine().failResult = c.failResult;
    engine().failError = "boom";
    engine().failKvCall = c.failKvCall;
    engine().failKvError = "kv";
    out.clear();
    EXPECT_FALSE(ask("a"));
    EXPECT_EQ(dialog->m_lastError, c.message);
    // Only the last piece is compared, since text may already have been streamed when the loop
    // fails.
    EXPECT_EQ(out.back(), Piece("", 4));
  }

  // Input type 2 makes this an embedding model. A text query is then turned down with a log line
  // alone, without even an abort piece.
  make({{"engine", {{"input-type", 2}}}});
  out.clear();
  capture.clear();
  EXPECT_FALSE(ask("a"));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(lines(1), std::vector<std::string>{"Input type for model is not tokens."});
}

TEST_F(Process, SamplerWithoutAToken) {
  make({{"engine", {{"logits", "none"}}}});
  EXPECT_FALSE(ask("a"));
  EXPECT_EQ(dialog->m_lastError, "Sampling failed: the sampler returned no token.");
  EXPECT_EQ(out, (std::vector<Piece>{{"", 4}}));
  // -1 means that no token has been sampled yet.
  EXPECT_EQ(dialog->counters().lastToken, -1);

  // The same in the decode loop: nothing is committed or streamed for the missing token.
  make(json::object(), {charToken('x'), charToken('y')});
  // Call 1 is the decode step over x. Since its sampling fails, the past stays at 2, which is bos
  // and a, and x remains the last token.
  engine().emptyLogitsCall = 1;
  out.clear();
  EXPECT_FALSE(ask("a"));
  EXPECT_EQ(out, (std::vector<Piece>{{"x", 1}, {"", 4}}));
  EXPECT_EQ(dialog->counters().lastToken, charToken('x'));
  EXPECT_EQ(dialog->counters().nPast, 2u);
  EXPECT_EQ(engine().kvLength, 2u);
}

TEST_F(Process, PauseInsideThePromptHoldsTheRest) {
  make(json::object(), {charToken('x'), kEosToken, charToken('y'), kEosToken});
  ask("z");  // an earlier answer: its token is not part of the held prompt
  out.clear();
  engine().pauseAt = 3;
  // The hook runs inside the engine's process call, so the pause request arrives while the prompt
  // is being worked on.
  engine().midProcess = [this] { dialog->pauseQuery(); };
  EXPECT_TRUE(ask("abc"));  // eos bos a b c: the engine takes 3
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInPrompt);
  EXPECT_EQ(dunmar::DialogTestAccess::unprocessedTokens(*dialog),
            (std::vector<int32_t>{charToken('b'), charToken('c')}));
  // The first 3 are bos, z and x from the earlier answer. Its end token was sampled but not
  // processed, so it leads the new prompt, and the engine takes eos, bos and a as the second 3.
  EXPECT_EQ(dialog->counters().nPast, 3u + 3u);
  EXPECT_EQ(engine().kvLength, 6u);
  EXPECT_EQ(engine().checkpoint.size(), 6u);
  EXPECT_TRUE(out.empty());
  // Honouring the pause uses up the request; if it stayed set, the resumed query would stop again.
  EXPECT_FALSE(dunmar::DialogTestAccess::pauseRequested(*dialog).load());

  engine().midProcess = nullptr;
  // Resuming runs the held b and c and then samples the script's next token, y.
  EXPECT_TRUE(ask("ignored", dunmar::Sentence::RESUME));
  EXPECT_EQ(out, (std::vector<Piece>{{"y", 1}, {"", 3}}));
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
  out.clear();
  // The script is used up, so the answer is only the closing piece. What counts is that a normal
  // query is accepted after the resume.
  EXPECT_TRUE(ask("again"));
  EXPECT_EQ(out, (std::vector<Piece>{{"", 3}}));
}

TEST_F(Process, FailedCommitOfAPausedPromptAborts) {
  make(json::object(), {charToken('x'), kEosToken});
  engine().pauseAt = 2;
  engine().midProcess = [this] { dialog->pauseQuery(); };
  // The part taken before the pause must be committed first. When that commit fails, the failure
  // wins over the pause: the query aborts.
  engine().failKvCall = 0;
  engine().failKvError = "kv";
  EXPECT_FALSE(ask("abc"));
  EXPECT_EQ(dialog->m_lastError, "KV cache update failed. kv");
  EXPECT_EQ(out, (std::vector<Piece>{{"", 4}}));
}

// The engine keeps a pause request until a step over more than `pauseAt` inputs sees it, and
// one-token decode steps never do: a pause the dialog honoured in the decode loop stops the
// next long prompt after its first part, with no pause pending in the dialog.
TEST_F(Process, PromptStoppedByAPauseHonouredEarlierRunsOn) {
  const int32_t h = charToken('h');
  const int32_t i = charToken('i');
  const int32_t x = charToken('x');
  make(json::object(), {h, i, kEosToken, x, kEosToken});
  engine().pauseAt = 2;
  // The hook does nothing, so the dialog itself gets no pause request during the long prompt.
  engine().midProcess = [] {};
  // Pausing while h is streamed leads to i being sampled and held, and the resume below sends it
  // out.
  const dunmar::Dialog::TextCallback pauseAtH = [this](const std::string& t, Code c) {
    out.emplace_back(t, c);
    if (t == "h") dialog->pauseQuery();
    return true;
  };
  EXPECT_TRUE(dialog->query("a", dunmar::Sentence::COMPLETE, pauseAtH));
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInGeneration);
  EXPECT_TRUE(ask("", dunmar::Sentence::RESUME));
  // The rest of the test depends on this leftover flag, hence the assertion that stops the test.
  ASSERT_TRUE(engine().pauseFlag.load());

  out.clear();
  ScriptedEngine::clearCalls();
  EXPECT_TRUE(ask("abc"));  // eos bos a b c: the engine takes 2, then the other 3
  EXPECT_EQ(out, (std::vector<Piece>{{"x", 1}, {"", 3}}));
  // The first call is offered the five tokens and takes two, the second gets the other three, and
  // the last is the decode step over x.
  EXPECT_EQ(processed(), lists({{kEosToken, kBosToken, charToken('a'), charToken('b'), charToken('c')},
                                {charToken('a'), charToken('b'), charToken('c')},
                                {x}}));
  EXPECT_FALSE(engine().pauseFlag.load());
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
  // The prompt counter covers both parts, 2 and 3. The past is the earlier 4 (bos, a, h, i) plus
  // these 5 plus x, which makes 10.
  EXPECT_EQ(dialog->counters().nPrompt, 5u);
  EXPECT_EQ(dialog->counters().nPast, 10u);
  EXPECT_EQ(engine().kvLength, 10u);
  // bos a h i, then the prompt and x, each at its own position.
  EXPECT_EQ(engine().checkpoint,
            (std::vector<std::pair<int32_t, int32_t>>{{kBosToken, 0}, {charToken('a'), 1}, {h, 2},
                                                      {i, 3}, {kEosToken, 4}, {kBosToken, 5},
                                                      {charToken('a'), 6}, {charToken('b'), 7},
                                                      {charToken('c'), 8}, {x, 9}, {kEosToken, 10}}));
}

// Results of a prompt step over bos a b c other than 1 with no pause pending.
TEST_F(Process, PromptPartTakenWithoutAPause) {
  const int32_t a = charToken('a');
  const int32_t b = charToken('b');
  const int32_t c = charToken('c');
  struct Case {
    const char* name;
    size_t result;
    const char* error;
    int failKvCall;
    std::string message;  // empty: the query succeeds
    std::vector<std::vector<int32_t>> steps;
  };
  // A prompt step that finishes returns 1. A result of 2 out of 4 means bos and a were taken, so b
  // and c go into another call. A result of 4 leaves no rest to run, so it counts as a failure,
  // and its message ends in a space because the engine gave no error text.
  for (const Case& k : std::vector<Case>{
           {"a part: the rest runs on", 2, "", -1, "", {{kBosToken, a, b, c}, {b, c}, {charToken('x')}}},
           {"the whole prompt", 4, "", -1, "Engine prompt processing failed. ", {{kBosToken, a, b, c}}},
           {"a part with an engine failure", 2, "boom", -1, "Engine prompt processing failed. boom",
            {{kBosToken, a, b, c}}},
           {"a part whose commit fails", 2, "", 0, "KV cache update failed. kv", {{kBosToken, a, b, c}}},
       }) {
    SCOPED_TRACE(k.name);
    make(json::object(), {charToken('x'), kEosToken});
    // Here failCall only selects the call whose result is replaced. With an empty error text the
    // engine does not report a failure, as the first case shows.
    engine().failCall = 0;
    engine().failResult = k.result;
    engine().failError = k.error;
    engine().failKvCall = k.failKvCall;
    engine().failKvError = "kv";
    out.clear();
    ScriptedEngine::clearCalls();
    // The expected message doubles as the expected outcome: empty means success.
    EXPECT_EQ(ask("abc"), k.message.empty());
    EXPECT_EQ(processed(), lists(k.steps));
    if (k.message.empty()) {
      EXPECT_EQ(out, (std::vector<Piece>{{"x", 1}, {"", 3}}));
      EXPECT_EQ(dialog->counters().nPrompt, 4u);
      // The past is bos, a, b, c and x. The checkpoint has one entry more, for the sampled end
      // token that was not processed.
      EXPECT_EQ(dialog->counters().nPast, 5u);
      EXPECT_EQ(engine().checkpoint.size(), 6u);
    } else {
      EXPECT_EQ(dialog->m_lastError, k.message);
      EXPECT_EQ(out, (std::vector<Piece>{{"", 4}}));
    }
  }

  // A pause inside the rest holds only what is still untaken.
  make(json::object(), {charToken('x'), kEosToken});
  // Call 0 is cut to two tokens without a pause, and the pause then comes during call 1, over b c
  // d e.
  engine().failCall = 0;
  engine().failResult = 2;
  engine().pauseAt = 2;
  engine().midProcess = [this] { dialog->pauseQuery(); };
  out.clear();
  EXPECT_TRUE(ask("abcde"));  // bos a, then b c of b c d e
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInPrompt);
  EXPECT_EQ(dunmar::DialogTestAccess::unprocessedTokens(*dialog),
            (std::vector<int32_t>{charToken('d'), charToken('e')}));
  EXPECT_EQ(dialog->counters().nPast, 4u);
  EXPECT_EQ(engine().kvLength, 4u);
  // The hook is still set, but the two held tokens do not exceed pauseAt, so the prompt now
  // completes. The past grows from 4 by d, e and x to 7.
  EXPECT_TRUE(ask("", dunmar::Sentence::RESUME));
  EXPECT_EQ(out, (std::vector<Piece>{{"x", 1}, {"", 3}}));
  EXPECT_EQ(dialog->counters().nPast, 7u);
}

TEST_F(Process, PauseAfterThePromptOrInTheLoopHoldsAnUnstreamedToken) {
  const int32_t h = charToken('h');
  const int32_t i = charToken('i');
  const int32_t j = charToken('j');
  const int32_t k = charToken('k');
  // Requested while no query runs: seen right after the prompt.
  make(json::object(), {h, i, kEosToken});
  // The request is kept until a query runs. That query finishes its prompt and samples h, but
  // holds it instead of streaming it.
  dialog->pauseQuery();
  EXPECT_TRUE(ask("a"));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInGeneration);
  EXPECT_EQ(dunmar::DialogTestAccess::unprocessedTokens(*dialog), std::vector<int32_t>{h});
  EXPECT_TRUE(ask("", dunmar::Sentence::RESUME));
  // The held h has not been shown yet, so it goes out as the first piece with code 1.
  EXPECT_EQ(out, (std::vector<Piece>{{"h", 1}, {"i", 2}, {"", 3}}));
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);

  // Requested while streaming: the token sampled next is held and goes out once.
  make(json::object(), {h, i, j, k, kEosToken});
  out.clear();
  const dunmar::Dialog::TextCallback pauseAtI = [this](const std::string& t, Code c) {
    out.emplace_back(t, c);
    if (t == "i") dialog->pauseQuery();
    return true;
  };
  EXPECT_TRUE(dialog->query("a", dunmar::Sentence::COMPLETE, pauseAtI));
  EXPECT_EQ(out, (std::vector<Piece>{{"h", 1}, {"i", 2}}));
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInGeneration);
  EXPECT_EQ(dunmar::DialogTestAccess::unprocessedTokens(*dialog), std::vector<int32_t>{j});
  // The held token already counts as the last token although the caller has not seen it.
  EXPECT_EQ(dialog->counters().lastToken, j);
  out.clear();
  EXPECT_TRUE(ask("", dunmar::Sentence::RESUME));
  // The codes start over after a resume: j gets code 1 even though h and i were streamed before
  // the pause.
  EXPECT_EQ(out, (std::vector<Piece>{{"j", 1}, {"k", 2}, {"", 3}}));
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
  EXPECT_TRUE(ask("b"));
}

TEST_F(Process, ResumedQueryEndingInFailureLeavesThePausedState) {
  make(json::object(), {charToken('h'), charToken('i'), kEosToken});
  dialog->pauseQuery();
  ask("a");
  ASSERT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInGeneration);
  // Call 0 was the prompt, so the failure hits the first decode step of the resumed query, after
  // the held h has been streamed.
  engine().failCall = 1;
  engine().failError = "boom";
  // A token query leaves nothing here, so bytes are planted to make the clearing visible.
  dunmar::DialogTestAccess::unprocessedEmbedding(*dialog) = {1, 2};
  out.clear();
  EXPECT_FALSE(ask("", dunmar::Sentence::RESUME));
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
  EXPECT_TRUE(dunmar::DialogTestAccess::unprocessedEmbedding(*dialog).empty());
  EXPECT_EQ(out, (std::vector<Piece>{{"h", 1}, {"", 4}}));

  // A full context on resume also ends it.
  make({{"context", {{"size", 4}, {"n-vocab", 97}, {"bos-token", kBosToken},
                     {"eos-token", kEosToken}}}},
       {charToken('h'), charToken('i')});
  dialog->pauseQuery();
  ask("abc");
  ASSERT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInGeneration);
  // bos, a, b and c fill the 4 positions, so the held h does not fit. The paused state must be
  // cleared on the way out through the exception too, or the dialog would still look resumable.
  EXPECT_THROW(ask("", dunmar::Sentence::RESUME), tevra::ContextLimitException);
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
}

// The embedding form over rows of 4 bytes; the converter writes the token id into a row.
class EmbeddingProcess : public Process {
 protected:
  // Copies each token id into one row, so rows({1, 2, 3}) is 12 bytes and held rows can be
  // compared by token.
  static std::vector<uint8_t> rows(const std::vector<int32_t>& tokens) {
    std::vector<uint8_t> bytes(tokens.size() * 4);
    std::memcpy(bytes.data(), tokens.data(), bytes.size());
    return bytes;
  }
  static void convert(dunmar::Dialog&, int32_t token, void* row, uint32_t size) {
    // Checked before the copy, so a row of another size is not overrun. ASSERT_EQ returns from the
    // function, which is why the converter must be void.
    ASSERT_EQ(size, 4u);
    std::memcpy(row, &token, 4);
  }
  // Passing nullptr for t2e gives an empty callback, which is how the tests run without a
  // converter.
  bool run(std::vector<uint8_t> embeddings, dunmar::T2ECallback t2e = convert) {
    return dialog->process(embeddings, std::move(t2e), collect());
  }
  // Passed to make() as changes; tests that need further engine settings copy it first.
  const json model = {{"engine", {{"input-type", 2}, {"row-bytes", 4}}}};
};

TEST_F(EmbeddingProcess, GeneratesThroughTheConverter) {
  make(model, {charToken('h'), charToken('i'), kEosToken});
  EXPECT_TRUE(run(rows({1, 2, 3})));
  EXPECT_EQ(out, (std::vector<Piece>{{"h", 1}, {"i", 2}, {"", 3}}));
  ASSERT_EQ(engine().eosEmbeddings.size(), 1u);
  EXPECT_EQ(engine().eosEmbeddings[0], rows({kEosToken}));
  // Three prompt rows make 12 bytes, then h and i are converted and fed back as 4 bytes each. The
  // past is therefore 3 + 2 = 5.
  EXPECT_EQ(engine().embeddingSteps, (std::vector<size_t>{12, 4, 4}));
  EXPECT_EQ(dialog->counters().nPast, 5u);
  EXPECT_EQ(dialog->counters().nPrompt, 3u);
  EXPECT_EQ(engine().checkpoint.size(), 2u);  // generated tokens only

  // Without a converter: one token, then END.
  make(model, {charToken('h'), charToken('i')});
  out.clear();
  // Without a converter h cannot become the next input, so generation ends after it and the single
  // engine call is the prompt.
  EXPECT_TRUE(run(rows({1, 2}), nullptr));
  EXPECT_EQ(out, (std::vector<Piece>{{"h", 1}, {"", 3}}));
  EXPECT_EQ(engine().embeddingSteps.size(), 1u);
  ASSERT_EQ(engine().eosEmbeddings.size(), 1u);
  // With no converter to write the end token's row, the engine receives a row of zero bytes of the
  // configured size.
  EXPECT_EQ(engine().eosEmbeddings[0], std::vector<uint8_t>(4, 0));
}

TEST_F(EmbeddingProcess, EndTokenRowRefusedAndWrongModel) {
  json refusing = model;
  refusing["engine"]["refuse-eos"] = true;
  make(refusing, {charToken('h')});
  capture.clear();
  // The end token's row is set before the prompt runs, so a refusal means no engine step and no
  // piece, not even an abort.
  EXPECT_FALSE(run(rows({1})));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(engine().embeddingSteps.size(), 0u);
  EXPECT_EQ(lines(4), std::vector<std::string>{"Failed to set the eos token embedding."});

  // The mirror case: a token model refuses embedding input before any step.
  make(json::object(), {charToken('h')});
  EXPECT_FALSE(run(rows({1})));
  EXPECT_EQ(engine().embeddingSteps.size(), 0u);
  EXPECT_TRUE(capture.logged("Input type for model is not embeddings."));
}

TEST_F(EmbeddingProcess, EngineResults) {
  // With cross attention the past advances by the engine's result.
  json cross = model;
  cross["engine"]["cross-attention"] = true;
  make(cross, {kEosToken});
  // Five differs from the three rows on purpose, to show which of the two numbers the past
  // follows. The script holds just the end token, so no decode step adds to it.
  engine().crossResult = 5;
  EXPECT_TRUE(run(rows({1, 2, 3})));
  EXPECT_EQ(dialog->counters().nPast, 5u);

  struct Case {
    const char* name;
    size_t failResult;
    const char* failError;
  };
  // A result of 0 fails even without an error text, and a reported error fails whatever the result
  // is, including 2, which would otherwise read as a part taken.
  for (const Case& c : std::vector<Case>{{"no result", 0, ""},
                                         {"engine failure with a result", 1, "bad"},
                                         {"engine failure with a part taken", 2, "bad"}}) {
    SCOPED_TRACE(c.name);
    make(model, {charToken('h'), kEosToken});
    engine().failCall = 0;
    engine().failResult = c.failResult;
    engine().failError = c.failError;
    out.clear();
    EXPECT_FALSE(run(rows({1, 2, 3})));
    EXPECT_EQ(dialog->m_lastError, "engine prompt processing failed");
    EXPECT_EQ(out, (std::vector<Piece>{{"", 4}}));
  }

  // A pause inside the prompt holds the rows not taken.
  make(model, {charToken('h'), kEosToken});
  engine().pauseAt = 2;
  engine().midProcess = [this] { dialog->pauseQuery(); };
  EXPECT_TRUE(run(rows({1, 2, 3})));
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInPrompt);
  // Two of the three rows are taken; the third is held as its original bytes.
  EXPECT_EQ(dunmar::DialogTestAccess::unprocessedEmbedding(*dialog), rows({3}));
  EXPECT_EQ(dialog->counters().nPast, 2u);
}

// An engine that stops after a part of the prompt while the dialog has no pause pending (a
// pause it honoured earlier): the part is committed and the rows not taken, with their
// per-layer rows, go to the next engine call.
TEST_F(EmbeddingProcess, PartTakenWithoutAPauseRunsOn) {
  json perLayerModel = model;
  perLayerModel["engine"]["per-layer-row-bytes"] = 2;
  make(perLayerModel, {charToken('h'), kEosToken});
  engine().failCall = 0;
  engine().failResult = 2;
  std::vector<uint8_t> embeddings = rows({1, 2, 3});
  // Two bytes for each of the three rows, so both buffers have to be split at the same row.
  std::vector<uint8_t> perLayer{1, 1, 2, 2, 3, 3};
  const dunmar::T2ECallback perLayerConvert = [](dunmar::Dialog&, int32_t, void* row, uint32_t size) {
    std::memset(row, 0, size);
  };
  EXPECT_TRUE(dialog->process(embeddings, perLayer, convert, perLayerConvert, collect()));
  EXPECT_EQ(out, (std::vector<Piece>{{"h", 1}, {"", 3}}));
  std::vector<std::string> steps;
  for (const std::string& call : ScriptedEngine::calls()) {
    if (call.rfind("primary.processEmbeddings(", 0) == 0) steps.push_back(call);
  }
  // Two rows are taken from the first call, which leaves 4 and 2 bytes for the second. The third
  // call has the same sizes, but it is the decode step over the converted h.
  EXPECT_EQ(steps, (std::vector<std::string>{"primary.processEmbeddings(12,6)",
                                             "primary.processEmbeddings(4,2)",
                                             "primary.processEmbeddings(4,2)"}));
  EXPECT_EQ(dialog->counters().nPrompt, 3u);
  // Three prompt rows and h.
  EXPECT_EQ(dialog->counters().nPast, 4u);
  EXPECT_EQ(engine().kvLength, 4u);

  // A pause inside the rest holds only what is still untaken: the second call got rows 3-5.
  make(model, {charToken('h'), kEosToken});
  engine().failCall = 0;
  engine().failResult = 2;
  engine().pauseAt = 2;
  engine().midProcess = [this] { dialog->pauseQuery(); };
  out.clear();
  EXPECT_TRUE(run(rows({1, 2, 3, 4, 5})));
  EXPECT_TRUE(out.empty());
  // Five rows are 20 bytes. After two are taken, the second call gets the other three, 12 bytes,
  // and the pause stops it after two more, so row 5 is left and the past is 4.
  EXPECT_EQ(engine().embeddingSteps, (std::vector<size_t>{20, 12}));
  EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kInPrompt);
  EXPECT_EQ(dunmar::DialogTestAccess::unprocessedEmbedding(*dialog), rows({5}));
  EXPECT_EQ(dialog->counters().nPast, 4u);
  EXPECT_EQ(engine().kvLength, 4u);

  // With cross attention the result counts positions, not rows: one call, the past advanced
  // by the result.
  json cross = model;
  cross["engine"]["cross-attention"] = true;
  make(cross, {kEosToken});
  // Two is less than the three rows, so without cross attention it would mean a part taken and
  // lead to a second call.
  engine().crossResult = 2;
  EXPECT_TRUE(run(rows({1, 2, 3})));
  EXPECT_EQ(engine().embeddingSteps, std::vector<size_t>{12});
  EXPECT_EQ(dialog->counters().nPast, 2u);
}

}  // namespace dialog_process_test
}  // namespace
