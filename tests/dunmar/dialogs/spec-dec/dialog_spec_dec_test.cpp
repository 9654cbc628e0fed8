// The "spec-dec" dialog over two sequence-model engines: a target and a draft that differs
// from it on chosen contexts.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/common/Tensor.hpp"
#include "dunmar/dialogs/basic/BasicDialog.hpp"
#include "dunmar/dialogs/spec-dec/SpecDecDialog.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_spec_dec_test {

using nlohmann::json;
using tevra::test::ScriptedEngine;

const std::vector<int32_t> kPrompt{10, 11, 12, 13, 14};
// The length of kPrompt. Positions count from the start of the context, so P is the position of
// the first generated token and an "eos-at" of P + n gives n tokens and then the end token.
constexpr uint64_t P = 5;

// What one query delivered, in order, and what process returned.
struct Answer {
  std::vector<std::pair<std::string, dunmar::Sentence::Code>> pieces;
  bool result = false;
};

class SpecDec : public ::testing::Test {
 protected:
  tevra::test::DialogFixture fixture;

  json config(const json& target, const json& draft, uint64_t nCtx = 256) const {
    return fixture.sequenceConfig("spec-dec", target, draft, nCtx);
  }

  // Looks an engine up by its role. A role that is not there, or an engine of another type, throws
  // instead of giving a null reference.
  static ScriptedEngine& engine(dunmar::Dialog& dialog, const char* role) {
    return dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(dialog).at(role));
  }

  // Runs one query and records its pieces. A negative acceptPieces accepts everything; a positive
  // n records n pieces and declines the nth.
  static Answer run(dunmar::Dialog& dialog, std::vector<int32_t> tokens, int acceptPieces = -1) {
    Answer r;
    int left = acceptPieces;
    r.result = dialog.process(tokens, [&](const std::string& text, dunmar::Sentence::Code code) {
      r.pieces.emplace_back(text, code);
      // With acceptPieces 3 the countdown gives 2, 1, 0, so the callback returns true, true,
      // false. The piece is recorded before the decision, so the declined one is in the list too.
      return left < 0 || --left > 0;
    });
    return r;
  }

  // The greedy answer of a basic dialog over the target alone.
  std::vector<std::pair<std::string, dunmar::Sentence::Code>> reference(const json& target, uint64_t nCtx = 256) {
    // The null draft gives a configuration with the target engine alone.
    const json c = fixture.sequenceConfig("basic", target, nullptr, nCtx);
    auto basic = dunmar::Dialog::create(fixture.env(), "reference", c);
    Answer r;
    std::vector<int32_t> tokens = kPrompt;
    // The basic dialog marks its first piece BEGIN where the spec-dec answer has CONTINUE. Mapping
    // the code here lets the two lists be compared whole.
    dunmar::ResponseCallback callback = dunmar::ResponseCallback::text(
        [&](const std::string& text, dunmar::Sentence::Code code) {
          r.pieces.emplace_back(text, code == dunmar::Sentence::BEGIN ? dunmar::Sentence::CONTINUE : code);
          return true;
        });
    basic->process(tokens, callback);
    return r.pieces;
  }
};

// With greedy samplers the answer is the target's own, whatever the draft proposes; both
// caches end at n_past, holding the prompt and everything emitted but the last token.
TEST_F(SpecDec, GreedyAnswerIsTheTargetsForEveryDraft) {
  const json target{{"seed", 7}, {"eos-at", {P + 40}}};
  const auto expected = reference(target);
  // 40 tokens at positions P to P + 39, then the end token at P + 40.
  ASSERT_EQ(expected.size(), 41u);
  struct Case {
    const char* name;
    json draft;
    uint64_t draftLen;
  };
  // The drafts range from always right to always wrong, with different draft lengths, so that
  // full, partial and empty acceptance all occur against the same expected answer.
  const std::vector<Case> cases{
      {"identical", target, 3},
      {"identical, one token", target, 1},
      {"differs on a third", {{"seed", 7}, {"eos-at", {P + 40}}, {"differ", 0.3}}, 4},
      {"always wrong", {{"seed", 7}, {"eos-at", {P + 40}}, {"differ", 1.0}}, 2},
      {"another model", {{"seed", 99}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json cfg = config(target, c.draft);
    cfg["draft-len"] = c.draftLen;
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", cfg);
    auto& spd = dynamic_cast<dunmar::SpecDecDialog&>(*dialog);
    const Answer r = run(*dialog, kPrompt);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.pieces, expected);
    // Entry k counts the iterations that emitted k + 1 tokens, so the plain sum is the number of
    // iterations and the weighted sum the number of tokens. For [1, 1, 0, 1] that is 3 iterations
    // and 1 + 2 + 4 = 7 tokens.
    const int iterations = std::accumulate(spd.acceptedCounts.begin(), spd.acceptedCounts.end(), 0);
    int emitted = 0;
    for (size_t k = 0; k < spd.acceptedCounts.size(); ++k) emitted += spd.acceptedCounts[k] * static_cast<int>(k + 1);
    // The first token is sampled from the prompt's output, before any iteration, hence the 1 taken
    // off.
    EXPECT_EQ(emitted, static_cast<int>(spd.counters().nGenerated) - 1);
    // The rate is tokens per iteration, not the share of drafts accepted: 7 / 3 in the example
    // above, and never below 1 once an iteration has run.
    EXPECT_FLOAT_EQ(dunmar::DialogTestAccess::kpis(spd).acceptanceRate,
                    static_cast<float>(emitted) / static_cast<float>(iterations));
    if (std::string(c.name) == "identical") {
      // An identical draft of length 3 is accepted whole, 4 tokens at a time, so no entry may
      // exceed the last. The name must match exactly, so the one-token case is not checked here.
      EXPECT_EQ(*std::max_element(spd.acceptedCounts.begin(), spd.acceptedCounts.end()), spd.acceptedCounts.back());
    }
    if (std::string(c.name) == "always wrong") {
      // With every draft rejected, each iteration still emits the target's own token and lands in
      // entry 0.
      EXPECT_EQ(spd.acceptedCounts[0], iterations);
    }
    for (const char* role : {"primary", "secondary"}) {
      ScriptedEngine& e = engine(*dialog, role);
      EXPECT_EQ(e.violations, std::vector<std::string>{}) << role;
      EXPECT_EQ(e.cache.size(), spd.counters().nPast) << role;
    }
    // Equal sizes would not show a rejected draft left in one cache, so the tokens themselves are
    // compared.
    EXPECT_EQ(engine(*dialog, "primary").cache, engine(*dialog, "secondary").cache);
  }
}

// One rejected draft, one fully accepted iteration, then an accepted drafted end token.
TEST_F(SpecDec, WorkedIterations) {
  // Seven tokens and then the end token, split over three iterations of 2, 4 and 1 after the first
  // token.
  const json target{{"seed", 3}, {"eos-at", {P + 7}}};
  json draft = target;
  // At P + 2 the context holds the prompt, t and d0, so it is the second draft of the first
  // iteration that goes wrong.
  draft["differ-at"] = {P + 2};
  tevra::test::CapturingLogger log(4);
  fixture.env()->addLogger(log.logger());
  auto dialog = dunmar::Dialog::create(fixture.env(), "spd", config(target, draft));
  auto& spd = dynamic_cast<dunmar::SpecDecDialog&>(*dialog);
  ScriptedEngine::clearCalls();
  const Answer r = run(*dialog, kPrompt);
  ASSERT_TRUE(r.result);
  ASSERT_EQ(r.pieces.size(), 8u);
  EXPECT_EQ(r.pieces.back(), std::make_pair(std::string(), dunmar::Sentence::END));

  // The target's cache gives the token values: the prompt fills 0 to P - 1, the seven emitted
  // tokens follow, and the end token is not stored.
  const std::vector<int32_t>& cache = engine(*dialog, "primary").cache;
  ASSERT_EQ(cache.size(), P + 7);
  // Emitted after the prompt: t, then d0 r, then e0 e1 e2 b, then the end token.
  const int32_t t = cache[P], d0 = cache[P + 1], r0 = cache[P + 2], e2 = cache[P + 5], b = cache[P + 6];
  const std::vector<std::string> calls = ScriptedEngine::calls();
  // Gives the index of the first matching call, or calls.size() when there is none, which is what
  // the checks below compare with.
  const auto at = [&](const std::string& entry) {
    return std::find(calls.begin(), calls.end(), entry) - calls.begin();
  };
  const std::string firstDraft = fmt::format("secondary.process([{}])", t);
  // Without this check the iterator arithmetic on the next line would run past the end when the
  // call is missing.
  ASSERT_LT(at(firstDraft), static_cast<long>(calls.size()));
  // Nine calls make up the iteration: three draft steps, each followed by its commit, then the
  // target's tree step and one commit for each engine.
  const std::vector<std::string> iteration(calls.begin() + at(firstDraft), calls.begin() + at(firstDraft) + 9);
  // Entries 4 and 6 contain wrongly drafted tokens whose values are not known here. They are
  // compared with themselves, to fix only their places in the order, and are examined separately
  // below. The target's commit keeps t and d0 of its four rows, and the draft goes back from P + 3
  // to P + 2.
  const std::vector<std::string> expected{
      firstDraft,
      fmt::format("secondary.updateKV({})", P + 1),
      fmt::format("secondary.process([{}])", d0),
      fmt::format("secondary.updateKV({})", P + 2),
      iteration[4],
      fmt::format("secondary.updateKV({})", P + 3),
      iteration[6],
      fmt::format("primary.updateKV({},[true, true, false, false])", P + 2),
      fmt::format("secondary.updateKV({})", P + 2),
  };
  EXPECT_EQ(iteration, expected);
  EXPECT_EQ(iteration[6].rfind(fmt::format("primary.processTree([{}, {}, ", t, d0), 0), 0u) << iteration[6];
  // The second list gives each token's parent row, with -1 for the root, so the drafts form a
  // single chain: t, d0, d1, d2.
  EXPECT_NE(iteration[6].find("],[-1, 0, 1, 2])"), std::string::npos) << iteration[6];
  EXPECT_EQ(iteration[4].rfind("secondary.process([", 0), 0u);
  // The draft went on with its own wrong token, not with the one the target puts in that place.
  EXPECT_NE(iteration[4], fmt::format("secondary.process([{}])", r0));
  // The target's replacement r0 is the token from which the draft starts the second iteration.
  EXPECT_NE(at(fmt::format("secondary.process([{}])", r0)), static_cast<long>(calls.size()));
  // The second iteration feeds r0, e0, e1 and e2 to the target. All four rows are kept, so the
  // past goes from P + 2 to P + 6.
  EXPECT_NE(at(fmt::format("primary.updateKV({},[true, true, true, true])", P + 6)), static_cast<long>(calls.size()));
  // The draft has processed only r0, e0 and e1 by then: e2 was sampled from e1's output and never
  // fed back, so its cache is one token short of the target's.
  EXPECT_NE(at(fmt::format("secondary.updateKV({})", P + 5)), static_cast<long>(calls.size()));
  // The missing e2 is made up for together with b at the start of the third iteration. Feeding b
  // alone would leave a gap in the draft's cache.
  EXPECT_NE(at(fmt::format("secondary.process([{}, {}])", e2, b)), static_cast<long>(calls.size()));
  // The iterations emitted 2, 4 and 1 tokens, so entries 1, 3 and 0 hold one each. The last one
  // ended on its first draft, the end token, which is why it falls into entry 0.
  EXPECT_EQ(spd.acceptedCounts, (std::vector<int32_t>{1, 1, 0, 1}));
  EXPECT_EQ(spd.counters().nPast, P + 7);
  EXPECT_EQ(engine(*dialog, "secondary").cache.size(), P + 7);
  EXPECT_TRUE(log.logged("spec-dec: accepted counts: [1, 1, 0, 1]"));
  // After the first iteration t, d0 and r0 are generated, two of them by the iteration, while r0
  // is still waiting to be processed: the past is P + 2, not P + 3.
  EXPECT_TRUE(log.loggedPrefix(fmt::format("spec-dec: draft_len 3 n_generated 3 n_accepted 2 n_past {}", P + 2)));

  dialog->reset();
  // A reset zeroes the counts but keeps their number, the draft length of 3 plus one.
  EXPECT_EQ(spd.acceptedCounts, (std::vector<int32_t>{0, 0, 0, 0}));
}

TEST_F(SpecDec, ConstructionRefusals) {
  const json model{{"seed", 1}};
  struct Case {
    const char* key;
    json value;
    const char* message;
  };
  // The first two values have the wrong type; the others lie just outside the range 1 to 256, or
  // below zero. For the range errors only the key's name is looked for in the message.
  const std::vector<Case> cases{
      {"parallel", "x", "type must be boolean, but is string"},
      {"draft-len", true, "type must be number, but is boolean"},
      {"draft-len", 0, "draft-len"},
      {"draft-len", -1, "draft-len"},
      {"draft-len", 257, "draft-len"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    json cfg = config(model, model);
    cfg[c.key] = c.value;
    try {
      dunmar::Dialog::create(fixture.env(), "spd", cfg);
      // Reached only when create did not throw. It records the failure without leaving the loop,
      // so the remaining values are still tried.
      ADD_FAILURE() << "constructed";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  json cfg = config(model, model);
  // The upper bound itself is accepted, also when written as a floating-point number. It gives 257
  // counts, for 1 to 257 tokens per iteration.
  cfg["draft-len"] = 256.0;
  auto dialog = dunmar::Dialog::create(fixture.env(), "spd", cfg);
  EXPECT_EQ(dynamic_cast<dunmar::SpecDecDialog&>(*dialog).acceptedCounts.size(), 257u);
  EXPECT_EQ(dialog->getTraceName(), std::string("Dialog::SPD"));
  EXPECT_FALSE(dialog->supportsGrammar());
}

TEST_F(SpecDec, MissingDraftEngineRefusesEveryProcess) {
  json cfg = config({{"seed", 1}}, {{"seed", 1}});
  // Removes the second engine entry, the draft's. The dialog is still constructed, but in the
  // failed state.
  cfg["engine"].erase(1);
  auto dialog = dunmar::Dialog::create(fixture.env(), "spd", cfg);
  EXPECT_TRUE(dialog->failed());
  EXPECT_EQ(dialog->m_lastError, "\"draft\" engine not present in config!");
  // The second round shows that the refusal lasts. A refused query delivers nothing at all, not
  // even an ABORT piece.
  for (int i = 0; i < 2; ++i) {
    const Answer r = run(*dialog, kPrompt);
    EXPECT_FALSE(r.result);
    EXPECT_TRUE(r.pieces.empty());
  }
}

TEST_F(SpecDec, PromptEndings) {
  const json model{{"seed", 4}};
  {
    SCOPED_TRACE("a prompt beyond the context");
    // A context of 4 cannot hold the 5 prompt tokens.
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", config(model, model, 4));
    ScriptedEngine::clearCalls();
    std::vector<int32_t> tokens = kPrompt;
    EXPECT_THROW(dialog->process(tokens, [](const std::string&, dunmar::Sentence::Code) { return true; }),
                 tevra::ContextLimitException);
    // The limit is checked before either engine is called, so no cache has to be taken back.
    EXPECT_TRUE(ScriptedEngine::calls().empty());
  }
  {
    SCOPED_TRACE("a first end token");
    // The first token sampled is already the end token, so no iteration runs: the counts stay zero
    // and the rate is 0 instead of a division by zero.
    const json eos{{"seed", 4}, {"eos-at", {P}}};
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", config(eos, eos));
    const Answer r = run(*dialog, kPrompt);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.pieces, (std::vector<std::pair<std::string, dunmar::Sentence::Code>>{{"", dunmar::Sentence::END}}));
    EXPECT_EQ(dynamic_cast<dunmar::SpecDecDialog&>(*dialog).acceptedCounts, (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).acceptanceRate, 0.0f);
  }
  {
    SCOPED_TRACE("the first piece declined");
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", config(model, model));
    const Answer r = run(*dialog, kPrompt, 1);
    // A declining callback is a normal end of the query, not a failure.
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.pieces.size(), 1u);
    // The draft's cache holds the prompt and nothing more, so no drafting began after the declined
    // piece.
    EXPECT_EQ(engine(*dialog, "secondary").cache.size(), P);
  }
  {
    SCOPED_TRACE("the response-callback form");
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", config(model, model));
    ScriptedEngine::clearCalls();
    std::vector<int32_t> tokens = kPrompt;
    int delivered = 0;
    // This dialog does not answer through a ResponseCallback of tokens: the query returns false
    // before an engine runs, and the callback is never called.
    dunmar::ResponseCallback callback = dunmar::ResponseCallback::tokens([&](const int32_t*, uint32_t, dunmar::Sentence::Code) {
      ++delivered;
      return true;
    });
    EXPECT_FALSE(dialog->process(tokens, callback));
    EXPECT_EQ(delivered, 0);
    EXPECT_TRUE(ScriptedEngine::calls().empty());
    EXPECT_EQ(dialog->counters().nPast, 0u);
  }
}

// A full context in the loop logs the check's values and throws; what was drafted but not
// verified is never emitted.
TEST_F(SpecDec, FullContextInTheLoop) {
  // Without an "eos-at" the answer goes on until the 12 positions run out.
  const json model{{"seed", 5}};
  tevra::test::CapturingLogger log(4);
  fixture.env()->addLogger(log.logger());
  auto dialog = dunmar::Dialog::create(fixture.env(), "spd", config(model, model, 12));
  Answer r;
  std::vector<int32_t> tokens = kPrompt;
  EXPECT_THROW(dialog->process(tokens,
                               [&](const std::string& text, dunmar::Sentence::Code code) {
                                 r.pieces.emplace_back(text, code);
                                 return true;
                               }),
               tevra::ContextLimitException);
  // Every emitted token but the last is in the target's cache.
  EXPECT_EQ(r.pieces.size(), dialog->counters().nPast - P + 1);
  EXPECT_LE(dialog->counters().nPast, 12u);
  bool warned = false;
  for (const auto& line : log.lines()) {
    // The find at offset 0 demands the text at the start of the line. The numbers before the limit
    // are left open; only the limit of 12 is fixed.
    warned = warned || (line.level == 2 && line.text.rfind("Context limit exceeded (", 0) == 0 &&
                        line.text.find(" > 12)") != std::string::npos);
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(engine(*dialog, "primary").violations.empty());
}

TEST_F(SpecDec, EngineFailuresAbort) {
  const json model{{"seed", 6}};
  // One injected failure: the engine's role, whether a KV update or a processing call fails, and
  // which call of that kind, counted from 0.
  struct Case {
    const char* role;
    bool kv;
    int call;
    const char* message;
  };
  // Processing call 0 is the prompt and call 1 the first step of the loop. KV updates are counted
  // separately, so call 0 there is the first update after the prompt.
  const std::vector<Case> cases{
      {"secondary", false, 0, "draft engine prompt processing failed"},
      {"primary", false, 0, "target engine prompt processing failed"},
      {"primary", true, 0, "target KV update failed"},
      {"secondary", true, 0, "draft KV update failed"},
      {"secondary", false, 1, "draft engine gen processing failed"},
      {"primary", false, 1, "target engine gen processing failed"},
      {"primary", true, 1, "target KV update failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", config(model, model));
    // The statement below picks the counter to arm: the conditional yields the member itself, so
    // the assignment goes to failKvCall or failCall.
    ScriptedEngine& e = engine(*dialog, c.role);
    (c.kv ? e.failKvCall : e.failCall) = c.call;
    const Answer r = run(*dialog, kPrompt);
    EXPECT_FALSE(r.result);
    // A failure in the loop comes after the first token was delivered, so only the last piece is
    // compared, and back() needs a list that is not empty.
    ASSERT_FALSE(r.pieces.empty());
    EXPECT_EQ(r.pieces.back(), std::make_pair(std::string(), dunmar::Sentence::ABORT));
    EXPECT_EQ(dialog->m_lastError, c.message);
  }
}

// Rejection sampling over a vocabulary of 8 with a target and a draft that differ: the first
// token of the first iteration follows the target's distribution.
class RejectionSampling : public SpecDec {
 protected:
  // Builds a dialog whose two samplers share the same settings and differ only in role. The tests
  // call the sampling methods directly with rows of their own, so the engines' models play no part
  // in the results.
  std::unique_ptr<dunmar::Dialog> make(const json& sampler) {
    json cfg = config({{"seed", 1}}, {{"seed", 2}});
    cfg["context"]["n-vocab"] = 8;
    cfg["context"]["eos-token"] = 7;
    cfg["sampler"] = json::array({sampler, sampler});
    cfg["sampler"][1]["role"] = "secondary";
    cfg["sampler"][0]["role"] = "primary";
    cfg["draft-len"] = 2;
    return dunmar::Dialog::create(fixture.env(), "rs", cfg);
  }

  // Target and draft rows of 8 f32 logits.
  static std::vector<float> targetRow() { return {2.0f, 1.0f, 0.5f, 0.0f, -1.0f, 1.5f, 0.2f, -0.5f}; }
  // The draft favours token 1 where the target favours token 0, so rejections are frequent and the
  // replacement draw matters.
  static std::vector<float> draftRow() { return {0.0f, 2.0f, 1.0f, 1.0f, 0.0f, -1.0f, 0.5f, 0.3f}; }
};

TEST_F(RejectionSampling, FirstTokenFollowsTheTarget) {
  for (const bool gumbel : {false, true}) {
    SCOPED_TRACE(gumbel ? "gumbel" : "probabilities");
    auto dialog = make({{"type", "basic"}, {"temp", 1.0}, {"top-p", 1.0}, {"gumbel", gumbel}});
    auto& spd = dynamic_cast<dunmar::SpecDecDialog&>(*dialog);
    std::vector<float> targetLogits = targetRow();
    std::vector<float> t2 = targetRow();
    // Two rows for one draft: the first judges the drafted token, the second supplies the token
    // that follows when it is accepted.
    targetLogits.insert(targetLogits.end(), t2.begin(), t2.end());
    dunmar::Tensor target;
    target.data = targetLogits.data();
    target.type = dunmar::Tensor::FLOAT_32;
    target.count = targetLogits.size();
    target.dims = {2, 8};
    std::vector<float> draftLogits = draftRow();
    dunmar::Tensor draft;
    draft.data = draftLogits.data();
    draft.type = dunmar::Tensor::FLOAT_32;
    draft.count = 8;
    draft.dims = {1, 8};

    // The softmax of the target's row. Temperature 1 and top-p 1 leave it unchanged; token 0, for
    // instance, gets about 7.39 / 19.43 = 0.38.
    std::vector<double> expected(8);
    double z = 0.0;
    for (size_t i = 0; i < 8; ++i) z += std::exp(static_cast<double>(targetRow()[i]));
    for (size_t i = 0; i < 8; ++i) expected[i] = std::exp(static_cast<double>(targetRow()[i])) / z;

    constexpr int kSeeds = 20000;
    std::vector<int> observed(8, 0);
    for (int seed = 0; seed < kSeeds; ++seed) {
      // Both generators are seeded anew for each trial, with different seeds, so that the proposal
      // and the decision about it do not draw the same random numbers.
      spd.targetSampler->rng.seed(static_cast<uint32_t>(seed));
      spd.draftSampler->rng.seed(static_cast<uint32_t>(seed) + 77777u);
      // The draft proposes as the dialog does: one draw with its probability row.
      std::vector<float> probs;
      const int32_t d = spd.proposeDraft(draft, probs);
      int32_t first = -1;
      bool sampled = true;
      spd.rejectionSampling(&d, 1, target, probs.data(), probs.size(),
                            [&](int32_t token) {
                              // Only the first token is counted; -1 marks that none has come yet.
                              // Returning true lets the method finish its iteration normally.
                              if (first < 0) first = token;
                              return true;
                            },
                            sampled);
      ASSERT_TRUE(sampled);
      ASSERT_GE(first, 0);
      ++observed[static_cast<size_t>(first)];
    }
    // Pearson's statistic: squared deviations divided by the expected counts. Even the rarest
    // token, 4, is expected about 379 times in 20000 trials, enough for the chi-squared limit
    // below to apply.
    double chi = 0.0;
    for (size_t i = 0; i < 8; ++i) {
      const double e = expected[i] * kSeeds;
      chi += (observed[i] - e) * (observed[i] - e) / e;
    }
    // 7 degrees of freedom: the 0.999 quantile is 24.32.
    EXPECT_LT(chi, 24.32) << fmt::format("{}", observed);
  }
}

TEST_F(RejectionSampling, ModifiedDistributionIsTheStandardDraw) {
  auto dialog = make({{"type", "basic"}, {"temp", 1.0}, {"top-p", 1.0}, {"seed", 11}});
  auto& spd = dynamic_cast<dunmar::SpecDecDialog&>(*dialog);
  const std::vector<float> pt{0.3f, 0.1f, 0.2f, 0.05f, 0.05f, 0.2f, 0.05f, 0.05f};
  const std::vector<float> pd{0.1f, 0.3f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
  std::vector<float> r(8);
  float sum = 0.0f;
  // What the target has beyond the draft: 0.2 for token 0 and 0.1 each for tokens 2 and 5, the
  // rest cut to zero. Divided by the sum of 0.4 this gives 0.5, 0.25 and 0.25.
  for (size_t i = 0; i < 8; ++i) sum += r[i] = std::max(0.0f, pt[i] - pd[i]);
  for (float& x : r) x /= sum;
  for (int draw = 0; draw < 200; ++draw) {
    // The copy must be taken before the call below, which advances the sampler's own generator.
    std::mt19937 copy = spd.targetSampler->rng;
    std::discrete_distribution<int> standard(r.begin(), r.end());
    EXPECT_EQ(spd.sampleFromModifiedDist(pt.data(), 8, pd.data(), 8), standard(copy));
    // Equal generators show that the method used exactly as much randomness as the standard draw,
    // so later draws stay reproducible as well.
    EXPECT_EQ(spd.targetSampler->rng, copy);
  }
}

// A greedy target checks the drafts against its own picks, row by row: the drafts up to the
// first that differs, then its pick there (or, all accepted, its pick after the last).
TEST_F(RejectionSampling, GreedyTargetKeepsTheDraftsItWouldPick) {
  auto dialog = make({{"type", "basic"}, {"top-k", 1}});
  auto& spd = dynamic_cast<dunmar::SpecDecDialog&>(*dialog);
  // The expectations below hold only for a greedy sampler, so the test stops if "top-k" 1 did not
  // make it one.
  ASSERT_TRUE(spd.targetSampler->greedy);
  // The target's rows pick 3, 5, 1 and 6.
  const std::vector<int32_t> picks{3, 5, 1, 6};
  std::vector<float> logits;
  // The pick gets 2.0 and the others at most 0.7, so each row has one clear maximum.
  for (const int32_t pick : picks)
    for (int32_t v = 0; v < 8; ++v) logits.push_back(v == pick ? 2.0f : 0.1f * static_cast<float>(v));
  struct Case {
    const char* what;
    std::vector<int32_t> drafted;
    std::vector<int32_t> emitted;
  };
  // Each list ends with the target's own pick. For drafts 3, 1, 1 the first matches, the second
  // row picks 5, and the third draft is not considered: 3, 5.
  const Case cases[] = {
      {"all accepted", {3, 5, 1}, {3, 5, 1, 6}},
      {"the first differs", {4, 5, 1}, {3}},
      {"the second differs", {3, 1, 1}, {3, 5}},
      {"the last differs", {3, 5, 6}, {3, 5, 1}},
      {"one draft, accepted", {3}, {3, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Row i judges draft i, and one further row gives the pick after the last draft. A single
    // draft therefore uses only the first 2 of the 4 rows.
    const size_t rows = c.drafted.size() + 1;
    dunmar::Tensor target;
    target.data = logits.data();
    target.type = dunmar::Tensor::FLOAT_32;
    target.count = rows * 8;
    target.dims = {static_cast<uint32_t>(rows), 8};
    // A greedy draft's rows put all mass on its drafts.
    std::vector<float> probs(c.drafted.size() * 8, 0.0f);
    for (size_t i = 0; i < c.drafted.size(); ++i) probs[i * 8 + static_cast<size_t>(c.drafted[i])] = 1.0f;
    std::vector<int32_t> emitted;
    bool sampled = false;
    const size_t n = spd.rejectionSampling(c.drafted.data(), c.drafted.size(), target, probs.data(), probs.size(),
                                           [&](int32_t token) {
                                             emitted.push_back(token);
                                             return true;
                                           },
                                           sampled);
    EXPECT_TRUE(sampled);
    EXPECT_EQ(emitted, c.emitted);
    // The returned number counts the target's own pick too, so it is never the number of accepted
    // drafts alone.
    EXPECT_EQ(n, c.emitted.size());
  }
}

TEST_F(SpecDec, FixedSeedReproducesARun) {
  const json target{{"seed", 8}, {"eos-at", {P + 30}}};
  // The draft differs on part of the contexts, so the runs pass through rejections, whose
  // replacement draws must be repeatable too.
  json draft{{"seed", 8}, {"differ", 0.4}};
  std::vector<Answer> runs;
  for (int i = 0; i < 2; ++i) {
    json cfg = config(target, draft);
    // Each sampler has a fixed seed of its own. At temperature 0.8 the drawing is truly random, so
    // the runs agree only if both generators are used in the same order.
    cfg["sampler"] = json::array({json{{"type", "basic"}, {"temp", 0.8}, {"seed", 42}, {"role", "primary"}},
                                  json{{"type", "basic"}, {"temp", 0.8}, {"seed", 43}, {"role", "secondary"}}});
    // A new dialog in each round makes the samplers start again from their seeds.
    auto dialog = dunmar::Dialog::create(fixture.env(), "spd", cfg);
    runs.push_back(run(*dialog, kPrompt));
    EXPECT_TRUE(engine(*dialog, "primary").violations.empty());
  }
  // Guards against two runs that are equal only because both ended at once.
  EXPECT_GT(runs[0].pieces.size(), 1u);
  EXPECT_EQ(runs[0].pieces, runs[1].pieces);
}

}  // namespace dialog_spec_dec_test
}  // namespace
