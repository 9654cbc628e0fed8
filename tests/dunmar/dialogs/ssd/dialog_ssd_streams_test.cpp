// The "ssd-q1" dialog with several streams over a sequence-model engine that checks every row
// of the tiled mask: each stream is the greedy continuation of its first token, ended streams
// are delivered whole, and the query ends on the stop flag or a declined piece.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "dunmar/common/Env.hpp"
#include "dunmar/dialogs/ssd/SelfSpecDecDialog.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/ScriptedEngine.hpp"

namespace {
namespace dialog_ssd_streams_test {

namespace Sentence = dunmar::Sentence;
using dunmar::SelfSpecDecDialog;
using nlohmann::json;
using tevra::test::ScriptedEngine;
using Piece = std::pair<std::string, Sentence::Code>;
using Pieces = std::vector<Piece>;

// Six ids, matched by P below. The constant is const, so each test hands `process` its own copy.
const std::vector<int32_t> kPrompt{20, 21, 22, 23, 24, 25};
// Must equal kPrompt.size(): `continuation` skips this many cache entries, the "eos-at" positions
// count from it, and the embedding test sizes its row buffer with it. A longer or shorter prompt
// needs P changed as well.
constexpr uint64_t P = 6;
// One constant feeds the engine's forecast prefix, the dialog's "forecast-prefix" and the engine's
// "restore-count", so the three stay in step when it changes.
constexpr uint64_t F = 16;

class SsdStreams : public ::testing::Test {
 protected:
  tevra::test::DialogFixture fixture;

  // Builds the base config for two streams, then lets `keys` override or extend it. `quant` goes
  // to two places that have to agree: the dialog's "prefix-quant" and, added to F, the engine's
  // "restore-count", so quant 3 gives 16 + 3 = 19.
  json config(const json& model, const json& keys, uint64_t quant = 0, bool embeddings = false) const {
    json c = fixture.sequenceConfig("ssd-q1", model, nullptr, 512);
    c["engine"][0]["forecast"] = {{"prefix", F}, {"accuracy", 0.5}, {"seed", 2}};
    c["engine"][0]["restore-count"] = F + quant;
    if (embeddings) {
      c["engine"][0]["input-type"] = 2;
      // Eight bytes per row is the stride EmbeddingInput uses when it lays out its prompt rows.
      c["engine"][0]["row-bytes"] = 8;
    }
    c["forecast-prefix"] = F;
    c["prefix-quant"] = quant;
    c["n-streams"] = 2;
    // Runs last so that a caller's key wins over the defaults above, as when `firstTokens` passes
    // "n-streams" 1 or another test passes 4.
    for (const auto& [key, value] : keys.items()) c[key] = value;
    return c;
  }

  // The factory returns the base type, while the tests read members of the derived one such as
  // m_busy and m_cancel. Ownership moves from the base pointer to the returned one.
  std::unique_ptr<SelfSpecDecDialog> make(const json& c) {
    std::unique_ptr<dunmar::Dialog> dialog = dunmar::Dialog::create(fixture.env(), "ssd", c);
    return std::unique_ptr<SelfSpecDecDialog>(dynamic_cast<SelfSpecDecDialog*>(dialog.release()));
  }

  static ScriptedEngine& engine(dunmar::Dialog& dialog) {
    return dynamic_cast<ScriptedEngine&>(*dunmar::DialogTestAccess::engines(dialog).at("primary"));
  }

  // Records each piece before deciding on it, so a declined piece still shows up in `pieces`. A
  // negative `accept` takes everything; otherwise the piece numbered `accept` is the first one
  // declined. With 1, the first call decrements to 0 and returns false. `pieces` is held by
  // reference and must outlive the query.
  static dunmar::Dialog::TextCallback collect(Pieces& pieces, int accept = -1) {
    return [&pieces, accept](const std::string& text, Sentence::Code code) mutable {
      pieces.emplace_back(text, code);
      return accept < 0 || --accept > 0;
    };
  }

  // The greedy answer's ids after the prompt and `first`, the end token included.
  std::vector<int32_t> continuation(const json& model, int32_t first) {
    // A plain "basic" dialog over the same model serves as the reference, so the expected text
    // doesn't depend on the speculative code under test.
    auto basic = dunmar::Dialog::create(fixture.env(), "reference", fixture.sequenceConfig("basic", model, nullptr, 512));
    std::vector<int32_t> tokens = kPrompt;
    tokens.push_back(first);
    EXPECT_TRUE(basic->process(tokens, [](const std::string&, Sentence::Code) { return true; }));
    // Skipping P entries drops the prompt but keeps `first`, which was appended to the input and
    // so opens the stream's text. The end token is sampled but never fed back to the engine, so it
    // isn't in the cache and is added by hand.
    std::vector<int32_t> ids(engine(*basic).cache.begin() + P, engine(*basic).cache.end());
    ids.push_back(tevra::test::kEosToken);
    return ids;
  }

  // The prompt row's `n` best tokens, as the plain model ranks them.
  std::vector<int32_t> firstTokens(const json& model, size_t n = 2) {
    // Drives the engine directly instead of running a query, on a dialog of its own, so the cache
    // of the dialog under test stays untouched.
    auto dialog = make(config(model, {{"n-streams", 1}}));
    ScriptedEngine& e = engine(*dialog);
    dunmar::Tensor logits;
    e.process(kPrompt, logits, false);
    std::vector<std::pair<float, int32_t>> ranked;
    const auto* row = static_cast<const float*>(logits.data);
    for (int32_t i = 0; i < 97; ++i) ranked.emplace_back(row[i], i);
    // Descending by logit; on equal logits the larger id comes first, since the pairs compare
    // their second member next.
    std::sort(ranked.begin(), ranked.end(), std::greater<>());
    std::vector<int32_t> best;
    for (size_t i = 0; i < n; ++i) best.push_back(ranked[i].second);
    return best;
  }
};

// Runs with and without a quantized prefix. Both streams' texts must equal what the reference
// dialog gives for the two best first tokens, and the engine must report no mask violations.
TEST_F(SsdStreams, EachStreamIsTheGreedyContinuationOfItsFirstToken) {
  for (const uint64_t quant : {uint64_t{0}, uint64_t{3}}) {
    SCOPED_TRACE(quant);
    const json model{{"seed", 13}, {"eos-at", {P + 30}}};
    const std::vector<int32_t> first = firstTokens(model);
    auto dialog = make(config(model, {{"branches", json::parse("[[3], [2, 1]]")}}, quant));
    std::vector<std::string> expected;
    for (const int32_t token : first) {
      expected.push_back(dunmar::DialogTestAccess::tokenizer(*dialog)->decode(continuation(model, token)) + "\n");
    }
    // The call record is static and shared by the engines, so the calls made while computing the
    // expected texts have to go before the steps are counted.
    ScriptedEngine::clearCalls();
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    ASSERT_TRUE(dialog->process(prompt, collect(pieces)));
    EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2], (Piece{"\n", Sentence::END}));
    std::vector<std::string> texts{pieces[0].first, pieces[1].first};
    // Streams are delivered as they end, which need not be the order of their first tokens, so
    // both sides are sorted before comparing.
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(pieces[0].second, Sentence::CONTINUE);
    EXPECT_EQ(pieces[1].second, Sentence::CONTINUE);
    // Steps of both streams, then (the first one having ended) of one alone.
    std::vector<size_t> sizes;
    for (const std::string& call : ScriptedEngine::calls()) {
      if (call.rfind("primary.processTree(", 0) != 0) continue;
      const size_t tokensEnd = call.find("],[");
      // The token list is printed first in the call, so the commas before its closing "],[" plus
      // one give its length: six tokens have five commas.
      sizes.push_back(static_cast<size_t>(std::count(call.begin(), call.begin() + static_cast<ptrdiff_t>(tokensEnd), ',')) + 1);
    }
    ASSERT_FALSE(sizes.empty());
    // With these branches the first step takes 3 tokens per stream and later steps 24, so two live
    // streams give 6 and then 48.
    EXPECT_EQ(sizes.front(), 2u * 3u);
    EXPECT_EQ(sizes[1], 2u * 24u);
    EXPECT_EQ(sizes.back(), 24u) << fmt::format("{}", sizes);
    EXPECT_FALSE(dialog->m_busy.load());
  }
}

// Two and four streams share each step: every stream is the greedy continuation of its first
// token. The report keeps the tokens per engine step.
TEST_F(SsdStreams, EveryStreamOfTwoOrFourIsTheGreedyContinuationOfItsFirstToken) {
  const json model{{"seed", 13}, {"eos-at", {P + 30}}};
  for (const size_t n : {size_t{2}, size_t{4}}) {
    SCOPED_TRACE(n);
    const std::vector<int32_t> first = firstTokens(model, n);
    auto dialog = make(config(model, {{"branches", json::parse("[[3], [2, 1]]")}, {"n-streams", n}}));
    std::vector<std::string> expected;
    size_t tokens = 0;
    for (const int32_t token : first) {
      const std::vector<int32_t> ids = continuation(model, token);
      tokens += ids.size();
      expected.push_back(dunmar::DialogTestAccess::tokenizer(*dialog)->decode(ids) + "\n");
    }
    ScriptedEngine::clearCalls();
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    ASSERT_TRUE(dialog->process(prompt, collect(pieces)));
    EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
    ASSERT_EQ(pieces.size(), n + 1);
    EXPECT_EQ(pieces.back(), (Piece{"\n", Sentence::END}));
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(pieces[i].second, Sentence::CONTINUE);
      texts.push_back(pieces[i].first);
    }
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
    size_t steps = 0;
    // A prefix test that adds 1 per tree call. The first step is a tree call too and counts in the
    // ratio below.
    for (const std::string& call : ScriptedEngine::calls()) steps += call.rfind("primary.processTree(", 0) == 0;
    ASSERT_GT(steps, 0u);
    // The stream count is part of the key because a repeated key would overwrite the value of the
    // previous round. 60 tokens in 10 steps would be reported as 6.00.
    RecordProperty("streams_" + std::to_string(n) + "_tokens_per_step", fmt::format("{:.2f}", static_cast<double>(tokens) / steps));
  }
}

TEST_F(SsdStreams, QueriesThatSelectNoStreamOrStop) {
  const json model{{"seed", 13}, {"eos-at", {P + 30}}};
  {
    // No first token is that probable.
    auto dialog = make(config(model, {{"p-threshold", 0.9999}}));
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    EXPECT_TRUE(dialog->process(prompt, collect(pieces)));
    EXPECT_EQ(pieces, (Pieces{{"\n", Sentence::END}}));
  }
  {
    // The stop flag set during the first step.
    auto dialog = make(config(model, json::object()));
    SelfSpecDecDialog* raw = dialog.get();
    int calls = 0;
    engine(*dialog).onProcess = [raw, &calls] {
      // Call 0 is the prompt, call 1 the first step. The query still returns true and closes with
      // END, but delivers no stream text.
      if (calls++ == 1) raw->m_cancel.store(true);
    };
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    EXPECT_TRUE(dialog->process(prompt, collect(pieces)));
    EXPECT_EQ(pieces, (Pieces{{"\n", Sentence::END}}));
  }
  {
    // A declined stream text ends the query: nothing more, no END.
    auto dialog = make(config(model, json::object()));
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    EXPECT_TRUE(dialog->process(prompt, collect(pieces, 1)));
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].second, Sentence::CONTINUE);
    EXPECT_FALSE(dialog->m_busy.load());
  }
  {
    // Streams whose first sampled token ends them are delivered before any tree step.
    const json short_{{"seed", 13}, {"eos-at", {P + 1}}};
    const std::vector<int32_t> first = firstTokens(short_);
    auto dialog = make(config(short_, json::object()));
    ScriptedEngine::clearCalls();
    Pieces pieces;
    std::vector<int32_t> prompt = kPrompt;
    EXPECT_TRUE(dialog->process(prompt, collect(pieces)));
    Pieces expected;
    for (const int32_t token : first) {
      const std::vector<int32_t> ids{token, tevra::test::kEosToken};
      expected.emplace_back(dunmar::DialogTestAccess::tokenizer(*dialog)->decode(ids) + "\n", Sentence::CONTINUE);
    }
    expected.emplace_back("\n", Sentence::END);
    // Compared unsorted: both streams end in the same step and come out in the rank order of their
    // first tokens.
    EXPECT_EQ(pieces, expected);
    size_t trees = 0;
    for (const std::string& call : ScriptedEngine::calls()) trees += call.rfind("primary.processTree(", 0) == 0;
    EXPECT_EQ(trees, 1u);  // the first step only
  }
  {
    // A query entering past its prompt finds no logits and no stream.
    auto dialog = make(config(model, json::object()));
    // Setting the state by hand makes `process` skip the prompt phase, which is where the logits
    // for choosing first tokens come from.
    dunmar::DialogTestAccess::pausedQuery(*dialog).setState(dunmar::ProcessState::kBeforeFirstStep);
    Pieces pieces;
    std::vector<int32_t> tokens{30};
    EXPECT_TRUE(dialog->process(tokens, collect(pieces)));
    EXPECT_EQ(pieces, (Pieces{{"\n", Sentence::END}}));
  }
}

TEST_F(SsdStreams, EmbeddingInput) {
  const json model{{"seed", 13}, {"eos-at", {P + 30}}};
  const std::vector<int32_t> first = firstTokens(model);
  std::vector<uint8_t> rows(P * 8, 0);
  // Each 8-byte row carries the token id in its first four bytes and zeros after it, which lets
  // the sequence model see the same prompt as in the token tests.
  for (size_t i = 0; i < P; ++i) std::memcpy(rows.data() + i * 8, &kPrompt[i], sizeof(int32_t));
  {
    // Without a converter each stream's first token, then END.
    auto dialog = make(config(model, json::object(), 0, true));
    Pieces pieces;
    std::vector<uint8_t> input = rows;
    EXPECT_TRUE(dialog->process(input, dunmar::T2ECallback(), collect(pieces)));
    // The order here is fixed, best first token first. The pieces carry BEGIN, and the closing END
    // has empty text, not a newline.
    EXPECT_EQ(pieces,
              (Pieces{{dunmar::DialogTestAccess::tokenizer(*dialog)->decode(std::vector<int32_t>{first[0]}) + "\n",
                       Sentence::BEGIN},
                      {dunmar::DialogTestAccess::tokenizer(*dialog)->decode(std::vector<int32_t>{first[1]}) + "\n",
                       Sentence::BEGIN},
                      {"", Sentence::END}}));
  }
  {
    auto dialog = make(config(model, json::object(), 0, true));
    std::vector<std::string> expected;
    for (const int32_t token : first) {
      expected.push_back(dunmar::DialogTestAccess::tokenizer(*dialog)->decode(continuation(model, token)) + "\n");
    }
    // Writes generated tokens in the same layout as the prompt rows. The row is cleared first so
    // that no stale bytes follow the id, and the streams then match the reference computed from
    // token input.
    const dunmar::T2ECallback t2e = [](dunmar::Dialog&, int32_t token, void* row, uint32_t bytes) {
      std::memset(row, 0, bytes);
      std::memcpy(row, &token, sizeof token);
    };
    Pieces pieces;
    std::vector<uint8_t> input = rows;
    ASSERT_TRUE(dialog->process(input, t2e, collect(pieces)));
    EXPECT_EQ(engine(*dialog).violations, std::vector<std::string>{});
    ASSERT_EQ(pieces.size(), 3u);
    std::vector<std::string> texts{pieces[0].first, pieces[1].first};
    std::sort(texts.begin(), texts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(texts, expected);
  }
}

}  // namespace dialog_ssd_streams_test
}  // namespace
