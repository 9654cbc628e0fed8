// Normal forms that normalise only the stretches a form can change, against the normaliser
// run over the whole text: the same bytes for every form on fixed lines and on random
// strings over starters that compose (Latin, Greek, Hangul syllables and jamo, kana,
// Indic vowel signs), combining marks of several classes in and out of order, singletons,
// compatibility characters and plain text.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tokjson/Unicode.hpp"

namespace {
namespace unicode_normalize_test {

using tokjson::uni::Form;

std::string whole(const std::string& s, Form form) {
  std::string out;
  if (!tokjson::uni::normalizeWhole(s, form, out)) return "<refused>";
  return out;
}

std::string ours(std::string s, Form form) {
  if (!tokjson::uni::normalize(s, form)) return "<refused>";
  return s;
}

const Form kForms[] = {Form::NFC, Form::NFD, Form::NFKC, Form::NFKD};

const uint32_t kAlphabet[] = {
    'a', 'e', 'o', 'A', ' ', 'g', '<', '=', 0xE9, 0xC5, 0x212B, 0x2126, 0xF900, 0x1E9B,  // precomposed, singletons
    0x301, 0x300, 0x323, 0x308, 0x327, 0x338, 0x345, 0x5B0, 0x94D, 0x93C, 0x1DCE,      // marks of several classes
    0x3B1, 0x3C9, 0x1F00, 0x391,                                                      // Greek
    0x1100, 0x1161, 0x11A8, 0xAC00, 0xAC01, 0xD7A3,                                   // Hangul
    0x304B, 0x3099, 0x309A, 0x30AB, 0x30F0,                                           // kana and voicing marks
    0xB47, 0xB3E, 0xB57, 0xDD9, 0xDCF, 0xDDF, 0x9C7, 0x9BE, 0xCC6, 0xCC2, 0xCD5,      // Indic two-part vowels
    0x915, 0x93E, 0x4E2D, 0x3042, 0xFB01, 0x338F, 0x2460, 0xFF21, 0x1F600, 0x200D, 0xF73, 0xF71, 0xF72,
};

TEST(UnicodeNormalize, StretchwiseEqualsWholeText) {
  const char* const lines[] = {
      "plain ascii", "e\u0301 caf\u00e9 A\u030a \u212b \u2126", "\u1100\u1161\u11a8 \uac00\u11a8 \ud7a3",
      "\u304b\u3099 \u30ab\u309a", "\u0b47\u0b3e \u0dd9\u0dcf\u0ddf", "a\u0323\u0301 a\u0301\u0323 \u00e9\u0323",
      "\ufb01 \u338f \u2460 \uff21 \u0f73", "\u65e5\u672c\u8a9e \ud55c\uad6d\uc5b4 \u0939\u093f\u0928\u094d\u0926\u0940",
      "\u0301leading mark", "trailing e\u0301",
  };
  for (const Form form : kForms)
    for (const char* line : lines) EXPECT_EQ(ours(line, form), whole(line, form)) << line;
}

TEST(UnicodeNormalize, StretchwiseEqualsWholeTextOnRandomStrings) {
  std::mt19937 rng(4315);
  std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet / sizeof kAlphabet[0] - 1);
  std::uniform_int_distribution<int> length(1, 20);
  for (const Form form : kForms) {
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      for (int n = length(rng); n > 0; --n) tokjson::uni::append(text, kAlphabet[pick(rng)]);
      ASSERT_EQ(ours(text, form), whole(text, form)) << static_cast<int>(form) << " " << text;
    }
  }
}

}  // namespace unicode_normalize_test
}  // namespace
