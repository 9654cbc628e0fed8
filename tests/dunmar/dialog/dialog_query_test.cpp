// The text query over the scripted engine, the greedy sampler and the per-character
// tokenizer: the order of engine calls, prompt assembly per sentence code and format, reuse of
// the cached prefix, refusals, removal of a completed stop sequence and the verbose log.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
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
#include "dunmar/sampler/Sampler.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"
#include "support/TestEngine.hpp"
#include "support/Trace.hpp"

namespace {
namespace dialog_query_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using tevra::test::charToken;
using tevra::test::kBosToken;
using tevra::test::kEosToken;
using tevra::test::ScriptedEngine;

using Piece = std::pair<std::string, int>;

// Gives one token per char, as the per-character tokenizer does, so a test can spell an expected
// token list as the prompt text it stands for.
std::vector<int32_t> ids(const std::string& text) {
  std::vector<int32_t> out;
  for (const char c : text) out.push_back(charToken(c));
  return out;
}

// The first list is taken by value and extended, so shared prefixes such as bos and eosBos stay
// unchanged between uses.
std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The basic kind without pause and resume.
class NoPauseDialog : public dunmar::BasicDialog {
 public:
  using BasicDialog::BasicDialog;
  // Makes a RESUME query fail on the missing support, a different refusal from the one BasicDialog
  // gives when nothing is paused.
  bool supportsPauseResume() override { return false; }
};

class Query : public ::testing::Test {
 protected:
  // The call log is static and outlives each engine, so calls of an earlier test would otherwise
  // show up in this one.
  void SetUp() override { ScriptedEngine::clearCalls(); }
  // Runs after each test, also when the kind was not registered, so the no-pause creator cannot
  // carry over into another test.
  void TearDown() override { dunmar::detail::registerTestDialogKind("no-pause", nullptr); }

  // Builds a fresh dialog from the fixture's config and replaces the previous one. The update is
  // shallow: a changed "engine" or "prompt" section replaces the whole fixture section, not just
  // the keys given. The script goes in after the update so that a new engine section cannot drop
  // it. Neither the call log nor out is cleared here, so a test that builds several dialogs must
  // do that itself.
  void make(json changes = json::object(), const std::vector<int32_t>& script = {}) {
    json config = fixture.config();
    config.update(changes);
    if (!script.empty()) config["engine"]["script"] = script;
    dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
  }
  // The reference belongs to the current dialog, so fetch it again after each make. The cast
  // relies on the configured engine being the scripted one.
  ScriptedEngine& engine() {
    return static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  }
  // Appends each delivered piece and its code to out without clearing it first, so pieces of
  // several queries pile up until the test clears them. The callback's answer is keepGoing.
  bool ask(const std::string& text, Code code = dunmar::Sentence::COMPLETE) {
    return dialog->query(text, code, [this](const std::string& t, Code c) {
      out.emplace_back(t, c);
      return keepGoing;
    });
  }
  // The token lists of the engine's process calls since the last clearCalls.
  std::vector<std::string> processed() {
    // Keeps the calls that start with "primary.process(", which is 16 characters long, and cuts
    // off that prefix and the closing parenthesis. For "primary.process([5])", 20 characters long,
    // substr(16, 3) leaves "[5]".
    std::vector<std::string> steps;
    for (const std::string& call : ScriptedEngine::calls()) {
      if (call.rfind("primary.process(", 0) == 0) steps.push_back(call.substr(16, call.size() - 17));
    }
    return steps;
  }
  // Formats a token list the way the engine's log writes it, so that both sides compare as
  // strings.
  static std::string list(const std::vector<int32_t>& tokens) { return fmt::format("{}", tokens); }

  tevra::test::DialogFixture fixture;
  std::unique_ptr<dunmar::Dialog> dialog;
  std::vector<Piece> out;
  // While true, generation runs to the end token or a stop sequence. When false, the query ends
  // after its first delivered token.
  bool keepGoing = true;
};

TEST_F(Query, CallOrderOfPromptAndDecodeSteps) {
  // The same calls are expected for each logits type, so the handling of quantized output must not
  // change the order of the steps.
  for (const char* type : {"f32", "u8", "u16"}) {
    SCOPED_TRACE(type);
    // SetUp runs once per test and not once per loop pass, so the log and the pieces are cleared
    // by hand here.
    ScriptedEngine::clearCalls();
    out.clear();
    const int32_t h = charToken('h');
    const int32_t i = charToken('i');
    make({{"engine", {{"type", "scripted"}, {"logits", type}, {"scale", 0.25}, {"offset", -3}}}},
         {h, i, kEosToken});
    // The callback writes into the engine's own log. That is the only way to see where each
    // delivery falls between the engine calls.
    const dunmar::Dialog::TextCallback log = [this](const std::string& t, Code c) {
      ScriptedEngine::record(fmt::format("cb({},{})", t, static_cast<int>(c)));
      out.emplace_back(t, c);
      return true;
    };
    EXPECT_TRUE(dialog->query("ab", dunmar::Sentence::COMPLETE, log));
    const int32_t a = charToken('a');
    const int32_t b = charToken('b');
    // The three prompt tokens take positions 0 to 2, then the KV length becomes 3. A sampled token
    // enters the checkpoint at once but reaches the engine only in the next step: h is recorded at
    // 3, delivered, then processed. In the decode steps the new token's checkpoint entry comes
    // before updateKV, while after the prompt updateKV comes first. The end token is delivered as
    // empty text with code 3.
    const std::vector<std::string> expected = {
        fmt::format("primary.process([{}, {}, {}])", kBosToken, a, b),
        fmt::format("primary.updateTokenCheckpoint({},0)", kBosToken),
        fmt::format("primary.updateTokenCheckpoint({},1)", a),
        fmt::format("primary.updateTokenCheckpoint({},2)", b),
        "primary.updateKV(3)",
        fmt::format("primary.updateTokenCheckpoint({},3)", h),
        "cb(h,1)",
        fmt::format("primary.process([{}])", h),
        fmt::format("primary.updateTokenCheckpoint({},4)", i),
        "primary.updateKV(4)",
        "cb(i,2)",
        fmt::format("primary.process([{}])", i),
        fmt::format("primary.updateTokenCheckpoint({},5)", kEosToken),
        "primary.updateKV(5)",
        "cb(,3)",
    };
    EXPECT_EQ(ScriptedEngine::calls(), expected);
    // Five tokens were run: three from the prompt, then h and i. The end token counts as
    // generated, which makes three, but is never processed. Only two decode steps are needed
    // because h comes from the prompt's own logits.
    EXPECT_EQ(dialog->counters().nPast, 5u);
    EXPECT_EQ(dialog->counters().nPrompt, 3u);
    EXPECT_EQ(dialog->counters().nGenerated, 3u);
    EXPECT_EQ(dialog->counters().decodeSteps, 2u);
    EXPECT_EQ(dialog->counters().lastToken, kEosToken);
    EXPECT_FALSE(dialog->m_busy.load());
    EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).prompt.count, 1u);
    EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).generate.count, 1u);
  }
}

TEST_F(Query, TokenListsPerCodeAndFormat) {
  const json tags = {{"prompt",
                      {{"sys-tags", {"<<", ">>"}}, {"inst-tags", {"[", "]"}}, {"sys-prompt", "S"}}}};
  const int32_t x = charToken('x');
  const std::vector<int32_t> bos{kBosToken};
  const std::vector<int32_t> eosBos{kEosToken, kBosToken};

  // One script serves all four queries and moves on by one token per process call. The first two
  // answers are x and the end token; the third takes the last x.
  make(tags, {x, kEosToken, x, kEosToken, x});
  ask("hi");
  ask("yo");
  keepGoing = false;  // the third answer ends on x, which the fourth query feeds first
  ask("no");
  ask("ok");
  EXPECT_EQ(processed()[0], list(concat(bos, ids("[<<S>>hi]"))));
  const std::vector<std::string> steps = processed();
  ASSERT_EQ(steps.size(), 6u);  // prompt, x; prompt, x; prompt; prompt
  // The leading end token was sampled by the previous answer but never run, so this query feeds it
  // before its own start token. The system part is missing because it went out with the first
  // query.
  EXPECT_EQ(steps[2], list(concat(eosBos, ids("[yo]"))));
  EXPECT_EQ(steps[4], list(concat(eosBos, ids("[no]"))));
  // The last sampled token was x and not the end token, so x is fed first and an end token is
  // added before the new start token.
  EXPECT_EQ(steps[5], list(concat({x, kEosToken, kBosToken}, ids("[ok]"))));

  // BEGIN, CONTINUE, END: only END generates; CONTINUE feeds no token.
  ScriptedEngine::clearCalls();
  // Left at false, the END query below would stop after y and never deliver the closing piece.
  keepGoing = true;
  out.clear();
  // The BEGIN and CONTINUE queries each use up one x with their process call, and that result is
  // neither delivered nor fed back. The answer to END therefore starts at y.
  make(tags, {x, x, charToken('y'), kEosToken});
  EXPECT_TRUE(ask("a", dunmar::Sentence::BEGIN));
  EXPECT_TRUE(ask("b", dunmar::Sentence::CONTINUE));
  EXPECT_TRUE(ask("c", dunmar::Sentence::END));
  // The three sentences form one turn: BEGIN opens with the start token, the system part and "[",
  // CONTINUE adds bare text, and END closes with "]".
  EXPECT_EQ(processed(), (std::vector<std::string>{list(concat(bos, ids("[<<S>>a"))),
                                                    list(ids("b")), list(ids("c]")),
                                                    list({charToken('y')})}));
  EXPECT_EQ(out, (std::vector<Piece>{{"y", 1}, {"", 3}}));
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 3u);

  // "llama3" wraps every code.
  ScriptedEngine::clearCalls();
  // No system prompt is given, so its tags enclose nothing and show up as "<>". The expected text
  // contains neither I1 nor R0.
  make({{"prompt",
         {{"type", "llama3"}, {"sys-tags", {"<", ">"}}, {"inst-tags", {"I0", "I1", "I2"}},
          {"role-tags", {"R0", "R1", "R2"}}}}},
       {kEosToken, kEosToken});
  ask("t");
  // The first answer ended on an end token, yet the CONTINUE list starts directly with the role
  // tag. Only the opening part and the trailing R2 tag are missing compared with COMPLETE.
  ask("u", dunmar::Sentence::CONTINUE);
  EXPECT_EQ(processed(), (std::vector<std::string>{list(concat(bos, ids("I0<><R1>tI2<R2>"))),
                                                    list(ids("<R1>uI2"))}));

  // Harmony chat format.
  ScriptedEngine::clearCalls();
  json harmony = tags;
  // The message markers take the place of the closing "]", while the opening "[" and the system
  // part still come from the configured tags.
  harmony["harmony"] = {{"type", "gpt-oss"}, {"chat-format", "harmony-gpt-oss"}};
  make(harmony, {kEosToken});
  ask("T");
  EXPECT_EQ(processed()[0],
            list(concat(bos, ids("[<<S>><|start|>user<|message|>T<|end|> <|start|>assistant"))));
  ScriptedEngine::clearCalls();
  // The harmony section and its type stay in the config; the chat format alone switches the prompt
  // back to the plain instruction tags.
  harmony["harmony"]["chat-format"] = "none";
  make(harmony, {kEosToken});
  ask("T");
  EXPECT_EQ(processed()[0], list(concat(bos, ids("[<<S>>T]"))));
}

TEST_F(Query, RewindReusesTheCachedPrefix) {
  const int32_t x = charToken('x');
  const int32_t y = charToken('y');
  const int32_t z = charToken('z');
  // The first query uses x, y and the end token. The rewind then gets z for its process call on x,
  // and the last end token after z.
  make(json::object(), {x, y, kEosToken, z, kEosToken});
  ask("ab");
  // Holds bos, a, b, x, y and the end token. The end token has an entry although the engine never
  // ran it.
  ASSERT_EQ(engine().checkpoint.size(), 6u);
  out.clear();
  ScriptedEngine::clearCalls();
  EXPECT_TRUE(ask("ab", dunmar::Sentence::REWIND));
  EXPECT_TRUE(dunmar::DialogTestAccess::rewindAtBoundary(*dialog));
  // The whole prompt bos, a, b matches the cached entries, so none of it is run again. The cached
  // x that follows serves as the first answer token and is the first one fed. The prompt still
  // counts as 3 tokens below, and x counts as generated.
  EXPECT_EQ(processed().front(), list({x}));
  EXPECT_EQ(out, (std::vector<Piece>{{"x", 1}, {"z", 2}, {"", 3}}));
  EXPECT_EQ(dialog->counters().nPrompt, 3u);
  EXPECT_EQ(dialog->counters().nGenerated, 3u);
  // The rewind leaves the number of queries at 1.
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 1u);
  // The next query clears the flag.
  ask("c", dunmar::Sentence::CONTINUE);
  EXPECT_FALSE(dunmar::DialogTestAccess::rewindAtBoundary(*dialog));
}

TEST_F(Query, RefusalsGoThroughAbortAndCount) {
  tevra::test::CapturingLogger capture(1);
  fixture.env()->addLogger(capture.logger());
  make();
  // A refused query returns false, sets the error text, and sends one empty piece with code 4. It
  // still raises the query count.
  EXPECT_FALSE(ask("x", dunmar::Sentence::RESUME));
  EXPECT_EQ(dialog->m_lastError, "Cannot resume a query which is not paused. ");
  EXPECT_EQ(out, (std::vector<Piece>{{"", 4}}));
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 1u);

  // Starts the count afresh, which is why it reads 1 again after the next refusal.
  dialog->reset();
  // Sets up a paused dialog by hand: a state in generation plus a token still waiting to be run.
  // Any sentence other than RESUME must then be refused.
  dunmar::DialogTestAccess::pausedQuery(*dialog).setState(dunmar::ProcessState::kInGeneration);
  dunmar::DialogTestAccess::unprocessedTokens(*dialog) = {charToken('q')};
  EXPECT_FALSE(ask("x"));
  EXPECT_EQ(dialog->m_lastError, "Need to resume a paused query. ");
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 1u);

  // Registration has to come before make, which looks the kind up by the name in the config.
  dunmar::detail::registerTestDialogKind(
      "no-pause", [](const std::shared_ptr<dunmar::Env>& env, const std::string& name,
                     const json& c) { return std::make_unique<NoPauseDialog>(env, name, c); });
  make({{"type", "no-pause"}});
  out.clear();
  // This dialog is not paused either, but the message names the missing support, so that check
  // comes before the one on the paused state.
  EXPECT_FALSE(ask("x", dunmar::Sentence::RESUME));
  EXPECT_EQ(dialog->m_lastError, "Pause/Resume is not supported on this dialog. ");
  EXPECT_EQ(out, (std::vector<Piece>{{"", 4}}));
  EXPECT_EQ(dunmar::DialogTestAccess::nQueries(*dialog), 1u);
  // The logger sits on the fixture's environment and not on a dialog, so it collects the refusals
  // of both dialogs in order.
  std::vector<std::string> aborts;
  for (const auto& line : capture.lines()) aborts.push_back(line.text);
  EXPECT_EQ(aborts, (std::vector<std::string>{
                        "[abort] Cannot resume a query which is not paused. ",
                        "[abort] Need to resume a paused query. ",
                        "[abort] Pause/Resume is not supported on this dialog. "}));
}

// After a stop sequence the caches and the checkpoint hold exactly the tokens before it: the
// held tokens the engine ran are dropped, the last one never reached the KV cache.
TEST_F(Query, StopSequenceTokensLeaveTheEngine) {
  const int32_t hash = charToken('#');
  make({{"prompt", {{"stop-sequence", {"###"}}}}},
       {charToken('o'), charToken('k'), hash, hash, hash, charToken('z'), kEosToken});
  EXPECT_TRUE(ask("q"));
  // Each "#" could begin the stop sequence, so it is held back and an empty piece is sent in its
  // place. No part of the sequence reaches the caller, and z is never sampled.
  EXPECT_EQ(out, (std::vector<Piece>{{"o", 1}, {"k", 2}, {"", 2}, {"", 2}, {"", 2}, {"", 3}}));
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*dialog).hit);
  // Before the removal the engine had run six tokens: bos, q, o, k and two "#". The checkpoint had
  // seven entries, as it also held the third "#". Both end at four.
  EXPECT_EQ(dialog->counters().nPast, 4u);  // bos q o k
  EXPECT_EQ(engine().kvLength, 4u);
  ASSERT_EQ(engine().checkpoint.size(), 4u);
  EXPECT_EQ(engine().checkpoint.back(), std::make_pair(charToken('k'), 3));
  EXPECT_TRUE(dunmar::DialogTestAccess::heldStop(*dialog).pieces.empty());
  const std::vector<std::string> calls = ScriptedEngine::calls();
  // The checkpoint is cut before the KV length is set back, and nothing else is called after these
  // two.
  EXPECT_EQ(calls[calls.size() - 2], "primary.removeTokenCheckpoint(3)");
  EXPECT_EQ(calls.back(), "primary.updateKV(4)");

  // The next COMPLETE does not feed the last sampled token.
  ScriptedEngine::clearCalls();
  ask("r");
  // Without the removal this list would begin with the last "#"; here it begins with the end token
  // that closes the cut answer.
  EXPECT_EQ(processed().front(), list({kEosToken, kBosToken, charToken('r')}));

  // A sequence completed by the first token: nothing the engine ran is removed.
  make({{"prompt", {{"stop-sequence", {"#"}}}}}, {hash});
  out.clear();
  EXPECT_TRUE(ask("q"));
  // A held first token is sent with code 2, so this answer has no piece with code 1.
  EXPECT_EQ(out, (std::vector<Piece>{{"", 2}, {"", 3}}));
  EXPECT_EQ(dialog->counters().nPast, 2u);
  EXPECT_EQ(engine().kvLength, 2u);
  EXPECT_EQ(engine().checkpoint.size(), 2u);
}

TEST_F(Query, StopSequenceRemovalFailures) {
  const int32_t hash = charToken('#');
  const json stop = {{"prompt", {{"stop-sequence", {"##"}}}}};
  make(stop, {charToken('o'), hash, hash});
  engine().failRemoval = true;
  EXPECT_FALSE(ask("q"));
  // The dialog's own text comes first and the engine's reason is appended to it.
  EXPECT_EQ(dialog->m_lastError,
            "Removal of stop sequence tokens from token checkpoint failed. no such checkpoint entries");
  EXPECT_EQ(out.back(), Piece("", 4));

  // A new dialog brings a new engine, so the removal failure set above is gone and only the KV
  // failure applies.
  make(stop, {charToken('o'), hash, hash});
  engine().failKvCall = 3;  // prompt, o, first # ... then the removal's
  engine().failKvError = "kv";
  out.clear();
  EXPECT_FALSE(ask("q"));
  // Three updateKV calls pass and the fourth, made by the removal, fails. The checkpoint entries
  // have already been removed by then.
  EXPECT_EQ(dialog->m_lastError, "Removal of stop sequence tokens from KV cache failed. kv");
}

TEST_F(Query, VerboseLinesOnlyWithALevelFourLogger) {
  for (const int level : {4, 3}) {
    tevra::test::CapturingLogger capture(level);
    // Each level gets its own environment, so the level 4 logger of the first pass cannot affect
    // the second.
    auto env = tevra::test::makeTestEnv(json{{"path", {{"models", fixture.dir().string()}}}});
    env->addLogger(capture.logger());
    json config = fixture.config();
    config["engine"]["script"] = {kEosToken};
    auto d = dunmar::Dialog::create(env, "dialog0", config);
    // Drops the lines written while the dialog was built, leaving those of the query.
    capture.clear();
    d->query("hi", dunmar::Sentence::COMPLETE, [](const std::string&, Code) { return true; });
    std::vector<std::string> lines;
    for (const auto& line : capture.lines()) {
      if (line.text.rfind("dialog-", 0) == 0) lines.push_back(line.text);
    }
    if (level == 4) {
      EXPECT_EQ(lines, (std::vector<std::string>{
                           "dialog-query: dialog0 {\"prompt\":\"hi\"}",
                           fmt::format("dialog-tokens: dialog0 [{}, {}, {}]", kBosToken,
                                       charToken('h'), charToken('i')),
                           "dialog-text: \"hi\""}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(Query, InvalidUtf8PrefillAndDynamicLoad) {
  make(json::object(), {charToken('x'), kEosToken});
  try {
    // 0xC3 opens a two-byte UTF-8 character, but the text ends there. The query throws in this
    // case instead of returning false with an abort piece.
    ask("a\xC3");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to tokenize prompt, likely contains invalid UTF-8 character(s)");
  }
  // The same dialog accepts a prefill after the exception, so the throw has not left it blocked.
  EXPECT_TRUE(dialog->prefill("hi"));
  EXPECT_EQ(dialog->counters().lastToken, kEosToken);
  // Neither the query that threw nor the prefill called the callback.
  EXPECT_TRUE(out.empty());

  ScriptedEngine::clearCalls();
  // The script sits inside the new engine section, since that section replaces the fixture's. With
  // this feature value the load must be the first engine call and happen once.
  make({{"engine", {{"type", "scripted"}, {"features", 9}, {"script", {kEosToken}}}}});
  ask("a");
  ASSERT_FALSE(ScriptedEngine::calls().empty());
  EXPECT_EQ(ScriptedEngine::calls().front(), "primary.load");
  EXPECT_EQ(engine().loadCount, 1);
}

// A traced environment: construction, processing and the decode loop record their scopes
// under the dialog's trace names.
TEST_F(Query, TraceScopes) {
  auto env = tevra::test::makeTestEnv(json{{"path", {{"models", fixture.dir().string()}}}});
  // The trace logger has to be set before the dialog is created, or the constructor's scope would
  // be missed.
  env->setTraceLogger(std::make_shared<tevra::profiling::TraceLogger>());
  json config = fixture.config();
  // The x ahead of the end token forces one decode step, without which the follow-on generation
  // scope would not appear.
  config["engine"]["script"] = {charToken('x'), kEosToken};
  auto d = dunmar::Dialog::create(env, "dialog0", config);
  EXPECT_EQ(d->getTraceLogger(), env->getTraceLogger());
  d->query("a", dunmar::Sentence::COMPLETE, [](const std::string&, Code) { return true; });
  json events = json::array();
  env->getTraceLogger()->writeTraceEvents(events);
  std::vector<std::string> names;
  for (const json& e : events) names.push_back(e.at("name").get<std::string>());
  // Only the presence of each name is checked, not its order or how often it occurs.
  for (const char* name : {"Dialog::Dialog", "Dialog::Basic::process",
                           "Dialog::Basic::processFollowOnGeneration", "Sampler::process"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
}

TEST_F(Query, PromptTokensEnterThePenaltyHistory) {
  const json penalty = {{"penalize-last-n", 8}};
  // The sampler entry without a role becomes "primary". Both have the same penalty settings, so
  // the difference below comes from the role alone.
  make({{"sampler",
         {{{"temp", 0.0}, {"token-penalty", penalty}},
          {{"role", "secondary"}, {"temp", 0.0}, {"token-penalty", penalty}}}}},
       {kEosToken});
  std::vector<int32_t> tokens{1, 2, 3};
  dialog->recordPromptTokens(tokens);
  const auto& primary = dialog->samplers().at("primary")->penalty.history;
  ASSERT_EQ(primary.size(), 1u);
  // The window of 8 is larger than the three tokens, so all of them are kept in order.
  EXPECT_EQ(std::vector<int32_t>(primary[0].begin(), primary[0].end()), tokens);
  EXPECT_TRUE(dialog->samplers().at("secondary")->penalty.history.empty());
  EXPECT_FALSE(dialog->isHarmonyJsonOutput());
  EXPECT_EQ(dialog->getHarmonyMessages(), "");
  std::vector<int32_t> none;
  // An empty token list is a success, not an error.
  EXPECT_TRUE(dialog->reuseKVPrefix(none));
}

}  // namespace dialog_query_test
}  // namespace
