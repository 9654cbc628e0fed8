// The "ssd-q1" dialog generating over a sequence-model engine that reads forecast ids: the
// greedy answer is the plain dialog's for every tree shape, forecast accuracy and input kind;
// the steps, settings and commits; inputs and limits; the failures that end a query.
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "support/CapturingLogger.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_ssd_generation_test {

namespace Sentence = dunmar::Sentence;
using dunmar::SelfSpecDecDialog;
using nlohmann::json;
using tevra::test::ScriptedEngine;
using Pieces = std::vector<std::pair<std::string, Sentence::Code>>;

const std::vector<int32_t> kPrompt{20, 21, 22, 23, 24, 25};
constexpr uint64_t P = 6;
constexpr uint64_t F = 16;
constexpr size_t kRow = 8;  // bytes of one embedding row: the token id, then zeros

class SsdGeneration : public ::testing::Test {
 protected:
  tevra::test::DialogFixture fixture;
  tevra::test::CapturingLogger log{4};

  void SetUp() override { fixture.env()->addLogger(log.logger()); }

  json config(const json& model, const json& keys = json::object(), double accuracy = 1.0, uint64_t nCtx = 256,
              uint64_t quant = 0, bool embeddings = false, const json& misses = json::array()) const {
    json c = fixture.sequenceConfig("ssd-q1", model, nullptr, nCtx);
    json& engine = c["engine"][0];
    engine["forecast"] = {{"prefix", F}, {"accuracy", accuracy}, {"seed", 5}, {"miss-at", misses}};
    engine["restore-count"] = F + quant;
    if (embeddings) {
      engine["input-type"] = 2;
      engine["row-bytes"] = kRow;
    }
    c["forecast-prefix"] = F;
    c["prefix-quant"] = quant;
    for (const auto& [key, value] : keys.items()) c[key] = value;
    return c;
  }

  std::unique_ptr<SelfSpecDecDialog> make(const json& c) {
    std::unique_ptr<dunmar::Dialog> dialog = dunmar::Dialog::create(fixture.env(), "ssd", c);
    auto* ssd = dynamic_cast<SelfSpecDecDialog*>(dialog.release());
    EXPECT_NE(ssd, nullptr);
    return std::unique_ptr<SelfSpecDecDialog>(ssd);
  }

  static ScriptedEngine& engine(dunmar::Dialog& dialog) {
    return dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(dialog).at("primary"));
  }

  static dunmar::Dialog::TextCallback collect(Pieces& pieces, int accept = -1) {
    return [&pieces, accept](const std::string& text, Sentence::Code code) mutable {
      pieces.emplace_back(text, code);
      return accept < 0 || --accept > 0;
    };
  }

  static std::vector<uint8_t> rows(const std::vector<int32_t>& tokens) {
    std::vector<uint8_t> out(tokens.size() * kRow, 0);
    for (size_t i = 0; i < tokens.size(); ++i) std::memcpy(out.data() + i * kRow, &tokens[i], sizeof(int32_t));
    return out;
  }

  static dunmar::T2ECallback t2e() {
    return [](dunmar::Dialog&, int32_t token, void* row, uint32_t bytes) {
      std::memset(row, 0, bytes);
      std::memcpy(row, &token, sizeof token);
    };
  }

  // The plain dialog's answer and its engine's cache.
  Pieces reference(const json& model, std::vector<int32_t>* cache = nullptr, uint64_t nCtx = 256) {
    auto basic = dunmar::Dialog::create(fixture.env(), "reference", fixture.sequenceConfig("basic", model, nullptr, nCtx));
    Pieces pieces;
    std::vector<int32_t> tokens = kPrompt;
    EXPECT_TRUE(basic->process(tokens, collect(pieces)));
    if (cache != nullptr) *cache = engine(*basic).cache;
    return pieces;
  }

  // The histogram of the last "accepted counts" line.
  std::vector<int32_t> histogram() const {
    std::vector<int32_t> counts;
    for (const std::string& text : log.texts()) {
      const size_t at = text.find("accepted counts: [");
      if (at == std::string::npos) continue;
      counts.clear();
      size_t i = at + 18;
      while (text[i] != ']') {
        size_t used = 0;
        counts.push_back(std::stoi(text.substr(i), &used));
        i += used;
        if (text[i] == ',') i += 2;
      }
    }
    return counts;
  }
};

TEST_F(SsdGeneration, GreedyAnswerIsThePlainDialogsForEveryTreeAccuracyAndInput) {
  const json model{{"seed", 21}, {"eos-at", {P + 40}}};
  std::vector<int32_t> plainCache;
  const Pieces expected = reference(model, &plainCache);
  ASSERT_EQ(expected.size(), 41u);
  for (const char* branches : {"[[3]]", "[[3], [2, 1]]", "[[2], [2], [2]]"}) {
    for (const double accuracy : {0.0, 0.5, 1.0}) {
      for (const bool embeddings : {false, true}) {
        SCOPED_TRACE(fmt::format("{} accuracy {} embeddings {}", branches, accuracy, embeddings));
        log.clear();
        auto dialog = make(config(model, {{"branches", json::parse(branches)}}, accuracy, 256, 0, embeddings));
        Pieces pieces;
        bool result = false;
        if (embeddings) {
          std::vector<uint8_t> prompt = rows(kPrompt);
          result = dialog->process(prompt, t2e(), collect(pieces));
        } else {
          std::vector<int32_t> prompt = kPrompt;
          result = dialog->process(prompt, collect(pieces));
        }
        EXPECT_TRUE(result);
        EXPECT_EQ(pieces, expected);
        ScriptedEngine& e = engine(*dialog);
        EXPECT_EQ(e.violations, std::vector<std::string>{});
        // The cache: the prefix, then what the plain dialog holds.
        ASSERT_GE(e.cache.size(), F);
        EXPECT_EQ(std::vector<int32_t>(e.cache.begin() + F, e.cache.end()), plainCache);
        EXPECT_EQ(dialog->counters().nPast, e.cache.size());
        EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
        EXPECT_FALSE(dialog->m_busy.load());
        const std::vector<int32_t> counts = histogram();
        ASSERT_EQ(counts.size(), dialog->m_nLevels + 1);
        const int32_t steps = std::accumulate(counts.begin(), counts.end(), 0);
        if (!embeddings && steps > 0) {
          // Tokens per tree step, kept in the test report (the plain dialog makes 1).
          int32_t tokens = 0;
          for (size_t i = 0; i < counts.size(); ++i) tokens += static_cast<int32_t>(i + 1) * counts[i];
          std::string shape;
          for (const char* c = branches; *c; ++c)
            if (*c >= '0' && *c <= '9') shape += *c;
          RecordProperty(fmt::format("tokens_per_step_{}_accuracy_{}", shape, static_cast<int>(accuracy * 100)),
                         fmt::format("{:.2f}", static_cast<double>(tokens) / steps));
        }
        if (accuracy == 1.0) {
          // Nearly every step takes the whole depth (a child never repeats its parent's
          // token, so a repeated token cuts a step short).
          EXPECT_GT(counts.back(), 3 * (steps - counts.back())) << fmt::format("{}", counts);
        }
      }
    }
  }
}

// Settings and steps: {"kv-prefix-skip": F}, then the prompt (offset n), the first step
// (offset 1, 1 + L positions) and tree steps (offset N, N + N x L positions over the map);
// with a prefix quant of 4 the cache holds 20 prefix entries and n-past counts them.
TEST_F(SsdGeneration, StepsSettingsAndCommits) {
  const json model{{"seed", 4}, {"eos-at", {P + 12}}};
  auto dialog = make(config(model, {{"branches", json::parse("[[3], [2, 1]]")}}, 1.0, 256, 4));
  EXPECT_EQ(dialog->counters().nPast, F + 4);
  ScriptedEngine::clearCalls();
  Pieces pieces;
  std::vector<int32_t> prompt = kPrompt;
  ASSERT_TRUE(dialog->process(prompt, collect(pieces)));
  ScriptedEngine& e = engine(*dialog);
  EXPECT_EQ(e.violations, std::vector<std::string>{});
  std::vector<std::string> steps;
  for (const std::string& call : ScriptedEngine::calls()) {
    if (call.rfind("primary.set(", 0) == 0) steps.push_back(call);
    if (call.rfind("primary.process(", 0) == 0) {
      steps.push_back(fmt::format("process {}", std::count(call.begin(), call.end(), ',') + 1));
    }
    if (call.rfind("primary.processTree(", 0) == 0) {
      const std::string map = fmt::format("{}", dialog->m_attentionMap);
      EXPECT_NE(call.find(map.substr(1, map.size() - 2)), std::string::npos) << call;
      steps.push_back("tree");
    }
  }
  ASSERT_GE(steps.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 7),
            (std::vector<std::string>{"primary.set({\"kv-prefix-skip\":16})", "primary.set({\"kv-prefix-offset\":6})",
                                      "process 6", "primary.set({\"kv-prefix-offset\":1})", "process 3",
                                      "primary.set({\"kv-prefix-offset\":8})", "tree"}));
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "tree"), static_cast<long>(steps.size() - 6));
  // n-past: the prefix and quant, the prompt, the first token, then every kept position; the
  // answer's last token (the end token) is pending.
  EXPECT_EQ(dialog->counters().nPast, F + 4 + P + (pieces.size() - 1));
  EXPECT_EQ(dialog->counters().nPast, e.cache.size());
}

// Branches [[3], [2, 1]] with a sampler that is not greedy (but as sharp): steps accepting 1,
// 2, 2 and 3 tokens, the last of them the end token.
TEST_F(SsdGeneration, AcceptanceSummary) {
  const json model{{"seed", 8}, {"eos-at", {15}}};
  json c = config(model, {{"branches", json::parse("[[3], [2, 1]]")}}, 1.0, 256, 0, false,
                  json::parse("[[7, 0], [8, 1], [10, 1]]"));
  c["sampler"]["temp"] = 0.05;
  auto dialog = make(c);
  Pieces pieces;
  std::vector<int32_t> prompt = kPrompt;
  ASSERT_TRUE(dialog->process(prompt, collect(pieces)));
  EXPECT_EQ(dialog->counters().nGenerated, 10u);
  EXPECT_TRUE(log.logged("SSD{draft:2, branch:[[3], [2, 1]], greedy:false}: accepted counts: [1, 2, 1], accept "
                         "rate = 2.25 tokens/iteration"))
      << fmt::format("{}", log.texts());
  EXPECT_FLOAT_EQ(dunmar::DialogTestAccess::kpis(*dialog).acceptanceRate, 2.25f);
  EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
}

// The first token is an end token, the callback declines the first token, the callback
// declines inside a step (the tokens past the last one delivered leave the cache).
TEST_F(SsdGeneration, EarlyEnds) {
  {
    auto dialog = make(config({{"seed", 2}, {"eos-at", {P}}}));
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    ScriptedEngine::clearCalls();
    EXPECT_TRUE(dialog->process(prompt, collect(pieces)));
    EXPECT_EQ(pieces, (Pieces{{"", Sentence::END}}));
    EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).prompt.count, 0u);
    EXPECT_EQ(dialog->counters().nPast, F + P);
  }
  {
    auto dialog = make(config({{"seed", 2}}));
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    EXPECT_TRUE(dialog->process(prompt, collect(pieces, 1)));
    EXPECT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].second, Sentence::BEGIN);
    EXPECT_EQ(dunmar::DialogTestAccess::kpis(*dialog).prompt.count, 0u);
    EXPECT_FALSE(dialog->m_busy.load());
  }
  const json model{{"seed", 2}, {"eos-at", {P + 30}}};
  const Pieces full = reference(model);
  for (const int accept : {3, 5, 6, 9}) {
    SCOPED_TRACE(accept);
    auto dialog = make(config(model, {{"branches", json::parse("[[2], [2], [2]]")}}));
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    EXPECT_TRUE(dialog->process(prompt, collect(pieces, accept)));
    EXPECT_EQ(pieces, Pieces(full.begin(), full.begin() + accept));
    // The last delivered token waits, as after the plain dialog's answer.
    ScriptedEngine& e = engine(*dialog);
    EXPECT_EQ(e.cache.size(), F + P + static_cast<size_t>(accept) - 1);
    EXPECT_EQ(dialog->counters().nPast, e.cache.size());
    EXPECT_EQ(e.violations, std::vector<std::string>{});
  }
}

TEST_F(SsdGeneration, InputKindsAndEmbeddingRows) {
  const json model{{"seed", 2}, {"eos-at", {P + 8}}};
  {
    auto dialog = make(config(model, json::object(), 1.0, 256, 0, true));
    std::vector<int32_t> tokens = kPrompt;
    Pieces pieces;
    EXPECT_FALSE(dialog->process(tokens, collect(pieces)));
    EXPECT_TRUE(log.logged("Input type for model is not tokens."));
    // Bytes that are not whole rows.
    std::vector<uint8_t> ragged = rows(kPrompt);
    ragged.pop_back();
    EXPECT_FALSE(dialog->process(ragged, t2e(), collect(pieces)));
    EXPECT_EQ(pieces, (Pieces{{"", Sentence::ABORT}}));
    EXPECT_EQ(dialog->m_lastError, "Input is not an multiple for the embedding Length");
    EXPECT_TRUE(log.logged(fmt::format("Input is wrong expected {} and found {}.", kRow * P, kRow * P - 1)));
  }
  {
    auto dialog = make(config(model));
    std::vector<uint8_t> embeddings = rows(kPrompt);
    Pieces pieces;
    EXPECT_FALSE(dialog->process(embeddings, t2e(), collect(pieces)));
    EXPECT_TRUE(log.logged("Input type for model is not embeddings."));
    EXPECT_TRUE(pieces.empty());
  }
  {
    json c = config(model, json::object(), 1.0, 256, 0, true);
    c["engine"][0]["refuse-eos"] = true;
    auto dialog = make(c);
    std::vector<uint8_t> embeddings = rows(kPrompt);
    Pieces pieces;
    EXPECT_FALSE(dialog->process(embeddings, t2e(), collect(pieces)));
    EXPECT_TRUE(log.logged("Failed to set the eos token embedding."));
    EXPECT_TRUE(pieces.empty());
    // The end token's row went to the engine.
    ASSERT_EQ(engine(*dialog).eosEmbeddings.size(), 1u);
    int32_t eos = -1;
    std::memcpy(&eos, engine(*dialog).eosEmbeddings[0].data(), sizeof eos);
    EXPECT_EQ(eos, tevra::test::kEosToken);
  }
  {
    // Without a converter the first token closes the answer.
    auto dialog = make(config(model, json::object(), 1.0, 256, 0, true));
    std::vector<uint8_t> embeddings = rows(kPrompt);
    Pieces pieces;
    EXPECT_TRUE(dialog->process(embeddings, dunmar::T2ECallback(), collect(pieces)));
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].second, Sentence::BEGIN);
    EXPECT_EQ(pieces[1], (std::pair<std::string, Sentence::Code>{"", Sentence::END}));
  }
}

// Room for the prompt but not the first step, for the first step but not a tree step, and
// none for the prompt: a warning and tevra::ContextLimitException.
TEST_F(SsdGeneration, FullContext) {
  const json model{{"seed", 2}};
  struct Case {
    uint64_t nCtx;
    size_t pieces;
    std::string warning;
  };
  const std::vector<Case> cases{
      {21, 0, "Context limit exceeded (16 + 6 > 21)"},
      {23, 1, "Context limit exceeded (22 + 2 > 23)"},
      {30, 2, "Context limit exceeded (23 + 8 > 30)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nCtx);
    log.clear();
    auto dialog = make(config(model, json::object(), 1.0, c.nCtx));
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    EXPECT_THROW(dialog->process(prompt, collect(pieces)), tevra::ContextLimitException);
    EXPECT_EQ(pieces.size(), c.pieces);
    EXPECT_TRUE(log.logged(c.warning)) << fmt::format("{}", log.texts());
    EXPECT_EQ(dunmar::DialogTestAccess::pausedQuery(*dialog).state(), dunmar::ProcessState::kNone);
  }
}

// A failed commit, a row that samples nothing and a failed step end the query through the
// abort at once: no piece after ABORT, false, and the next query refused.
TEST_F(SsdGeneration, FailuresEndTheQueryAtOnce) {
  const json model{{"seed", 2}, {"eos-at", {P + 30}}};
  struct Case {
    const char* name;
    std::function<void(ScriptedEngine&)> inject;
    std::string error;
  };
  const std::vector<Case> cases{
      {"commit of a tree step", [](ScriptedEngine& e) { e.failKvCall = 3; }, "KV update failed"},
      {"commit of the prompt", [](ScriptedEngine& e) { e.failKvCall = 0; }, "KV update failed"},
      {"no token at the prompt", [](ScriptedEngine& e) { e.emptyLogitsCall = 0; },
       "Sampling failed: the sampler returned no token."},
      {"no token in a tree step", [](ScriptedEngine& e) { e.emptyLogitsCall = 3; },
       "Sampling failed: the sampler returned no token."},
      {"no token after the first step", [](ScriptedEngine& e) { e.emptyLogitsCall = 1; },
       "Sampling failed: the sampler returned no token."},
      {"a tree step fails", [](ScriptedEngine& e) { e.failCall = 2; }, "engine processing failed"},
      {"the first step fails", [](ScriptedEngine& e) { e.failCall = 1; }, "initial inference for SSD pipeline failed"},
      {"the prompt fails", [](ScriptedEngine& e) { e.failCall = 0; }, "engine prompt processing failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = make(config(model));
    c.inject(engine(*dialog));
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    EXPECT_FALSE(dialog->process(prompt, collect(pieces)));
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back(), (std::pair<std::string, Sentence::Code>{"", Sentence::ABORT}));
    EXPECT_EQ(std::count_if(pieces.begin(), pieces.end(), [](const auto& p) { return p.second == Sentence::ABORT; }),
              1);
    EXPECT_EQ(dialog->m_lastError, c.error);
    Pieces later;
    prompt = kPrompt;
    EXPECT_FALSE(dialog->process(prompt, collect(later)));
    EXPECT_TRUE(later.empty());
  }
}

}  // namespace dialog_ssd_generation_test
}  // namespace
