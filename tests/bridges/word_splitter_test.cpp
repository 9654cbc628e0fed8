// The engine-free word splitter against the regex engine on the same patterns: the engine
// runs each pattern wrapped in a group (same language, not recognised as a known form), the
// splitter the pattern itself; both must give the same matches on fixed lines and on random
// strings over letters of every case class, marks, digits and other numbers, contractions,
// the long s, symbols, '/', line breaks and Unicode spaces.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tokjson/Regex.hpp"
#include "tokjson/Unicode.hpp"
#include "tokjson/WordSplitter.hpp"

namespace {
namespace word_splitter_test {

using Matches = std::vector<std::pair<size_t, size_t>>;

const char* const kPatterns[] = {
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
};

// Characters whose classes the patterns tell apart.
const uint32_t kAlphabet[] = {
    'a', 'e', 'l', 's', 't', 'r', 'v', 'm', 'd', 'x', 'S', 'T', 'R', 'E', 'L', 'D', 'M', 'V', 'Q',
    0x17F,                           // long s
    0xDF, 0x1C5, 0x2B0, 0x4E2D, 0x3042, 0x5D0, 0x627, 0x915, 0xE01,  // ß, Lt, Lm, Lo ...
    0x301, 0x93E, 0x20DD,            // marks
    '0', '7', 0x663, 0xB2, 0x2167, 0xBD,  // digits, other and letter numbers
    '\'', '/', '.', ',', '-', '(', '!', '_', 0x2019, 0x1F600, 0x200D,
    ' ', ' ', '\t', '\n', '\r', 0xB, 0xC, 0x85, 0xA0, 0x1680, 0x2003, 0x2028, 0x3000, 0x200B,
};

Matches engineMatches(const tokjson::Regex& re, std::string_view text) {
  Matches out;
  EXPECT_TRUE(tokjson::forEachMatch(re, text, [&](size_t b, size_t e) { out.emplace_back(b, e); }));
  return out;
}

Matches splitterMatches(const tokjson::WordSplitter& words, std::string_view text) {
  Matches out;
  for (size_t pos = 0; pos < text.size();) {
    const size_t e = words.matchEnd(text, pos);
    out.emplace_back(pos, e);
    pos = e;
  }
  return out;
}

struct Pair {
  std::unique_ptr<tokjson::Regex> engine;
  std::unique_ptr<tokjson::WordSplitter> words;
};

Pair makePair(const std::string& pattern) {
  Pair p;
  p.engine = tokjson::Regex::compile("(?:" + pattern + ")", nullptr);
  p.words = tokjson::WordSplitter::recognise(pattern);
  EXPECT_TRUE(p.engine && !p.engine->words());
  EXPECT_TRUE(p.words);
  return p;
}

TEST(WordSplitter, MatchesTheRegexEngineOnFixedLines) {
  const char* const lines[] = {
      "", "a", " ", "  ", "\n", "Hello world! How's it going? I'M fine, THEY'RE here.",
      "don't we'll they've I'd ma'am 'sam ''s 'ſ 'LL 'Re",
      "x  y   \n  z \r\n\r\n  end   ", "  leading\ttabs\t\t", "1234567 12 x1y22z333",
      "/path//to/\n/file ?!?\n\n", "CamelCase HTTPServer iPhone ÀÉÎ straße ǅemal",
      "日本語のテキスト、中文，한국어 русский текст עברית العربية हिन्दी ไทย",
      "emoji 😀😃 family 👨‍👩‍👧 e\u0301 \u0301x", "nbsp\u00A0here\u3000there\u2028line",
  };
  for (const char* pattern : kPatterns) {
    const Pair p = makePair(pattern);
    for (const char* line : lines) EXPECT_EQ(splitterMatches(*p.words, line), engineMatches(*p.engine, line)) << line;
  }
}

TEST(WordSplitter, MatchesTheRegexEngineOnRandomStrings) {
  std::mt19937 rng(43);
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet / sizeof kAlphabet[0] - 1);
  std::uniform_int_distribution<int> length(1, 24);
  for (const char* pattern : kPatterns) {
    const Pair p = makePair(pattern);
    for (int round = 0; round < 4000; ++round) {
      std::string text;
      for (int n = length(rng); n > 0; --n) tokjson::uni::append(text, kAlphabet[pick(rng)]);
      ASSERT_EQ(splitterMatches(*p.words, text), engineMatches(*p.engine, text)) << pattern << "\n" << text;
    }
  }
}

TEST(WordSplitter, OnlyTheKnownPatternsAreRecognised) {
  EXPECT_FALSE(tokjson::WordSplitter::recognise(R"(\s+)"));
  EXPECT_FALSE(tokjson::WordSplitter::recognise(std::string(kPatterns[0]) + "|x"));
  const auto re = tokjson::Regex::compile(kPatterns[2], nullptr);
  ASSERT_TRUE(re);
  EXPECT_TRUE(re->words());
}

}  // namespace word_splitter_test
}  // namespace
