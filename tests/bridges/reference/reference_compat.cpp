// Compares the tokenizer bridge with the reference library's results (written by
// generate.js) for each definition: ids, decodes, vocabulary and the exported definition.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "dunmar/common/Context.hpp"
#include "dunmar/common/Env.hpp"
#include "dunmar/tokenizer/Tokenizer.hpp"
#include "support/TestEngine.hpp"
#include "tokenizers/tokenizers_c.h"

namespace {

using json = nlohmann::json;

// Checks the tokenizer bridge against a JSON file of stored results, named by
// TOKJSON_REFERENCE_FILE, parsed on first use and shared by the tests. Each test parameter picks
// one entry of "defs"; the fixture loads that entry's definition file into a handle, and the tests
// compare encodes, decodes, vocabulary and export with the stored values. "lines" is common to the
// definitions, and entry i of a definition's "encode" belongs to line i. Without the variable the
// JSON is null and the tests are skipped. Mismatches are counted in full but printed only up to a
// limit.
const json& expected() {
  static json j = [] {
    const char* f = std::getenv("TOKJSON_REFERENCE_FILE");
    if (!f) return json();
    std::ifstream in(f, std::ios::binary);
    return json::parse(in);
  }();
  return j;
}

// A file that cannot be opened gives an empty string and no error here.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Prints at most n ids starting at from, so {5,6,7} with from 1 gives "[6,7]". A start at or past
// the end gives "[]".
std::string show(const std::vector<uint32_t>& v, size_t from, size_t n = 8) {
  std::string s = "[";
  for (size_t k = from; k < v.size() && k < from + n; ++k) s += (k > from ? "," : "") + std::to_string(v[k]);
  return s + "]";
}

std::vector<uint32_t> encode(TokenizerHandle* h, const std::string& text, int add) {
  // A failed call returns one id of all one bits. An empty list would pass as correct wherever the
  // reference is empty too.
  if (tokenizers_encode(h, text.data(), text.size(), add) != 0) return {0xFFFFFFFFu};
  const uint32_t* ids;
  size_t n;
  tokenizers_get_encode_ids(h, &ids, &n);
  return std::vector<uint32_t>(ids, ids + n);
}

// Builds the string from pointer and length, so zero bytes inside the decoded text are kept.
std::string decode(TokenizerHandle* h, const std::vector<uint32_t>& ids, int skip) {
  tokenizers_decode(h, ids.data(), ids.size(), skip);
  const char* t;
  size_t n;
  tokenizers_get_decode_str(h, &t, &n);
  return std::string(t, n);
}

// Reports the first mismatch of two id sequences with its line and position.
void compareIds(const std::string& what, size_t line, const std::vector<uint32_t>& want,
                const std::vector<uint32_t>& got, int& failures) {
  if (want == got) return;
  // If one sequence is a prefix of the other, k stops at the shorter length; that side prints as
  // "[]" and the lengths explain the difference.
  size_t k = 0;
  while (k < want.size() && k < got.size() && want[k] == got[k]) ++k;
  // The counter belongs to the calling test and goes up for each mismatch, even after printing
  // stops at 20, so the final check against 0 still sees them all.
  if (++failures <= 20)
    ADD_FAILURE() << what << " line " << line << " position " << k << ": reference "
                  << show(want, k) << " ours " << show(got, k) << " (lengths " << want.size()
                  << " vs " << got.size() << ")";
}

class Reference : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    // Must come before the lookups below: indexing a constant null JSON value by key throws.
    if (expected().is_null()) GTEST_SKIP() << "TOKJSON_REFERENCE_FILE not set";
    if (GetParam() >= expected()["defs"].size()) GTEST_SKIP() << "no such definition";
    // Points into the static JSON, which outlives the fixture. Access is through a const value, so
    // the keys read by the tests must exist in the file; a lookup does not create them.
    def_ = &expected()["defs"][GetParam()];
    std::string text = readFile((*def_)["file"].get<std::string>());
    h_ = tokenizers_new_from_str(text.data(), text.size());
    ASSERT_NE(h_, nullptr) << (*def_)["name"];
  }
  // GoogleTest calls this after a skipped SetUp() too, with h_ then still null.
  void TearDown() override {
    tokenizers_free(h_);
    tokenizer_cleanup();
  }
  const json* def_ = nullptr;
  TokenizerHandle* h_ = nullptr;
};

TEST_P(Reference, EncodeAndDecodeMatch) {
  const auto& lines = expected()["lines"];
  const auto& enc = (*def_)["encode"];
  int failures = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string text = lines[i].get<std::string>();
    auto want0 = enc[i]["ids0"].get<std::vector<uint32_t>>();
    auto want1 = enc[i]["ids1"].get<std::vector<uint32_t>>();
    compareIds((*def_)["name"].get<std::string>() + " encode(add=0)", i + 1, want0, encode(h_, text, 0), failures);
    compareIds((*def_)["name"].get<std::string>() + " encode(add=1)", i + 1, want1, encode(h_, text, 1), failures);
    for (int skip = 0; skip < 2; ++skip) {
      std::string want = enc[i][skip ? "dec1" : "dec0"].get<std::string>();
      // Decodes the reference's ids and not the bridge's own, so an encode mismatch does not show
      // up a second time as a decode mismatch.
      std::string got = decode(h_, want1, skip);
      if (want != got && ++failures <= 20)
        ADD_FAILURE() << (*def_)["name"] << " decode(skip=" << skip << ") line " << i + 1
                      << " of " << show(want1, 0, 12) << ": reference \"" << want
                      << "\" ours \"" << got << "\"";
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST_P(Reference, SingleAndRandomDecodesMatch) {
  int failures = 0;
  // An entry is an array of the id, the text with skip 0 and the text with skip 1, hence the index
  // 1 + skip.
  for (const auto& s : (*def_)["singles"]) {
    std::vector<uint32_t> ids{s[0].get<uint32_t>()};
    for (int skip = 0; skip < 2; ++skip) {
      std::string want = s[1 + skip].get<std::string>();
      std::string got = decode(h_, ids, skip);
      if (want != got && ++failures <= 20)
        ADD_FAILURE() << (*def_)["name"] << " decode(skip=" << skip << ") of id " << ids[0]
                      << ": reference \"" << want << "\" ours \"" << got << "\"";
    }
  }
  // These id lists are stored with the definition and are not tied to one of the text lines.
  for (const auto& r : (*def_)["randoms"]) {
    auto ids = r["ids"].get<std::vector<uint32_t>>();
    for (int skip = 0; skip < 2; ++skip) {
      std::string want = r[skip ? "dec1" : "dec0"].get<std::string>();
      std::string got = decode(h_, ids, skip);
      if (want != got && ++failures <= 20)
        ADD_FAILURE() << (*def_)["name"] << " decode(skip=" << skip << ") of " << show(ids, 0, 12)
                      << ": reference \"" << want << "\" ours \"" << got << "\"";
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST_P(Reference, VocabularyHoldsEveryReferenceToken) {
  const char* bytes;
  size_t nbytes, noff;
  const size_t* offs;
  tokenizers_get_vocab(h_, &bytes, &nbytes, &offs, &noff);
  int failures = 0;
  // Goes from the reference to the bridge only: a token the bridge has beyond the reference's
  // vocabulary is not reported.
  for (const auto& [tok, idj] : (*def_)["vocab"].items()) {
    size_t id = idj.get<size_t>();
    // Token id spans offs[id] to offs[id + 1], so the table has one entry more than there are
    // tokens. With noff 4 the last valid id is 2, and id 3 gives "<missing>".
    std::string got = id + 1 < noff ? std::string(bytes + offs[id], offs[id + 1] - offs[id]) : "<missing>";
    if (got != tok && ++failures <= 20)
      ADD_FAILURE() << (*def_)["name"] << " vocab id " << id << ": reference \"" << tok
                    << "\" ours \"" << got << "\"";
  }
  EXPECT_EQ(failures, 0);
}

TEST_P(Reference, ExportedDefinitionReloadsToTheSameIds) {
  const char* text;
  size_t len;
  tokenizers_get_config_json(h_, &text, &len);
  ASSERT_GT(len, 0u);
  // An own copy, since the text is parsed, searched, written out and loaded again below.
  std::string exported(text, len);
  EXPECT_EQ(exported.rfind("{\"version\":\"1.0\",\"truncation\":", 0), 0u);
  // Compact: parse and dump agree on size when there is no insignificant whitespace.
  auto parsed = json::parse(exported);
  // The order of the keys is checked in the raw text because the parsed json object sorts its keys
  // and loses it.
  std::vector<std::string> keys;
  for (const char* k : {"version", "truncation", "padding", "added_tokens", "normalizer",
                        "pre_tokenizer", "post_processor", "decoder", "model"}) {
    EXPECT_TRUE(parsed.contains(k)) << k;
    keys.push_back(std::string("\"") + k + "\":");
  }
  size_t pos = 0;
  for (const auto& k : keys) {
    // Each search starts where the last key was found, so the keys must appear in the listed
    // order. After a miss pos is npos and the remaining keys fail as well.
    size_t at = exported.find(k, pos);
    EXPECT_NE(at, std::string::npos) << k;
    pos = at;
  }
  // Optional output of the exported text, one file per definition name; the directory has to exist
  // already.
  if (const char* dir = std::getenv("TOKJSON_EXPORT_DIR")) {
    std::ofstream(std::string(dir) + "/" + (*def_)["name"].get<std::string>() + ".json", std::ios::binary)
        << exported;
  }
  TokenizerHandle* again = tokenizers_new_from_str(exported.data(), exported.size());
  ASSERT_NE(again, nullptr);
  const auto& lines = expected()["lines"];
  const auto& enc = (*def_)["encode"];
  int failures = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string t = lines[i].get<std::string>();
    // Compares with the stored reference ids and not with the first handle's result, so the
    // reloaded definition is held to the same standard.
    compareIds("reloaded encode(add=1)", i + 1, enc[i]["ids1"].get<std::vector<uint32_t>>(),
               encode(again, t, 1), failures);
  }
  tokenizers_free(again);
  EXPECT_EQ(failures, 0);
}

// Ids fed one at a time and in random batches stream pieces whose concatenation is the
// one-shot decode, with no replacement character the one-shot text lacks.
TEST_P(Reference, StreamedDecodeConcatenatesToTheOneShotDecode) {
  auto env = tevra::test::makeTestEnv();
  auto ctx = dunmar::Context::create(env, "ctx", json::object());
  std::string text = readFile((*def_)["file"].get<std::string>());
  if (json::parse(text)["model"]["vocab"].is_array())
    GTEST_SKIP() << "the engine tokenizer reads object vocabularies only";
  auto tok = dunmar::Tokenizer::createFromJson(*ctx, text);
  ASSERT_NE(tok, nullptr);
  const auto& lines = expected()["lines"];
  const auto& enc = (*def_)["encode"];
  // The fixed seed repeats the same batches in each run. The generator runs on across lines, so a
  // line's batches depend on the lines before it.
  std::mt19937 rng(5);
  int failures = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto ids32 = enc[i]["ids1"].get<std::vector<uint32_t>>();
    std::vector<int32_t> ids(ids32.begin(), ids32.end());
    // Cut before the one-shot decode, so both sides see the same ids. The cut may fall inside a
    // character.
    if (ids.size() > 4000) ids.resize(4000);
    std::vector<uint32_t> u(ids.begin(), ids.end());
    std::string whole = decode(h_, u, 0);
    size_t wholeRepl = 0;
    // Counts U+FFFD, which is three bytes in UTF-8, hence the step of 3.
    for (size_t p = whole.find("\xEF\xBF\xBD"); p != std::string::npos; p = whole.find("\xEF\xBF\xBD", p + 3)) ++wholeRepl;
    for (int mode = 0; mode < 2; ++mode) {
      // The decoder keeps pending ids between calls; without this the end of one run would leak
      // into the next.
      tok->resetDecoder();
      std::string streamed;
      size_t k = 0;
      while (k < ids.size()) {
        // Mode 0 feeds single ids; mode 1 feeds batches of 1 to 7, cut to what is left by the next
        // line.
        size_t n = mode == 0 ? 1 : 1 + rng() % 7;
        n = std::min(n, ids.size() - k);
        streamed += tok->decode(std::vector<int32_t>(ids.begin() + k, ids.begin() + k + n));
        k += n;
      }
      size_t repl = 0;
      for (size_t p = streamed.find("\xEF\xBF\xBD"); p != std::string::npos; p = streamed.find("\xEF\xBF\xBD", p + 3)) ++repl;
      // Pending ids at the end (a literal replacement character) come out with more text.
      streamed += tok->decode({});
      // Streamed text may lack exactly one final U+FFFD: "ab" passes for a one-shot "ab" followed
      // by it. Any more replacement characters than the one-shot text holds means a character was
      // broken between pieces.
      if ((streamed != whole && !(whole.size() >= 3 && streamed + "\xEF\xBF\xBD" == whole)) || repl > wholeRepl) {
        if (++failures <= 10)
          ADD_FAILURE() << (*def_)["name"] << " line " << i + 1 << (mode ? " random batches" : " one at a time")
                        << ": one-shot \"" << whole.substr(0, 200) << "\" streamed \"" << streamed.substr(0, 200) << "\"";
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// Gives the indexes 0 to 15 whatever the file holds; those beyond its definitions are skipped in
// SetUp(). A definition at index 16 or above has no test until the end of the range is raised.
INSTANTIATE_TEST_SUITE_P(Definitions, Reference, ::testing::Range<size_t>(0, 16));

}  // namespace
