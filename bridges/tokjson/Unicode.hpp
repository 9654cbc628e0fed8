// UTF-8 and Unicode property helpers of the tokenizer library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tokjson::uni {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view s);

// What starts at s[i] (i < s.size()): a whole character, a maximal invalid subpart (the
// longest prefix of a well-formed sequence that cannot be completed, or one stray byte), or
// a well-formed prefix cut by the end of `s`. `length` is 1 to 4 bytes, never past the end.
struct Utf8Step {
  enum Kind : uint8_t { kChar, kInvalid, kIncomplete };
  Kind kind;
  uint8_t length;
};
Utf8Step utf8Step(std::string_view s, size_t i);

// The first fault of text that is not well-formed UTF-8: the byte index where it starts and
// the length of its maximal invalid subpart, 0 when the text ends inside a character.
struct Utf8Fault {
  size_t index;
  size_t length;
};
// False when `s` is well-formed; otherwise true with the first fault in `fault`.
bool firstUtf8Fault(std::string_view s, Utf8Fault& fault);
// "invalid utf-8 sequence of {length} bytes from index {index}", or
// "incomplete utf-8 byte sequence from index {index}" for a cut character.
std::string describeUtf8Fault(const Utf8Fault& fault);

// Decodes the code point at s[i] of valid UTF-8 and advances i past it.
inline uint32_t next(std::string_view s, size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  uint32_t c = p[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  if (c < 0xE0) {
    c = ((c & 0x1F) << 6) | (p[i + 1] & 0x3F);
    i += 2;
    return c;
  }
  if (c < 0xF0) {
    c = ((c & 0x0F) << 12) | ((p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    i += 3;
    return c;
  }
  c = ((c & 0x07) << 18) | ((p[i + 1] & 0x3F) << 12) | ((p[i + 2] & 0x3F) << 6) |
      (p[i + 3] & 0x3F);
  i += 4;
  return c;
}

// Byte length of the character whose lead byte is `lead` (1 for stray bytes).
inline size_t charLen(unsigned char lead) {
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

void append(std::string& out, uint32_t cp);
size_t countChars(std::string_view s);
bool isAscii(std::string_view s);

// Whether `s` ends in U+FFFD, the mark of a character a streamed decode has not finished.
inline bool endsWithReplacement(std::string_view s) {
  return s.size() > 2 && s.compare(s.size() - 3, 3, "\xEF\xBF\xBD") == 0;
}

// Lossy conversion: each maximal invalid subpart becomes one U+FFFD.
std::string lossy(std::string_view bytes);

// Unicode White_Space.
bool isWhitespace(uint32_t c);
bool isAlphanumeric(uint32_t c);
bool isNumeric(uint32_t c);
// General category groups.
bool isMark(uint32_t c);
bool isPunctuation(uint32_t c);
bool isNonspacingMark(uint32_t c);
bool isControl(uint32_t c);  // Cc, Cf, Co
bool isSeparatorSpace(uint32_t c);
// Full lowercase mapping of one character, appended to out.
void appendLower(std::string& out, uint32_t c);

enum class Form { NFC, NFD, NFKC, NFKD };
// Normalises `s` in place; false when the input could not be processed.
bool normalize(std::string& s, Form form);
// The normaliser run over all of `in` (what `normalize` gives), into out.
bool normalizeWhole(std::string_view in, Form form, std::string& out);

// Splits `s` into extended grapheme clusters, calling f(offset, length) for each.
template <class F>
void graphemes(std::string_view s, F&& f);

bool graphemeBreak(uint32_t prev, uint32_t cur, int32_t& state);

template <class F>
void graphemes(std::string_view s, F&& f) {
  size_t i = 0;
  size_t start = 0;
  int32_t state = 0;
  uint32_t prev = 0;
  bool first = true;
  while (i < s.size()) {
    size_t at = i;
    uint32_t c = next(s, i);
    if (!first && graphemeBreak(prev, c, state)) {
      f(start, at - start);
      start = at;
    }
    first = false;
    prev = c;
  }
  if (start < s.size()) f(start, s.size() - start);
}

}  // namespace tokjson::uni
