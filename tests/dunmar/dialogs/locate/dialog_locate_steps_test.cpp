// The locate-anything decode steps over the position-keyed engine: the block forward's
// layout, the generation loop with its commits and trace lines, its failures, and the step
// interface of the plug-in backend.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/locate/LocateAnythingMtpDialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/PositionKeyedEngine.hpp"

namespace {
namespace dialog_locate_steps_test {

using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::charToken;
using tevra::test::FdCapture;
using tevra::test::PositionKeyedEngine;
using Tokens = std::vector<int32_t>;

// Runs the dialog on an engine that answers from a table: the row at position p yields the table's
// entry p. A prompt of three tokens therefore gets its first token from entry 2, which is why the
// tables begin with two zeros. A block step sends the tokens accepted by the step before, then a
// copy of the last one and a run of masks, so accepted tokens enter the cache one step after they
// were accepted. The tests compare the engine's records of steps, cache and checkpoints with the
// streamed pieces, the log and standard output.
constexpr int32_t kBoxStart = 110, kBoxEnd = 111, kNone = 112, kNull = 113, kImEnd = 114, kMask = 116;
constexpr int32_t kEos = tevra::test::kEosToken;

Tokens text(const std::string& s) {
  Tokens t;
  for (const char c : s) t.push_back(charToken(c));
  return t;
}

Tokens operator+(Tokens a, const Tokens& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Creates a dialog over the table engine, runs queries on it and keeps what came out. make() may
// be called again within a test and starts over with a new dialog and engine, but pieces keeps
// growing until the test clears it.
class LocateSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The engine type has to be registered before make() names it in a configuration, and the
    // tokenizer file has to be written by then; the temporary stream closes it at the end of its
    // statement.
    tevra::test::registerPositionKeyedEngine();
    std::ofstream(fixture.dir() / "tokenizer.json") << tevra::test::perCharTokenizerJson(103);
    fixture.env()->addLogger(capture.logger());
  }
  // A dialog over the position-keyed engine answering `table` (prompts of three tokens).
  void make(const Tokens& table, const json& keys = json::object(), const json& engine = json::object()) {
    json c = fixture.config();
    c["type"] = "locateanything-mtp";
    c["context"]["n-vocab"] = 200;
    c["sampler"] = {{"type", "basic"}, {"temp", 1.0}, {"top-k", 0}, {"top-p", 1.0}, {"seed", 7}};
    c["engine"] = {{"type", "position-keyed"}, {"role", "primary"}, {"table", table}};
    // Engine keys are merged inside the engine object, the other keys over the top level
    // afterwards.
    c["engine"].update(engine);
    c.update({{"box-start-token-id", kBoxStart}, {"box-end-token-id", kBoxEnd}, {"none-token-id", kNone},
              {"null-token-id", kNull}, {"im-end-token-id", kImEnd}, {"ref-end-token-id", 115},
              {"mask-token-id", kMask}, {"coord-start-token-id", 120}, {"coord-end-token-id", 199}});
    c.update(keys);
    auto d = dunmar::Dialog::create(fixture.env(), "dialog0", c);
    dialog.reset(dynamic_cast<dunmar::LocateAnythingMtpDialog*>(d.release()));
    ASSERT_NE(dialog, nullptr);
    ASSERT_FALSE(dialog->failed()) << dialog->m_lastError;
    // Taking the argmax makes the answer follow the table exactly. The lines logged during
    // creation are then cleared, so the tests see those of the query.
    dialog->samplers().at("primary")->greedy = true;
    capture.clear();
  }
  // The reference belongs to the current dialog and dangles after the next make(), so the tests
  // fetch it anew.
  PositionKeyedEngine& engine() {
    return static_cast<PositionKeyedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  }

  // A text query over a three-token prompt; the pieces and standard output are kept.
  bool query() {
    Tokens prompt = text("aaa");
    // Descriptor 1 is captured around process alone, because the trace lines are printed to
    // standard output and not logged.
    FdCapture out(1);
    const bool result = dialog->process(prompt, [this](const std::string& piece, dunmar::Sentence::Code code) {
      pieces.emplace_back(piece, static_cast<int>(code));
      return true;
    });
    stdoutText = out.take();
    return result;
  }
  // The pieces the tokens stream as: the first BEGIN, the others CONTINUE, then END.
  std::vector<std::pair<std::string, int>> streamed(const Tokens& tokens) const {
    std::vector<std::pair<std::string, int>> expected;
    for (size_t i = 0; i < tokens.size(); ++i) {
      expected.emplace_back(dunmar::DialogTestAccess::tokenizer(*dialog)->decode(&tokens[i], 1), i == 0 ? 1 : 2);
    }
    expected.emplace_back("", 3);
    return expected;
  }
  std::vector<std::string> lines(int level) const {
    std::vector<std::string> texts;
    for (const auto& line : capture.lines())
      if (line.level == level) texts.push_back(line.text);
    return texts;
  }

  tevra::test::DialogFixture fixture;
  CapturingLogger capture;
  std::unique_ptr<dunmar::LocateAnythingMtpDialog> dialog;
  std::vector<std::pair<std::string, int>> pieces;
  std::string stdoutText;
};

TEST_F(LocateSteps, BlockForwardLayout) {
  // No engine step runs in this test: planStep works from the pending tokens and the nPast set by
  // hand, so an empty table is enough.
  make({});
  dialog->mtp_block = 3;
  dunmar::DialogTestAccess::counters(*dialog).nPast = 10;
  dunmar::LocateAnythingMtpDialog::StepPlan plan;
  const int32_t A = 40, B = 41;
  ASSERT_TRUE(dialog->planStep({A, B}, true, plan));
  // Two pending tokens, then a block of three: the anchor, which repeats B, and two masks. The
  // selection keeps the real tokens for the cache and drops the block, and decodeOffset 2 is the
  // anchor's row, where the window's logits start.
  EXPECT_EQ(plan.forward, (Tokens{A, B, B, kMask, kMask}));
  EXPECT_EQ(plan.selection, (std::vector<bool>{true, true, false, false, false}));
  EXPECT_EQ(plan.decodeOffset, 2u);
  // The map is one flat vector: five rows of 10 + 5 columns, then the five positions. The anchor
  // shares position 11 with B, whose place it takes, and the masks go on with 12 and 13.
  ASSERT_EQ(plan.attentionMap.size(), 5u * 15u + 5u);
  EXPECT_EQ(Tokens(plan.attentionMap.end() - 5, plan.attentionMap.end()), (Tokens{10, 11, 11, 12, 13}));
  // Visible columns beyond the ten past ones, per row.
  const std::vector<Tokens> local = {{1, 0, 0, 0, 0}, {1, 1, 0, 0, 0}, {1, 0, 1, 1, 1}, {1, 0, 1, 1, 1},
                                     {1, 0, 1, 1, 1}};
  // Rows 0 and 1 see themselves and what came before. Rows 2 to 4 see A and the whole block, later
  // masks included, but not column 1, since B is already present as the anchor.
  for (size_t r = 0; r < 5; ++r) {
    const auto row = plan.attentionMap.begin() + static_cast<std::ptrdiff_t>(r * 15);
    EXPECT_EQ(Tokens(row, row + 10), Tokens(10, 1)) << r;
    EXPECT_EQ(Tokens(row + 10, row + 15), local[r]) << r;
  }

  // Longer pasts (past columns made by copies), each row the same locals after them.
  for (const uint32_t past : {17u, 100u, 4096u}) {
    dunmar::DialogTestAccess::counters(*dialog).nPast = past;
    ASSERT_TRUE(dialog->planStep({A, B}, true, plan));
    const size_t width = past + 5;
    ASSERT_EQ(plan.attentionMap.size(), 5u * width + 5u) << past;
    for (size_t r = 0; r < 5; ++r) {
      const auto row = plan.attentionMap.begin() + static_cast<std::ptrdiff_t>(r * width);
      EXPECT_EQ(Tokens(row, row + past), Tokens(past, 1)) << past << " row " << r;
      EXPECT_EQ(Tokens(row + past, row + static_cast<std::ptrdiff_t>(width)), local[r]) << past << " row " << r;
    }
    EXPECT_EQ(Tokens(plan.attentionMap.end() - 5, plan.attentionMap.end()),
              (Tokens{static_cast<int32_t>(past), static_cast<int32_t>(past + 1), static_cast<int32_t>(past + 1),
                      static_cast<int32_t>(past + 2), static_cast<int32_t>(past + 3)}));
  }
  dunmar::DialogTestAccess::counters(*dialog).nPast = 10;

  // One block entry: the pending tokens and the anchor, which sees the block and not the
  // last real token.
  dialog->mtp_block = 1;
  ASSERT_TRUE(dialog->planStep({A, B}, true, plan));
  EXPECT_EQ(plan.forward, (Tokens{A, B, B}));
  // The width is 10 + 3 = 13, so the third row ends at entry 39 and its last three entries are the
  // local ones.
  EXPECT_EQ(Tokens(plan.attentionMap.begin() + 3 * 13 - 3, plan.attentionMap.begin() + 3 * 13), (Tokens{1, 0, 1}));

  // decode_ar entries stay a block; one more runs as one AR step over the pending tokens.
  dialog->mtp_block = 6;
  dialog->decode_ar = 16;
  // Ten pending tokens and a block of 6 make 16, the limit; eleven make 17. The AR plan has no
  // map, selects every token and decodes from its last row, index 10.
  EXPECT_TRUE(dialog->planStep(Tokens(10, A), true, plan));
  EXPECT_EQ(plan.forward.size(), 16u);
  EXPECT_FALSE(dialog->planStep(Tokens(11, A), true, plan));
  EXPECT_EQ(plan.forward, Tokens(11, A));
  EXPECT_EQ(plan.selection, std::vector<bool>(11, true));
  EXPECT_TRUE(plan.attentionMap.empty());
  EXPECT_EQ(plan.decodeOffset, 10u);
  // With the flag false even a single token, whose block would fit, runs as AR.
  EXPECT_FALSE(dialog->planStep({A}, false, plan));
}

// Text, a coordinate box and an empty box, each opening a window, then the end: the answer is
// the table's, one forward per window, and the cache keeps exactly the real tokens.
TEST_F(LocateSteps, LoopStreamsTheWindowsAndCommitsTheRealTokens) {
  const Tokens box{kBoxStart, 130, 140, 150, 160, kBoxEnd};
  const Tokens empty{kBoxStart, kNone, kBoxEnd};
  const Tokens answer = text("hello, ") + box + empty + text("xyz");
  make(Tokens{0, 0} + answer + Tokens{kImEnd});
  ASSERT_TRUE(query());
  EXPECT_EQ(pieces, streamed(answer));
  ASSERT_EQ(engine().steps.size(), 5u);  // the prompt and four windows
  EXPECT_EQ(engine().steps[1].tokens, (Tokens{charToken('h'), charToken('h'), kMask, kMask, kMask, kMask, kMask}));
  EXPECT_EQ(engine().steps[1].positions, (Tokens{3, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(engine().steps[2].logitsAll);
  EXPECT_EQ(engine().steps[3].tokens.size(), 12u);  // the box's six tokens and its window
  // xyz was accepted by the last window and not sent again, so it is in the answer but not in the
  // cache. The windows forwarded 1 + 6 + 6 + 3 = 16 real tokens, the deferred_real_tokens of the
  // summary line.
  EXPECT_EQ(engine().cache, text("aaa") + Tokens(answer.begin(), answer.end() - 3));
  EXPECT_EQ(dialog->counters().nPast, 3u + answer.size() - 3u);
  EXPECT_TRUE(engine().violations.empty()) << testing::PrintToString(engine().violations);
  EXPECT_EQ(dialog->counters().lastToken,
            kBoxEnd);  // the end stopped the last window before its commit

  EXPECT_TRUE(contains(stdoutText, "[LOCATE_TIMING] prefill_ms=")) << stdoutText;
  // The empty box counts as a plain window, hence one accepted box and not two.
  EXPECT_TRUE(contains(stdoutText, "[LOCATE_MTP] decode_forwards=4 accepted_box_windows=1 accepted_ref_windows=0\n"))
      << stdoutText;
  EXPECT_TRUE(contains(stdoutText, "[LOCATE_MTP_DETAIL] engine_forward_ms=")) << stdoutText;
  EXPECT_TRUE(contains(stdoutText, " commit_calls=0 commit_tokens=0 deferred_real_tokens=16 max_forward_tokens=12\n"))
      << stdoutText;
  EXPECT_TRUE(contains(stdoutText, "[LOCATE_TIMING] decode_ms=")) << stdoutText;
  EXPECT_FALSE(contains(stdoutText, "DEBUG")) << stdoutText;
  EXPECT_EQ(dialog->debug_frame, 0u);
}

TEST_F(LocateSteps, FirstTokenThatEnds) {
  // Entry 2, the answer to the prompt, is the end token: the closing piece is all that is
  // streamed, no decode step runs, and the summary lines are left out.
  make({0, 0, kEos});
  ASSERT_TRUE(query());
  EXPECT_EQ(pieces, (std::vector<std::pair<std::string, int>>{{"", 3}}));
  EXPECT_TRUE(contains(stdoutText, "[LOCATE_TIMING] prefill_ms=")) << stdoutText;
  EXPECT_TRUE(contains(stdoutText, "[LOCATE_TIMING] decode_ms=0.000\n")) << stdoutText;
  EXPECT_FALSE(contains(stdoutText, "[LOCATE_MTP")) << stdoutText;
  EXPECT_EQ(engine().steps.size(), 1u);
}

// decode_ar forward entries stay a block; one more is an AR step, which ends the answer at a
// text token. The debug traces print only when asked for.
TEST_F(LocateSteps, ForwardTooLargeForTheBlockRunsAsAnArStep) {
  const Tokens answer = text("hello, w");
  for (const uint64_t debug : {uint64_t{0}, uint64_t{2}}) {
    SCOPED_TRACE(debug);
    pieces.clear();
    // The first window takes 1 + 6 = 7 entries and fits under 11; the next would take 6 + 6 = 12,
    // so its six real tokens run as AR.
    make(Tokens{0, 0} + answer + Tokens{kImEnd}, {{"decode-ar", 11}, {"debug-mtp-top-k", debug}, {"debug-ar-top-k", debug}});
    ASSERT_TRUE(query());
    EXPECT_EQ(pieces, streamed(answer));
    ASSERT_EQ(engine().steps.size(), 3u);
    EXPECT_EQ(engine().steps[2].tokens, text("ello, "));
    EXPECT_TRUE(engine().steps[2].map.empty());
    EXPECT_FALSE(engine().steps[2].logitsAll);
    EXPECT_EQ(lines(2), (std::vector<std::string>{
                            "locateanything-mtp PBD forward would exceed decode-ar: real=6 future=6 forward_size=12 "
                            "decode_ar=11, switching this step to AR"}));
    EXPECT_EQ(contains(stdoutText, "[LOCATE_MTP_DEBUG] frame=1 n_past_before=3 real=1 forward_size=7 "), debug != 0)
        << stdoutText;
    // Row 1 is the anchor of the first window: it sees the three past tokens and the block, while
    // the 0 hides the pending h that it repeats.
    EXPECT_EQ(contains(stdoutText, "[LOCATE_MTP_MASK] frame=1 row=1 past_count=3 local=[0, 1, 1, 1, 1, 1, 1]\n"),
              debug != 0)
        << stdoutText;
    EXPECT_EQ(contains(stdoutText, "[LOCATE_MTP_SLOT] frame=1 slot=0 logits_index=1 raw_argmax=69 top2_raw_scores=[(69, 40), "),
              debug != 0)
        << stdoutText;
    // n_past 10 is the prompt's 3, then h and the six tokens just processed; the row of the last
    // one answers w.
    EXPECT_EQ(contains(stdoutText, "[LOCATE_AR_DEBUG] n_past=10 sampled=87 raw_argmax=87 top2_raw_scores=[(87, 40), "),
              debug != 0)
        << stdoutText;
    // The frame number advances with tracing on and counts the window but not the AR step, hence
    // 1.
    EXPECT_EQ(dialog->debug_frame, debug != 0 ? 1u : 0u);
  }
}

TEST_F(LocateSteps, EngineAndCommitFailuresAbort) {
  struct Case {
    const char* name;
    // These fields select the call that misbehaves, with -1 for none. Forwards are counted from 0
    // with the prompt, so 1 is the first window.
    int rowsCall;
    int failKvCall;
    int int32Call;
    std::vector<std::string> errors;
    std::string message;
  };
  const std::string kNoToken = "Sampling failed: the sampler returned no token.";
  const std::vector<Case> cases = {
      {"four rows for five", 1, -1, -1,
       {"locateanything-mtp engine processing failed: returned 4 expected 5 use_mtp true"},
       "engine processing failed"},
      {"deferred commit refused", -1, 1, -1, {"locateanything-mtp deferred KV update failed: n_past 4 selected_size 5"},
       "KV update failed"},
      // Neither an id of -1 nor anything after it reaches the stream or the cache.
      {"no token drawn in a window", -1, -1, 1, {}, kNoToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pieces.clear();
    make(Tokens{0, 0} + text("hello") + Tokens{kImEnd}, {{"mtp-block", 4}});
    // Set after make(), which builds a new engine for each case. With mtp-block 4 the first window
    // has 1 + 4 = 5 entries, so four rows are one short.
    engine().rowsCall = c.rowsCall;
    engine().rowsResult = 4;
    engine().failKvCall = c.failKvCall;
    engine().int32Call = c.int32Call;
    EXPECT_FALSE(query());
    EXPECT_TRUE(dialog->failed());
    EXPECT_EQ(dialog->m_lastError, c.message);
    // The cause, where one is logged, comes before the abort line; the failed draw has the abort
    // line alone.
    std::vector<std::string> errors = c.errors;
    errors.push_back("[abort] " + c.message);
    EXPECT_EQ(lines(1), errors);
    // h came from the prompt and was streamed before the fault. Code 4 closes the stream in place
    // of the 3 of a normal end.
    EXPECT_EQ(pieces, (std::vector<std::pair<std::string, int>>{{"h", 1}, {"", 4}}));
    EXPECT_FALSE(contains(stdoutText, "[LOCATE_MTP")) << stdoutText;
  }
}

// The embedding prompt: forwards are embedded by the query's converter, neither the prompt nor
// the first token gets a checkpoint; without a converter only the first token streams; a ragged prompt aborts.
TEST_F(LocateSteps, EmbeddingQueries) {
  const Tokens answer = text("hello, world");
  // The token id goes into the first four bytes of its row, so the engine can read the tokens back
  // from the embeddings and record them as it does for a token prompt.
  const dunmar::T2ECallback t2e = [](dunmar::Dialog&, int32_t token, void* row, uint32_t bytes) {
    std::memset(row, 0, bytes);
    std::memcpy(row, &token, 4);
  };
  const auto run = [this](std::vector<uint8_t> rows, dunmar::T2ECallback converter) {
    FdCapture capture(1);
    const bool result = dialog->process(rows, std::move(converter), [this](const std::string& piece, dunmar::Sentence::Code code) {
      pieces.emplace_back(piece, static_cast<int>(code));
      return true;
    });
    stdoutText = capture.take();
    return result;
  };
  const json rowsEngine = {{"input-type", 2}, {"row-bytes", 8}};
  make(Tokens{0, 0} + answer + Tokens{kImEnd}, json::object(), rowsEngine);
  // Three rows of eight zero bytes read back as token 0, which is why the cache below begins with
  // three zeros.
  ASSERT_TRUE(run(std::vector<uint8_t>(3 * 8, 0), t2e));
  EXPECT_EQ(pieces, streamed(answer));
  // Only the decode steps' real tokens, each once at its position.
  std::vector<std::pair<int32_t, int32_t>> checkpoints;
  // Seven tokens were forwarded by decode steps: h at position 3 and the six of the first window
  // at 4 to 9. The five letters of world came from the last window and were not sent again.
  for (size_t i = 0; i < 7; ++i) checkpoints.emplace_back(answer[i], static_cast<int32_t>(3 + i));
  EXPECT_EQ(engine().checkpoints, checkpoints);
  EXPECT_EQ(engine().eosEmbeddings, 1);
  ASSERT_EQ(engine().steps.size(), 3u);
  EXPECT_EQ(engine().steps[1].tokens, (Tokens{charToken('h'), charToken('h'), kMask, kMask, kMask, kMask, kMask}));
  EXPECT_EQ(engine().cache, Tokens(3, 0) + text("hello, "));
  EXPECT_TRUE(contains(stdoutText, "[LOCATE_MTP] decode_forwards=2 ")) << stdoutText;

  pieces.clear();
  make(Tokens{0, 0} + answer, json::object(), rowsEngine);
  // The prompt is already embedded and gives h, but a later forward could not be, so the stream
  // ends with the normal code 3 after a single step.
  ASSERT_TRUE(run(std::vector<uint8_t>(3 * 8, 0), nullptr));
  EXPECT_EQ(pieces, (std::vector<std::pair<std::string, int>>{{"h", 1}, {"", 3}}));
  EXPECT_EQ(engine().steps.size(), 1u);

  pieces.clear();
  // One byte more than three rows: refused with the abort code before a token is streamed.
  EXPECT_FALSE(run(std::vector<uint8_t>(3 * 8 + 1, 0), t2e));
  EXPECT_EQ(dialog->m_lastError, "Input is not a multiple of the embedding length");
  EXPECT_EQ(pieces, (std::vector<std::pair<std::string, int>>{{"", 4}}));
}

// Drives the dialog one step at a time: the accepted tokens come back in out and are the pending
// tokens of the next call. There is no callback here, so the end of an answer is seen from the
// tokens themselves.
class LocateStepInterface : public LocateSteps {
 protected:
  void makeSteps(const Tokens& table, const json& keys = json::object()) {
    make(table, keys, {{"input-type", 2}, {"row-bytes", 8}});
    // The step calls take no converter argument, so the dialog's own lookup is set. It writes ids
    // into rows as the converter of the embedding queries does.
    dunmar::DialogTestAccess::lutTokenToEmbedding(*dialog) = [](dunmar::Dialog&, int32_t token, void* row,
                                                                uint32_t bytes) {
      std::memset(row, 0, bytes);
      std::memcpy(row, &token, 4);
    };
  }
  bool prompt() {
    std::vector<uint8_t> rows(3 * 8, 0);
    return dialog->processEmbeddingsStep(rows.data(), rows.size(), scratch, out);
  }
  bool next() {
    // A copy, because the call writes its result to out while it still needs the pending tokens.
    const Tokens pending = out;
    return dialog->processNextStep(pending, scratch, out);
  }
  Tokens scratch, out;
};

TEST_F(LocateStepInterface, StepsReturnTheAcceptedTokens) {
  // A too-large block turns MTP off; AR steps over coordinates go on, the box end brings MTP
  // back, and a terminal window ends with the end token twice.
  makeSteps(Tokens{0, 0} + text("hello, ") + Tokens{130, kBoxEnd, kImEnd}, {{"decode-ar", 11}});
  // A decode-ar of 11 admits the window after h (1 + 6) and refuses the one after the next six
  // tokens (6 + 6). The use_mtp checks read the state left for the following step, so it is still
  // true before that refusal.
  ASSERT_TRUE(prompt());
  EXPECT_EQ(out, text("h"));
  EXPECT_TRUE(dialog->use_mtp);
  ASSERT_TRUE(next());
  EXPECT_EQ(out, text("ello, "));
  EXPECT_TRUE(dialog->use_mtp);
  ASSERT_TRUE(next());
  EXPECT_EQ(out, Tokens{130});
  EXPECT_FALSE(dialog->use_mtp);
  ASSERT_TRUE(next());
  EXPECT_EQ(out, Tokens{kBoxEnd});
  EXPECT_TRUE(dialog->use_mtp);
  ASSERT_TRUE(next());
  EXPECT_EQ(out, (Tokens{kImEnd, kImEnd}));
  EXPECT_EQ(dialog->counters().lastToken, kImEnd);
  EXPECT_TRUE(engine().violations.empty()) << testing::PrintToString(engine().violations);
  // The end token is returned to the caller but not committed.
  EXPECT_EQ(engine().cache, (Tokens(3, 0) + text("hello, ") + Tokens{130, kBoxEnd}));

  // A text token sampled by an AR step ends the answer.
  makeSteps(Tokens{0, 0} + text("hello, w"), {{"decode-ar", 11}});
  ASSERT_TRUE(prompt());
  ASSERT_TRUE(next());
  ASSERT_TRUE(next());
  // The AR step appends the end token so that the caller sees the end, while lastToken stays at w,
  // the token that was drawn.
  EXPECT_EQ(out, (Tokens{charToken('w'), kImEnd}));
  EXPECT_EQ(dialog->counters().lastToken, charToken('w'));
}

// Unlike process, the step calls report a refusal by false and a log line, without aborting:
// failed() stays clear, and out still holds the tokens of the prompt step.
TEST_F(LocateStepInterface, RefusalsAreFalseWithALogLine) {
  makeSteps(Tokens{0, 0} + text("hello"));
  ASSERT_TRUE(prompt());
  capture.clear();
  const Tokens before = out;
  EXPECT_FALSE(dialog->processNextStep({}, scratch, out));
  EXPECT_EQ(lines(1), (std::vector<std::string>{"locateanything-mtp has no pending token to process"}));
  EXPECT_EQ(out, before);

  capture.clear();
  // Just the counter is moved, to one free place out of 64, so two pending tokens do not fit. It
  // goes back to 3 below, to match what the engine has cached.
  dunmar::DialogTestAccess::counters(*dialog).nPast = 63;
  EXPECT_FALSE(dialog->processNextStep({1, 2}, scratch, out));
  EXPECT_EQ(lines(2), (std::vector<std::string>{"Context limit exceeded (63 + 2 > 64)"}));

  // A step whose rows give no token: false, nothing committed beyond the real tokens.
  capture.clear();
  // The number of recorded steps is the index of the next forward, whose rows then come back as
  // integers, from which no token can be drawn.
  engine().int32Call = static_cast<int>(engine().steps.size());
  dunmar::DialogTestAccess::counters(*dialog).nPast = 3;
  EXPECT_FALSE(dialog->processNextStep(before, scratch, out));
  EXPECT_EQ(lines(1), (std::vector<std::string>{"Sampling failed: the sampler returned no token."}));
  EXPECT_EQ(out, before);
  EXPECT_FALSE(dialog->failed());

  capture.clear();
  // Without the lookup neither the prompt nor a next step can run; both log the same line, hence
  // two.
  dunmar::DialogTestAccess::lutTokenToEmbedding(*dialog) = nullptr;
  EXPECT_FALSE(prompt());
  EXPECT_FALSE(dialog->processNextStep({1}, scratch, out));
  const std::vector<std::string> twice(2, "Entering embedding inference function while model input type is 'token'.");
  EXPECT_EQ(lines(1), twice);
  EXPECT_FALSE(dialog->failed());
}

}  // namespace dialog_locate_steps_test
}  // namespace
