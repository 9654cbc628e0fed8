/*
 * Checks, repairs and writes UTF-8, and answers character class questions from utf8proc's general
 * categories. utf8Step classifies what starts at one byte, and firstUtf8Fault and lossy walk a
 * text with it after passing over ASCII themselves. isValidUtf8 holds the same byte ranges in a
 * loop of its own, so the two must stay in agreement. Nothing is kept between calls; the grapheme
 * state belongs to the caller.
 */
#include "tokjson/Unicode.hpp"

#include <utf8proc.h>

namespace tokjson::uni {

bool isValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Fast skip of ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      // The copy avoids an unaligned or aliased read. The mask keeps the top bit of each byte, so
      // zero means eight ASCII bytes.
      uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The skip can end exactly at the end, as with 16 ASCII bytes, and p[i] would then be past the
    // text.
    if (i >= n) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 80 to BF are continuation bytes with no lead, and C0 and C1 could only begin overlong forms
    // of ASCII.
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (i + 1 >= n || (p[i + 1] & 0xC0) != 0x80) return false;
      i += 2;
      continue;
    }
    if (c < 0xF0) {
      if (i + 2 >= n) return false;
      unsigned char c1 = p[i + 1];
      if ((c1 & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80) return false;
      // E0 80 to E0 9F would be overlong forms of values below U+0800; ED A0 and up would be
      // surrogates.
      if (c == 0xE0 && c1 < 0xA0) return false;
      if (c == 0xED && c1 > 0x9F) return false;
      i += 3;
      continue;
    }
    if (c < 0xF5) {
      if (i + 3 >= n) return false;
      unsigned char c1 = p[i + 1];
      if ((c1 & 0xC0) != 0x80 || (p[i + 2] & 0xC0) != 0x80 || (p[i + 3] & 0xC0) != 0x80)
        return false;
      // F0 below 90 would be overlong for values under U+10000, and F4 above 8F would pass
      // U+10FFFF.
      if (c == 0xF0 && c1 < 0x90) return false;
      if (c == 0xF4 && c1 > 0x8F) return false;
      i += 4;
      continue;
    }
    return false;
  }
  return true;
}

// Picks the shortest form by range: U+20AC becomes E2 82 AC. The value is not checked, so callers
// must keep surrogates and values past U+10FFFF out.
void append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Counts the bytes that are not continuation bytes, which equals the number of code points only
// when the text is valid.
size_t countChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

Utf8Step utf8Step(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char c = p[i];
  if (c < 0x80) return {Utf8Step::kChar, 1};
  // The expected length and the valid range of the second byte.
  size_t need = 0;
  // Only the second byte has a narrowed range; later ones take the full 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Step::kInvalid, 1};
  }
  size_t got = 0;
  for (size_t j = i + 1; got < need; ++j, ++got) {
    // The length covers the lead and the continuation bytes accepted so far: a text ending in E2
    // 82 gives kIncomplete with 2.
    if (j >= n) return {Utf8Step::kIncomplete, static_cast<uint8_t>(got + 1)};
    const unsigned char d = p[j];
    const bool ok = got == 0 ? (d >= lo && d <= hi) : ((d & 0xC0) == 0x80);
    // The offending byte is left out of the length, so the caller examines it next as a possible
    // start: E2 82 41 gives kInvalid with 2, and the 41 survives as 'A'.
    if (!ok) return {Utf8Step::kInvalid, static_cast<uint8_t>(got + 1)};
  }
  return {Utf8Step::kChar, static_cast<uint8_t>(need + 1)};
}

bool firstUtf8Fault(std::string_view s, Utf8Fault& fault) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const Utf8Step step = utf8Step(s, i);
    if (step.kind != Utf8Step::kChar) {
      // Length 0 is the mark of a cut character, which describeUtf8Fault tests for.
      fault = {i, step.kind == Utf8Step::kInvalid ? size_t(step.length) : 0};
      return true;
    }
    i += step.length;
  }
  return false;
}

std::string describeUtf8Fault(const Utf8Fault& fault) {
  if (fault.length == 0)
    return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
  return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
         std::to_string(fault.index);
}

std::string lossy(std::string_view bytes) {
  static constexpr char kRepl[] = "\xEF\xBF\xBD";
  std::string out;
  // Only a starting size: one stray byte grows to three.
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    const Utf8Step step = utf8Step(bytes, i);
    // A character cut by the end also becomes one U+FFFD, like an invalid subpart.
    if (step.kind == Utf8Step::kChar)
      out.append(bytes.data() + i, step.length);
    else
      out += kRepl;
    i += step.length;
  }
  return out;
}

bool isWhitespace(uint32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

static utf8proc_category_t cat(uint32_t c) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool isAlphanumeric(uint32_t c) {
  if (c < 0x80)
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (cat(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool isNumeric(uint32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  auto k = cat(c);
  return k == UTF8PROC_CATEGORY_ND || k == UTF8PROC_CATEGORY_NL || k == UTF8PROC_CATEGORY_NO;
}

bool isMark(uint32_t c) {
  // No mark lies below U+0300, so the lookup can be skipped.
  if (c < 0x300) return false;
  auto k = cat(c);
  return k == UTF8PROC_CATEGORY_MN || k == UTF8PROC_CATEGORY_MC || k == UTF8PROC_CATEGORY_ME;
}

bool isNonspacingMark(uint32_t c) { return c >= 0x300 && cat(c) == UTF8PROC_CATEGORY_MN; }

bool isPunctuation(uint32_t c) {
  auto k = cat(c);
  // Relies on utf8proc numbering the punctuation categories contiguously from PC to PO. Symbols
  // such as '$' and '+' fall outside.
  return k >= UTF8PROC_CATEGORY_PC && k <= UTF8PROC_CATEGORY_PO;
}

bool isControl(uint32_t c) {
  auto k = cat(c);
  return k == UTF8PROC_CATEGORY_CC || k == UTF8PROC_CATEGORY_CF || k == UTF8PROC_CATEGORY_CO;
}

// Tab and line breaks are category Cc, so they give false here although isWhitespace accepts them.
bool isSeparatorSpace(uint32_t c) { return cat(c) == UTF8PROC_CATEGORY_ZS; }

void appendLower(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // utf8proc_tolower returns a single code point, so it cannot give 'i' followed by U+0307.
  if (c == 0x130) {  // the one unconditional multi-character lowercase mapping
    out += "i\xCC\x87";
    return;
  }
  append(out, static_cast<uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}


// Start `state` at 0 for each text and pass it through every adjacent pair in order, since some
// rules, such as the pairing of regional indicators, depend on more than the previous character.
bool graphemeBreak(uint32_t prev, uint32_t cur, int32_t& state) {
  return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                          static_cast<utf8proc_int32_t>(cur), &state);
}

}  // namespace tokjson::uni
