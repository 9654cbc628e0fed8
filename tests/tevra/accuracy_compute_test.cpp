// The perplexity evaluation over an engine-level dialog with a scripted engine handing out
// given logits for every position: the scores against a double-precision reference, the
// windows, chunks, commits and resets the engine sees, the refusals, and the table path
// scoring as the token path does.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "Accuracy.hpp"
#include "dunmar/dialog/Dialog.hpp"
#include "support/AccuracyFixtures.hpp"
#include "support/DialogFixtures.hpp"
#include "support/DialogTestAccess.hpp"
#include "support/Exception.hpp"
#include "support/LutEncoder.hpp"
#include "support/ScriptedEngine.hpp"

namespace tevra::test {
namespace {
namespace accuracy_compute_test {

using nlohmann::json;
using Rows = std::vector<std::vector<float>>;

constexpr uint32_t kEmbd = 4;

std::vector<float> randomRow(uint32_t vocab, std::mt19937_64& random) {
  std::uniform_real_distribution<float> logit(-6.0f, 6.0f);
  std::vector<float> row(vocab);
  for (float& x : row) x = logit(random);
  return row;
}

// The rows a scripted engine hands out over the fed positions of every window, in order.
Rows rowsFor(const std::vector<int32_t>& tokens, uint32_t window, const std::function<std::vector<float>(int32_t)>& row) {
  Rows rows;
  for (size_t start = 0; window > 0 && start + window <= tokens.size(); start += window) {
    for (uint32_t j = 0; j + 1 < window; ++j) rows.push_back(row(tokens[start + j + 1]));
  }
  return rows;
}

// exp of the mean negative log-probability of each window position's next token, in double.
double referencePerplexity(const std::vector<int32_t>& tokens, uint32_t window, const Rows& rows) {
  double sum = 0;
  size_t count = 0;
  for (size_t start = 0; start + window <= tokens.size(); start += window) {
    for (uint32_t j = 0; j + 1 < window; ++j, ++count) {
      const std::vector<float>& row = rows[count];
      double total = 0;
      for (float x : row) total += std::exp(static_cast<double>(x));
      sum -= row[static_cast<size_t>(tokens[start + j + 1])] - std::log(total);
    }
  }
  return std::exp(sum / static_cast<double>(count));
}

class AccuracyCompute : public ::testing::Test {
 protected:
  void SetUp() override {
    registerLutEncoder();
    ScriptedEngine::clearCalls();
  }
  // Later tests of the same process build the shipped "lut" encoder.
  void TearDown() override { unregisterLutEncoder(); }

  // A basic dialog of context size `window` and `vocab` ids over one scripted engine handing
  // out `rows`; `encoderType` gives it a table encoder of that element type, whose rows the
  // engine takes as its input unchanged.
  std::unique_ptr<dunmar::Dialog> make(uint32_t window, uint32_t vocab, const Rows& rows,
                                       const std::string& encoderType = "") {
    json config = fixture.config();
    config["context"] = {{"size", window}, {"n-vocab", vocab}, {"n-embd", kEmbd}, {"bos-token", 0},
                         {"eos-token", vocab - 1}};
    config["engine"]["position-logits"] = rows;
    if (!encoderType.empty()) {
      const size_t width = encoderType == kF32 ? 4 : 1;
      config["encoder"] = {{"type", "lut"}, {"context", {{"embedding-datatype", encoderType}}}, {"rows", vocab}, {"width", kEmbd}};
      config["engine"]["tensor-param"] = {{"datatype", encoderType}, {"scale", 1.0}, {"offset", 0}, {"bytes", width}};
      config["engine"]["row-bytes"] = kEmbd * width;
    }
    auto dialog = dunmar::Dialog::create(fixture.env(), "dialog0", config);
    ScriptedEngine::clearCalls();
    return dialog;
  }
  static ScriptedEngine& engineOf(dunmar::Dialog& dialog) {
    return dynamic_cast<ScriptedEngine&>(*dialog.getEngine("primary"));
  }
  // The calls the dialog's own reset makes on the engine.
  static std::vector<std::string> resetCalls(dunmar::Dialog& dialog) {
    ScriptedEngine::clearCalls();
    dialog.reset();
    auto calls = ScriptedEngine::calls();
    ScriptedEngine::clearCalls();
    return calls;
  }

  static constexpr const char* kF32 = "QNN_DATATYPE_FLOAT_32";
  static constexpr const char* kU8 = "QNN_DATATYPE_UFIXED_POINT_8";

  DialogFixture fixture;
};

TEST_F(AccuracyCompute, ScoresEachWindowPositionAgainstTheNextToken) {
  struct Case {
    const char* name;
    uint32_t window;
    uint32_t vocab;
    size_t tokens;
    const char* logits;  // "uniform", "one-hot" on the next token, "random"
  };
  const Case cases[] = {
      {"uniform gives the vocabulary size", 6, 10, 6, "uniform"},
      {"one-hot on the next token gives 1", 5, 7, 17, "one-hot"},
      {"random rows, one window", 8, 9, 8, "random"},
      {"random rows, two windows and a tail", 5, 12, 2 * 5 + 3, "random"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(c.tokens);
    const std::vector<int32_t> tokens = seededIds(c.tokens, c.vocab, 7);
    const std::string kind = c.logits;
    const Rows rows = rowsFor(tokens, c.window, [&](int32_t next) {
      if (kind == "uniform") return std::vector<float>(c.vocab, 0.5f);
      if (kind == "random") return randomRow(c.vocab, random);
      std::vector<float> row(c.vocab, 0.0f);
      row[static_cast<size_t>(next)] = 200.0f;
      return row;
    });
    auto dialog = make(c.window, c.vocab, rows);
    float perplexity = 0;
    ASSERT_EQ(Accuracy::computeFromTokens(*dialog, "primary", tokens, perplexity), 0);
    if (kind == "uniform") {
      EXPECT_FLOAT_EQ(perplexity, static_cast<float>(c.vocab));
    } else if (kind == "one-hot") {
      EXPECT_EQ(perplexity, 1.0f);
    }
    EXPECT_NEAR(perplexity, referencePerplexity(tokens, c.window, rows), 1e-5 * perplexity);
    // Every row was used once: the scored positions are the fed ones.
    EXPECT_EQ(engineOf(*dialog).positionPos, rows.size());
  }
}

// Two whole windows of 6 and a tail of 5: each window's first five tokens in one step, the
// engine reset before the first window and after each one, then the dialog reset.
TEST_F(AccuracyCompute, RunsWholeWindowsEachFromAnEmptyCache) {
  const std::vector<int32_t> tokens = seededIds(2 * 6 + 5, 6, 3);
  auto dialog = make(6, 6, {std::vector<float>(6, 0.0f)});
  const std::vector<std::string> tail = resetCalls(*dialog);
  float perplexity = 0;
  ASSERT_EQ(Accuracy::computeFromTokens(*dialog, "primary", tokens, perplexity), 0);
  std::vector<std::string> expected = {
      "primary.reset", fmt::format("primary.process({})", std::vector<int32_t>(tokens.begin(), tokens.begin() + 5)),
      "primary.reset", fmt::format("primary.process({})", std::vector<int32_t>(tokens.begin() + 6, tokens.begin() + 11)),
      "primary.reset"};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(ScriptedEngine::calls(), expected);
  EXPECT_FLOAT_EQ(perplexity, 6.0f);
}

// A context of 4098: each window's 4097 fed tokens as a chunk of 4096, committed with 4096,
// and a chunk of one, never committed.
TEST_F(AccuracyCompute, FeedsLongWindowsInCommittedChunks) {
  constexpr uint32_t kWindow = 4098;
  const std::vector<int32_t> tokens = seededIds(2 * kWindow, 3, 5);
  std::mt19937_64 random(11);
  const Rows rows = rowsFor(tokens, kWindow, [&](int32_t) { return randomRow(3, random); });
  auto dialog = make(kWindow, 3, rows);
  const std::vector<std::string> tail = resetCalls(*dialog);
  float perplexity = 0;
  ASSERT_EQ(Accuracy::computeFromTokens(*dialog, "primary", tokens, perplexity), 0);
  const auto step = [&](size_t from, size_t to) {
    return fmt::format("primary.process({})", std::vector<int32_t>(tokens.begin() + static_cast<std::ptrdiff_t>(from),
                                                                   tokens.begin() + static_cast<std::ptrdiff_t>(to)));
  };
  std::vector<std::string> expected = {"primary.reset", step(0, 4096), "primary.updateKV(4096)", step(4096, 4097),
                                       "primary.reset", step(kWindow, kWindow + 4096), "primary.updateKV(4096)",
                                       step(kWindow + 4096, kWindow + 4097), "primary.reset"};
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(ScriptedEngine::calls(), expected);
  EXPECT_NEAR(perplexity, referencePerplexity(tokens, kWindow, rows), 1e-5 * perplexity);

  // A refused commit ends the evaluation: the next chunk would not continue the sequence.
  ScriptedEngine& engine = engineOf(*dialog);
  engine.failKvCall = engine.updateKvCalls;
  float failed = 42.0f;
  EXPECT_EQ(Accuracy::computeFromTokens(*dialog, "primary", tokens, failed), -1);
  EXPECT_EQ(failed, 42.0f);
}

// A context of one scores no position: 0 / 0, not a number.
TEST_F(AccuracyCompute, WindowOfOneScoresNothing) {
  auto dialog = make(1, 4, {std::vector<float>(4, 0.0f)});
  float perplexity = 0;
  ASSERT_EQ(Accuracy::computeFromTokens(*dialog, "primary", {1, 2, 3}, perplexity), 0);
  EXPECT_TRUE(std::isnan(perplexity));
  EXPECT_EQ(engineOf(*dialog).positionPos, 0u);
}

TEST_F(AccuracyCompute, RefusesWhatItCannotScore) {
  struct Case {
    const char* name;
    uint32_t window;
    std::vector<int32_t> tokens;
    std::function<void(ScriptedEngine&)> setUp;
    std::string role = "primary";
  };
  const std::vector<int32_t> ok = {1, 2, 3, 4, 0, 1};
  const Case cases[] = {
      {"fewer tokens than one window", 7, ok, nullptr},
      {"a context size of 0", 0, ok, nullptr},
      {"a target id of the vocabulary's size", 3, {1, 2, 5}, nullptr},
      {"a negative input id", 3, {-1, 2, 3}, nullptr},
      {"an id past the vocabulary in the second window", 3, {1, 2, 3, 4, 9, 1}, nullptr},
      {"an engine processing fewer positions", 3, ok, [](ScriptedEngine& e) { e.failCall = 1, e.failResult = 1; }},
      {"a logits count one short", 3, ok, [](ScriptedEngine& e) { e.shortLogits = 1; }},
      {"no engine in the role", 3, ok, nullptr, "draft"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = make(c.window, 5, {std::vector<float>(5, 0.0f)});
    if (c.setUp) c.setUp(engineOf(*dialog));
    float perplexity = 42.0f;
    EXPECT_EQ(Accuracy::computeFromTokens(*dialog, c.role, c.tokens, perplexity), -1);
    EXPECT_EQ(perplexity, 42.0f);
  }
  auto dialog = make(3, 5, {std::vector<float>(5, 0.0f)});
  float perplexity = 0;
  try {
    Accuracy::computeFromTokens(*dialog, "judge", ok, perplexity);
    ADD_FAILURE() << "an unknown role was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.status(), TEVRA_STATUS_ERROR_JSON_SCHEMA);
    EXPECT_STREQ(e.what(), "Unrecognized engine role: judge");
  }
}

// The table path feeds each window's rows of the table in the engine input's type, caches the
// end token's row, and gives the token path's perplexity on the same logits.
TEST_F(AccuracyCompute, TablePathScoresAsTheTokenPath) {
  constexpr uint32_t kWindow = 5, kVocab = 11;
  const std::vector<int32_t> tokens = seededIds(2 * kWindow + 2, kVocab, 9);
  std::mt19937_64 random(4);
  const Rows rows = rowsFor(tokens, kWindow, [&](int32_t) { return randomRow(kVocab, random); });
  float byTokens = 0;
  ASSERT_EQ(Accuracy::computeFromTokens(*make(kWindow, kVocab, rows), "primary", tokens, byTokens), 0);
  for (const char* type : {kF32, kU8}) {
    SCOPED_TRACE(type);
    auto dialog = make(kWindow, kVocab, rows, type);
    float byRows = 0;
    ASSERT_EQ(Accuracy::computeFromEmbeddings(*dialog, "primary", tokens, byRows), 0);
    EXPECT_EQ(byRows, byTokens);
    const std::vector<uint8_t> table = lutTableBytes(type, kVocab, kEmbd);
    const size_t rowBytes = table.size() / kVocab;
    const auto rowOf = [&](int32_t id) {
      return std::vector<uint8_t>(table.begin() + static_cast<std::ptrdiff_t>(id * rowBytes),
                                  table.begin() + static_cast<std::ptrdiff_t>((id + 1) * rowBytes));
    };
    std::vector<uint8_t> fed;
    for (size_t start = 0; start + kWindow <= tokens.size(); start += kWindow) {
      for (uint32_t j = 0; j + 1 < kWindow; ++j) {
        const auto row = rowOf(tokens[start + j]);
        fed.insert(fed.end(), row.begin(), row.end());
      }
    }
    ScriptedEngine& engine = engineOf(*dialog);
    EXPECT_EQ(engine.fedEmbeddings, fed);
    ASSERT_EQ(engine.eosEmbeddings.size(), 1u);
    EXPECT_EQ(engine.eosEmbeddings[0], rowOf(kVocab - 1));
  }
}

TEST_F(AccuracyCompute, TablePathRefusals) {
  const std::vector<int32_t> tokens = {1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    uint32_t window;
    std::function<void(dunmar::Dialog&)> setUp;
  };
  const Case cases[] = {
      {"fewer rows than one window", 7, nullptr},
      {"the end token's row refused", 3, [](dunmar::Dialog& d) { engineOf(d).refuseEos = true; }},
      {"an element width of 0", 3, [](dunmar::Dialog& d) { dunmar::DialogTestAccess::embeddingInputBytes(d) = 0; }},
      {"an encoding that fails", 3, [](dunmar::Dialog&) { LutEncoder::failEncoding() = true; }},
      {"float rows of another width than the table's", 3,
       [](dunmar::Dialog& d) { dunmar::DialogTestAccess::embeddingQuant(d).dataType = kF32; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialog = make(c.window, 8, {std::vector<float>(8, 0.0f)}, kU8);
    if (c.setUp) c.setUp(*dialog);
    float perplexity = 42.0f;
    EXPECT_EQ(Accuracy::computeFromEmbeddings(*dialog, "primary", tokens, perplexity), -1);
    EXPECT_EQ(perplexity, 42.0f);
    LutEncoder::failEncoding() = false;
  }
}

TEST(AccuracyLogSoftmax, MatchesTheDoubleReferenceAndKeepsTheMaximumShift) {
  std::mt19937_64 random(1);
  for (const size_t count : {size_t{1}, size_t{7}, size_t{32000}}) {
    SCOPED_TRACE(count);
    std::vector<float> row(count);
    std::uniform_real_distribution<float> logit(-30.0f, 30.0f);
    for (float& x : row) x = logit(random);
    // A large common offset: the shift by the maximum keeps the exponentials finite.
    for (float& x : row) x += 1000.0f;
    std::vector<float> out(count);
    Accuracy::logSoftmax(row.data(), count, out.data());
    double max = row[0];
    for (float x : row) max = std::max(max, static_cast<double>(x));
    double total = 0;
    for (float x : row) total += std::exp(x - max);
    double probability = 0;
    for (size_t i = 0; i < count; ++i) {
      EXPECT_NEAR(out[i], (row[i] - max) - std::log(total), 1e-4) << i;
      probability += std::exp(static_cast<double>(out[i]));
    }
    EXPECT_NEAR(probability, 1.0, 1e-5);
  }
}

}  // namespace accuracy_compute_test
}  // namespace
}  // namespace tevra::test
