#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "dunmar/sampler/sampler-utils.hpp"
#include "SamplerTestRows.hpp"

namespace {
namespace penalty_test {

using dunmar::TokenPenalty;
using nlohmann::json;
using sampler_test::view;

TokenPenalty makePenalty(const char* config) { return TokenPenalty(json::parse(config)); }

// A row's window oldest first, and its counts by token.
std::deque<int32_t> window(const TokenPenalty& p, size_t row) { return {p.history[row].begin(), p.history[row].end()}; }
std::unordered_map<int32_t, int32_t> countsOf(const TokenPenalty& p, size_t row) {
  return {p.counts[row].begin(), p.counts[row].end()};
}

TEST(TokenPenalty, Settings) {
  const TokenPenalty defaults{json()};
  EXPECT_EQ(defaults.window, 0);
  EXPECT_EQ(defaults.presence, 0.f);
  EXPECT_EQ(defaults.frequency, 0.f);
  EXPECT_EQ(defaults.repetition, 1.f);  // no factor means no repetition penalty
  const TokenPenalty set = makePenalty(
      R"({"penalize-last-n": 4.9, "presence-penalty": true, "frequency-penalty": 0.25,
          "repetition-penalty": 1.5, "version": 1})");
  EXPECT_EQ(set.window, 4);
  EXPECT_EQ(set.presence, 1.f);
  EXPECT_EQ(set.frequency, 0.25f);
  EXPECT_EQ(set.repetition, 1.5f);
  EXPECT_EQ(makePenalty(R"({"repetition-penalty": 0})").repetition, 1.f);
  EXPECT_TRUE(set.history.empty());
  EXPECT_TRUE(set.counts.empty());
}

TEST(TokenPenalty, RefusedSettings) {
  struct Case {
    const char* config;
    const char* text;
  };
  const Case cases[] = {
      {R"({"penalize-last-n": "3"})", "type must be number, but is string"},
      {R"({"presence-penalty": null})", "type must be number, but is null"},
      {R"({"frequency-penalty": [1]})", "type must be number, but is array"},
      {R"({"repetition-penalty": -0.5})", "token-penalty: repetition-penalty must not be negative"},
  };
  for (const Case& c : cases) {
    try {
      makePenalty(c.config);
      ADD_FAILURE() << c.config;
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(TokenPenalty, WindowHistory) {
  TokenPenalty p = makePenalty(R"({"penalize-last-n": 3})");
  for (const int32_t t : {5, 7, 5, 9}) p.updateTokenHistory(t, 0);
  EXPECT_EQ(window(p, 0), (std::deque<int32_t>{7, 5, 9}));
  EXPECT_EQ(countsOf(p, 0), (std::unordered_map<int32_t, int32_t>{{7, 1}, {5, 1}, {9, 1}}));
  p.updateTokenHistory(7, 0);
  EXPECT_EQ(window(p, 0), (std::deque<int32_t>{5, 9, 7}));
  EXPECT_EQ(countsOf(p, 0), (std::unordered_map<int32_t, int32_t>{{5, 1}, {9, 1}, {7, 1}}));

  // A lowered window trims the row at the next token instead of letting it grow.
  p.window = 1;
  p.updateTokenHistory(4, 0);
  EXPECT_EQ(window(p, 0), (std::deque<int32_t>{4}));
  EXPECT_EQ(countsOf(p, 0), (std::unordered_map<int32_t, int32_t>{{4, 1}}));

  TokenPenalty rows = makePenalty(R"({"penalize-last-n": 2})");
  rows.updateTokenHistory(1, 2);
  ASSERT_EQ(rows.history.size(), 3u);
  ASSERT_EQ(rows.counts.size(), 3u);
  EXPECT_TRUE(rows.history[0].empty());
  EXPECT_EQ(window(rows, 2), (std::deque<int32_t>{1}));
  rows.reset();
  EXPECT_TRUE(rows.history.empty());
  EXPECT_TRUE(rows.counts.empty());
  EXPECT_EQ(rows.window, 2);

  for (const char* config : {R"({"penalize-last-n": 0})", R"({"penalize-last-n": -2})"}) {
    TokenPenalty none = makePenalty(config);
    for (int32_t t = 0; t < 10; ++t) none.updateTokenHistory(t, 1);
    EXPECT_TRUE(none.history.empty()) << config;
  }
}

// Many times round the ring, with the window lowered and raised between: the row holds the
// last tokens up to the window (a raised window fills up again from what the lowered one
// kept), and their counts.
TEST(TokenPenalty, WindowWrapsAndResizes) {
  TokenPenalty p = makePenalty(R"({"penalize-last-n": 5})");
  std::deque<int32_t> last;
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {
    if (i == 200) p.window = 2;
    if (i == 300) p.window = 9;
    if (i == 450) p.window = 64;  // past the ring's room: it grows, the order kept
    x = x * 1103515245u + 12345u;
    const auto t = static_cast<int32_t>((x >> 16) % 7);
    p.updateTokenHistory(t, 0);
    last.push_back(t);
    while (last.size() > static_cast<size_t>(p.window)) last.pop_front();
    std::unordered_map<int32_t, int32_t> counted;
    for (const int32_t v : last) ++counted[v];
    ASSERT_EQ(window(p, 0), last) << "after token " << i;
    ASSERT_EQ(countsOf(p, 0), counted) << "after token " << i;
  }
}

TEST(PenalizeLogits, QuantisedAndFloatRows) {
  TokenPenalty p = makePenalty(
      R"({"penalize-last-n": 8, "repetition-penalty": 2, "frequency-penalty": 0.25,
          "presence-penalty": 0.5})");
  for (const int32_t t : {1, 1, 3, 40}) p.updateTokenHistory(t, 0);  // 40 lies outside the row

  // (140 - 128) * 0.5 = 6; 6 / 2 = 3; 3 - (2 * 0.25 + 0.5) = 2; 2 / 0.5 + 128 = 132.
  std::vector<uint8_t> u8 = {140, 140, 0, 130, 9};
  dunmar::penalizeLogits(u8.data(), u8.size(), 0.5, -128, p, 0);
  EXPECT_EQ(u8, (std::vector<uint8_t>{140, 132, 0, 127, 9}));  // 127.5 truncated

  // Negative results store 0.
  std::vector<uint16_t> u16 = {0, 2, 0, 1};
  dunmar::Tensor t16 = view(u16, 1.0, 0);
  dunmar::penalizeLogits(t16, p, 0);
  EXPECT_EQ(u16, (std::vector<uint16_t>{0, 0, 0, 0}));

  // Float rows store the penalised value: -1 * 2 - (2 * 0.25 + 0.5) = -3, 4 / 2 - 0.75 = 1.25.
  std::vector<float> f32 = {0.f, -1.f, 0.f, 4.f};
  dunmar::Tensor tf = view(f32);
  dunmar::penalizeLogits(tf, p, 0);
  EXPECT_EQ(f32, (std::vector<float>{0.f, -3.f, 0.f, 1.25f}));

  // Rows beyond the history and an empty history leave the data alone.
  std::vector<float> untouched = {1.f, 2.f, 3.f, 4.f};
  dunmar::penalizeLogits(untouched.data(), untouched.size(), 1.0, 0, p, 1);
  dunmar::penalizeLogits(untouched.data(), untouched.size(), 1.0, 0, TokenPenalty(json()), 0);
  EXPECT_EQ(untouched, (std::vector<float>{1.f, 2.f, 3.f, 4.f}));
}

TEST(PenalizeLogits, RequantisedCodesSaturate) {
  // A factor below 1 and negative presence push codes above the largest one.
  TokenPenalty p = makePenalty(R"({"penalize-last-n": 4, "repetition-penalty": 0.5,
                                   "presence-penalty": -10})");
  p.updateTokenHistory(0, 0);
  p.updateTokenHistory(1, 0);
  std::vector<uint8_t> u8 = {250, 10};
  dunmar::penalizeLogits(u8.data(), u8.size(), 1.0, 0, p, 0);
  EXPECT_EQ(u8, (std::vector<uint8_t>{255, 30}));
  std::vector<uint16_t> u16 = {65000, 10};
  dunmar::penalizeLogits(u16.data(), u16.size(), 1.0, 0, p, 0);
  EXPECT_EQ(u16, (std::vector<uint16_t>{65535, 30}));
}

}  // namespace penalty_test
}  // namespace
