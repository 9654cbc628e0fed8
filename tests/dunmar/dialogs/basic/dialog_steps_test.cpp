// Step-wise generation of the basic dialog over the scripted engine: prompt and decode steps,
// prefix reuse and the prefix image, the context bound, failures, the sampler parameters, and
// the queries a failed dialog refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialog/PrimaryRole.hpp"
#include "dunmar/dialog/ResponseCallback.hpp"
#include "dunmar/engines/Engine.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/sampler/sampler-utils.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_steps_test {

using nlohmann::json;
using tevra::test::CapturingLogger;
using tevra::test::charToken;
using tevra::test::kBosToken;
using tevra::test::kEosToken;
using tevra::test::ScriptedEngine;
using Tokens = std::vector<int32_t>;

// Drives a dialog one step at a time against a scripted engine. A test calls make() to build the
// dialog, sets failure knobs on engine(), then runs prompt(), next() or embeddings(), which leave
// the sampled token in `out`. What happened is read back from the engine's static call list, the
// captured log lines and the dialog's counters.
class Steps : public ::testing::Test {
 protected:
  // The call list is static, so entries of an earlier test would still be there without the clear.
  // The logger goes on the environment that make() hands to the dialogs it creates.
  void SetUp() override {
    ScriptedEngine::clearCalls();
    fixture.env()->addLogger(capture.logger());
  }
  // Builds the dialog anew, so knobs set on the old engine are gone and references taken from
  // engine() or sampler() before the call must not be used after it. `engineChanges` overwrites
  // matching keys of the engine section; `context` is merged after the size, so a "size" in it
  // would win over nCtx.
  void make(const json& engineChanges = json::object(), uint64_t nCtx = 64, const json& context = json::object()) {
    json config = fixture.config();
    config["engine"].update(engineChanges);
    config["context"]["size"] = nCtx;
    config["context"].update(context);
    dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
    // Cleared after creation, so that tests count calls and lines from their own steps and not
    // from building the dialog or dropping the previous one.
    capture.clear();
    ScriptedEngine::clearCalls();
  }
  // Looks the engine up on each call, so a replaced entry is seen. The cast is unchecked: the
  // "primary" entry must hold a ScriptedEngine, and at() throws if the entry is missing.
  ScriptedEngine& engine() {
    return static_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(*dialog).at("primary"));
  }
  dunmar::Sampler& sampler() { return *dialog->samplers().at("primary"); }
  // Each row is the token itself in its first byte.
  void giveTable() {
    dunmar::DialogTestAccess::lutTokenToEmbedding(*dialog) = [](dunmar::Dialog&, int32_t token, void* row,
                                                                uint32_t bytes) {
      // The whole row is zeroed first, so with 4-byte rows token 95 becomes 95, 0, 0, 0 and rows
      // can be compared byte for byte. The size check below keeps a zero-length row from being
      // written.
      std::memset(row, 0, bytes);
      if (bytes > 0) *static_cast<uint8_t*>(row) = static_cast<uint8_t>(token);
    };
  }
  bool prompt(Tokens tokens) { return dialog->processTokensStep(tokens, scratch, out); }
  // Tests often call next(out), which makes the same vector both input and output. The step
  // therefore has to read its token before it writes the result.
  bool next(const Tokens& tokens) { return dialog->processNextStep(tokens, scratch, out); }
  // The rows are filled with ones and live just for this call. `bytes` need not be a multiple of
  // the row size; one case relies on that.
  bool embeddings(size_t bytes) {
    const std::vector<uint8_t> rows(bytes, 1);
    return dialog->processEmbeddingsStep(rows.data(), rows.size(), scratch, out);
  }
  // Matches the level exactly, not "this level or worse", and keeps the order of logging.
  // Comparing the whole vector thus also proves that no further line of that level was logged.
  std::vector<std::string> lines(int level) const {
    std::vector<std::string> texts;
    for (const auto& line : capture.lines())
      if (line.level == level) texts.push_back(line.text);
    return texts;
  }
  // Compares whole entries, arguments included, so "primary.restoreImage(3)" does not count a
  // restore logged with another number.
  static int count(const std::string& entry) {
    int n = 0;
    for (const std::string& call : ScriptedEngine::calls()) n += call == entry ? 1 : 0;
    return n;
  }
  static std::vector<std::string> processed() {
    std::vector<std::string> steps;
    // rfind with position 0 can match only at the start of the string, which makes it a prefix
    // test.
    for (const std::string& call : ScriptedEngine::calls())
      if (call.rfind("primary.process", 0) == 0) steps.push_back(call);
    return steps;
  }

  // Members are destroyed in reverse order, so the dialog goes before the log capture and the
  // environment it was created with. Keep `dialog` declared after both.
  tevra::test::DialogFixture fixture;
  CapturingLogger capture{4};
  std::unique_ptr<dunmar::Dialog> dialog;
  Tokens scratch, out;
};

// Traces the position through a whole generation: the prompt takes it to 3, feeding x to 4 and
// feeding y to 5. The script has two tokens, and the third sample is the end token, which is
// sampled but not fed back.
TEST_F(Steps, PromptThenOneTokenPerStepUntilTheEnd) {
  const int32_t x = charToken('x'), y = charToken('y');
  make({{"script", {x, y}}});
  ASSERT_TRUE(prompt({kBosToken, charToken('a'), charToken('b')}));
  EXPECT_EQ(out, Tokens{x});
  EXPECT_EQ(count("primary.reset"), 1);  // a fresh dialog starts afresh
  EXPECT_EQ(dialog->getNPast(), 3u);
  EXPECT_EQ(dialog->counters().nPrompt, 3u);
  // The token sampled at the end of the prompt counts as generated, though no decode step has run
  // yet.
  EXPECT_EQ(dialog->counters().nGenerated, 1u);
  EXPECT_FALSE(dialog->isEos(out[0]));
  ASSERT_TRUE(next(out));
  EXPECT_EQ(out, Tokens{y});
  ASSERT_TRUE(next(out));
  EXPECT_TRUE(dialog->isEos(out[0]));
  EXPECT_EQ(dialog->getNPast(), 5u);
  EXPECT_EQ(dialog->counters().decodeSteps, 2u);
  // The engine's own cache length must agree with the dialog's position; the end token just
  // sampled is in neither.
  EXPECT_EQ(engine().kvLength, 5u);
  // The sampled token is checkpointed at the position it will take.
  EXPECT_EQ(engine().checkpoint.back(), std::make_pair(kEosToken, 5));
  EXPECT_EQ(processed(), (std::vector<std::string>{"primary.process([95, 65, 66])", "primary.process([88])",
                                                    "primary.process([89])"}));
  EXPECT_EQ(sampler().penalty.window, 0);
  EXPECT_EQ(dialog->getContextSize(), 64u);
  EXPECT_EQ(dialog->getVocabSize(), 97u);
  EXPECT_EQ(dialog->getBosToken(), kBosToken);
  EXPECT_EQ(dialog->getEosToken(), kEosToken);

  // An "eot-token" ends too, beside the "eos-token".
  make(json::object(), 64, {{"eot-token", charToken('~')}});
  EXPECT_TRUE(dialog->isEos(charToken('~')));
  EXPECT_TRUE(dialog->isEos(kEosToken));
  EXPECT_FALSE(dialog->isEos(x));
}

// The step reaches the primary engine and sampler through the role maps' primary slot: every
// way of replacing them is seen by the very next step, and a removed engine stops it.
TEST_F(Steps, AReplacedEngineOrSamplerIsTheOneTheNextStepUses) {
  // The three tokens tell who produced the result: z comes from a fresh engine's script and q from
  // the replacing sampler. A step still using the old pair would give y, the second token of the
  // first engine's script.
  const int32_t x = charToken('x'), z = charToken('z'), q = charToken('q');
  // Registered by name without a sampler instance, and the config below refers to it by that name.
  // `q` is captured by value, so the callback does not depend on this function's locals.
  dunmar::Sampler::registerCallback("steps-always-q", [q](uint32_t, const void*, uint32_t, int32_t* token) {
    token[0] = q;
  });
  // Called from inside a case's replace(), after make(), because the engine must be created on the
  // context of the dialog then in use.
  const auto freshEngine = [&] {
    return dunmar::Engine::create(*dunmar::DialogTestAccess::ctx(*dialog),
                                  json{{"type", "scripted"}, {"role", "primary"}, {"script", {z}}});
  };
  const auto alwaysQ = [&] {
    return dunmar::Sampler::create(dunmar::DialogTestAccess::ctx(*dialog),
                                   json{{"type", "custom"}, {"callback-name", "steps-always-q"}});
  };
  struct Case {
    const char* name;
    std::function<void()> replace;
    int32_t next;  // -1: the step fails
  };
  // The cases differ in what survives in the map. Assigning to an entry keeps its node, while
  // erase and emplace create a new one, so a pointer or iterator remembered from the previous step
  // would no longer be valid. An ASSERT inside a lambda leaves just that lambda.
  const Case cases[] = {
      {"bindEngine", [&] { ASSERT_TRUE(dialog->bindEngine("primary", freshEngine())); }, z},
      {"shared engine",
       [&] {
         dialog->bindSharedEngines({{"primary", freshEngine()}});
       },
       z},
      {"engine entry made anew",
       [&] {
         dunmar::DialogTestAccess::engines(*dialog).erase("primary");
         dunmar::DialogTestAccess::engines(*dialog).emplace("primary", freshEngine());
       },
       z},
      {"engine entry removed", [&] { dunmar::DialogTestAccess::engines(*dialog).erase("primary"); }, -1},
      {"sampler entry assigned", [&] { dunmar::DialogTestAccess::samplers(*dialog)["primary"] = alwaysQ(); }, q},
      {"sampler entry made anew",
       [&] {
         dunmar::DialogTestAccess::samplers(*dialog).erase("primary");
         dunmar::DialogTestAccess::samplers(*dialog).emplace("primary", alwaysQ());
       },
       q},
      {"sampler entry removed", [&] { dunmar::DialogTestAccess::samplers(*dialog).erase("primary"); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new dialog per case, since the previous case altered or removed its map entries.
    make({{"script", {x, charToken('y')}}});
    ASSERT_TRUE(prompt({kBosToken, charToken('a')}));
    ASSERT_EQ(out, Tokens{x});
    c.replace();
    if (c.next < 0) {
      EXPECT_FALSE(next(out));
      // The failed step leaves `out` as the prompt set it, even though it was also passed as the
      // input.
      EXPECT_EQ(out, Tokens{x});
      continue;
    }
    ASSERT_TRUE(next(out));
    EXPECT_EQ(out, Tokens{c.next});
  }
}

// The step's role lookup: a map of one role compares its only key, any other size looks the
// role up; either way exactly the "primary" entry is found.
TEST(PrimaryRole, FindsExactlyThePrimaryEntry) {
  using Map = std::unordered_map<std::string, std::shared_ptr<int>>;
  // Two distinct objects, so that returning the wrong role's value fails the pointer comparison.
  const auto primary = std::make_shared<int>(1);
  const auto other = std::make_shared<int>(2);
  struct Case {
    const char* name;
    Map map;
    const int* found;
  };
  // The one-entry maps with near-miss keys guard the shortcut that skips hashing: a longer key, a
  // shorter one and one differing in case must all be rejected. The two-entry maps go through the
  // ordinary lookup.
  const Case cases[] = {
      {"empty", {}, nullptr},
      {"only primary", {{"primary", primary}}, primary.get()},
      {"only another role", {{"secondary", other}}, nullptr},
      {"a longer key", {{"primary2", other}}, nullptr},
      {"a shorter key", {{"primar", other}}, nullptr},
      {"another case", {{"Primary", other}}, nullptr},
      {"two roles", {{"secondary", other}, {"primary", primary}}, primary.get()},
      {"two other roles", {{"secondary", other}, {"target", other}}, nullptr},
      {"primary empty", {{"primary", nullptr}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dunmar::detail::primaryPtrOf(c.map), c.found);
    EXPECT_EQ(dunmar::detail::primaryOf(c.map).get(), c.found);
    const auto it = dunmar::detail::findPrimary(c.map);
    // Tells an absent entry from one holding a null pointer. For "primary empty" both getters give
    // null, yet findPrimary must still return the entry.
    EXPECT_EQ(it == c.map.end(), c.map.count("primary") == 0);
  }
}

TEST_F(Steps, RepeatedPromptProcessesOnlyTheNextCachedToken) {
  const int32_t x = charToken('x');
  make({{"script", {x, charToken('y'), charToken('z')}}});
  const Tokens promptTokens{kBosToken, charToken('a'), charToken('b')};
  ASSERT_TRUE(prompt(promptTokens));
  // Feeds x, so the cache holds 95, 65, 66, 88 at position 4. The repeated prompt matches the
  // first three and then needs 88 processed to get logits again.
  ASSERT_TRUE(next(out));
  // Drops the reset logged by the first prompt; otherwise the check for no reset below would fail.
  ScriptedEngine::clearCalls();
  ASSERT_TRUE(prompt(promptTokens));
  EXPECT_EQ(processed(), std::vector<std::string>{"primary.process([88])"});
  EXPECT_EQ(count("primary.reset"), 0);
  EXPECT_EQ(dialog->counters().nPrompt, 4u);  // the reused three and the cached token
  EXPECT_EQ(dialog->getNPast(), 4u);
}

TEST_F(Steps, PrefixImageHoldsTheFirstToken) {
  // The image stands for position 0, so the first token is not processed: 65 and 66 go to the
  // engine, the position becomes 1 + 2 = 3, and the sampled x is checkpointed at 3.
  make({{"script", {charToken('x')}}});
  dunmar::DialogTestAccess::prefixKvCache(*dialog) = {1, 2, 3};
  ASSERT_TRUE(prompt({kBosToken, charToken('a'), charToken('b')}));
  EXPECT_EQ(count("primary.restoreImage(3)"), 1);
  EXPECT_EQ(processed(), std::vector<std::string>{"primary.process([65, 66])"});
  EXPECT_EQ(dialog->getNPast(), 3u);
  EXPECT_EQ(engine().checkpoint.back(), std::make_pair(charToken('x'), 3));

  // An image the engine does not take fails the step before any processing.
  make();
  // Set after make(), which creates a new engine and would lose the setting.
  engine().refused.insert("restore");
  dunmar::DialogTestAccess::prefixKvCache(*dialog) = {1};
  EXPECT_FALSE(prompt({kBosToken, charToken('a')}));
  EXPECT_EQ(lines(1), std::vector<std::string>{"Prefix KV cache restore failed. scripted: image refused"});
  EXPECT_TRUE(processed().empty());
}

TEST_F(Steps, TheContextBoundsEveryStepBeforeTheEngine) {
  // With a context of 4, the check is position plus new tokens against the size. It logs at level
  // 2, whereas the failures of the other tests log at level 1.
  make({{"script", {charToken('x')}}}, 4);
  EXPECT_FALSE(prompt(Tokens(5, charToken('a'))));
  EXPECT_EQ(lines(2), std::vector<std::string>{"Context limit exceeded (0 + 5 > 4)"});
  EXPECT_TRUE(processed().empty());
  EXPECT_TRUE(out.empty());

  ASSERT_TRUE(prompt(Tokens(4, charToken('a'))));  // exactly the context fits
  capture.clear();
  ScriptedEngine::clearCalls();
  // The prompt filled all 4 positions, so even one token is too many. The token sampled by the
  // prompt stays in `out`.
  EXPECT_FALSE(next(out));
  EXPECT_EQ(lines(2), std::vector<std::string>{"Context limit exceeded (4 + 1 > 4)"});
  EXPECT_TRUE(processed().empty());
  EXPECT_EQ(out, Tokens{charToken('x')});
}

TEST_F(Steps, FailuresLeaveTheOutputAlone) {
  struct Case {
    const char* name;
    json engine;
    bool step;  // the failure is in the decode step after a good prompt
    // Index, from 0, of the processing call that fails, with -1 for none; failKvCall does the same
    // for cache updates. In the step cases the prompt is call 0, so 1 hits the decode step. The
    // engine's count is not restarted by clearing the call list.
    int failCall;
    int failKvCall;
    Tokens stepInput;
    std::string line;
  };
  const Case cases[] = {
      {"no token", {{"logits", "none"}}, false, -1, -1, {}, "Sampling failed: the sampler returned no token."},
      {"engine", json::object(), false, 0, -1, {}, "Engine processing failed. Engine returned 0 logits. Failed=false Error="},
      {"commit", json::object(), false, -1, 0, {}, "KV cache update failed. "},
      {"empty step", json::object(), true, -1, -1, Tokens{}, "A decode step takes exactly one token, got 0"},
      {"two tokens", json::object(), true, -1, -1, Tokens{1, 2}, "A decode step takes exactly one token, got 2"},
      {"step engine", json::object(), true, 1, -1, Tokens{1}, "Engine processing failed. "},
      {"step commit", json::object(), true, -1, 1, Tokens{1}, "KV update failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.engine);
    engine().failCall = c.failCall;
    engine().failKvCall = c.failKvCall;
    if (c.step) {
      ASSERT_TRUE(prompt({kBosToken}));
      capture.clear();
      ScriptedEngine::clearCalls();
      // A marker the step must not overwrite. It is set after the prompt, which writes its own
      // token to `out`, and the step gets its input from the case rather than from `out`.
      out = {42};
      EXPECT_FALSE(next(c.stepInput));
      // A list of other than one token never reaches the engine.
      if (c.stepInput.size() != 1) {
        EXPECT_TRUE(processed().empty());
      }
    } else {
      out = {42};
      EXPECT_FALSE(prompt({kBosToken}));
    }
    // Exactly one error line per failure, compared in full, including the trailing space some
    // messages carry when there is no detail to append.
    EXPECT_EQ(lines(1), std::vector<std::string>{c.line});
    EXPECT_EQ(out, Tokens{42});
  }
}

TEST_F(Steps, EmbeddingPrompt) {
  // Without a table: refused before the reset.
  make({{"script", {charToken('x')}}});
  // The default model takes tokens. The reset count of 0 below shows the refusal comes early
  // enough to leave the dialog's state alone.
  EXPECT_FALSE(embeddings(8));
  EXPECT_EQ(lines(1), std::vector<std::string>{
                          "Entering embedding inference function while model input type is 'token'."});
  EXPECT_EQ(count("primary.reset"), 0);

  struct Case {
    const char* name;
    bool crossAttention;
    size_t crossResult;
    int failCall;
    size_t failResult;
    size_t bytes;
    bool ok;
    uint32_t nPast;
  };
  // With 4-byte rows, 10 bytes make 2 whole rows and the last 2 bytes are dropped. Under cross
  // attention the position follows the engine's result instead, so 8 bytes with result 7 give 7,
  // and result 0 is a failure. Without it, a result of 2 is refused because one row of logits is
  // expected.
  const Case cases[] = {
      {"rows rounded down", false, 1, -1, 0, 10, true, 2},
      {"cross attention advances by the result", true, 7, -1, 0, 8, true, 7},
      {"cross attention, result 0", true, 0, -1, 0, 8, false, 0},
      {"several logits rows", false, 1, 0, 2, 8, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make({{"script", {charToken('x')}}, {"input-type", 2}, {"row-bytes", 4}});
    giveTable();
    engine().crossAttention = c.crossAttention;
    engine().crossResult = c.crossResult;
    engine().failCall = c.failCall;
    engine().failResult = c.failResult;
    EXPECT_EQ(embeddings(c.bytes), c.ok);
    // Checked on failure as well: the position stays at 0 when the prompt did not go through.
    EXPECT_EQ(dialog->getNPast(), c.nPast);
    // Unlike the refusal for a token model, these failures happen after the reset, so the count is
    // 1 in the failing cases too.
    EXPECT_EQ(count("primary.reset"), 1);
    if (c.ok) {
      EXPECT_EQ(out, Tokens{charToken('x')});
      // The engine is handed the table's row for the end token: the token in the first byte and
      // zeros in the rest.
      EXPECT_EQ(engine().eosEmbeddings.back(), (std::vector<uint8_t>{static_cast<uint8_t>(kEosToken), 0, 0, 0}));
    } else {
      EXPECT_EQ(lines(1), std::vector<std::string>{"engine prompt processing failed"});
    }
  }

  // The decode step feeds the table row of its token.
  make({{"script", {charToken('x'), charToken('y')}}, {"input-type", 2}, {"row-bytes", 4}});
  // The table is stored on the dialog, so it has to be given again after each make().
  giveTable();
  ASSERT_TRUE(embeddings(8));
  ASSERT_TRUE(next(out));
  EXPECT_EQ(out, Tokens{charToken('y')});
  // Sizes in bytes: the prompt's two rows, then the single 4-byte row looked up for x. The
  // position is therefore 2 + 1 = 3.
  EXPECT_EQ(engine().embeddingSteps, (std::vector<size_t>{8, 4}));
  EXPECT_EQ(dialog->getNPast(), 3u);
}

// A failed dialog refuses every query form alike: false, no piece, no engine call, and its
// failure stays as it was.
TEST_F(Steps, AFailedDialogRefusesEveryQueryForm) {
  const json embeddingModel = {{"input-type", 2}, {"row-bytes", 4}};
  // Both callbacks record the code of each piece they receive, so an empty list means that nothing
  // was delivered.
  std::vector<int> codes;
  const auto text = [&codes](const std::string&, dunmar::Sentence::Code code) {
    codes.push_back(code);
    return true;
  };
  const auto tokens = [&codes](const int32_t*, uint32_t, dunmar::Sentence::Code code) {
    codes.push_back(code);
    return true;
  };
  struct Case {
    const char* form;
    json engine;
    std::function<bool()> query;
  };
  // The lambdas reach `dialog` through the fixture, so they query whichever dialog make() built
  // last, not one that existed when the table was written.
  const std::vector<Case> cases = {
      {"text", json::object(), [&] { return dialog->query(std::string("ab"), dunmar::Sentence::COMPLETE, text); }},
      {"tokens", json::object(),
       [&] {
         return dialog->query(Tokens{charToken('a')}, dunmar::Sentence::COMPLETE,
                              dunmar::ResponseCallback::tokens(tokens));
       }},
      {"embeddings, text output", embeddingModel,
       [&] {
         std::vector<uint8_t> rows(8, 1), perLayer;
         return dialog->query(rows, perLayer, dunmar::Sentence::COMPLETE, dunmar::T2ECallback(), dunmar::T2ECallback(),
                              text);
       }},
      {"embeddings, token output", embeddingModel,
       [&] {
         std::vector<uint8_t> rows(8, 1), perLayer;
         return dialog->query(rows, perLayer, dunmar::Sentence::COMPLETE, dunmar::T2ECallback(), dunmar::T2ECallback(),
                              dunmar::ResponseCallback::tokens(tokens));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    json engineChanges = c.engine;
    // A list of plain numbers becomes a JSON array. The end token after x lets the healthy query
    // finish.
    engineChanges["script"] = {charToken('x'), kEosToken};
    make(engineChanges);
    // The healthy dialog answers the same query.
    ASSERT_TRUE(c.query());
    ASSERT_FALSE(codes.empty());
    // Removes what the healthy query left behind, so that the empty lists below can only come from
    // the refused one.
    dialog->reset();
    codes.clear();
    ScriptedEngine::clearCalls();
    dialog->error("broken");
    EXPECT_FALSE(c.query());
    EXPECT_TRUE(codes.empty());
    EXPECT_EQ(processed(), std::vector<std::string>{});
    EXPECT_TRUE(dialog->failed());
    // A refused query must not replace the original error with one of its own.
    EXPECT_EQ(dialog->m_lastError, "broken");
  }
}

TEST_F(Steps, SamplerParameters) {
  make();
  struct Case {
    const char* key;
    const char* value;
    int32_t status;
    std::string line;
  };
  // A leading number is enough, so "0.5abc" sets 0.5, but text with no number and values too large
  // for the type are refused. Keys are case-sensitive, and an unknown key has its own status, -5.
  // An empty key or value gets the message for a null pointer.
  const Case cases[] = {
      {"temp", "0.5abc", 0, ""},
      {"top-k", "abc", -1, "Invalid argument for key top-k: abc"},
      {"top-k", "12345678901234567890123", -1, "Value out of range for key top-k: 12345678901234567890123"},
      {"Temp", "1", -5, "Unsupported key Temp"},
      {"temp", "", -1, "Key or value pointer is null."},
      {"", "1", -1, "Key or value pointer is null."},
      // Non-finite floats: refused with the configuration's message, as createFromJson,
      // setParam and applyConfig refuse them.
      {"temp", "nan", -1, "Invalid sampler config: temp is not a finite 32-bit float"},
      {"top-p", "inf", -1, "Invalid sampler config: top-p is not a finite 32-bit float"},
      {"repetition-penalty", "nan", -1, "Invalid token-penalty config: repetition-penalty is not a finite 32-bit float"},
      {"presence-penalty", "-infinity", -1,
       "Invalid token-penalty config: presence-penalty is not a finite 32-bit float"},
      {"frequency-penalty", "NAN(1)", -1,
       "Invalid token-penalty config: frequency-penalty is not a finite 32-bit float"},
  };
  // Taken before the loop, so the comparisons after it show that the refused values changed
  // nothing.
  const float topP = sampler().topP;
  const float repetition = sampler().penalty.repetition, presence = sampler().penalty.presence,
              frequency = sampler().penalty.frequency;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    capture.clear();
    EXPECT_EQ(dialog->setSamplerParam(c.key, c.value), c.status);
    // An empty expected line stands for no error line at all, as for the accepted value.
    EXPECT_EQ(lines(1), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
  // Still the value from "0.5abc": the later empty and "nan" values for the same key did not touch
  // it.
  EXPECT_EQ(sampler().temp, 0.5f);
  EXPECT_EQ(sampler().topK, 0u);  // untouched by the refusals
  EXPECT_EQ(sampler().topP, topP);
  EXPECT_EQ(sampler().penalty.repetition, repetition);
  EXPECT_EQ(sampler().penalty.presence, presence);
  EXPECT_EQ(sampler().penalty.frequency, frequency);

  const std::pair<const char*, const char*> all[] = {
      {"temp", "0.1234"},        {"top-k", " 40"},         {"top-p", "0.955"},           {"frequency-penalty", "0.5"},
      {"presence-penalty", "0.25"}, {"repetition-penalty", "1.1"}, {"penalize-last-n", "64"},
  };
  // Leading blanks are accepted, as in " 40" for top-k.
  for (const auto& [key, value] : all) EXPECT_EQ(dialog->setSamplerParam(key, value), 0) << key;
  std::string text;
  EXPECT_EQ(dialog->getSamplerParams(text), 0);
  // Keys come out in alphabetical order, not in the order they were set, and floats with at most
  // two decimals: 0.1234 gives 0.12. For 0.955 the result is 0.95 because the nearest 32-bit float
  // lies just below it.
  EXPECT_EQ(text,
            "{\"frequency-penalty\":0.5,\"penalize-last-n\":64,\"presence-penalty\":0.25,\"repetition-penalty\":1.1,"
            "\"temp\":0.12,\"top-k\":40,\"top-p\":0.95}");
}

}  // namespace dialog_steps_test
}  // namespace
