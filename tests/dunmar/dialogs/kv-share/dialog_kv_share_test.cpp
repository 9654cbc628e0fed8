// The "kv-share" dialog over a scripted primary with an 8-bit cache and the test CPU secondary:
// construction, queries, the engine switch through a private directory or in memory, and the
// file route of the cache conversion on generated dumps.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "dunmar/dialogs/kv-share/KvShareDialog.hpp"
#include "dunmar/kv/CacheFileSpec.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/RefCpuEngine.hpp"
#include "support/ScriptedEngine.hpp"
#include "support/TestEngine.hpp"
#include "support/pal/SaveDirectory.hpp"

namespace {
namespace dialog_kv_share_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using tevra::test::RefCpuEngine;
using tevra::test::ScriptedEngine;
using Pieces = std::vector<std::pair<std::vector<int32_t>, Code>>;
namespace fs = std::filesystem;

constexpr int32_t kEos = tevra::test::kEosToken;
// Six tokens; many numbers below build on this length, such as a past of 6 after the prompt and
// the 58 positions left of a context of 64.
const std::vector<int32_t> kPrompt{20, 21, 22, 23, 24, 25};

// Takes the base by value, so the caller's object stays as it is. The update replaces whole
// top-level keys and does not merge nested objects.
json with(json base, const json& changes) {
  base.update(changes);
  return base;
}

std::vector<uint8_t> readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test builds a dialog from config(), feeds it through run() and then inspects the two
// engines, the captured log and the cache directory. The environment, and with it the log, is
// shared by the dialogs of one test.
class KvShare : public ::testing::Test {
 protected:
  void SetUp() override {
    tevra::test::registerRefCpuEngines();
    // The cache path points into the fixture's own directory, where cacheEntries() looks for what
    // a switch left behind. The logger is attached before a dialog exists, so construction is
    // captured too.
    env = tevra::test::makeTestEnv(
        json{{"path", {{"models", fixture.dir().string()}, {"cache", (fixture.dir() / "cache").string()}}}});
    env->addLogger(log.logger());
  }
  void TearDown() override { tevra::test::registerRefCpuEngines(false); }

  // The primary's script answers a prompt with 40 and the secondary's continues with 50, 51 and
  // 52, so a token's value tells which engine produced it. Both caches have 2 layers, 2 heads and
  // dimension 4. Keys in the secondary argument replace the defaults of the same name.
  json config(const json& secondary = json::object(), bool inMemory = false, uint64_t nCtx = 64) const {
    json c = fixture.config();
    c["type"] = "kv-share";
    c["context"]["size"] = nCtx;
    c["kv-share"] = {{"enable-in-memory-kv-share", inMemory}};
    json second = {{"type", "qnn-cpu"}, {"role", "secondary"}, {"layers", 2}, {"heads", 2}, {"dim", 4},
                   {"context", nCtx}, {"script", {50, 51, 52}}};
    second.update(secondary);
    c["engine"] = json::array({{{"type", "scripted"},
                                {"role", "primary"},
                                {"script", {40}},
                                {"kv-cache", {{"layers", 2}, {"heads", 2}, {"dim", 4}}}},
                               second});
    return c;
  }
  std::unique_ptr<dunmar::Dialog> make(const json& c) { return dunmar::Dialog::create(env, "dialog0", c); }
  static ScriptedEngine& primary(dunmar::Dialog& d) {
    return dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(d).at("primary"));
  }
  static RefCpuEngine& secondary(dunmar::Dialog& d) {
    return dynamic_cast<RefCpuEngine&>(*dunmar::DialogTestAccess::engines(d).at("secondary"));
  }
  // accept is the number of the callback that is declined: with 4, three pieces are accepted and
  // the fourth returns false. A declined piece is still recorded. The default of -1 accepts
  // everything.
  static Pieces run(dunmar::Dialog& dialog, std::vector<int32_t> tokens, bool& result, int accept = -1) {
    Pieces pieces;
    dunmar::ResponseCallback callback = dunmar::ResponseCallback::tokens([&](const int32_t* ids, uint32_t n, Code code) {
      pieces.emplace_back(std::vector<int32_t>(ids, ids + n), code);
      return accept < 0 || --accept > 0;
    });
    // An exception from process() leaves result as the caller set it and loses the pieces
    // collected so far.
    result = dialog.process(tokens, callback);
    return pieces;
  }
  // What the cache directory holds (it exists once a switch ran).
  size_t cacheEntries() const {
    // With an error code a missing directory counts as 0 entries instead of throwing, so the check
    // also works when no switch ran.
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(fixture.dir() / "cache", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  tevra::test::DialogFixture fixture;
  tevra::test::CapturingLogger log{4};
  std::shared_ptr<dunmar::Env> env;
};

TEST_F(KvShare, ConstructionChecksTheFlagAndTheRolesWhateverTheEngineCount) {
  json flag = config();
  // The flag is read strictly as a boolean; the number 1 is not converted, and creation throws the
  // JSON library's type error.
  flag["kv-share"]["enable-in-memory-kv-share"] = 1;
  try {
    make(flag);
    ADD_FAILURE() << "a number accepted";
  } catch (const json::type_error& e) {
    EXPECT_NE(std::string(e.what()).find("type must be boolean, but is number"), std::string::npos) << e.what();
  }
  json absent = config();
  // Without the section the flag is off, so the switch goes through files.
  absent.erase("kv-share");
  EXPECT_FALSE(dynamic_cast<dunmar::KvShareDialog&>(*make(absent)).enableInMemoryKvShare);
  json memory = config(json::object(), true);
  auto inMemory = make(memory);
  EXPECT_TRUE(dynamic_cast<dunmar::KvShareDialog&>(*inMemory).enableInMemoryKvShare);
  EXPECT_FALSE(inMemory->failed());
  EXPECT_STREQ(inMemory->getTraceName(), "Dialog::KV-Share");
  EXPECT_FALSE(inMemory->supportsGrammar());

  const json scripted = {{"type", "scripted"}};
  struct Case {
    const char* name;
    json engines;
    bool inMemory;
    std::string message;
  };
  // The roles decide, not the number of engines: three engines without a secondary fail just like
  // one. A GPU secondary is refused with the file route and accepted with the in-memory one. An
  // empty message marks a valid config.
  const std::vector<Case> cases = {
      {"primary alone", json::array({config()["engine"][0]}), false, "\"secondary\" engine not present in config!"},
      {"three without a secondary",
       json::array({config()["engine"][0], with(scripted, {{"role", "draft"}}),
                    with(scripted, {{"role", "x"}})}),
       false, "\"secondary\" engine not present in config!"},
      {"secondary alone", json::array({config()["engine"][1]}), false, "\"primary\" engine not present in config!"},
      {"gpu secondary without in-memory sharing",
       json::array({config()["engine"][0], with(config()["engine"][1], {{"type", "qnn-gpu"}})}), false,
       "Only in memory kv share supported in qnn-gpu!"},
      {"gpu secondary in memory",
       json::array({config()["engine"][0], with(config()["engine"][1], {{"type", "qnn-gpu"}})}), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json cfg = config(json::object(), c.inMemory);
    cfg["engine"] = c.engines;
    auto dialog = make(cfg);
    // Unlike the mistyped flag, a wrong set of engines does not throw: the dialog is created in a
    // failed state with the reason in m_lastError.
    EXPECT_EQ(dialog->failed(), !c.message.empty());
    EXPECT_EQ(dialog->m_lastError, c.message);
    if (!c.message.empty()) {
      // Starts as true so that the false below must come from process(). A failed dialog refuses
      // the query without a single callback.
      bool result = true;
      EXPECT_TRUE(run(*dialog, kPrompt, result).empty());
      EXPECT_FALSE(result);
      // A reset clears a failure of a query but not one of construction, because the engines are
      // still the wrong ones.
      dialog->reset();
      EXPECT_TRUE(dialog->failed());
    }
  }
}

TEST_F(KvShare, AnswersOnTheSecondaryAfterTheSwitch) {
  for (const bool inMemory : {false, true}) {
    SCOPED_TRACE(inMemory ? "in memory" : "through files");
    auto dialog = make(config(json::object(), inMemory));
    bool result = false;
    const Pieces pieces = run(*dialog, kPrompt, result);
    EXPECT_TRUE(result);
    // The primary contributes the first token as BEGIN; everything after it comes from the
    // secondary. The end token is not delivered: the answer closes with an empty END piece.
    EXPECT_EQ(pieces, (Pieces{{{40}, dunmar::Sentence::BEGIN},
                              {{50}, dunmar::Sentence::CONTINUE},
                              {{51}, dunmar::Sentence::CONTINUE},
                              {{52}, dunmar::Sentence::CONTINUE},
                              {{}, dunmar::Sentence::END}}));
    // The secondary received the prompt's cache and then every token once.
    RefCpuEngine& cpu = secondary(*dialog);
    // 40 was sampled on the primary but is not yet in its cache, so it is the first token the
    // secondary is fed. 52 is fed too, and the step after it yields the end.
    EXPECT_EQ(cpu.fed, (std::vector<int32_t>{40, 50, 51, 52}));
    // Six prompt positions moved over plus four tokens fed give 10, and the secondary must agree
    // with the dialog's count.
    EXPECT_EQ(dialog->counters().nPast, kPrompt.size() + 4);
    EXPECT_EQ(cpu.positions.load(), kPrompt.size() + 4);
    EXPECT_EQ(cacheEntries(), 0u);
    EXPECT_FALSE(log.loggedPrefix("dialog: dialog0 : cache files not closed"));
    // The converted cache holds the primary's values: key 0 of layer 1, head 1, token 2.
    ScriptedEngine& npu = primary(*dialog);
    // The primary stores bytes with an offset of 128, so a key is (byte - 128) times the layer's
    // scale. On the secondary the same key is the first of 4 floats in the row two after the start
    // of the block of layer 1, head 1.
    const float expected = static_cast<float>((npu.kvByte(true, 1, 1, 2, 0) - 128.0) * npu.kvScale(true, 1));
    EXPECT_FLOAT_EQ(reinterpret_cast<const float*>(cpu.keys.data())[(cpu.layout.blockRow(1, 1) + 2) * 4], expected);
  }
}

TEST_F(KvShare, QueriesThatNeverSwitch) {
  struct Case {
    const char* name;
    json primaryScript;
    int accept;
    Pieces pieces;
  };
  // Both queries finish before the switch: in the first the primary's token is already the end, in
  // the second the caller declines the piece that carries it. Neither counts as a failure, so
  // result stays true.
  const std::vector<Case> cases = {
      {"first token ends", json::array({kEos}), -1, {{{}, dunmar::Sentence::END}}},
      {"BEGIN declined", json::array({40}), 1, {{{40}, dunmar::Sentence::BEGIN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json cfg = config();
    cfg["engine"][0]["script"] = c.primaryScript;
    auto dialog = make(cfg);
    ScriptedEngine::clearCalls();
    bool result = false;
    EXPECT_EQ(run(*dialog, kPrompt, result, c.accept), c.pieces);
    EXPECT_TRUE(result);
    // The directory is created by the switch itself, so its absence shows that none began.
    EXPECT_FALSE(fs::exists(fixture.dir() / "cache"));
    EXPECT_TRUE(secondary(*dialog).fed.empty());
    for (const std::string& call : ScriptedEngine::calls()) {
      EXPECT_EQ(call.find("save"), std::string::npos) << call;
    }
  }
}

TEST_F(KvShare, ThePromptMustFitBeforeAnyEngineCall) {
  // A context of 8 against a prompt of 9 is one token too many.
  auto dialog = make(config(json::object(), false, 8));
  bool result = false;
  std::vector<int32_t> prompt(9, 20);
  ScriptedEngine::clearCalls();
  EXPECT_THROW(run(*dialog, prompt, result), tevra::ContextLimitException);
  EXPECT_TRUE(ScriptedEngine::calls().empty());
  EXPECT_TRUE(log.logged("Context limit exceeded (0 + 9 > 8)"));
  // Eight tokens fill the context exactly and are accepted. The refusal before left the dialog
  // usable, and declining BEGIN ends the query before a further position is needed.
  prompt.pop_back();
  EXPECT_EQ(run(*dialog, prompt, result, 1), (Pieces{{{40}, dunmar::Sentence::BEGIN}}));
  EXPECT_TRUE(result);
}

// After a switch the secondary holds the conversation: the next prompt on the primary comes
// after the tokens the secondary was fed, which the primary takes first. A prompt that cannot
// fit is refused as a full context before any engine runs, naming the cause and the way out;
// after a reset the primary starts afresh.
TEST_F(KvShare, TheNextPromptOnThePrimaryTakesTheSecondarysAnswerFirst) {
  // The secondary's script is longer than any answer here, so the caller's accept count ends the
  // answers and not the end token. The context of 24 is sized for the overflow near the end of the
  // test.
  json cfg = config({{"script", {50, 51, 52, 53, 54, 55}}}, false, 24);
  cfg["engine"][0]["script"] = {40, 41, 42, 43};
  auto dialog = make(cfg);
  const auto firstCall = [] {
    const std::vector<std::string> calls = ScriptedEngine::calls();
    return calls.empty() ? std::string() : calls.front();
  };
  const auto hasCall = [](const std::string& call) {
    const std::vector<std::string> calls = ScriptedEngine::calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  bool result = false;
  // 40 from the primary, then 50, 51 and 52 from the secondary, which was fed 40, 50 and 51.
  run(*dialog, kPrompt, result, 4);
  ASSERT_TRUE(result);
  ASSERT_EQ(secondary(*dialog).fed, (std::vector<int32_t>{40, 50, 51}));
  // 6 prompt positions and 3 fed tokens. 52 was delivered but not fed, so it is in neither cache
  // and the next prompt has to bring it.
  ASSERT_EQ(dialog->counters().nPast, 9u);

  ScriptedEngine::clearCalls();
  run(*dialog, {52, 30, 31}, result, 1);
  EXPECT_TRUE(result);
  // The primary still stands at 6, so it takes the secondary's 40, 50 and 51 ahead of the 3 new
  // tokens in a single step and ends at 6 + 3 + 3 = 12.
  EXPECT_EQ(firstCall(), "primary.process([40, 50, 51, 52, 30, 31])");
  EXPECT_TRUE(hasCall("primary.updateKV(12)"));
  EXPECT_EQ(dialog->counters().nPast, 12u);
  // The prompt counter holds 6 + 3: the tokens taken over to catch up count as past, not as
  // prompt.
  EXPECT_EQ(dialog->counters().nPrompt, 9u);

  // Declined at BEGIN, nothing moved: the primary alone is up to date and takes the prompt as is.
  ScriptedEngine::clearCalls();
  run(*dialog, {41, 33}, result, 1);
  EXPECT_TRUE(result);
  EXPECT_EQ(firstCall(), "primary.process([41, 33])");
  EXPECT_EQ(dialog->counters().nPast, 14u);

  // Then an answer on the secondary, and a prompt that does not fit after it.
  run(*dialog, {42}, result, 3);
  ASSERT_TRUE(result);
  ASSERT_EQ(dialog->counters().nPast, 17u);
  ScriptedEngine::clearCalls();
  try {
    // 17 + 8 = 25 exceeds the context of 24 by one. The check has to count the secondary's tokens,
    // since the primary's own 15 plus 8 would fit.
    run(*dialog, std::vector<int32_t>(8, 30), result);
    ADD_FAILURE() << "no exception";
  } catch (const tevra::ContextLimitException& e) {
    EXPECT_EQ(e.status(), 4);
    EXPECT_NE(std::string(e.what()).find("the 2 tokens the secondary engine generated"), std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("reset the dialog"), std::string::npos) << e.what();
  }
  // The refusal happens before any engine is touched and does not mark the dialog as failed, so
  // the conversation stays as it was.
  EXPECT_TRUE(ScriptedEngine::calls().empty());
  EXPECT_FALSE(dialog->failed());

  dialog->reset();
  // Cleared after the reset, so that the first call seen is the prompt's. It carries no catch-up
  // tokens, which shows that the reset dropped them.
  ScriptedEngine::clearCalls();
  run(*dialog, kPrompt, result, 1);
  EXPECT_TRUE(result);
  EXPECT_EQ(firstCall(), "primary.process([20, 21, 22, 23, 24, 25])");
  EXPECT_EQ(dialog->counters().nPast, 6u);
}

// Saved after an answer on the secondary, freed and restored: the new dialog holds the same
// conversation and its next prompt on the primary starts with the secondary's answer, as the
// saved one's would; the same inside a save of several writers, whose directory takes the
// target's place only once every writer wrote. Saved before any switch (the secondary holds
// nothing) it restores too; a save without the kind's file goes on from the primary's count.
TEST_F(KvShare, ARestoredDialogCatchesUpAsTheSavedOneWould) {
  const fs::path dir = fixture.dir() / "saved";
  // The dialog ends with this lambda, so what the next one knows can come only from the files. A
  // failed assertion in here leaves just the lambda, which is why the callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  const auto saveAfter = [&](int accept, bool shared) {
    auto dialog = make(config());
    bool result = false;
    run(*dialog, kPrompt, result, accept);
    ASSERT_TRUE(result);
    fs::remove_all(dir);
    if (!shared) {
      ASSERT_TRUE(dialog->save(dir.string()));
      return;
    }
    // The dialog is given the final target but has to notice the save already open for it: its
    // file appears in the outer save's own directory and reaches the target with commit().
    pal::files::SaveDirectory outer(dir.string());
    ASSERT_FALSE(outer.path().empty()) << outer.error();
    ASSERT_TRUE(dialog->save(dir.string()));
    EXPECT_FALSE(fs::exists(dir / "kv-share.json")) << "written outside the save";
    EXPECT_TRUE(fs::exists(fs::path(outer.path()) / "kv-share.json"));
    ASSERT_TRUE(outer.commit()) << outer.error();
  };
  // The restored dialog is checked twice, by its count of positions and by the first engine call
  // of its next prompt, which shows whether the secondary's tokens are fed to the primary.
  const auto restoreAndContinue = [&](uint32_t past, const std::string& firstCall) {
    auto dialog = make(config());
    ASSERT_TRUE(dialog->restore(dir.string()));
    EXPECT_EQ(dialog->counters().nPast, past);
    ScriptedEngine::clearCalls();
    bool result = false;
    run(*dialog, {52, 30, 31}, result, 1);
    EXPECT_TRUE(result);
    const std::vector<std::string> calls = ScriptedEngine::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), firstCall);
  };
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "inside a save of several writers" : "a save of its own");
    // 40 from the primary, then 50, 51, 52 from the secondary, fed 40, 50, 51.
    ASSERT_NO_FATAL_FAILURE(saveAfter(4, shared));
    restoreAndContinue(9, "primary.process([40, 50, 51, 52, 30, 31])");
  }
  {
    SCOPED_TRACE("saved before any switch");
    // Declined at BEGIN, the secondary was fed nothing: the past is the primary's 6 and there is
    // nothing to catch up.
    ASSERT_NO_FATAL_FAILURE(saveAfter(1, false));
    restoreAndContinue(6, "primary.process([52, 30, 31])");
  }
  {
    SCOPED_TRACE("a save without the kind's file");
    ASSERT_NO_FATAL_FAILURE(saveAfter(4, false));
    // The removal returns true only if the file existed, so this also confirms that the save wrote
    // it.
    ASSERT_TRUE(fs::remove(dir / "kv-share.json"));
    // Without the list of the secondary's tokens, the dialog falls back to the 6 positions the
    // primary holds and takes the prompt as it comes.
    restoreAndContinue(6, "primary.process([52, 30, 31])");
  }
}

// A kind's file that does not describe the restored primary fails the restore, logged.
TEST_F(KvShare, ARestoreRefusesAStateFileThatDoesNotFit) {
  const fs::path dir = fixture.dir() / "saved";
  {
    // One good save serves all the cases; each replaces just the state file in it.
    auto dialog = make(config());
    bool result = false;
    run(*dialog, kPrompt, result, 4);
    ASSERT_TRUE(result);
    ASSERT_TRUE(dialog->save(dir.string()));
  }
  const fs::path file = dir / "kv-share.json";
  struct Case {
    const char* name;
    std::string content;  // empty: a FIFO
    std::string message;
  };
  // The state must name the primary's 6 positions and list at most 64 - 6 = 58 tokens, hence the
  // list of 59. Each token must be an id from 0 to 96 in the vocabulary of 97, which makes 97 the
  // first value refused at the upper end.
  const std::vector<Case> cases = {
      {"another primary count", R"({"primary-past": 5, "secondary-tokens": [40, 50, 51]})",
       "does not hold the primary engine's 6 entries"},
      {"no object", "[6]", "does not hold the primary engine's 6 entries"},
      {"no list", R"({"primary-past": 6, "secondary-tokens": 40})", "holds no list of at most 58 tokens"},
      {"more than the context leaves", json{{"primary-past", 6}, {"secondary-tokens", std::vector<int32_t>(59, 40)}}.dump(),
       "holds no list of at most 58 tokens"},
      {"a token outside the vocabulary", R"({"primary-past": 6, "secondary-tokens": [40, 97]})",
       "holds 97, no token of the vocabulary of 97"},
      {"a negative token", R"({"primary-past": 6, "secondary-tokens": [-1]})",
       "holds -1, no token of the vocabulary of 97"},
      {"a FIFO", "", "cannot read kv-share.json: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    if (c.content.empty()) {
      // Opening a FIFO for reading normally blocks until a writer appears, so the kind of file has
      // to be checked before its content is read, or the restore would hang.
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      std::ofstream(file) << c.content;
    }
    auto dialog = make(config());
    EXPECT_FALSE(dialog->restore(dir.string()));
    // The message about the FIFO already names the file, so the prefix is added just for the other
    // cases.
    EXPECT_TRUE(log.logged("dialog-restore: " + dir.string() + " : " +
                           (c.content.empty() ? std::string() : "kv-share.json ") + c.message))
        << ::testing::PrintToString(log.texts());
  }
}

TEST_F(KvShare, ARestoredCountOtherThanThePastIsTaken) {
  auto dialog = make(config());
  // The secondary claims 5 positions after loading although the primary held 6. The dialog logs
  // the difference and goes on from the count the engine reported, so the four fed tokens end at 9
  // and not at 10.
  secondary(*dialog).restoreResult = 5;
  bool result = false;
  run(*dialog, kPrompt, result);
  EXPECT_TRUE(result);
  EXPECT_TRUE(log.logged("dialog: dialog0 : kv size mismatch 5 expected 6"));
  EXPECT_EQ(dialog->counters().nPast, 5u + 4u);
}

TEST_F(KvShare, EveryFailingStepOfTheSwitchAborts) {
  struct Case {
    const char* name;
    bool inMemory;
    std::function<void(dunmar::Dialog&)> inject;
    std::string message;
  };
  // Failures of saving, converting, restoring or moving heads share one message, while the steps
  // before and after the switch have their own. For the conversion the primary's dimension becomes
  // 5 against the secondary's 4. For the secondary's commit the cache is cut to 8 rows, while 6
  // prompt positions and the tokens 40, 50 and 51 need 9.
  const std::vector<Case> cases = {
      {"primary save", false, [](dunmar::Dialog& d) { primary(d).refused.insert("save"); }, "engine switch failed"},
      {"secondary save", false, [](dunmar::Dialog& d) { secondary(d).refused.insert("save"); }, "engine switch failed"},
      {"conversion", false, [](dunmar::Dialog& d) { primary(d).kvDim = 5; }, "engine switch failed"},
      {"restore of nothing", false, [](dunmar::Dialog& d) { secondary(d).refused.insert("restore"); },
       "engine switch failed"},
      {"head fetch", true, [](dunmar::Dialog& d) { primary(d).failHead = {1, 0}; }, "engine switch failed"},
      {"head store", true, [](dunmar::Dialog& d) { secondary(d).refused.insert("setKVHead"); },
       "engine switch failed"},
      {"secondary step", false, [](dunmar::Dialog& d) { secondary(d).refused.insert("process"); },
       "secondary engine processing failed"},
      {"secondary commit", false, [](dunmar::Dialog& d) { secondary(d).script = {50, 51}; secondary(d).layout.rows = 8; },
       "secondary KV update failed"},
      {"prompt step", false, [](dunmar::Dialog& d) { primary(d).failCall = 0; }, "engine prompt processing failed"},
      {"prompt commit", false, [](dunmar::Dialog& d) { primary(d).failKvCall = 0; }, "primary KV update failed"},
      {"no token sampled", false, [](dunmar::Dialog& d) { primary(d).emptyLogitsCall = 0; },
       "Sampling failed: the sampler returned no token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = make(config(json::object(), c.inMemory));
    // Injected after construction, so the dialog itself starts out valid and the failure belongs
    // to the query.
    c.inject(*dialog);
    bool result = true;
    const Pieces pieces = run(*dialog, kPrompt, result);
    EXPECT_FALSE(result);
    ASSERT_FALSE(pieces.empty());
    // Only the last piece is compared: a switch that fails does so after BEGIN was delivered,
    // whereas a failing prompt step has delivered nothing before ABORT.
    EXPECT_EQ(pieces.back(), (std::pair<std::vector<int32_t>, Code>{{}, dunmar::Sentence::ABORT}));
    EXPECT_TRUE(log.logged("[abort] " + c.message));
    // The private directory is removed on the failing paths too, whichever step gave up.
    EXPECT_EQ(cacheEntries(), 0u);
    // Failed until reset.
    EXPECT_TRUE(run(*dialog, kPrompt, result).empty());
    EXPECT_FALSE(result);
    // These failures belong to a query, so a reset makes the dialog usable again, unlike the wrong
    // engine roles above.
    dialog->reset();
    EXPECT_TRUE(log.logged("dialog-reset: dialog0"));
    EXPECT_FALSE(dialog->failed());
  }
}

// A private directory per switch: planted files and links under a predictable name are
// neither used nor removed.
TEST_F(KvShare, TheSwitchUsesAFreshPrivateDirectory) {
  const fs::path cache = fixture.dir() / "cache";
  // The planted names share the prefix of the real directory, and the planted file has the very
  // name of the secondary's dump, so a switch using a fixed path would pick it up or overwrite it.
  fs::create_directories(cache / "dialog0-kv-share");
  std::ofstream(cache / "dialog0-kv-share" / "kv-cache.secondary.qnn-cpu") << "planted";
  const fs::path outside = fixture.dir() / "outside.txt";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, cache / "dialog0-kv-share-link");
  auto dialog = make(config());
  std::string savedInto;
  ScriptedEngine::clearCalls();
  bool result = false;
  run(*dialog, kPrompt, result);
  EXPECT_TRUE(result);
  for (const std::string& call : ScriptedEngine::calls()) {
    // The text before the path is 13 characters long, and taking 14 off the length drops the
    // closing parenthesis as well.
    if (call.rfind("primary.save(", 0) == 0) savedInto = call.substr(13, call.size() - 14);
  }
  ASSERT_FALSE(savedInto.empty());
  EXPECT_EQ(fs::path(savedInto).parent_path(), cache);
  EXPECT_EQ(fs::path(savedInto).filename().string().rfind("dialog0-kv-share-", 0), 0u);
  // The name is the fixed prefix followed by six characters that vary, as the X pattern shows; the
  // length is compared because the characters are not known beforehand.
  EXPECT_EQ(fs::path(savedInto).filename().string().size(), std::string("dialog0-kv-share-XXXXXX").size());
  EXPECT_FALSE(fs::exists(savedInto));
  // Still the 7 bytes of "planted", and below the 4 bytes of "keep" behind the link: neither was
  // written through or deleted in the cleanup.
  EXPECT_EQ(readAll(cache / "dialog0-kv-share" / "kv-cache.secondary.qnn-cpu").size(), 7u);
  EXPECT_EQ(readAll(outside).size(), 4u);
  EXPECT_TRUE(fs::is_symlink(cache / "dialog0-kv-share-link"));
}

// The file route on dumps of 2 layers, 2 heads and 3 tokens.
class FileRoute : public KvShare {
 public:
  // A dialog whose engines have dimension `dim`; both engines' dumps of `tokens` positions
  // saved into `dir`.
  std::unique_ptr<dunmar::Dialog> prepare(uint32_t dim, bool quantized, bool permute, const json& scales = nullptr,
                                          uint64_t tokens = 3) {
    // Both engines need the same dimension for the dumps to match. Null scales leave the primary's
    // own in place.
    json c = config({{"dim", dim}, {"quantized", quantized}, {"rope-permute", permute}});
    c["engine"][0]["kv-cache"]["dim"] = dim;
    if (!scales.is_null()) c["engine"][0]["kv-cache"]["scales"] = scales;
    auto dialog = make(c);
    // A numbered directory for each call, so that a test preparing several dialogs does not mix
    // their dumps.
    dir = fixture.dir() / ("dumps" + std::to_string(++m_count));
    fs::create_directories(dir);
    primary(*dialog).kvLength = tokens;
    EXPECT_TRUE(primary(*dialog).save(dir.string()));
    // The secondary has taken in nothing yet; its dump still matters, because the conversion reads
    // the header from it and writes the result into the same file.
    EXPECT_TRUE(secondary(*dialog).save(dir.string()));
    return dialog;
  }
  // The two paths, like the rest of this class, are public because the spoiling functions further
  // down reach them through a reference to FileRoute, which protected members would not allow.
  fs::path P() const { return dir / "kv-cache.primary.qnn-htp"; }
  fs::path S() const { return dir / "kv-cache.secondary.qnn-cpu"; }
  bool convert(dunmar::Dialog& dialog) {
    return dynamic_cast<dunmar::KvShareDialog&>(dialog).convertKV(dir, secondary(dialog));
  }
  fs::path dir;

 private:
  int m_count = 0;
};

TEST_F(FileRoute, FloatKeysAndValuesAreDequantisedInPlace) {
  for (const bool permute : {false, true}) {
    SCOPED_TRACE(permute ? "interleaved" : "in order");
    // Keys are turned from [dim][token] to [token][dim] in tiles of 16 x 16: widths and
    // lengths with and without a remainder.
    for (const auto& shape : std::vector<std::pair<uint32_t, uint32_t>>{{4, 3}, {128, 3}, {40, 37}, {128, 48}}) {
      // In tiles of 16, 4 x 3 is smaller than one tile, 128 x 3 has a remainder in the tokens
      // alone, 40 x 37 leaves 8 and 5 over, and 128 x 48 divides evenly.
      const uint32_t D = shape.first, T = shape.second;
      SCOPED_TRACE("D " + std::to_string(D) + ", T " + std::to_string(T));
      auto dialog = prepare(D, false, permute, nullptr, T);
      // A longer earlier file: nothing of it may stay.
      std::ofstream(S(), std::ios::app | std::ios::binary) << std::string(1000, 'x');
      ASSERT_TRUE(convert(*dialog));
      const std::vector<uint8_t> bytes = readAll(S());
      // 2 layers x 2 heads x D x T numbers for the keys and as many for the values. With D 4 and T
      // 3 that is 48 each, so the file has 16 + 2 * 48 * 4 = 400 bytes, and the appended kilobyte
      // must be gone.
      const uint64_t N = 2ull * 2 * D * T;
      ASSERT_EQ(bytes.size(), 16 + 2 * N * 4);
      const float* keys = reinterpret_cast<const float*>(bytes.data() + 16);
      const float* values = keys + N;
      const ScriptedEngine& npu = primary(*dialog);
      // Interleaving sends the first half of a row to the even columns and the second half to the
      // odd ones. With D 4, columns 0, 1, 2, 3 go to 0, 2, 1, 3.
      const auto column = [&](uint32_t d) { return !permute ? d : (2 * d < D ? 2 * d : 2 * d + 1 - D); };
      for (uint32_t l = 0; l < 2; ++l)
        for (uint32_t h = 0; h < 2; ++h)
          for (uint32_t t = 0; t < T; ++t)
            for (uint32_t d = 0; d < D; ++d) {
              // Rows are ordered by layer, then head, then token, each D floats long.
              const uint64_t row = ((l * 2 + h) * static_cast<uint64_t>(T) + t) * D;
              ASSERT_FLOAT_EQ(keys[row + column(d)], (npu.kvByte(true, l, h, t, d) - 128.0) * npu.kvScale(true, l));
              // The values keep their column in both modes; just the keys are interleaved.
              ASSERT_FLOAT_EQ(values[row + d], (npu.kvByte(false, l, h, t, d) - 128.0) * npu.kvScale(false, l));
            }
      // Checks the test's own column formula against fixed pairs, so that an error in it cannot
      // silently agree with the conversion.
      if (permute && D == 128) {
        for (const auto& [d, c] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0}, {1, 2}, {63, 126}, {64, 1}, {127, 127}})
          EXPECT_EQ(column(d), c);
      }
    }
  }
}

TEST_F(FileRoute, QuantisedRowsTakeBlockScales) {
  // Layer 1's scales are 0: its blocks are zero blocks.
  auto dialog = prepare(100, true, false, json::array({json::array({0.01, 0.02}), json::array({0.0, 0.0})}));
  dunmar::CacheFileSpec before{};
  // The header is copied before the conversion rewrites the file, to tell which fields it may
  // change.
  std::memcpy(&before, readAll(S()).data(), sizeof before);
  ASSERT_TRUE(convert(*dialog));
  const std::vector<uint8_t> bytes = readAll(S());
  // Width 100 holds three whole blocks of 32 and 4 columns over. That gives N = 1200, 12 rows and
  // 3 scales for each row.
  const uint64_t N = 2ull * 2 * 100 * 3, rows = 2ull * 2 * 3, B = 3;
  // 16 header bytes, 2400 bytes of keys and values, and 2 * 12 * 3 floats of scales make 2704
  // bytes.
  ASSERT_EQ(bytes.size(), 16 + 2 * N + 2 * rows * B * 4);
  dunmar::CacheFileSpec header{};
  std::memcpy(&header, bytes.data(), sizeof header);
  EXPECT_EQ(header.num_tensors, before.num_tensors);
  EXPECT_EQ(header.dtype, before.dtype);
  EXPECT_EQ(header.n_heads, before.n_heads);
  EXPECT_EQ(header.embed_dim, before.embed_dim);
  EXPECT_EQ(before.update_size, 0u);
  // The field goes from 0 to the 3 tokens converted, while the fields that describe the layout
  // stay as the secondary wrote them.
  EXPECT_EQ(header.update_size, 3u);
  const auto* keys = reinterpret_cast<const int8_t*>(bytes.data() + 16);
  // The scales follow both byte arrays, those of the keys first.
  const auto* keyScales = reinterpret_cast<const float*>(bytes.data() + 16 + 2 * N);
  const ScriptedEngine& npu = primary(*dialog);
  for (uint64_t r = 0; r < rows; ++r) {
    // Turns a row number back into its place: 6 rows to a layer, 3 to a head. Row 10 is layer 1,
    // head 1, token 1.
    const uint32_t l = static_cast<uint32_t>(r / 6), h = static_cast<uint32_t>(r / 3 % 2), t = static_cast<uint32_t>(r % 3);
    // The 4 columns past the last whole block have no scale, so they must be 0.
    for (uint32_t d = 96; d < 100; ++d) EXPECT_EQ(keys[r * 100 + d], 0) << "row " << r;
    for (uint32_t b = 0; b < B; ++b) {
      const float scale = keyScales[r * B + b];
      // A block of zeros gets scale 0 and zero bytes. The check stops here because the comparison
      // further down divides by the scale.
      if (l == 1) {
        EXPECT_EQ(scale, 0.f);
        for (uint32_t j = 0; j < 32; ++j) EXPECT_EQ(keys[r * 100 + b * 32 + j], 0);
        continue;
      }
      float largest = 0;
      for (uint32_t j = 0; j < 32; ++j)
        largest = std::max(largest, std::fabs(static_cast<float>((npu.kvByte(true, l, h, t, b * 32 + j) - 128.0) * 0.01)));
      // The largest magnitude of a block maps to 127. If it is 1.27, for example, the scale is
      // 0.01.
      EXPECT_FLOAT_EQ(scale, largest / 127.f);
      for (uint32_t j = 0; j < 32; ++j) {
        const double x = (npu.kvByte(true, l, h, t, b * 32 + j) - 128.0) * 0.01;
        // Rounding to the nearest integer is off by half a step at most; the small extra allows
        // for float arithmetic.
        EXPECT_NEAR(keys[r * 100 + b * 32 + j], x / scale, 0.5 + 1e-4);
      }
    }
  }
}

TEST_F(FileRoute, MalformedOrMissingFilesFail) {
  struct Case {
    const char* name;
    std::function<void(FileRoute&, dunmar::Dialog&)> spoil;
    std::string message;
    std::string line;
  };
  // Opened for reading and writing, the file keeps its length and the bytes around the four
  // replaced ones, so the case tests the field alone and not a wrong size.
  const auto patch = [](const fs::path& path, size_t at, uint32_t value) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(reinterpret_cast<const char*>(&value), sizeof value);
  };
  // The size of the primary's dump has to match exactly: a byte missing and a byte too many both
  // fail. A missing secondary is reported as a failed write, although its file is needed first for
  // its header. An empty last field means that no log line is checked.
  const std::vector<Case> cases = {
      {"primary magic", [&](FileRoute& t, dunmar::Dialog&) { patch(t.P(), 4, 0xbeef); },
       "invalid format of primary kv-cache", "kv-convert: expected 0xC0DE found 0xbeef"},
      {"short primary", [](FileRoute& t, dunmar::Dialog&) { fs::resize_file(t.P(), fs::file_size(t.P()) - 1); },
       "invalid format of primary kv-cache", ""},
      {"longer primary", [](FileRoute& t, dunmar::Dialog&) { std::ofstream(t.P(), std::ios::app) << "x"; },
       "invalid format of primary kv-cache", ""},
      {"primary missing", [](FileRoute& t, dunmar::Dialog&) { fs::remove(t.P()); }, "failed to read primary kv-cache",
       "kv-convert: error reading file "},
      {"secondary missing", [](FileRoute& t, dunmar::Dialog&) { fs::remove(t.S()); }, "failed to save secondary kv-cache",
       "kv-convert: failed to write "},
      {"secondary magic", [&](FileRoute& t, dunmar::Dialog&) { patch(t.S(), 4, 0xbeef); },
       "invalid format of secondary kv-cache", ""},
      {"secondary of other layers", [&](FileRoute& t, dunmar::Dialog&) { patch(t.S(), 0, 6); },
       "invalid format of secondary kv-cache", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = prepare(4, false, false);
    c.spoil(*this, *dialog);
    // Taken after the damage, so it is the state the failed conversion has to leave behind; empty
    // if the case removed the file.
    const std::vector<uint8_t> before = fs::exists(S()) ? readAll(S()) : std::vector<uint8_t>{};
    EXPECT_FALSE(convert(*dialog));
    EXPECT_EQ(dialog->m_lastError, c.message);
    EXPECT_TRUE(dialog->failed());
    if (!c.line.empty()) {
      EXPECT_TRUE(log.loggedPrefix(c.line)) << c.line;
    }
    if (fs::exists(S())) {
      // Whatever is wrong with either dump is found before the first write, so the secondary's
      // file keeps its bytes.
      EXPECT_EQ(readAll(S()), before);
    }
  }
  // Interleaving an odd width would write past each row.
  auto odd = prepare(5, false, true);
  const std::vector<uint8_t> before = readAll(S());
  // Refused before anything is written, as the unchanged file below shows; without interleaving
  // the width would not have to be even.
  EXPECT_FALSE(convert(*odd));
  EXPECT_TRUE(odd->failed());
  EXPECT_EQ(readAll(S()), before);
}

// layerRanges is a static function of two numbers, so it is tested here without a dialog, engines
// or threads.
TEST(KvShareLayers, WorkersTakeContiguousRanges) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    uint32_t layers;
    unsigned threads;
    Ranges ranges;
  };
  // Each pair is a first layer and a count. Ranges have equal length except the last, which takes
  // what is left: 10 layers on 6 threads give three ranges of 3 and one of 1. There may be fewer
  // ranges than threads, as in 28 layers on 12 giving seven of 4. 0 threads count as one, and 0
  // layers give no range.
  const std::vector<Case> cases = {
      {3, 8, {{0, 1}, {1, 1}, {2, 1}}},
      {10, 6, {{0, 3}, {3, 3}, {6, 3}, {9, 1}}},
      {10, 1, {{0, 10}}},
      {10, 0, {{0, 10}}},
      {0, 8, {}},
      {28, 12, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dunmar::KvShareDialog::layerRanges(c.layers, c.threads), c.ranges) << c.layers << " " << c.threads;
  }
}

}  // namespace dialog_kv_share_test
}  // namespace
