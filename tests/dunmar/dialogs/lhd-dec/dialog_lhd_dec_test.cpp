// The "lhd-dec" dialog over a sequence-model engine, and its n-gram pool.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/lhd-dec/LhdDecDialog.hpp"
#include "dunmar/dialogs/lhd-dec/NgramPool.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_lhd_dec_test {

using nlohmann::json;
using tevra::test::ScriptedEngine;
using Pieces = std::vector<std::pair<std::vector<int32_t>, dunmar::Sentence::Code>>;

// The token values are only carried through; the length matters, since the tests place end tokens
// and check cache sizes relative to it.
const std::vector<int32_t> kPrompt{20, 21, 22, 23, 24, 25};
// Must equal kPrompt.size(): an "eos-at" of P + 12 puts the end token at a cache length of 18,
// that is after 12 answer tokens.
constexpr uint64_t P = 6;

// Builds the dialog under test and a "basic" one from the same sequence model and environment, so
// that their pieces can be compared one for one.
class LhdDec : public ::testing::Test {
 protected:
  tevra::test::DialogFixture fixture;

  json config(const json& model, uint64_t W, uint64_t N, uint64_t G, const std::string& mode,
              uint64_t nCtx = 256) const {
    json c = fixture.sequenceConfig("lhd-dec", model, nullptr, nCtx);
    c["window"] = W;
    c["ngram"] = N;
    c["gcap"] = G;
    c["lhd-update-mode"] = mode;
    return c;
  }

  // Fails by exception rather than returning null: at() throws when there is no "primary" engine,
  // and the reference cast throws when it is another engine type.
  static ScriptedEngine& engine(dunmar::Dialog& dialog) {
    return dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(dialog).at("primary"));
  }

  // Token ids by piece; `accept` pieces are taken (all when negative).
  static Pieces run(dunmar::Dialog& dialog, std::vector<int32_t> tokens, bool& result, int accept = -1,
                    const std::function<void()>& onPiece = nullptr) {
    Pieces pieces;
    // The lambda captures `accept` and `pieces` by reference, so the countdown carries over from
    // piece to piece. With accept 4 it returns true three times (3, 2, 1 left) and false on the
    // fourth, which is still recorded. A negative value short-circuits and is not decremented.
    dunmar::ResponseCallback callback = dunmar::ResponseCallback::tokens(
        [&](const int32_t* ids, uint32_t count, dunmar::Sentence::Code code) {
          pieces.emplace_back(std::vector<int32_t>(ids, ids + count), code);
          if (onPiece) onPiece();
          return accept < 0 || --accept > 0;
        });
    result = dialog.process(tokens, callback);
    return pieces;
  }

  // Greedy answer of the "basic" dialog over the same model, taken as the expected output. Its own
  // result flag is dropped, so callers judge it by the pieces alone.
  Pieces reference(const json& model, const std::vector<int32_t>& prompt, uint64_t nCtx = 256) {
    auto basic = dunmar::Dialog::create(fixture.env(), "reference", fixture.sequenceConfig("basic", model, nullptr, nCtx));
    bool result = false;
    return run(*basic, prompt, result);
  }
};

// Speculation may change how many tokens a cycle yields but not which ones, so the pieces must
// equal the basic dialog's for each layout, mode and model kind.
TEST_F(LhdDec, GreedyAnswerIsTheBasicOneForEveryLayoutAndMode) {
  for (const bool bigram : {false, true}) {
    const json model{{"seed", 12}, {"eos-at", {P + 48}}, {"bigram", bigram}};
    const Pieces expected = reference(model, kPrompt);
    // 48 tokens in a piece each, then a closing piece without ids. This also guards the
    // comparisons below against an empty or shortened reference.
    ASSERT_EQ(expected.size(), 49u);
    // The largest step each layout can take is (W + G) x (N - 1) positions: 32 for the first, 18
    // for the second and 3 for the last.
    for (const auto& [W, N, G] : std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{{8, 3, 8}, {4, 4, 2}, {2, 2, 1}}) {
      for (const char* mode : {"ALWAYS_FWD_ONE", "FWD_MAX_HIT", "FWD_LEVEL"}) {
        SCOPED_TRACE(fmt::format("bigram {} W {} N {} G {} {}", bigram, W, N, G, mode));
        // Restarts the std::rand sequence, so a combination gives the same run whatever ran before
        // it.
        std::srand(5);
        auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config(model, W, N, G, mode));
        auto& lade = dynamic_cast<dunmar::LhdDecDialog&>(*dialog);
        bool result = false;
        EXPECT_EQ(run(*dialog, kPrompt, result), expected);
        EXPECT_TRUE(result);
        ScriptedEngine& e = engine(*dialog);
        EXPECT_EQ(e.violations, std::vector<std::string>{});
        // The cache holds the prompt and the answer up to the end token.
        std::vector<int32_t> held = kPrompt;
        // The bound leaves out the last piece, which has no ids: front() on it would be undefined.
        // The cache ends up with 6 + 48 = 54 tokens.
        for (size_t i = 0; i + 1 < expected.size(); ++i) held.push_back(expected[i].first.front());
        EXPECT_EQ(e.cache, held);
        EXPECT_EQ(e.cache.size(), lade.counters().nPast);
        // A bigram model repeats itself: the pool then supplies accepted candidates.
        if (bigram && N > 2) {
          EXPECT_GT(lade.acceptCount, 0u);
        }
      }
    }
  }
}

// Every cycle's step is (W + K) x (N - 1) positions with K the candidates of the last token;
// the commit keeps one path, and the cache grows by the tokens the cycle drew.
TEST_F(LhdDec, CycleStepsAndCommits) {
  const json model{{"seed", 3}, {"eos-at", {P + 60}}, {"bigram", true}};
  tevra::test::CapturingLogger log(4);
  fixture.env()->addLogger(log.logger());
  std::srand(1);
  auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config(model, 8, 3, 8, "ALWAYS_FWD_ONE"));
  auto& lade = dynamic_cast<dunmar::LhdDecDialog&>(*dialog);
  // The call log is static and so outlives a dialog; it is cleared here so that the counts below
  // cover this run alone.
  ScriptedEngine::clearCalls();
  bool result = false;
  run(*dialog, kPrompt, result);
  ASSERT_TRUE(result);
  const std::vector<std::string> calls = ScriptedEngine::calls();
  size_t trees = 0, commits = 0, withCandidates = 0, fullMatches = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].rfind("primary.processTree(", 0) == 0) {
      ++trees;
      // Reads the line as two equally long lists with one comma between them: 20 positions give 19
      // + 1 + 19 = 39 commas, and 39 / 2 + 1 = 20.
      const size_t positions = std::count(calls[i].begin(), calls[i].end(), ',') / 2 + 1;
      EXPECT_EQ(positions % 2, 0u) << calls[i];
      EXPECT_GE(positions, 16u);
      // The window alone takes 8 x 2 = 16 positions, so anything above that is candidates, two
      // positions each.
      if (positions > 16) ++withCandidates;
    }
    // An updateKV line without a bracketed list has no keep flags and is not counted as a commit.
    if (calls[i].rfind("primary.updateKV(", 0) == 0 && calls[i].find('[') != std::string::npos) {
      ++commits;
      size_t kept = 0;
      for (size_t at = calls[i].find("true"); at != std::string::npos; at = calls[i].find("true", at + 1)) ++kept;
      // Three kept positions are the last token plus both tokens of one candidate, the longest
      // match possible with N 3.
      fullMatches += kept == 3 ? 1 : 0;
    }
  }
  // One warm-up pass (N - 2), then one step per cycle, each committed once.
  EXPECT_EQ(trees, commits + 1);
  EXPECT_GT(withCandidates, 0u);
  EXPECT_GT(fullMatches, 0u);
  // The first token comes from the prompt, the others from the cycles. At one token per cycle both
  // sides would be equal, so fewer commits show that candidates saved steps.
  EXPECT_LT(commits, lade.counters().nGenerated - 1);
  EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
  EXPECT_TRUE(log.loggedPrefix(
      fmt::format("lhd-dec: n_generated = {} ---------- n_accept = {}", lade.counters().nGenerated, lade.acceptCount)));
  // The rate is tokens per cycle, not a fraction of candidates: a run that accepts nothing gives
  // 1.0, and accepted tokens raise it above that.
  EXPECT_FLOAT_EQ(dunmar::DialogTestAccess::kpis(lade).acceptanceRate,
                  static_cast<float>(lade.counters().nGenerated - 1) / static_cast<float>(commits));
}

// The integers of the bracketed list starting at `at` of a call-log line ("true"/"false" count
// as 1/0); `at` moves past it.
std::vector<int32_t> listAt(const std::string& line, size_t& at) {
  // The line must have a '[' at or after `at` and a ']' behind it, because neither search result
  // is checked. Lists may not be nested, as the first ']' ends the scan.
  std::vector<int32_t> out;
  const size_t open = line.find('[', at);
  const size_t close = line.find(']', open);
  std::string item;
  // The loop includes the closing bracket so that it ends the last item as a comma ends the
  // others. "[1, 0]" gives the items "1" and " 0", whose leading blank std::stoi skips; "[]" gives
  // an empty result.
  for (size_t i = open + 1; i <= close; ++i) {
    if (line[i] == ',' || line[i] == ']') {
      if (item.find("true") != std::string::npos) out.push_back(1);
      else if (item.find("false") != std::string::npos) out.push_back(0);
      else if (!item.empty()) out.push_back(std::stoi(item));
      item.clear();
    } else {
      item.push_back(line[i]);
    }
  }
  at = close + 1;
  return out;
}

// The defaults (W 8, N 3, G 8) after a last token with two pool n-grams: the step has
// (8 + 2) x 2 = 20 positions, the window at 0..15 and candidates 0 and 1 at 16-17 and 18-19.
// When candidate 0 misses the first token and candidate 1 holds the next two, the commit keeps
// positions 0, 18 and 19, n_past grows by 3, and both candidate tokens count as accepted.
TEST_F(LhdDec, TwentyPositionStepAcceptsTheSecondCandidate) {
  // A repeating model that departs from its pattern every sixth length: the pool then holds
  // two n-grams for one token, and sometimes the older one is right.
  json differAt = json::array();
  // Lengths 10, 16, 22 and so on up to 82, all below the end token's length of 86.
  for (uint64_t at = P + 4; at < P + 80; at += 6) differAt.push_back(at);
  const json model{{"seed", 1}, {"eos-at", {P + 80}}, {"bigram", true}, {"differ-at", differAt}};
  size_t seen = 0;
  std::srand(1);
  auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config(model, 8, 3, 8, "ALWAYS_FWD_ONE"));
  auto& lade = dynamic_cast<dunmar::LhdDecDialog&>(*dialog);
  ScriptedEngine::clearCalls();
  bool result = false;
  const Pieces pieces = run(*dialog, kPrompt, result);
  ASSERT_TRUE(result);
  std::vector<int32_t> emitted;
  for (const auto& piece : pieces) emitted.insert(emitted.end(), piece.first.begin(), piece.first.end());

  // Walk the cycles: each tree step, then its commit; emitted[0] came from the prompt.
  const std::vector<std::string> calls = ScriptedEngine::calls();
  // Tokens of the latest tree step. Warm-up passes have no commit of their own, so the next step
  // overwrites them and a commit is matched with the step just before it.
  std::vector<int32_t> tree;
  size_t nPast = P;
  // Index in `emitted` of the first token the coming cycle draws; emitted[next - 1] is then the
  // token that cycle starts from.
  size_t next = 1;
  uint64_t accepted = 0;
  for (const std::string& line : calls) {
    size_t at = 0;
    if (line.rfind("primary.processTree(", 0) == 0) {
      tree = listAt(line, at);
      continue;
    }
    if (line.rfind("primary.updateKV(", 0) != 0 || line.find('[') == std::string::npos) continue;
    const size_t comma = line.find(',');
    // The first argument, between '(' and the first comma, is the cache length after the commit. A
    // line starting with "primary.updateKV(9," when nPast is 6 means the cycle added 3 tokens.
    const size_t past = std::stoul(line.substr(line.find('(') + 1, comma - line.find('(') - 1));
    at = comma;
    const std::vector<int32_t> keep = listAt(line, at);
    ASSERT_EQ(keep.size(), tree.size()) << line;
    const size_t grew = past - nPast;
    // A cycle yields one token even when no candidate matches, so only the growth beyond one
    // counts as accepted.
    accepted += grew - 1;

    if (tree.size() == 20 && keep == std::vector<int32_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}) {
      SCOPED_TRACE(fmt::format("step {}", tree));
      ++seen;
      // Stops before the reads of emitted[next] and emitted[next + 1] if the answer holds fewer
      // tokens than the cache growth implies.
      ASSERT_LE(next + 3, emitted.size());
      const int32_t t0 = emitted[next], t1 = emitted[next + 1];
      EXPECT_EQ(grew, 3u);
      EXPECT_EQ(tree[0], emitted[next - 1]);  // the cycle starts from the last token
      EXPECT_NE(tree[16], t0);  // candidate 0 is out at the first token
      EXPECT_EQ(tree[18], t0);
      EXPECT_EQ(tree[19], t1);
    }
    nPast = past;
    next += grew;
  }
  EXPECT_EQ(accepted, lade.acceptCount);
  EXPECT_EQ(nPast, lade.counters().nPast);
  // Without this the test would also pass when the awaited keep pattern never came up and none of
  // the checks in that branch ran.
  EXPECT_GT(seen, 0u);
}

// The warm-up runs in the dialog's first call only; a later call starts from placeholders
// (1000 + c, folded into the vocabulary of 97).
TEST_F(LhdDec, WarmUpOnlyInTheFirstCall) {
  // One end length for each call: the first answer ends at a cache length of 16, the second at 32,
  // which lies beyond the second prompt's six tokens.
  const json model{{"seed", 9}, {"eos-at", {P + 10, 2 * P + 20}}};
  auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config(model, 4, 4, 2, "FWD_LEVEL"));
  auto& lade = dynamic_cast<dunmar::LhdDecDialog&>(*dialog);
  // Collects the tree steps up to the first commit that carries keep flags, which are the warm-up
  // passes, if there are any, and the first cycle's own step.
  const auto treesBeforeCommit = [] {
    const std::vector<std::string> calls = ScriptedEngine::calls();
    std::vector<std::string> trees;
    for (const std::string& call : calls) {
      if (call.rfind("primary.updateKV(", 0) == 0 && call.find('[') != std::string::npos) break;
      if (call.rfind("primary.processTree(", 0) == 0) trees.push_back(call);
    }
    return trees;
  };
  ScriptedEngine::clearCalls();
  bool result = false;
  run(*dialog, kPrompt, result);
  // N is 4, so the window has N - 1 = 3 levels, and all are filled once the first call is over.
  EXPECT_EQ(lade.filledLevels, 3u);
  EXPECT_EQ(treesBeforeCommit().size(), 3u);  // two warm-up passes, then the first cycle

  // Drops the first call's log; otherwise its warm-up steps would be collected again and the count
  // of one below would fail.
  ScriptedEngine::clearCalls();
  run(*dialog, kPrompt, result);
  const std::vector<std::string> trees = treesBeforeCommit();
  ASSERT_EQ(trees.size(), 1u);
  // Rows 1 and 2 of the first cycle: 1000 + c mod 97 = 30 + c.
  EXPECT_NE(trees[0].find("30, 31, 32, 33, 30, 31, 32, 33"), std::string::npos) << trees[0];
  EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
}

TEST_F(LhdDec, Construction) {
  const json model{{"seed", 1}};
  json limited = config(model, 8, 3, 8, "ALWAYS_FWD_ONE");
  // One short of the largest step: (8 + 8) x (3 - 1) = 32 positions, with all 8 candidates
  // present. The limit of 32 set further down just fits.
  for (json& e : limited["engine"]) e["single-turn"] = 31;
  EXPECT_THROW(
      try { dunmar::Dialog::create(fixture.env(), "lade", limited); } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Lade values exceeds the length of single turn execution.");
        // Rethrown so that EXPECT_THROW still sees the exception; the inner handler exists only to
        // check its text.
        throw;
      },
      std::runtime_error);
  for (json& e : limited["engine"]) e["single-turn"] = 32;
  auto dialog = dunmar::Dialog::create(fixture.env(), "lade", limited);
  EXPECT_EQ(dialog->getTraceName(), std::string("Dialog::LADE"));
  EXPECT_TRUE(dialog->supportsLongContext());
  EXPECT_FALSE(dialog->supportsGrammar());

  struct Case {
    const char* key;
    json value;
    const char* message;
  };
  // The first three have the wrong JSON type. The others are numbers out of range, where the
  // message need only name the key: an "ngram" of 1 would leave N - 1 = 0 positions per candidate,
  // and neither -1 nor 1e30 fits an unsigned 64-bit value.
  const std::vector<Case> cases{
      {"window", "x", "type must be number, but is string"},
      {"gcap", true, "type must be number, but is boolean"},
      {"lhd-update-mode", 5, "type must be string, but is number"},
      {"ngram", 1, "\"ngram\""},
      {"window", 0, "\"window\""},
      {"gcap", 0, "\"gcap\""},
      {"gcap", -1, "\"gcap\""},
      {"window", 1e30, "\"window\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    json cfg = fixture.sequenceConfig("lhd-dec", model);
    // Each case changes a single key of a fresh configuration, so the error can be put down to
    // that key.
    cfg[c.key] = c.value;
    try {
      dunmar::Dialog::create(fixture.env(), "lade", cfg);
      ADD_FAILURE() << "constructed";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  // Window 2 with n-gram 4 is refused in this mode, whereas the layouts 8/3, 4/4 and 2/2 run in it
  // in the greedy test.
  EXPECT_THROW(dunmar::Dialog::create(fixture.env(), "lade", config(model, 2, 4, 2, "FWD_MAX_HIT")), std::runtime_error);

  json noPrimary = fixture.sequenceConfig("lhd-dec", model);
  noPrimary["engine"][0]["role"] = "secondary";
  // Unlike the bad values above, a missing primary engine does not throw: create returns a dialog
  // in the failed state, with the reason in m_lastError.
  auto failed = dunmar::Dialog::create(fixture.env(), "lade", noPrimary);
  EXPECT_TRUE(failed->failed());
  EXPECT_EQ(failed->m_lastError, "\"primary\" engine not present in config!");
}

// An unknown mode text behaves as "ALWAYS_FWD_ONE", call for call.
TEST_F(LhdDec, UnknownModeIsAlwaysForwardOne) {
  const json model{{"seed", 4}, {"eos-at", {P + 30}}, {"bigram", true}};
  std::vector<std::vector<std::string>> logs;
  for (const char* mode : {"ALWAYS_FWD_ONE", "SOMETHING"}) {
    // Both runs need the same random sequence, or their logs could differ for a reason other than
    // the mode.
    std::srand(7);
    auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config(model, 4, 3, 4, mode));
    ScriptedEngine::clearCalls();
    bool result = false;
    run(*dialog, kPrompt, result);
    logs.push_back(ScriptedEngine::calls());
  }
  EXPECT_EQ(logs[0], logs[1]);
}

// Each block ends an answer in another way, then checks which closing piece is sent and that the
// cache agrees with n_past.
TEST_F(LhdDec, Endings) {
  {
    SCOPED_TRACE("an end token mid-cycle");
    const json model{{"seed", 5}, {"eos-at", {P + 12}}, {"bigram", false}};
    auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config(model, 4, 3, 4, "ALWAYS_FWD_ONE"));
    bool result = false;
    const Pieces pieces = run(*dialog, kPrompt, result);
    EXPECT_TRUE(result);
    // Twelve tokens and the empty END piece; the end token itself is not handed out.
    ASSERT_EQ(pieces.size(), 13u);
    EXPECT_EQ(pieces.front().second, dunmar::Sentence::BEGIN);
    EXPECT_EQ(pieces.back(), std::make_pair(std::vector<int32_t>{}, dunmar::Sentence::END));
    for (size_t i = 1; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].second, dunmar::Sentence::CONTINUE);
    // The end token is counted in n_past; the cache holds the prompt and the 12 tokens before it.
    EXPECT_EQ(dialog->counters().nPast, P + 12);
    EXPECT_EQ(engine(*dialog).cache.size(), P + 12);
  }
  {
    SCOPED_TRACE("the stop flag");
    const json model{{"seed", 5}};
    auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config(model, 4, 3, 4, "ALWAYS_FWD_ONE"));
    bool result = false;
    int seen = 0;
    const Pieces pieces = run(*dialog, kPrompt, result, -1, [&] {
      // Set from inside the callback, while process() is still running. The model has no "eos-at",
      // so it is this flag that ends the answer.
      if (++seen == 3) dialog->m_cancel.store(true);
    });
    EXPECT_TRUE(result);
    EXPECT_EQ(pieces.back(), std::make_pair(std::vector<int32_t>{}, dunmar::Sentence::END));
    // Checking the last piece alone would miss an END sent twice.
    EXPECT_EQ(std::count_if(pieces.begin(), pieces.end(), [](const auto& p) { return p.second == dunmar::Sentence::END; }), 1);
    EXPECT_EQ(engine(*dialog).cache.size(), dialog->counters().nPast);
  }
  {
    SCOPED_TRACE("a declined piece");
    const json model{{"seed", 5}};
    auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config(model, 4, 3, 4, "ALWAYS_FWD_ONE"));
    bool result = false;
    const Pieces pieces = run(*dialog, kPrompt, result, 4);
    EXPECT_TRUE(result);
    ASSERT_EQ(pieces.size(), 4u);
    // A declined piece ends the answer without a closing END, though the call still reports
    // success.
    EXPECT_EQ(pieces.back().second, dunmar::Sentence::CONTINUE);
    // Four tokens were handed out, but the newest enters the cache only when a further cycle
    // starts from it, so the length is 6 + 3 = 9.
    EXPECT_EQ(dialog->counters().nPast, P + 3);
    EXPECT_EQ(engine(*dialog).cache.size(), P + 3);
    EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
  }
  {
    SCOPED_TRACE("a one-token prompt");
    // The length counts from this prompt's single token instead of P, so 19 tokens come before the
    // end.
    const json model{{"seed", 6}, {"eos-at", {20}}};
    auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config(model, 4, 3, 4, "FWD_MAX_HIT"));
    bool result = false;
    EXPECT_EQ(run(*dialog, {7}, result), reference(model, {7}));
    EXPECT_TRUE(result);
  }
  {
    SCOPED_TRACE("a prompt beyond the context");
    // The context of 5 is one less than the six prompt tokens. The exception must come before any
    // engine call, which the empty log confirms.
    auto dialog = dunmar::Dialog::create(fixture.env(), "lade", config({{"seed", 1}}, 2, 2, 1, "FWD_LEVEL", 5));
    ScriptedEngine::clearCalls();
    bool result = false;
    Pieces pieces;
    EXPECT_THROW(pieces = run(*dialog, kPrompt, result), tevra::ContextLimitException);
    EXPECT_TRUE(ScriptedEngine::calls().empty());
  }
}

TEST(NgramPool, RingDuplicatesAndBounds) {
  // Ten keys, 0 to 9, each with two slots of two tokens.
  dunmar::NgramPool pool(10, 2, 2);
  const int32_t a[2]{1, 2}, b[2]{3, 4}, c[2]{5, 6};
  EXPECT_EQ(pool.count(4), 0u);
  pool.add(4, a);
  pool.add(4, a);  // stored once
  EXPECT_EQ(pool.count(4), 1u);
  pool.add(4, b);
  pool.add(4, c);  // the ring overwrites the oldest after G
  EXPECT_EQ(pool.count(4), 2u);
  // A slot index is a storage place, not an age: after the overwrite slot 0 has the newest n-gram
  // and slot 1 the older one.
  EXPECT_EQ(std::vector<int32_t>(pool.slot(4, 0), pool.slot(4, 0) + 2), (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(std::vector<int32_t>(pool.slot(4, 1), pool.slot(4, 1) + 2), (std::vector<int32_t>{3, 4}));
  pool.add(4, b);  // still stored
  EXPECT_EQ(std::vector<int32_t>(pool.slot(4, 0), pool.slot(4, 0) + 2), (std::vector<int32_t>{5, 6}));
  // -1 and 10 lie just outside the key range. Adding to such a key is ignored and its count reads
  // as 0.
  for (const int32_t key : {-1, 10, 1000}) {
    pool.add(key, a);
    EXPECT_EQ(pool.count(key), 0u);
  }
}

}  // namespace dialog_lhd_dec_test
}  // namespace
