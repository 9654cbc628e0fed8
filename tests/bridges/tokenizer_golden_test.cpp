// The tokenizer library against the reference library's results recorded in tests/bridges/golden
// (written by tools/make_tokenizer_golden.sh): for each definition of tests/bridges/fixtures, a
// few lines chosen for merge order, runs of spaces, newlines, digits, contractions, byte
// fallback, added tokens inside words and several scripts, with the ids the reference gives
// (no special tokens added) and its decode of them; the engine tokenizer's streamed decode of
// those ids, one at a time, gives the same text. Runs offline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/TestEngine.hpp"
#include "tokenizers/tokenizers_c.h"
#include "support/Paths.hpp"

namespace {
namespace tokenizer_golden_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The names of the definitions under fixtures become the parameters of one suite. Each name leads
// to a golden JSON file, whose "definition" entry says which fixture to load. One test drives the
// C interface, encoding the text and decoding the recorded ids in a single call, while the other
// feeds the same ids one by one to the engine tokenizer. Both read their files afresh and share no
// tokenizer.
const fs::path kBridgeTests = fs::path(::tevra::test::sourceDir()) / "tests" / "bridges";

// A file that cannot be opened gives an empty string rather than an error, which then surfaces as
// a JSON parse exception in the caller.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ids are compared as text, {1,2} as "[1,2]", because GoogleTest cuts long containers short in its
// failure messages.
std::string show(const std::vector<uint32_t>& ids) {
  std::string s = "[";
  for (size_t k = 0; k < ids.size(); ++k) s += (k ? "," : "") + std::to_string(ids[k]);
  return s + "]";
}

// Runs while GoogleTest registers the parameterised tests, so a missing fixtures directory throws
// before a test starts.
std::vector<std::string> fixtureNames() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(kBridgeTests / "fixtures")) {
    const std::string file = e.path().filename().string();
    const std::string suffix = ".tokenizer.json";
    // The strict size test keeps the subtraction from wrapping and leaves out a file named by the
    // suffix alone.
    if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(file.substr(0, file.size() - suffix.size()));
  }
  // Directory order is unspecified; sorting keeps the test order stable.
  std::sort(names.begin(), names.end());
  return names;
}

class Golden : public ::testing::TestWithParam<std::string> {};

TEST_P(Golden, EncodeAndDecodeAsTheReference) {
  const fs::path goldenFile = kBridgeTests / "golden" / (GetParam() + ".json");
  ASSERT_TRUE(fs::exists(goldenFile)) << goldenFile << " is missing: run tools/make_tokenizer_golden.sh";
  const json golden = json::parse(readFile(goldenFile));
  const std::string definition = readFile(kBridgeTests / "fixtures" / golden.at("definition").get<std::string>());
  TokenizerHandle* h = tokenizers_new_from_str(definition.data(), definition.size());
  ASSERT_NE(h, nullptr);
  // An empty case list would let the loop pass without checking anything.
  ASSERT_FALSE(golden.at("cases").empty());
  for (const json& c : golden.at("cases")) {
    const std::string text = c.at("text");
    SCOPED_TRACE(c.at("what").get<std::string>() + ": \"" + text + "\"");
    const auto want = c.at("ids").get<std::vector<uint32_t>>();
    ASSERT_EQ(tokenizers_encode(h, text.data(), text.size(), 0), 0);
    const uint32_t* ids = nullptr;
    size_t count = 0;
    tokenizers_get_encode_ids(h, &ids, &count);
    const std::vector<uint32_t> got(ids, ids + count);
    EXPECT_EQ(show(got), show(want));

    // Decodes the recorded ids, not the ones just encoded, so an encoding mismatch does not also
    // show up as a decoding one.
    tokenizers_decode(h, want.data(), want.size(), 0);
    const char* decoded = nullptr;
    size_t length = 0;
    tokenizers_get_decode_str(h, &decoded, &length);
    EXPECT_EQ(std::string(decoded, length), c.at("decoded").get<std::string>());
  }
  tokenizers_free(h);
  tokenizer_cleanup();
}

TEST_P(Golden, StreamedDecodeOneIdAtATimeGivesTheReferenceText) {
  const json golden = json::parse(readFile(kBridgeTests / "golden" / (GetParam() + ".json")));
  const std::string definition = readFile(kBridgeTests / "fixtures" / golden.at("definition").get<std::string>());
  if (json::parse(definition)["model"]["vocab"].is_array()) GTEST_SKIP() << "the engine tokenizer reads object vocabularies only";
  auto env = tevra::test::makeTestEnv();
  auto ctx = dunmar::Context::create(env, "ctx", json::object());
  auto tokenizer = dunmar::Tokenizer::createFromJson(*ctx, definition);
  ASSERT_NE(tokenizer, nullptr);
  for (const json& c : golden.at("cases")) {
    SCOPED_TRACE(c.at("what").get<std::string>() + ": \"" + c.at("text").get<std::string>() + "\"");
    // One tokenizer serves all cases, so decoder state left by the previous case has to go first.
    tokenizer->resetDecoder();
    std::string streamed;
    for (const int32_t id : c.at("ids").get<std::vector<int32_t>>()) streamed += tokenizer->decode({id});
    // Text held back after the last id, such as an unfinished character, has to come out here for
    // the sum to match.
    streamed += tokenizer->decode({});
    EXPECT_EQ(streamed, c.at("decoded").get<std::string>());
  }
}

// The parameter becomes the test's name, so GoogleTest accepts fixture names of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Fixtures, Golden, ::testing::ValuesIn(fixtureNames()),
                         [](const auto& info) { return info.param; });

}  // namespace tokenizer_golden_test
}  // namespace
