// The "multistream" dialog over a sequence-model engine that checks every row of each step's
// mask: construction and refusals, branching, the steps' masks, deliveries, a full context,
// failures and the stop flag.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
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
#include "dunmar/dialogs/multistream/MultiStreamDialog.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_multistream_test {

using dunmar::Sentence::Code;
using nlohmann::json;
using tevra::test::ScriptedEngine;
using Pieces = std::vector<std::pair<std::string, Code>>;

const std::vector<int32_t> kPrompt{20, 21, 22, 23, 24, 25};
// The length of kPrompt, kept by hand: positions, masks and context sizes below are written as P
// plus an offset, so the two must change together.
constexpr uint32_t P = 6;
constexpr int32_t kEos = tevra::test::kEosToken;
constexpr int32_t t1 = 40, t2 = 41, t3 = 42;

class MultiStream : public ::testing::Test {
 protected:
  // Builds a one-engine "multistream" configuration. The tests overwrite single keys afterwards
  // when they need a JSON type that these typed parameters cannot carry.
  json config(const json& model, uint32_t streams, float threshold, uint64_t nCtx = 256) const {
    json c = fixture.sequenceConfig("multistream", model, nullptr, nCtx);
    c["n-streams"] = streams;
    c["p-threshold"] = threshold;
    return c;
  }
  std::unique_ptr<dunmar::Dialog> make(const json& c) { return dunmar::Dialog::create(fixture.env(), "dialog0", c); }
  // Reaches the scripted engine inside a dialog so a test can script it or read its records. Both
  // the reference cast and at() throw on a mismatch, so a wrong setup fails at once.
  static ScriptedEngine& engine(dunmar::Dialog& dialog) {
    return dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(dialog).at("primary"));
  }
  // The prompt step's row: t1 0.5, t2 0.3, the end token 0.15, t3 0.05, the rest nothing.
  static void branchRow(dunmar::Dialog& dialog) {
    // One entry for each of the 97 vocabulary tokens. The four values set below sum to 1 and the
    // filler of -60 adds practically nothing, so a softmax gives back these same probabilities and
    // the thresholds in the tests can be read directly against them.
    std::vector<float> row(97, -60.f);
    row[t1] = std::log(0.5f);
    row[t2] = std::log(0.3f);
    row[kEos] = std::log(0.15f);
    row[t3] = std::log(0.05f);
    engine(dialog).firstRow = row;
  }
  // Runs one query and records each piece with its code. A negative `accept` takes everything; a
  // positive one declines the piece with that number, so 1 declines the very first and 2 takes one
  // and declines the second.
  static Pieces run(dunmar::Dialog& dialog, std::vector<int32_t> tokens, bool& result, int accept = -1) {
    Pieces pieces;
    result = dialog.process(tokens, [&](const std::string& text, Code code) {
      pieces.emplace_back(text, code);
      return accept < 0 || --accept > 0;
    });
    return pieces;
  }
  // A stream's expected piece: the greedy continuation of the prompt and `first` (by a basic
  // dialog over the same model), end token included, and "\n".
  std::vector<int32_t> continuation(const json& model, int32_t first, uint64_t nCtx = 256) {
    auto basic = dunmar::Dialog::create(fixture.env(), "reference", fixture.sequenceConfig("basic", model, nullptr, nCtx));
    std::vector<int32_t> tokens = kPrompt;
    tokens.push_back(first);
    // `first` goes in as part of the prompt, so the callback does not report it; the list is
    // seeded with it to hold the whole stream.
    std::vector<int32_t> ids{first};
    dunmar::ResponseCallback callback = dunmar::ResponseCallback::tokens([&](const int32_t* t, uint32_t n, Code code) {
      // Tokens go in before the end token, which keeps the order right even if the closing call
      // carries tokens too.
      ids.insert(ids.end(), t, t + n);
      if (code == dunmar::Sentence::END) ids.push_back(kEos);
      return true;
    });
    EXPECT_TRUE(basic->process(tokens, callback));
    return ids;
  }
  std::string text(dunmar::Dialog& dialog, const std::vector<int32_t>& ids) {
    // Decoding keeps state in the tokenizer, so it is reset to keep earlier output from affecting
    // this text.
    dunmar::DialogTestAccess::tokenizer(dialog)->resetDecoder();
    return dunmar::DialogTestAccess::tokenizer(dialog)->decode(ids) + "\n";
  }
  // The masks of the masked steps in the call log, in order.
  static std::vector<std::string> maskedSteps() {
    // The call log is static and shared by all engines, so a test clears it before the run it
    // wants to inspect. Prompt steps and the reference runs of the basic dialog do not show up
    // under this prefix.
    std::vector<std::string> steps;
    for (const std::string& call : ScriptedEngine::calls()) {
      if (call.rfind("primary.processTree(", 0) == 0) steps.push_back(call);
    }
    return steps;
  }

  tevra::test::DialogFixture fixture;
};

TEST_F(MultiStream, ConstructionReadsNumbersAndRefusesOtherTypes) {
  const json model{{"seed", 1}};
  struct Case {
    const char* name;
    json streams, threshold;
    uint32_t nStreams;
    float pThreshold;
  };
  // The values go through JSON's number conversion: 2.9 streams become 2, true becomes 1 and false
  // becomes 0.
  for (const Case& c : {Case{"integers", 3, 0, 3, 0.f}, Case{"float truncated", 2.9, 0.25, 2, 0.25f},
                        Case{"booleans", true, false, 1, 0.f}}) {
    SCOPED_TRACE(c.name);
    // The valid numbers from config() are placeholders; the two keys are replaced below with the
    // JSON types under test.
    json cfg = config(model, 1, 0);
    cfg["n-streams"] = c.streams;
    cfg["p-threshold"] = c.threshold;
    auto dialog = make(cfg);
    auto& ms = dynamic_cast<dunmar::MultiStreamDialog&>(*dialog);
    EXPECT_EQ(ms.nStreams, c.nStreams);
    EXPECT_FLOAT_EQ(ms.pThreshold, c.pThreshold);
    EXPECT_EQ(ms.nVocab, 97u);
    EXPECT_STREQ(ms.getTraceName(), "Dialog::Multistream");
    EXPECT_FALSE(ms.supportsGrammar());
  }
  json defaults = config(model, 1, 0);
  defaults.erase("n-streams");
  defaults.erase("p-threshold");
  auto plain = make(defaults);
  EXPECT_EQ(dynamic_cast<dunmar::MultiStreamDialog&>(*plain).nStreams, 1u);
  EXPECT_EQ(dynamic_cast<dunmar::MultiStreamDialog&>(*plain).pThreshold, 0.f);

  // A numeric string is not parsed: the JSON library's type error leaves the factory unchanged,
  // for either key.
  for (const char* key : {"n-streams", "p-threshold"}) {
    json cfg = config(model, 1, 0);
    cfg[key] = "3";
    try {
      make(cfg);
      ADD_FAILURE() << key << " accepted";
    } catch (const json::type_error& e) {
      EXPECT_NE(std::string(e.what()).find("type must be number, but is string"), std::string::npos) << e.what();
    }
  }
  // Zero is a valid number but not a valid stream count. The JSON library's exceptions do not
  // derive from std::runtime_error, so this check cannot be met by a conversion error.
  json zero = config(model, 0, 0);
  EXPECT_THROW(make(zero), std::runtime_error);
}

// Each refusal must return false with no callback and no engine run. `line` is the expected log
// message; when it is empty, as for token output, no message is checked.
TEST_F(MultiStream, RefusalsCallNothing) {
  tevra::test::CapturingLogger log(4);
  fixture.env()->addLogger(log.logger());
  const json model{{"seed", 1}};
  struct Case {
    const char* name;
    json engine;
    bool embeddings;
    bool tokenOutput;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"tokens into an embedding model", {{"input-type", 2}, {"row-bytes", 4}}, false, false,
       "Input type for model is not tokens."},
      {"embeddings into a token model", json::object(), true, false, "Input type for model is not embeddings."},
      {"end-of-sequence row refused", {{"input-type", 2}, {"row-bytes", 4}, {"refuse-eos", true}}, true, false,
       "Failed to set the eos token embedding."},
      {"token output", json::object(), false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json cfg = config(model, 2, 0);
    // Merges the case's keys into the engine entry, leaving its other settings as they were.
    cfg["engine"][0].update(c.engine);
    auto dialog = make(cfg);
    // Cleared after construction, so the log holds only what the query itself caused.
    ScriptedEngine::clearCalls();
    int calls = 0;
    // Starts as true so that the false expected below has to come from process().
    bool result = true;
    if (c.tokenOutput) {
      std::vector<int32_t> tokens = kPrompt;
      dunmar::ResponseCallback callback = dunmar::ResponseCallback::tokens([&](const int32_t*, uint32_t, Code) {
        ++calls;
        return true;
      });
      result = dialog->process(tokens, callback);
    } else if (c.embeddings) {
      // Six rows of four bytes. Their content does not matter, because these cases are refused
      // before any row is run.
      std::vector<uint8_t> rows(4 * P, 0);
      result = dialog->process(
          rows, [](dunmar::Dialog&, int32_t token, void* row, uint32_t) { std::memcpy(row, &token, 4); },
          [&](const std::string&, Code) { return ++calls > 0; });
    } else {
      std::vector<int32_t> tokens = kPrompt;
      result = dialog->process(tokens, [&](const std::string&, Code) { return ++calls > 0; });
    }
    EXPECT_FALSE(result);
    EXPECT_EQ(calls, 0);
    for (const std::string& call : ScriptedEngine::calls()) {
      // The leading dot and open ending match every logged call whose method name starts with
      // "process", processTree included.
      EXPECT_EQ(call.find(".process"), std::string::npos) << call;
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(log.logged(c.line));
    }
  }
}

// With the probabilities of branchRow, a threshold of 0.1 and three streams pick t1, t2 and the
// end token. At 0.4 the walk stops at t2 (0.3), and at 0.6 even t1 (0.5) fails, leaving just the
// closing piece.
TEST_F(MultiStream, BranchingStartsTheStreamsOfTheBestFirstTokens) {
  const json model{{"seed", 7}, {"eos-at", {P + 12}}};
  const std::vector<int32_t> s1 = continuation(model, t1);
  const std::vector<int32_t> s2 = continuation(model, t2);
  // Thirteen ids: the first token, eleven that follow it, and the end token sampled once P + 12
  // positions are filled.
  ASSERT_EQ(s1.size(), 13u);
  struct Case {
    const char* name;
    uint32_t k;
    float p;
    std::vector<std::vector<int32_t>> streams;
    bool eosPiece;
  };
  const std::vector<Case> cases = {
      {"two streams and the end token", 3, 0.1f, {s1, s2}, true},
      {"the walk stops below the threshold", 3, 0.4f, {s1}, false},
      {"no candidate good enough", 3, 0.6f, {}, false},
      {"one stream", 1, 0.f, {s1}, false},
      {"k beyond the candidates", 4, 0.f, {s1, s2, continuation(model, t3)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = make(config(model, c.k, c.p));
    branchRow(*dialog);
    bool result = false;
    const Pieces pieces = run(*dialog, kPrompt, result);
    EXPECT_TRUE(result);
    Pieces expected;
    // An end token among the first candidates starts no stream. It gives an empty piece, which
    // comes ahead of the streams' texts although t1 and t2 are likelier, because those are
    // delivered only when they finish.
    if (c.eosPiece) expected.emplace_back("", dunmar::Sentence::CONTINUE);
    for (const auto& s : c.streams) expected.emplace_back(text(*dialog, s), dunmar::Sentence::CONTINUE);
    expected.emplace_back("\n", dunmar::Sentence::END);
    EXPECT_EQ(pieces, expected);
    EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
    size_t generated = 0;
    // A stream's end token is sampled but never run, so it takes no position. Two streams of 13
    // ids add 24 positions, for nPast = 6 + 24 = 30, while nGenerated counts the end tokens too
    // and reaches 26.
    for (const auto& s : c.streams) generated += s.size() - 1;
    EXPECT_EQ(dialog->counters().nPast, P + generated);
    EXPECT_EQ(dialog->counters().nGenerated, c.streams.size() + generated);
  }
}

TEST_F(MultiStream, StepMasksHideOtherStreamsAndFinishedOnes) {
  // t1's stream ends after one step; t2's runs on alone with t1's position hidden.
  const json model{{"seed", 7}, {"eos-at", {P + 3}}, {"eos-after", {t1}}};
  auto dialog = make(config(model, 2, 0.f));
  branchRow(*dialog);
  ScriptedEngine::clearCalls();
  bool result = false;
  const Pieces pieces = run(*dialog, kPrompt, result);
  ASSERT_TRUE(result);
  ASSERT_EQ(engine(*dialog).violations, std::vector<std::string>{});
  const std::vector<int32_t> s2 = continuation(model, t2);
  ASSERT_EQ(s2.size(), 4u);
  EXPECT_EQ(pieces, (Pieces{{text(*dialog, {t1, kEos}), dunmar::Sentence::CONTINUE},
                            {text(*dialog, s2), dunmar::Sentence::CONTINUE},
                            {"\n", dunmar::Sentence::END}}));
  const std::vector<std::string> steps = maskedSteps();
  ASSERT_EQ(steps.size(), 3u);
  const auto ones = [](size_t n) { return std::vector<int32_t>(n, 1); };
  const auto cat = [](std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // One row per token of the step, laid end to end, each covering the past positions and then the
  // step's own tokens. Both rows see the six prompt positions; after those, t1 sees only itself
  // and t2 only itself, which makes 2 x 8 entries.
  std::vector<int32_t> first = cat(cat(ones(P), {1, 0}), cat(ones(P), {0, 1}));
  EXPECT_EQ(steps[0], fmt::format("primary.processTree({},{})", std::vector<int32_t>{t1, t2}, first));
  // The row is now nine wide: the prompt, a 0 over t1's position, then t2 and the token being run.
  // The finished stream's position is hidden, not removed.
  EXPECT_EQ(steps[1], fmt::format("primary.processTree({},{})", std::vector<int32_t>{s2[1]},
                                  cat(ones(P), {0, 1, 1})));
  EXPECT_EQ(steps[2], fmt::format("primary.processTree({},{})", std::vector<int32_t>{s2[2]},
                                  cat(ones(P), {0, 1, 1, 1})));
  // Two positions from the shared step and one from each of the next two; t1's still counts
  // although its stream is over.
  EXPECT_EQ(dialog->counters().nPast, P + 4);

  // Streams ending in one step come in creation order.
  const json both{{"seed", 7}, {"eos-after", {t1, t2}}};
  auto twins = make(config(both, 2, 0.f));
  branchRow(*twins);
  EXPECT_EQ(run(*twins, kPrompt, result),
            (Pieces{{text(*twins, {t1, kEos}), dunmar::Sentence::CONTINUE},
                    {text(*twins, {t2, kEos}), dunmar::Sentence::CONTINUE},
                    {"\n", dunmar::Sentence::END}}));
}

TEST_F(MultiStream, AFullContextDeliversTheUnfinishedStreams) {
  const json model{{"seed", 7}, {"eos-at", {P + 20}}, {"eos-after", {t1}}};
  // After the prompt: one step of two (t1 ends), then steps of one until the context is full.
  auto dialog = make(config(model, 2, 0.f, P + 5));
  branchRow(*dialog);
  bool result = false;
  const Pieces pieces = run(*dialog, kPrompt, result);
  EXPECT_TRUE(result);
  EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
  // The reference uses the default context of 256, so it is not cut where the tested dialog is.
  const std::vector<int32_t> s2 = continuation(model, t2);
  ASSERT_GE(s2.size(), 5u);
  // Four of these ids were run, and the fifth was sampled from the last step with no room left to
  // run it. The cut stream is delivered without an end token.
  const std::vector<int32_t> cut(s2.begin(), s2.begin() + 5);
  EXPECT_EQ(pieces, (Pieces{{text(*dialog, {t1, kEos}), dunmar::Sentence::CONTINUE},
                            {text(*dialog, cut), dunmar::Sentence::CONTINUE},
                            {"\n", dunmar::Sentence::END}}));
  EXPECT_EQ(dialog->counters().nPast, P + 5);

  // The prompt itself must fit: n_ctx - n_past tokens pass, one more is refused unrun.
  auto tight = make(config(model, 2, 0.f, P));
  branchRow(*tight);
  ScriptedEngine::clearCalls();
  std::vector<int32_t> longer = kPrompt;
  longer.push_back(1);
  // An oversized prompt is reported by an exception, not by a false result and an ABORT piece, and
  // the dialog can still answer the prompt that fits exactly.
  EXPECT_THROW(tight->process(longer, [](const std::string&, Code) { return true; }), tevra::ContextLimitException);
  EXPECT_TRUE(ScriptedEngine::calls().empty());
  EXPECT_TRUE(run(*tight, kPrompt, result).back() == (std::pair<std::string, Code>{"\n", dunmar::Sentence::END}));
}

TEST_F(MultiStream, ADeclinedDeliveryEndsTheQuery) {
  const json model{{"seed", 7}, {"eos-after", {t1, t2}}};
  auto dialog = make(config(model, 2, 0.f));
  branchRow(*dialog);
  bool result = false;
  // Both streams end in the same step, but declining the first piece suppresses the second and the
  // closing "\n" as well. The result stays true: a declined piece is not a failure.
  const Pieces pieces = run(*dialog, kPrompt, result, 1);
  EXPECT_TRUE(result);
  EXPECT_EQ(pieces, (Pieces{{text(*dialog, {t1, kEos}), dunmar::Sentence::CONTINUE}}));

  // Declined on a full context: nothing after it either.
  auto full = make(config(json{{"seed", 7}}, 2, 0.f, P + 4));
  branchRow(*full);
  EXPECT_EQ(run(*full, kPrompt, result, 1).size(), 1u);
  EXPECT_TRUE(result);
}

TEST_F(MultiStream, FailuresAbortAndHoldUntilReset) {
  tevra::test::CapturingLogger log(4);
  fixture.env()->addLogger(log.logger());
  const json model{{"seed", 7}, {"eos-at", {P + 8}}};
  struct Case {
    const char* name;
    std::function<void(ScriptedEngine&)> inject;
    std::string message;
  };
  // Call numbers start at 0 with the prompt: engine call 2 is the second stream step, while commit
  // 1 and logits call 1 belong to the first.
  const std::vector<Case> cases = {
      {"prompt step", [](ScriptedEngine& e) { e.failCall = 0; }, "engine prompt processing failed"},
      {"prompt commit", [](ScriptedEngine& e) { e.failKvCall = 0; }, "KV update failed"},
      {"stream step", [](ScriptedEngine& e) { e.failCall = 2; }, "engine gen processing failed"},
      {"stream commit", [](ScriptedEngine& e) { e.failKvCall = 1; }, "KV update failed"},
      {"no token sampled", [](ScriptedEngine& e) { e.emptyLogitsCall = 1; },
       "Sampling failed: the sampler returned no token."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = make(config(model, 2, 0.f));
    branchRow(*dialog);
    c.inject(engine(*dialog));
    bool result = true;
    const Pieces pieces = run(*dialog, kPrompt, result);
    EXPECT_FALSE(result);
    // A failure delivers a single empty ABORT piece, with no partial stream text and no closing
    // "\n".
    EXPECT_EQ(pieces, (Pieces{{"", dunmar::Sentence::ABORT}}));
    EXPECT_TRUE(log.logged("[abort] " + c.message));
    EXPECT_EQ(dialog->m_lastError, c.message);
    // Until reset() the dialog turns down further queries silently: false, and no callback at all.
    EXPECT_TRUE(run(*dialog, kPrompt, result).empty());
    EXPECT_FALSE(result);
    dialog->reset();
    // -1 disarms the injections, so the last run shows that reset() alone makes the dialog usable
    // again.
    engine(*dialog).failCall = engine(*dialog).failKvCall = engine(*dialog).emptyLogitsCall = -1;
    EXPECT_EQ(run(*dialog, kPrompt, result).back(), (std::pair<std::string, Code>{"\n", dunmar::Sentence::END}));
    EXPECT_TRUE(result);
  }
}

TEST_F(MultiStream, AStopRequestClosesTheAnswerAtTheNextStep) {
  const json model{{"seed", 7}, {"eos-at", {P + 20}}, {"eos-after", {t1}}};
  auto dialog = make(config(model, 2, 0.f));
  branchRow(*dialog);
  ScriptedEngine& e = engine(*dialog);
  int steps = 0;
  // Runs on each engine step: the prompt is 1, the shared step in which t1 ends is 2, and the
  // first step of t2 alone is 3. The stop raised there lets that step finish and prevents a
  // fourth.
  e.onProcess = [&] {
    if (++steps == 3) dialog->m_cancel.store(true);
  };
  bool result = false;
  const Pieces pieces = run(*dialog, kPrompt, result);
  // A stop counts as a normal end, with a true result and the closing piece. Unlike a full
  // context, it does not deliver the unfinished stream.
  EXPECT_TRUE(result);
  // t1's stream ended before the stop; t2's was running and is dropped.
  EXPECT_EQ(pieces, (Pieces{{text(*dialog, {t1, kEos}), dunmar::Sentence::CONTINUE}, {"\n", dunmar::Sentence::END}}));
  EXPECT_EQ(steps, 3);
  EXPECT_FALSE(dialog->m_busy.load());
}

TEST_F(MultiStream, EmbeddingPromptsGiveTheTokenAnswer) {
  // Here t2's stream ends at once and t1's runs on, so the pieces arrive in the order of
  // finishing, not of creation.
  const json model{{"seed", 7}, {"eos-at", {P + 6}}, {"eos-after", {t2}}};
  auto tokens = make(config(model, 2, 0.f));
  branchRow(*tokens);
  bool result = false;
  const Pieces expected = run(*tokens, kPrompt, result);
  ASSERT_TRUE(result);
  ASSERT_EQ(expected.size(), 3u);

  json cfg = config(model, 2, 0.f);
  cfg["engine"][0].update(json{{"input-type", 2}, {"row-bytes", 4}});
  auto dialog = make(cfg);
  branchRow(*dialog);
  std::vector<uint8_t> rows(4 * P);
  // Each four-byte row holds the token id itself, so the embedding model is given the same prompt
  // as the token model.
  std::memcpy(rows.data(), kPrompt.data(), rows.size());
  Pieces pieces;
  // The first callback turns a generated token into its row in the same format, which lets the
  // streams continue from embeddings.
  EXPECT_TRUE(dialog->process(
      rows, [](dunmar::Dialog&, int32_t token, void* row, uint32_t) { std::memcpy(row, &token, 4); },
      [&](const std::string& text, Code code) {
        pieces.emplace_back(text, code);
        return true;
      }));
  EXPECT_EQ(pieces, expected);
  EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
  // The end token's row is handed to the engine once for the query, and it must decode back to
  // kEos.
  ASSERT_EQ(engine(*dialog).eosEmbeddings.size(), 1u);
  int32_t eos = 0;
  std::memcpy(&eos, engine(*dialog).eosEmbeddings[0].data(), 4);
  EXPECT_EQ(eos, kEos);
}

}  // namespace dialog_multistream_test
}  // namespace
