/*
 * Builds samplers from JSON configs, feeds them rows of logits and pins the exact outcome: chosen
 * tokens, generator state, probability rows, saved state, log lines and heap allocations. The
 * fixture supplies a fresh environment, capturing logger and context per test, and samplers are
 * made from that context. Rows go in as tensor views over the test's own vectors, which drawing
 * samplers rewrite in place, so tests copy a row before reusing it. Randomness is checked by
 * running a separate std::mt19937 beside the sampler's own and comparing whole states. Custom
 * callbacks are registered by name through static functions, outside any one sampler.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "SimFormats.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/sampler/Sampler.hpp"
#include "dunmar/common/Fp16.hpp"
#include "dunmar/sampler/sampler-utils.hpp"
#include "SamplerTestRows.hpp"
#include "support/Capture.hpp"
#include "support/CapturingLogger.hpp"
#include "support/CountingNew.hpp"
#include "support/TestEngine.hpp"

namespace {
namespace sampler_test {

using dunmar::Sampler;
using dunmar::Tensor;
using nlohmann::json;
using ::sampler_test::randomRow;
using ::sampler_test::view;

class SamplerTest : public ::testing::Test {
 protected:
  // The logger joins env before the context is created from it, so messages logged while samplers
  // are built and used can be found through logged().
  SamplerTest() : log(2) {
    env = tevra::test::makeTestEnv();
    env->addLogger(log.logger());
    // Rows in these tests run from 0 to 32000 entries against this 100, and the results cover the
    // whole row, so the tensor's own length is what counts in process.
    ctx = dunmar::Context::create(env, "ctx", json{{"n-vocab", 100}});
  }

  // Exceptions from a refused config pass straight through; RefusedConfigurations relies on that.
  std::shared_ptr<Sampler> make(const json& config) { return Sampler::create(ctx, config); }

  bool logged(const std::string& text) const { return log.logged(text); }

  // Members are destroyed in reverse order, so ctx and env go before the log they report to.
  tevra::test::CapturingLogger log;
  std::shared_ptr<dunmar::Env> env;
  std::shared_ptr<dunmar::Context> ctx;
};

// Each row of the table gives a config and the fields it must produce, which fixes both the
// defaults and the conversions.
TEST_F(SamplerTest, Configuration) {
  struct Case {
    const char* config;
    const char* type;
    float temp;
    uint64_t topK;
    float topP;
    bool greedy;
    bool gumbel;
  };
  // The "greedy" key has no say: the flag follows from temp <= 0 or top-k == 1, so "greedy": true
  // with temp 0.7 and top-k 40 stays false. "gumbel" wins over "use-gumbel" when both are given.
  // top-k is converted to unsigned: 2.9 becomes 2, -1 becomes the largest uint64_t and -2.5
  // becomes 0. A custom sampler starts from temp 0 and top-p 1, hence greedy.
  const Case cases[] = {
      {"{}", "basic", 0.1f, 0, 0.8f, false, false},
      {R"({"temp": 0, "greedy": false})", "basic", 0.f, 0, 0.8f, true, false},
      {R"({"temp": -1})", "basic", -1.f, 0, 0.8f, true, false},
      {R"({"top-k": 1, "greedy": false})", "basic", 0.1f, 1, 0.8f, true, false},
      {R"({"greedy": true, "temp": 0.7, "top-k": 40})", "basic", 0.7f, 40, 0.8f, false, false},
      {R"({"use-gumbel": true, "gumbel": false})", "basic", 0.1f, 0, 0.8f, false, false},
      {R"({"use-gumbel": true})", "basic", 0.1f, 0, 0.8f, false, true},
      {R"({"top-k": -1, "top-p": 0.5})", "basic", 0.1f, std::numeric_limits<uint64_t>::max(), 0.5f, false, false},
      {R"({"top-k": 2.9})", "basic", 0.1f, 2, 0.8f, false, false},
      {R"({"top-k": -2.5})", "basic", 0.1f, 0, 0.8f, false, false},
      {R"({"type": "custom", "callback-name": "cb", "greedy": false})", "custom", 0.f, 0, 1.f, true, false},
  };
  for (const Case& c : cases) {
    const auto s = make(json::parse(c.config));
    EXPECT_EQ(s->type, c.type) << c.config;
    EXPECT_EQ(s->role, "primary") << c.config;
    EXPECT_EQ(s->temp, c.temp) << c.config;
    EXPECT_EQ(s->topK, c.topK) << c.config;
    EXPECT_EQ(s->topP, c.topP) << c.config;
    EXPECT_EQ(s->greedy, c.greedy) << c.config;
    EXPECT_EQ(s->gumbel, c.gumbel) << c.config;
    // None of the configs names a seed, so this is the default; ResetAndUnsupportedOperations
    // shows which generator it leads to.
    EXPECT_EQ(s->seed, -1) << c.config;
    EXPECT_STREQ(s->getTraceName(), "Sampler");
  }
  EXPECT_EQ(make(json{{"role", "draft"}})->role, "draft");
  // create also takes the config as text or as a stream, and both must parse to the same fields as
  // a json object.
  EXPECT_EQ(Sampler::create(ctx, std::string(R"({"top-k": 3})"))->topK, 3u);
  std::istringstream stream(R"({"top-p": 0.25})");
  EXPECT_EQ(Sampler::create(ctx, stream)->topP, 0.25f);
}

// A value of the wrong JSON type is refused with an exception, not converted, and this includes
// keys nested under token-penalty.
TEST_F(SamplerTest, RefusedConfigurations) {
  struct Case {
    const char* config;
    const char* text;
  };
  const Case cases[] = {
      {R"({"temp": "x"})", "type must be number, but is string"},
      {R"({"greedy": 1})", "type must be boolean, but is number"},
      {R"({"role": 3})", "type must be string, but is number"},
      {R"({"token-penalty": {"penalize-last-n": "3"}})", "type must be number, but is string"},
      {R"({"type": "custom"})", "dunmar: mandatory config key : (callback-name) not found in"},
  };
  for (const Case& c : cases) {
    try {
      make(json::parse(c.config));
      ADD_FAILURE() << c.config;
    } catch (const std::exception& e) {
      // The message is searched for a fragment because the JSON library puts its own error prefix
      // before the text.
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // Malformed text fails in the parser, before any key is looked at, so the exception is a
  // parse_error and not a type error.
  EXPECT_THROW(Sampler::create(ctx, std::string("{")), json::parse_error);
}

// An unknown type still yields a sampler object. Its failure shows up as a log line at creation
// and as empty results later: no tokens, no probabilities, and -1 from the single-token overload.
TEST_F(SamplerTest, UnknownTypeLogsAndSamplesNothing) {
  const auto s = make(json{{"type", "beam"}});
  EXPECT_TRUE(logged("Invalid sampler type "));
  std::vector<uint8_t> row = {1, 9, 3};
  std::vector<float> probs;
  EXPECT_TRUE(s->process(view(row), &probs, 1).empty());
  EXPECT_TRUE(probs.empty());
  EXPECT_EQ(s->process(view(row)), -1);
}

// applyConfig merges: keys that are absent keep their values, and greedy is worked out again from
// the merged result. Thus top-k 10 alone ends greedy because temp is still 0.5 from the call
// before.
TEST_F(SamplerTest, ApplyConfigRederivesGreedy) {
  const auto s = make(json{{"temp", 0.8}, {"seed", 3}});
  EXPECT_FALSE(s->greedy);
  s->applyConfig(json{{"temp", 0}});
  EXPECT_TRUE(s->greedy);
  s->applyConfig(json{{"temp", 0.5}, {"top-k", 1}});
  EXPECT_TRUE(s->greedy);
  s->applyConfig(json{{"top-k", 10}});
  EXPECT_FALSE(s->greedy);
  // A new seed waits for the next reset.
  std::mt19937 expected(3);
  s->applyConfig(json{{"seed", 7}});
  // The generator must still equal a fresh one seeded with 3, since seed 7 has been stored but not
  // applied.
  EXPECT_EQ(s->rng, expected);
  s->reset();
  EXPECT_EQ(s->rng, std::mt19937(7));
  // Direct field writes re-derive nothing.
  s->temp = 0.f;
  EXPECT_FALSE(s->greedy);
  s->applyConfig(json{{"type", "beam"}});
  EXPECT_TRUE(logged("Invalid sampler type "));
}

// The saved state is the standard text form of std::mt19937: 624 state words and then the
// position, separated by single spaces.
TEST_F(SamplerTest, StateFile) {
  tevra::test::TempDir dir;
  auto s = make(json{{"seed", 5489}});
  ASSERT_TRUE(s->save(dir.path().string()));
  std::ifstream in(dir.path() / "sampler.primary.rng", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The first state word of a freshly seeded mt19937 is the seed itself, so the file must open
  // with 5489.
  EXPECT_EQ(text.rfind("5489 1301868182 ", 0), 0u);
  ASSERT_GE(text.size(), 4u);
  // Position 624 means the block of words is used up, as it is right after seeding; the next
  // output generates a new block.
  EXPECT_EQ(text.substr(text.size() - 4), " 624");
  // 625 numbers have 624 spaces between them, so this also rules out a leading or trailing space.
  EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 624);
  EXPECT_EQ(text.find("  "), std::string::npos);

  auto draft = make(json{{"role", "draft"}, {"seed", 1}});
  ASSERT_TRUE(draft->save(dir.path().string()));
  // The role is part of the file name, which lets a primary and a draft sampler share one
  // directory.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "sampler.draft.rng"));

  // Save mid-stream, restore into another sampler: the next outputs agree.
  for (int i = 0; i < 1234; ++i) s->rng();
  // After 1234 outputs the position is 1234 - 624 = 610, in the middle of a block. The 1000
  // outputs compared below pass the end of a block twice, so both the words and the position have
  // to be restored correctly.
  ASSERT_TRUE(s->save(dir.path().string()));
  auto other = make(json{{"seed", 99}});
  ASSERT_TRUE(other->restore(dir.path().string()));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(s->rng(), other->rng()) << i;
}

// A restore that fails must return false, log the path and leave the generator exactly as it was;
// a half-read state would silently change later draws.
TEST_F(SamplerTest, StateFileRefusals) {
  tevra::test::TempDir dir;
  auto s = make(json{{"seed", 11}});
  const std::mt19937 before = s->rng;
  const std::string path = (dir.path() / "sampler.primary.rng").string();
  EXPECT_FALSE(s->restore(dir.path().string()));
  EXPECT_TRUE(logged("basic-sampler: failed to open " + path + " for reading"));
  EXPECT_EQ(s->rng, before);

  std::ostringstream good;
  good << std::mt19937(5);
  std::string words = good.str();
  words = words.substr(0, words.rfind(' '));  // the 624 words without the position
  // Each entry breaks one rule of the format: exactly 625 numbers, unsigned words of at most 32
  // bits, and a position no greater than 624.
  const std::string invalid[] = {
      words,                              // 624 numbers
      words + " 625",                     // position beyond the state
      words + " 624 7",                   // 626 numbers
      "x" + words + " 624",               // not a number
      "4294967296" + words.substr(words.find(' ')) + " 3",  // word of 33 bits
      words + " -1",
      "",
  };
  for (const std::string& content : invalid) {
    std::ofstream(path, std::ios::trunc) << content;
    // Without clearing, the message from the previous iteration would satisfy the check for this
    // one.
    log.clear();
    EXPECT_FALSE(s->restore(dir.path().string()));
    EXPECT_TRUE(logged("basic-sampler: invalid state file " + path));
    EXPECT_EQ(s->rng, before);
  }
  // A position inside the block and a trailing newline are both accepted, so the refusals above
  // are not due to mere strictness about whitespace.
  std::ofstream(path, std::ios::trunc) << words << " 17\n";
  EXPECT_TRUE(s->restore(dir.path().string()));

  // A role never names a path of its own.
  auto escaping = make(json{{"role", "x/../../y"}, {"seed", 1}});
  EXPECT_FALSE(escaping->save(dir.path().string()));
  EXPECT_FALSE(escaping->restore(dir.path().string()));
}

TEST_F(SamplerTest, ResetAndUnsupportedOperations) {
  auto a = make(json::object());
  auto b = make(json::object());
  auto withPenalty = make(json{{"token-penalty", {{"penalize-last-n", 4}}}});
  withPenalty->updateTokenHistory(std::vector<int32_t>{1, 2, 3}, 1);
  // Three tokens passed with a second argument of 1 leave two in the history, which is still below
  // the window of 4.
  EXPECT_EQ(withPenalty->penalty.history.size(), 2u);
  a->reset();
  b->reset();
  withPenalty->reset();
  // The default seed -1 converts to 2^32 - 1 = 4294967295, so unseeded samplers share one fixed
  // sequence after a reset.
  EXPECT_EQ(a->rng, std::mt19937(4294967295u));
  EXPECT_EQ(a->rng(), b->rng());
  EXPECT_TRUE(withPenalty->penalty.history.empty());
  // reset empties the history but keeps the configured window, so the penalty goes on working for
  // the next sequence.
  EXPECT_EQ(withPenalty->penalty.window, 4);

  tevra::test::TempDir dir;
  auto custom = make(json{{"type", "custom"}, {"callback-name", "none"}});
  // An unregistered callback name is reported at creation but does not stop it; CustomSampler
  // shows that the name may be registered later.
  EXPECT_TRUE(logged("callback-name none passed not registered "));
  EXPECT_FALSE(custom->save(dir.path().string()));
  EXPECT_FALSE(custom->restore(dir.path().string()));
  // reset returns nothing, so the log is the one place where its refusal can be seen.
  custom->reset();
  for (const char* op : {"save", "restore", "reset"}) {
    EXPECT_TRUE(logged(std::string("custom-sampler does not support ") + op)) << op;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// With greedy set, process goes straight to the largest entry: no penalty, no generator output and
// no allocation. Ties go to the lowest index, so {3, 9, 9, 1} gives 1, and an empty row gives -1.
TEST_F(SamplerTest, GreedyShortcut) {
  auto s = make(json{{"temp", 0}, {"token-penalty", {{"penalize-last-n", 4}, {"presence-penalty", 100}}}});
  s->updateTokenHistory(2, 0);
  const std::mt19937 before = s->rng;
  std::vector<uint8_t> u8 = {3, 9, 9, 1};
  std::vector<uint16_t> u16 = {7, 65535, 2, 65535};
  std::vector<float> f32 = {-5.f, -1.f, -3.f, -1.f};
  std::vector<uint8_t> empty;
  // The views are built before the count is taken because creating a tensor allocates its shape.
  const Tensor tensors[] = {view(u8), view(u16), view(f32), view(empty)};
  const int32_t expected[] = {1, 1, 1, -1};
  const uint64_t allocations = tevra::test::allocationsSoFar();
  int32_t got[4];
  // Results are stored here and compared after the count is read, so that the counted stretch
  // holds nothing but the process calls.
  for (int i = 0; i < 4; ++i) got[i] = s->process(tensors[i], 0);
  EXPECT_EQ(tevra::test::allocationsSoFar() - allocations, 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], expected[i]) << i;
  EXPECT_EQ(s->rng, before);
  EXPECT_EQ(u8, (std::vector<uint8_t>{3, 9, 9, 1}));  // no penalty was applied
  EXPECT_EQ(s->process(tensors[0], nullptr, 1), (std::vector<int32_t>{1}));
}

TEST_F(SamplerTest, HalfPrecisionLogitsAreReadAsFloats) {
  // -2.0, 0.5, -0.25, 1.5 (the largest), -8.0 in half precision.
  std::vector<uint16_t> halves = {0xc000, 0x3800, 0xb400, 0x3e00, 0xc800};
  Tensor t = view(halves);
  t.type = Tensor::FLOAT_16;
  auto greedy = make(json{{"temp", 0}});
  // Read as plain unsigned codes, 0xc800 at index 4 would be the largest; answer 3 proves that the
  // bits were decoded.
  EXPECT_EQ(greedy->process(t), 3);
  auto top = make(json{{"top-p", 1.0}});
  EXPECT_EQ(top->process(t, nullptr, 2), (std::vector<int32_t>{3, 1}));
}

// Every half-precision pattern (zeros, subnormals, normals, infinities, NaNs) widens to the
// exact single-precision value, one by one and as a row of any length.
TEST(HalfPrecision, EveryPatternWidensExactly) {
  std::vector<uint16_t> all(65536);
  for (uint32_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  // Comparing bits tells -0 from +0 and lets NaNs be compared, neither of which == on floats can
  // do.
  const auto bitsOf = [](float f) {
    uint32_t b = 0;
    std::memcpy(&b, &f, sizeof b);
    return b;
  };
  for (uint32_t i = 0; i < all.size(); ++i) {
    // The simulator's own conversion serves as an independent reference for the scalar function,
    // which then becomes the reference for the row conversion below.
    ASSERT_EQ(bitsOf(dunmar::halfToFloat(all[i])), bitsOf(tevra::sim::halfToFloat(all[i]))) << std::hex << i;
  }
  // Whole table; short rows that cross into the largest exponent (0x7c00) at either end.
  for (const auto& [start, count] : {std::pair<uint64_t, uint64_t>{0, 65536}, {0x7bfc, 13}, {0x7bfd, 7}, {0, 0}}) {
    // One extra element holds -1 as a sentinel against writes past the end; for count 0 it is the
    // whole buffer. The row from 0x7bfc with 13 entries has four finite values, infinity at 0x7c00
    // and eight NaNs up to 0x7c08.
    std::vector<float> out(count + 1, -1.0f);
    dunmar::fp16ToFp32(out.data(), all.data() + start, count);
    for (uint64_t i = 0; i < count; ++i) {
      const float one = dunmar::halfToFloat(all[start + i]);
      if (std::isnan(one)) {
        // The processor's conversion quiets signalling NaNs.
        ASSERT_TRUE(std::isnan(out[i])) << count << " " << i;
        ASSERT_EQ(std::signbit(out[i]), std::signbit(one)) << count << " " << i;
      } else {
        ASSERT_EQ(bitsOf(out[i]), bitsOf(one)) << count << " " << i;
      }
    }
    EXPECT_EQ(out[count], -1.0f) << "written past the row";
  }
}

// One draw among several candidates takes exactly two 32-bit outputs, whatever the seed or row.
// Any other number would shift every later token of a seeded run.
TEST_F(SamplerTest, RandomDrawConsumesTwoOutputs) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    auto s = make(json{{"seed", seed}, {"temp", 0.8}, {"top-k", 40}, {"top-p", 0.9}});
    auto row = randomRow<uint8_t>(1000, seed);
    std::mt19937 reference(seed);
    const int32_t token = s->process(view(row, 0.05, -128));
    ASSERT_GE(token, 0);
    reference.discard(2);
    EXPECT_EQ(s->rng, reference);
  }
  // One candidate left: no output consumed.
  auto single = make(json{{"seed", 4}, {"temp", 0.8}, {"top-k", 1}});
  // top-k 1 has made the sampler greedy; clearing the field directly sends it down the drawing
  // path, where top-k then leaves a single candidate.
  single->greedy = false;
  auto row = randomRow<uint16_t>(300, 8);
  const int32_t best = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
  EXPECT_EQ(single->process(view(row)), best);
  EXPECT_EQ(single->rng, std::mt19937(4));
}

// Recomputes the choice independently in double: each entry's log probability plus its own noise,
// largest total wins. Noise is drawn in index order, two outputs per entry, so a row of 500 uses
// 1000 outputs and the final generator states must agree.
TEST_F(SamplerTest, GumbelChoiceMatchesTheFormula) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    auto s = make(json{{"seed", seed}, {"temp", 0.7}, {"top-p", 1.0}, {"use-gumbel", true}});
    auto row = randomRow<float>(500, seed + 100);
    const auto original = row;
    // log softmax(x / T) plus noise, in double.
    double m = -INFINITY;
    // Subtracting the maximum makes the largest exponent 0, so the sum of exponentials cannot
    // overflow.
    for (const float v : original) m = std::max(m, static_cast<double>(v) / 0.7f);
    double sum = 0.0;
    for (const float v : original) sum += std::exp(static_cast<double>(v) / 0.7f - m);
    std::mt19937 gen(seed);
    size_t expected = 0;
    double best = -INFINITY;
    for (size_t i = 0; i < original.size(); ++i) {
      const uint64_t a = gen() >> 5;
      const uint64_t b = gen() >> 6;
      // a supplies 27 bits and b 26, together a 53-bit integer scaled into [0, 1). The last factor
      // and the added 2^-126 keep u strictly between 0 and 1, so both logarithms of the noise are
      // finite. Swapping the two draws would give different noise.
      const double u = static_cast<double>((a << 26) + b) * std::ldexp(1.0, -53) * (1.0 - std::ldexp(1.0, -23)) +
                       std::ldexp(1.0, -126);
      const double score = static_cast<double>(original[i]) / 0.7f - m - std::log(sum) - std::log(-std::log(u));
      if (score > best) {
        best = score;
        expected = i;
      }
    }
    EXPECT_EQ(s->process(view(row)), static_cast<int32_t>(expected)) << seed;
    EXPECT_EQ(s->rng, gen);
  }
}

// Asked for several tokens, the sampler returns the best ones in descending order instead of
// drawing, so the generator must not move.
TEST_F(SamplerTest, SeveralCandidatesUseNoRandomNumbers) {
  auto row = randomRow<uint16_t>(2000, 3);
  std::vector<int32_t> order(row.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
  // The stable sort settles ties in favour of the lower id, the order expected from the sampler.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return row[a] > row[b]; });
  const std::vector<int32_t> best3(order.begin(), order.begin() + 3);
  for (const float temp : {0.8f, 0.f}) {
    auto s = make(json{{"seed", 5}, {"top-p", 0.95}});
    s->temp = temp;
    // With temp 0 this keeps the sampler off the greedy path, so the ranking must also hold there
    // at a temperature of zero.
    s->greedy = false;
    auto copy = row;
    EXPECT_EQ(s->process(view(copy, 0.0002, -32768), nullptr, 3), best3) << temp;
    EXPECT_EQ(s->rng, std::mt19937(5));
  }
}

TEST_F(SamplerTest, SameGeneratorStateSameTokenAndRow) {
  for (const bool gumbel : {false, true}) {
    auto s = make(json{{"seed", 21}, {"temp", 0.9}, {"top-k", 40}, {"top-p", 1.0}, {"gumbel", gumbel}});
    auto row = randomRow<uint8_t>(1000, 6);
    const auto original = row;
    const std::mt19937 start = s->rng;
    std::vector<float> first;
    std::vector<float> second;
    const auto a = s->process(view(row, 0.05, -128), &first, 1);
    // Both the row and the generator have to be put back: the first call may have rewritten the
    // row and has advanced the generator.
    row = original;
    s->rng = start;
    const auto b = s->process(view(row, 0.05, -128), &second, 1);
    EXPECT_EQ(a, b);
    EXPECT_EQ(first, second);
    // By default the probability row holds just the 40 candidates kept by top-k, not the 1000
    // entries of the input.
    EXPECT_EQ(first.size(), 40u);
  }
}

// A sampler keeps its working buffers from row to row: once they have grown it allocates
// nothing, and a short row after a long one gives what a fresh sampler gives.
TEST_F(SamplerTest, WarmSamplingAllocatesNothingAndCarriesNothingOver) {
  const json penalties = {{"penalize-last-n", 8}, {"presence-penalty", 0.5}, {"repetition-penalty", 1.2}};
  const json configs[] = {
      {{"seed", 3}, {"temp", 0.8}, {"top-k", 40}, {"top-p", 0.9}, {"token-penalty", penalties}},
      {{"seed", 3}, {"temp", 0.8}, {"top-p", 0.9}},
      {{"seed", 3}, {"temp", 0.8}, {"top-p", 1.0}, {"use-gumbel", true}},
      {{"seed", 3}, {"temp", 0.8}, {"top-k", 5}, {"top-p", 1.0}},
  };
  const auto longRow = randomRow<uint16_t>(20000, 1);
  const auto u8 = randomRow<uint8_t>(3000, 2);
  const auto u16 = randomRow<uint16_t>(3000, 3);
  const auto f32 = randomRow<float>(3000, 4);
  auto halves = randomRow<uint16_t>(3000, 5);
  // The mask clears the top and bottom exponent bits, so the exponent can reach 14 at most and
  // never the 31 of infinities and NaNs; the values stay below 1 in magnitude.
  for (auto& h : halves) h &= 0xbbff;  // finite half-precision values
  for (const json& config : configs) {
    auto s = make(config);
    // Token 7 gives the penalties something to act on in the config that has them.
    s->updateTokenHistory(7, 0);
    // Rows are rewritten in place (penalties, reordering): every call gets a fresh copy.
    std::vector<std::vector<uint16_t>> rows16(6, longRow);
    std::vector<std::vector<uint8_t>> rows8(2, u8);
    std::vector<std::vector<uint16_t>> shortRows16(2, u16);
    std::vector<std::vector<float>> rows32(2, f32);
    std::vector<std::vector<uint16_t>> rowsHalf(2, halves);
    // The views are made first: their shapes are allocated.
    std::vector<std::vector<Tensor>> views(2);
    for (size_t i = 0; i < 2; ++i) {
      Tensor half = view(rowsHalf[i]);
      half.type = Tensor::FLOAT_16;
      views[i] = {view(rows16[i], 0.0002, -32768), view(rows8[i], 0.05, -128),
                  view(shortRows16[i], 0.0002, -32768), view(rows32[i]), half};
    }
    const auto all = [&](size_t i) {
      int32_t sum = 0;
      for (const Tensor& t : views[i]) sum += s->process(t);
      return sum;
    };
    // The first pass grows the buffers over all five row kinds, the longest included; the second
    // sees rows of the same sizes, so it must find enough room.
    all(0);
    const uint64_t before = tevra::test::allocationsSoFar();
    all(1);
    EXPECT_EQ(tevra::test::allocationsSoFar() - before, 0u) << config.dump();

    auto fresh = make(config);
    fresh->updateTokenHistory(7, 0);
    for (const bool longFirst : {true, false}) {
      // The 20000-entry row fills the buffers well past what the 3000-entry row needs, so
      // leftovers would show in the comparison with the fresh sampler.
      if (longFirst) s->process(view(rows16[2], 0.0002, -32768), nullptr, 1);
      // s has drawn numbers that fresh has not; without equal states the tokens could differ for
      // that reason alone.
      fresh->rng = s->rng;
      auto mine = u16;
      auto theirs = u16;
      std::vector<float> probs;
      std::vector<float> freshProbs;
      const auto got = s->process(view(mine, 0.0002, -32768), &probs, 1);
      const auto expected = fresh->process(view(theirs, 0.0002, -32768), &freshProbs, 1);
      EXPECT_EQ(got, expected) << config.dump();
      EXPECT_EQ(probs, freshProbs) << config.dump();
      EXPECT_EQ(mine, theirs);
    }
  }
}

TEST_F(SamplerTest, ProbabilityRows) {
  for (const bool gumbel : {false, true}) {
    auto s = make(json{{"seed", 2}, {"temp", 0.9}, {"top-k", 40}, {"top-p", 1.0}, {"gumbel", gumbel}});
    auto row = randomRow<float>(100, 9);
    const auto original = row;
    std::vector<float> compact;
    EXPECT_EQ(s->process(view(row), &compact, 1).size(), 1u);
    EXPECT_EQ(compact.size(), 40u);

    row = original;
    std::vector<float> full = {123.f};  // rows are appended
    // A count of 0 returns no token, and the final true asks for a value for each id of the row,
    // in id order. With one element already in the vector, the size becomes 1 + 100 = 101.
    EXPECT_TRUE(s->process(view(row), &full, 0, 0, 0, true).empty());
    ASSERT_EQ(full.size(), 101u);
    EXPECT_EQ(full[0], 123.f);
    std::vector<int32_t> byValue(100);
    for (int32_t i = 0; i < 100; ++i) byValue[i] = i;
    std::sort(byValue.begin(), byValue.end(), [&](int32_t a, int32_t b) { return original[a] > original[b]; });
    const std::set<int32_t> kept(byValue.begin(), byValue.begin() + 40);
    double mass = 0.0;
    for (int32_t id = 0; id < 100; ++id) {
      const float v = full[1 + static_cast<size_t>(id)];
      if (kept.count(id)) {
        EXPECT_TRUE(std::isfinite(v)) << id;
        if (!gumbel) mass += v;
      } else if (gumbel) {
        // Dropped ids are marked with -infinity in the gumbel row and with 0 otherwise, so the sum
        // is checked just for the plain probabilities.
        EXPECT_EQ(v, -std::numeric_limits<float>::infinity()) << id;
      } else {
        EXPECT_EQ(v, 0.f) << id;
      }
    }
    if (!gumbel) {
      // The tolerance allows for single-precision rounding over the 40 summed entries.
      EXPECT_NEAR(mass, 1.0, 1e-5);
    }
  }
}

TEST_F(SamplerTest, CustomSampler) {
  std::vector<float> seen;
  uint32_t seenBytes = 0;
  uint32_t seenCount = 0;
  std::vector<int32_t> seenOut;
  // The callback gets the size of the logits in bytes, hence the division by 4 to count floats,
  // and an output array with room for n tokens.
  Sampler::registerCallback("mine", [&](uint32_t bytes, const void* logits, uint32_t n, int32_t* out) {
    seenBytes = bytes;
    seenCount = n;
    const auto* f = static_cast<const float*>(logits);
    seen.assign(f, f + bytes / 4);
    seenOut.assign(out, out + n);
    out[0] = 42;
  });
  auto s = make(json{{"type", "custom"}, {"callback-name", "mine"}});
  EXPECT_FALSE(logged("callback-name mine passed not registered "));
  std::vector<uint8_t> row = {0, 10, 200};
  std::vector<float> probs;
  // The callback writes just out[0]. The second token is 0 because the output array arrives
  // zero-filled, as seenOut confirms.
  EXPECT_EQ(s->process(view(row, 0.5, -100), &probs, 2), (std::vector<int32_t>{42, 0}));
  EXPECT_EQ(seenBytes, 12u);
  EXPECT_EQ(seenCount, 2u);
  EXPECT_EQ(seenOut, (std::vector<int32_t>{0, 0}));
  // Codes are converted to floats before the callback sees them, as (code + offset) * scale: (10 -
  // 100) * 0.5 = -45.
  EXPECT_EQ(seen, (std::vector<float>{-50.f, -45.f, 50.f}));
  EXPECT_TRUE(probs.empty());
  EXPECT_TRUE(logged("Custom sampler does not support returning probabilities"));

  // A user-data registration replaces the plain one.
  const int marker = 0;
  const void* seenUserData = nullptr;
  Sampler::registerUserDataCallback(
      "mine", [&](uint32_t, const void*, uint32_t, int32_t* out, const void* user) {
        seenUserData = user;
        out[0] = 7;
      },
      &marker);
  // s was created before this registration and still reaches the new callback, so the name is
  // looked up per request and not fixed at creation.
  EXPECT_EQ(s->process(view(row)), 7);
  EXPECT_EQ(seenUserData, &marker);

  auto missing = make(json{{"type", "custom"}, {"callback-name", "absent"}});
  // With nothing registered under the name, the request ends in the exception of an empty
  // std::function, not in a made-up token.
  EXPECT_THROW(missing->process(view(row)), std::bad_function_call);
  // Registered later, it is found at the next request.
  Sampler::registerCallback("absent", [](uint32_t, const void*, uint32_t, int32_t* out) { out[0] = 1; });
  EXPECT_EQ(missing->process(view(row)), 1);
}

TEST_F(SamplerTest, WarmCustomSamplingAllocatesNothingWhateverTheCallbackHolds) {
  std::array<int32_t, 32> state{};  // more than a function keeps in its own storage
  state[5] = 3;
  // The captured 128 bytes force std::function to keep the callable on the heap, so copying the
  // function for each request would show up in the allocation count.
  Sampler::registerCallback("large", [state](uint32_t, const void*, uint32_t, int32_t* out) { out[0] = state[5]; });
  auto s = make(json{{"type", "custom"}, {"callback-name", "large"}});
  std::vector<uint8_t> row = {0, 10, 200};
  const Tensor t = view(row);
  EXPECT_EQ(s->process(t), 3);
  const uint64_t before = tevra::test::allocationsSoFar();
  const int32_t again = s->process(t);
  EXPECT_EQ(tevra::test::allocationsSoFar() - before, 0u);
  EXPECT_EQ(again, 3);
}

TEST_F(SamplerTest, SampleData) {
  auto s = make(json{{"seed", 3}, {"temp", 0}});
  auto row = randomRow<uint8_t>(32000, 12);
  const auto original = row;
  const std::string config =
      R"({"data-type": "uint8_t", "dimensions": [1, 32000], "quant-params": {"scale": 0.05, "offset": -128}})";
  const int32_t best = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
  // A buffer described by a JSON config must give the same token as a tensor; max_element returns
  // the first maximum, matching the greedy rule for ties.
  EXPECT_EQ(s->sampleData(row.data(), row.size(), config, 1), (std::vector<int32_t>{best}));

  // A drawing sampler rewrites only its private copy of the caller's buffer.
  auto drawing = make(json{{"seed", 3}, {"temp", 0.7}, {"top-k", 5}});
  const auto sampled = drawing->sampleData(row.data(), row.size(), config, 1);
  ASSERT_EQ(sampled.size(), 1u);
  auto copy = original;
  dunmar::Tensor expected = view(copy, 0.05, -128);
  auto reference = make(json{{"seed", 3}, {"temp", 0.7}, {"top-k", 5}});
  // The same seed and settings on an equivalent view must agree, which ties the parsed scale,
  // offset and dimensions to those passed directly.
  EXPECT_EQ(reference->process(expected, nullptr, 1), sampled);
  EXPECT_EQ(row, original);

  // Size and type errors are logged and give an empty result, whereas a config without dimensions
  // or with broken JSON throws.
  EXPECT_TRUE(s->sampleData(row.data(), 31999, config, 1).empty());
  EXPECT_TRUE(logged("Data size mismatch: expected 32000 bytes, got 31999 bytes"));
  // The 8 bytes match the dimensions, so the type alone is the cause of the refusal; the same
  // holds for the 16 bytes of int32_t below.
  EXPECT_TRUE(s->sampleData(row.data(), 8, R"({"data-type": "int8_t", "dimensions": [8]})", 1).empty());
  EXPECT_TRUE(logged("Unsupported data-type for sampler"));
  std::vector<int32_t> ints(4);
  EXPECT_TRUE(s->sampleData(ints.data(), 16, R"({"data-type": "int32_t", "dimensions": [4]})", 1).empty());
  EXPECT_TRUE(logged("Unsupported datatype"));
  try {
    s->sampleData(row.data(), 4, R"({"data-type": "float"})", 1);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "dimensions not found in the data config.");
  }
  EXPECT_THROW(s->sampleData(row.data(), 4, "{", 1), json::parse_error);

  std::vector<float> rows = randomRow<float>(4000, 1);
  auto several = make(json{{"top-p", 1.0}});
  // The size is given in bytes, 4000 * 4 = 16000, to match [4, 1000] floats. With a count of 0,
  // four ids come back, as many as the first dimension.
  const auto ids = several->sampleData(rows.data(), rows.size() * 4,
                                       R"({"data-type": "float32", "dimensions": [4, 1000]})", 0);
  EXPECT_EQ(ids.size(), 4u);
}

TEST_F(SamplerTest, VerboseInputLog) {
  auto s = make(json{{"temp", 0}});
  std::vector<uint8_t> five = {1, 2, 3, 4, 5};
  s->process(view(five));
  EXPECT_FALSE(logged("input-logits: [1, 2, 3, 4, 5] ... [1, 2, 3, 4, 5]"));
  // The level is raised on the live logger, so a sampler that already exists must pick up the
  // change at its next request.
  log.logger()->level.store(4);
  s->process(view(five));
  EXPECT_TRUE(logged("input-logits: [1, 2, 3, 4, 5] ... [1, 2, 3, 4, 5]"));
  std::vector<float> many(25);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<float>(i) * 0.5f;
  s->process(view(many));
  // At most ten entries from each end are printed: of 25, indices 0 to 9 and 15 to 24, so the tail
  // starts at 15 * 0.5 = 7.5. The five-entry row fits whole into both parts and appears twice.
  EXPECT_TRUE(logged("input-logits: [0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5] ... "
                     "[7.5, 8, 8.5, 9, 9.5, 10, 10.5, 11, 11.5, 12]"));
}

// Checks the nesting of the trace scopes by stack depth: each sampling step sits one level below
// Sampler::process, and the sort one level below a step.
TEST_F(SamplerTest, TracedRunsRecordNestedScopes) {
  auto traces = std::make_shared<tevra::profiling::TraceLogger>();
  env->setTraceLogger(traces);
  auto s = make(json{{"seed", 1}, {"temp", 0.8}, {"top-k", 10}, {"top-p", 0.9}});
  auto row = randomRow<uint8_t>(200, 4);
  s->process(view(row));
  json events = json::array();
  traces->writeTraceEvents(events);
  std::map<std::string, uint64_t> depth;
  // Keyed by name, so when a scope occurs more than once the last event's depth is kept.
  for (const auto& e : events) depth[e["name"].get<std::string>()] = e["args"]["stackDepth"].get<uint64_t>();
  ASSERT_TRUE(depth.count("Sampler::process"));
  const uint64_t top = depth["Sampler::process"];
  // The penalty step is expected in the trace although this config sets no token-penalty.
  for (const char* name : {"IndexedLogits::IndexedQuantLogits", "IndexedLogits::penalizeLogits",
                           "IndexedLogits::topK", "IndexedLogits::topP", "IndexedLogits::softmax",
                           "IndexedLogits::sampleFromProbs"}) {
    ASSERT_TRUE(depth.count(name)) << name;
    EXPECT_EQ(depth[name], top + 1) << name;
  }
  EXPECT_EQ(depth["IndexedLogits::sort"], top + 2);

  auto greedy = make(json{{"temp", 0}});
  greedy->process(view(row));
  events = json::array();
  traces->writeTraceEvents(events);
  // An inner scope is written before the one around it, so process comes last and argmax just
  // before it.
  EXPECT_EQ(events.back()["name"], "Sampler::process");
  EXPECT_EQ(events[events.size() - 2]["name"], "Sampler::argmax");
  EXPECT_EQ(events[events.size() - 2]["args"]["stackDepth"], events.back()["args"]["stackDepth"].get<uint64_t>() + 1);
}

}  // namespace sampler_test
}  // namespace
