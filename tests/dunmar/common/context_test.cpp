/*
 * Creates contexts from small JSON texts and reads the resulting values back through the
 * accessors. The cases cover defaults, the rules that derive the end and padding tokens, numeric
 * conversion, type errors and the grammar section. The last test checks the stream and string
 * forms of creation and the line each creation logs. Every test makes its own environment, so
 * loggers added in one do not reach another.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "support/CapturingLogger.hpp"
#include "support/TestEngine.hpp"
#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"

namespace {
namespace context_test {

using nlohmann::json;
using Set = std::unordered_set<int32_t>;

// A configuration that is not an object is no error: null, an array and a number all give the same
// defaults as an empty object. The context still returns the configuration exactly as it was
// passed in.
TEST(Context, EmptyOrNonObjectConfigurationGivesTheDefaults) {
  auto env = tevra::test::makeTestEnv();
  for (const json& config : {json::object(), json(), json::array(), json(5)}) {
    const auto ctx = dunmar::Context::create(env, "d", config);
    EXPECT_EQ(ctx->nCtx(), 1024u);
    EXPECT_EQ(ctx->nVocab(), 32000u);
    EXPECT_EQ(ctx->draftNVocab(), 32000u);
    EXPECT_EQ(ctx->nEmbd(), 1024u);
    EXPECT_EQ(ctx->nPerLayerEmbd(), 1024u);
    EXPECT_EQ(ctx->bosToken(), -1);
    EXPECT_EQ(ctx->eosToken(), -1);
    EXPECT_EQ(ctx->padToken(), -1);
    EXPECT_EQ(ctx->imgToken(), -1);
    EXPECT_EQ(ctx->embeddingLength(), -1);
    EXPECT_EQ(ctx->embeddingDatatype(), "QNN_DATATYPE_FLOAT_32");
    EXPECT_TRUE(ctx->eosTokens().empty());
    EXPECT_EQ(ctx->grammarBackend(), "");
    EXPECT_EQ(ctx->grammarType(), "");
    EXPECT_EQ(ctx->grammarFile(), "");
    EXPECT_EQ(ctx->grammarTokenizerJson(), "");
    EXPECT_EQ(ctx->getName(), "d");
    EXPECT_EQ(ctx->getEnv(), env);
    EXPECT_EQ(ctx->getConfig(), config);
    EXPECT_EQ(ctx->getTraceLogger(), nullptr);
    EXPECT_FALSE(ctx->failed());
  }
}

// Each case gives the single end token, the full set of end tokens and the padding token. Negative
// ids never enter the set, though one can still be the single token: [-3, 4] with eot 9 gives -3
// and the set {4, 9}. Without a pad-token key the padding token equals the single end token, and
// an explicit 0 counts as a real id.
TEST(Context, EndTokensAndSizes) {
  struct Case {
    const char* config;
    int32_t eos;
    Set set;
    int32_t pad;
  };
  // An eot-token becomes the single end token when eos-token is a plain number or absent, so 2
  // with 5 gives 5. When eos-token is an array, its first element stays, and an empty array leaves
  // -1. A string is not converted: "2" with eot 6 gives -1, although 6 still enters the set.
  const Case cases[] = {
      {R"({"eos-token": [2, 7, -1]})", 2, {2, 7}, 2},
      {R"({"eos-token": 2, "eot-token": 5})", 5, {2, 5}, 5},
      {R"({"eos-token": [2], "eot-token": 5})", 2, {2, 5}, 2},
      {R"({"eos-token": [], "eot-token": 5})", -1, {5}, -1},
      {R"({"eot-token": 5})", 5, {5}, 5},
      {R"({"eos-token": -1})", -1, {}, -1},
      {R"({"eos-token": [-3, 4], "eot-token": 9})", -3, {9, 4}, -3},
      {R"({"eos-token": "2", "eot-token": 6})", -1, {6}, -1},
      {R"({"eos-token": 2.5})", -1, {}, -1},
      {R"({"eos-token": 2, "pad-token": 0})", 2, {2}, 0},
  };
  auto env = tevra::test::makeTestEnv();
  for (const Case& c : cases) {
    const auto ctx = dunmar::Context::create(env, "d", json::parse(c.config));
    EXPECT_EQ(ctx->eosToken(), c.eos) << c.config;
    EXPECT_EQ(ctx->eosTokens(), c.set) << c.config;
    EXPECT_EQ(ctx->padToken(), c.pad) << c.config;
    for (const int32_t t : c.set) EXPECT_TRUE(ctx->isEos(t));
  }
}

// n-ctx takes precedence over size, and the draft vocabulary size follows n-vocab when it has no
// value of its own. Fractions are cut off, so 3.9 gives 3 and 100.7 gives 100.
TEST(Context, NumericConversions) {
  auto env = tevra::test::makeTestEnv();
  auto make = [&](const char* text) { return dunmar::Context::create(env, "d", json::parse(text)); };
  EXPECT_EQ(make(R"({"size": 2048, "n-ctx": 4096})")->nCtx(), 4096u);
  EXPECT_EQ(make(R"({"size": 2048})")->nCtx(), 2048u);
  EXPECT_EQ(make(R"({"n-vocab": 4096})")->draftNVocab(), 4096u);
  EXPECT_EQ(make(R"({"bos-token": true})")->bosToken(), 1);
  EXPECT_EQ(make(R"({"bos-token": 3.9})")->bosToken(), 3);
  EXPECT_EQ(make(R"({"n-ctx": 100.7})")->nCtx(), 100u);
  EXPECT_EQ(make(R"({"n-ctx": -1.5})")->nCtx(), 0u);
  // An integer -1 wraps to the largest 64-bit value, unlike the fractional -1.5 above, which gives
  // 0.
  EXPECT_EQ(make(R"({"n-ctx": -1})")->nCtx(), ~uint64_t{0});
  const auto full = make(
      R"({"n-embd": 64, "n-per-layer-embd": 8, "img-token": 9, "embedding-length": 3,
          "embedding-datatype": "QNN_DATATYPE_UFIXED_POINT_16", "unknown": {}})");
  EXPECT_EQ(full->nEmbd(), 64u);
  EXPECT_EQ(full->nPerLayerEmbd(), 8u);
  EXPECT_EQ(full->imgToken(), 9);
  EXPECT_EQ(full->embeddingLength(), 3);
  EXPECT_EQ(full->embeddingDatatype(), "QNN_DATATYPE_UFIXED_POINT_16");
}

// A boolean is refused for size, although bos-token accepts one. Only part of the message is
// compared, because the library puts its own prefix with the error id in front.
TEST(Context, WrongTypesAreTheJsonLibrarysTypeErrors) {
  auto env = tevra::test::makeTestEnv();
  const std::pair<const char*, const char*> cases[] = {
      {R"({"n-ctx": "1024"})", "type must be number, but is string"},
      {R"({"size": true})", "type must be number, but is boolean"},
      {R"({"bos-token": null})", "type must be number, but is null"},
      {R"({"eos-token": [1, "x"]})", "type must be number, but is string"},
      {R"({"embedding-datatype": 6})", "type must be string, but is number"},
      {R"({"grammar": {"backend": 1}})", "type must be string, but is number"},
  };
  for (const auto& [text, message] : cases) {
    try {
      dunmar::Context::create(env, "d", json::parse(text));
      ADD_FAILURE() << text;
    } catch (const json::type_error& e) {
      EXPECT_EQ(e.id, 302) << text;
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

// The presence of the grammar key alone changes the type from empty to json-schema, even when its
// value is the number 3 rather than an object.
TEST(Context, Grammar) {
  auto env = tevra::test::makeTestEnv();
  const auto empty = dunmar::Context::create(env, "d", json::parse(R"({"grammar": {}})"));
  EXPECT_EQ(empty->grammarType(), "json-schema");
  EXPECT_EQ(empty->grammarBackend(), "");
  const auto scalar = dunmar::Context::create(env, "d", json::parse(R"({"grammar": 3})"));
  EXPECT_EQ(scalar->grammarType(), "json-schema");
  const auto full = dunmar::Context::create(
      env, "d",
      json::parse(R"({"grammar": {"backend": "b", "type": "ebnf", "file": "g", "tokenizer-json": "t"}})"));
  EXPECT_EQ(full->grammarBackend(), "b");
  EXPECT_EQ(full->grammarType(), "ebnf");
  EXPECT_EQ(full->grammarFile(), "g");
  EXPECT_EQ(full->grammarTokenizerJson(), "t");
}

TEST(Context, TextFormsAndCreationLog) {
  auto env = tevra::test::makeTestEnv();
  tevra::test::CapturingLogger verbose(4);
  env->addLogger(verbose.logger());
  std::istringstream stream(R"({"size": 16, "name": "ä"})");
  EXPECT_EQ(dunmar::Context::create(env, "c1", stream)->nCtx(), 16u);
  EXPECT_EQ(dunmar::Context::create(env, "c2", std::string(R"({"n-vocab": 7})"))->nVocab(), 7u);
  EXPECT_THROW(dunmar::Context::create(env, "c3", std::string("{")), json::parse_error);
  // Only two lines are expected: the text that fails to parse throws before anything is logged.
  // Keys appear sorted, so name precedes size.
  const std::vector<tevra::test::CapturingLogger::Line> expected = {
      {4, R"(ctx-new: c1 config {"name":"ä","size":16})"},
      {4, R"(ctx-new: c2 config {"n-vocab":7})"},
  };
  EXPECT_EQ(verbose.lines(), expected);

  // The creation line has level 4, so a logger limited to level 3 must receive nothing.
  auto quiet = tevra::test::makeTestEnv();
  tevra::test::CapturingLogger info(3);
  quiet->addLogger(info.logger());
  dunmar::Context::create(quiet, "c", json::object());
  EXPECT_TRUE(info.lines().empty());
}

}  // namespace context_test
}  // namespace
