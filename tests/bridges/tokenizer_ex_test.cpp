// Byte-level tables and the vocabulary reading that decides which ids a streamed decode
// holds back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dunmar/tokenizer/TokenizerEX.hpp"
#include "support/Capture.hpp"

namespace {
namespace tokenizer_ex_test {

using dunmar::byteToUnicode;
using dunmar::TokenizerEX;
using dunmar::unicodeToByte;

// Checks the byte/character tables and TokenizerEX on tiny vocabularies that are pasted as raw
// JSON text into a minimal definition. init() has to succeed first: it fills the maps between ids
// and tokens on which the later queries rest. incompleteTailIds() then gives the ids at the end of
// a sequence that a streamed decode must keep back, working on the bytes the tokens stand for. A
// refused definition makes init() return false and print one line to standard output.
std::string def(const std::string& vocab) { return R"({"model":{"type":"BPE","vocab":)" + vocab + "}}"; }

// Printable bytes such as "!" stand for themselves, while others move to characters from U+0100
// up: 0x00 becomes U+0100 and 0x20 becomes U+0120.
TEST(ByteTables, MapEveryByteToItsCharacterAndBack) {
  const std::vector<std::pair<int, const char*>> cases = {
      {0x21, "!"}, {0x00, "\xC4\x80"}, {0x20, "\xC4\xA0"}, {0x0A, "\xC4\x8A"}, {0x7F, "\xC4\xA1"},
      {0xA0, "\xC5\x82"}, {0xAD, "\xC5\x83"}, {0xFF, "\xC3\xBF"}, {0xC3, "\xC3\x83"}};
  for (const auto& [b, s] : cases) {
    EXPECT_EQ(byteToUnicode.at(static_cast<uint8_t>(b)), s) << b;
    EXPECT_EQ(unicodeToByte.at(s), b) << b;
  }
  // Both sizes being 256 means that no two bytes share a character; the loop then confirms the way
  // back for each byte.
  ASSERT_EQ(byteToUnicode.size(), 256u);
  ASSERT_EQ(unicodeToByte.size(), 256u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(unicodeToByte.at(byteToUnicode.at(static_cast<uint8_t>(b))), b);
}

TEST(TokenizerEX, ReadsVocabularyWithFirstSortedNameForSharedIds) {
  TokenizerEX ex;
  // Numbers are converted, not refused: true becomes 1, 2.9 is cut to 2 and 4294967297, which is
  // 2^32 + 1, becomes 1. Id 1 is thus shared by "b", "big", "c" and "t"; the first in sorted order
  // names it, while all six names keep their id.
  ASSERT_TRUE(ex.init(def(R"({"c":1,"b":1,"a":0,"t":true,"f":2.9,"big":4294967297})")));
  EXPECT_EQ(ex.idToToken().at(1), "b");
  EXPECT_EQ(ex.tokenToId().at("c"), 1);
  EXPECT_EQ(ex.tokenToId().at("t"), 1);
  EXPECT_EQ(ex.tokenToId().at("f"), 2);
  EXPECT_EQ(ex.tokenToId().at("big"), 1);  // low 32 bits
  EXPECT_EQ(ex.tokenToId().size(), 6u);
  EXPECT_EQ(ex.idToToken().size(), 3u);  // 0, 1, 2
  // Comments are skipped by this reading.
  TokenizerEX c;
  EXPECT_TRUE(c.init("// header\n{\"model\": /* m */ {\"vocab\": {}}}"));
  EXPECT_TRUE(c.incompleteTailIds({1, 2}).empty());
}

TEST(TokenizerEX, RefusalsPrintTheirLine) {
  const std::string path = "dir/tokenizer.json";
  struct Case {
    std::string text;
    const char* plain;
    const char* withPath;
  };
  // A string or null as an id is refused, unlike the boolean and the fraction accepted above. The
  // path only changes the printed line, not the outcome.
  const std::vector<Case> cases = {
      {def("{}") + " {}", "TokenizerEX(): Invalid config content for cfg-file\n",
       "TokenizerEX(): Invalid config content for cfg-file = dir/tokenizer.json\n"},
      {"", "TokenizerEX(): Invalid config content for cfg-file\n",
       "TokenizerEX(): Invalid config content for cfg-file = dir/tokenizer.json\n"},
      {R"({"model":[1]})", "TokenizerEX(): cfg-file must contain key 'model' and must be json-object\n",
       "TokenizerEX(): cfg-file = dir/tokenizer.json must contain key 'model' and must be json-object\n"},
      {"[]", "TokenizerEX(): cfg-file must contain key 'model' and must be json-object\n",
       "TokenizerEX(): cfg-file = dir/tokenizer.json must contain key 'model' and must be json-object\n"},
      {R"({"model":{"vocab":[["a",0.0]]}})",
       "TokenizerEX(): cfg-file must contain key 'vocab' and must be json-object\n",
       "TokenizerEX(): cfg-file = dir/tokenizer.json must contain key 'vocab' and must be json-object\n"},
      {def(R"({"a":"0"})"), "TokenizerEX(): Invalid config content for cfg-file\n",
       "TokenizerEX(): Invalid config content for cfg-file = dir/tokenizer.json\n"},
      {def(R"({"a":null})"), "TokenizerEX(): Invalid config content for cfg-file\n",
       "TokenizerEX(): Invalid config content for cfg-file = dir/tokenizer.json\n"},
  };
  for (const auto& c : cases) {
    for (bool withPath : {false, true}) {
      TokenizerEX ex;
      // Takes over descriptor 1 before init() runs, so that the line it prints is caught.
      tevra::test::FdCapture out(1);
      EXPECT_FALSE(ex.init(c.text, withPath ? &path : nullptr)) << c.text;
      EXPECT_EQ(out.take(), withPath ? c.withPath : c.plain) << c.text;
    }
  }
}

TEST(TokenizerEX, HoldsBackTheBytesOfAnUnfinishedCharacter) {
  // One-character tokens for x, the byte characters of 0xC3, 0xA9, 0xE4, 0xB8 and a
  // byte-fallback token.
  TokenizerEX ex;
  ASSERT_TRUE(ex.init(def(R"({"x":0,"\u00c3":1,"\u00a9":2,"\u00e4":3,"\u00b8":4,"<0xE4>":5,"xx":6})")));
  EXPECT_EQ(ex.tailBytes({0, 1}), "x\xC3");
  struct Case {
    std::vector<int32_t> ids;
    std::vector<int32_t> held;
  };
  // Continuation bytes without a lead byte cannot begin a character, so there is nothing to wait
  // for and four of them are released.
  const std::vector<Case> cases = {
      {{0, 1}, {1}},           // lead byte of a 2-byte character
      {{1, 2}, {1, 2}},        // a complete last character is held too
      {{3, 4}, {3, 4}},        // 0xE4 0xB8 of a 3-byte character
      {{4, 4, 4, 4}, {}},      // continuation bytes only
      {{5}, {}},               // byte fallback writes ASCII
      {{6, 6}, {}},            // plain text
      {{}, {}},                // nothing
      {{99}, {}},              // unknown id adds nothing
  };
  for (const auto& c : cases) EXPECT_EQ(ex.incompleteTailIds(c.ids), c.held) << ::testing::PrintToString(c.ids);
  // One id per byte, in order. The escape ends before the "x", which is not a hex digit.
  EXPECT_EQ(ex.bytesToIds("\xC3x"), (std::vector<int32_t>{1, 0}));
}

TEST(TokenizerEX, HoldsNothingWhenAByteHasNoToken) {
  // 0xE4 has a token, 0xB8 has none: holding would stand 0xB8 for id 0.
  TokenizerEX ex;
  // Id 7 covers 0xE4 0xB8 in one token. Holding those bytes means naming a token for each, and as
  // 0xB8 has none the result is empty; id 3 alone needs only 0xE4 and is held.
  ASSERT_TRUE(ex.init(def(R"({"a":0,"\u00e4":3,"\u00e4\u00b8":7})")));
  EXPECT_TRUE(ex.incompleteTailIds({7}).empty());
  EXPECT_EQ(ex.incompleteTailIds({3}), std::vector<int32_t>{3});
}

}  // namespace tokenizer_ex_test
}  // namespace
