/*
 * Rewrites a UTF-8 string in place through steps built from a JSON definition. makeNormalizer
 * reads the definition's type and returns the matching object, calling itself for the children of
 * a Sequence. Settings do not change once built and apply is const, so an object carries nothing
 * from one string to the next. Steps that drop or replace characters decode into a separate buffer
 * and move it back into the caller's string. A bad definition raises LoadError while building;
 * failed normalisation raises RunError while running.
 */
#include <string>

#include "tokjson/Base64.hpp"
#include "tokjson/Internal.hpp"
#include "tokjson/Unicode.hpp"

namespace tokjson {
namespace {

class UnicodeNorm : public Normalizer {
 public:
  explicit UnicodeNorm(uni::Form f) : m_form(f) {}
  void apply(std::string& s) const override {
    if (!uni::normalize(s, m_form)) throw RunError("normalisation failed");
  }

 private:
  uni::Form m_form;
};

// ASCII text is folded in place, 'A' (65) becoming 'a' (97). Other text needs a new buffer,
// because a lowercase form may take a different number of bytes.
void lowercase(std::string& s) {
  if (uni::isAscii(s)) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return;
  }
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) uni::appendLower(out, uni::next(s, i));
  s = std::move(out);
}

// StripAccents drops every combining mark; the Bert normaliser only the non-spacing ones.
void stripAccents(std::string& s, bool nonspacingOnly) {
  // Combining marks lie outside ASCII, so pure ASCII needs no pass. Below, marks are found only as
  // separate code points: a precomposed U+00E9 stays, while U+0065 U+0301 loses its second half.
  if (uni::isAscii(s)) return;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = uni::next(s, i);
    if (!(nonspacingOnly ? uni::isNonspacingMark(c) : uni::isMark(c))) uni::append(out, c);
  }
  s = std::move(out);
}

class Lowercase : public Normalizer {
 public:
  void apply(std::string& s) const override { lowercase(s); }
};

// Does not decompose, so accents on precomposed letters go only if an earlier step, such as NFD in
// the same Sequence, has split them off.
class StripAccents : public Normalizer {
 public:
  void apply(std::string& s) const override { stripAccents(s, false); }
};

class Strip : public Normalizer {
 public:
  Strip(bool l, bool r) : m_left(l), m_right(r) {}
  void apply(std::string& s) const override {
    size_t b = 0, e = s.size();
    if (m_left) {
      size_t i = 0;
      while (i < e) {
        // next() moves i past the character, so its start is kept to step back to. Text that is
        // all whitespace leaves i at e and gives an empty result.
        size_t at = i;
        if (!uni::isWhitespace(uni::next(s, i))) {
          i = at;
          break;
        }
      }
      b = i;
    }
    if (m_right) {
      // Bytes of the form 10xxxxxx are UTF-8 continuations, so k moves left to a lead byte before
      // decoding. For "a" plus U+3000 (bytes E3 80 80), k goes from 3 to 1 and e drops from 4 to
      // 1. Stopping at b keeps the two trims from crossing.
      while (e > b) {
        size_t k = e - 1;
        while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        size_t j = k;
        if (!uni::isWhitespace(uni::next(s, j))) break;
        e = k;
      }
    }
    s = s.substr(b, e - b);
  }

 private:
  bool m_left, m_right;
};

class Replace : public Normalizer {
 public:
  Replace(const json& spec)
      : m_pat(*[&] {
          const json* p = member(spec, "pattern");
          if (!p) throw LoadError("missing field `pattern`");
          return p;
        }()),
        m_content(getString(spec, "content", "", true)) {}
  void apply(std::string& s) const override { m_pat.replaceAll(s, m_content); }

 private:
  Pattern m_pat;
  std::string m_content;
};

class Prepend : public Normalizer {
 public:
  explicit Prepend(std::string p) : m_p(std::move(p)) {}
  void apply(std::string& s) const override {
    if (!s.empty()) s.insert(0, m_p);
  }

 private:
  std::string m_p;
};

bool isChinese(uint32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x20000 && c <= 0x2A6DF) || (c >= 0x2A700 && c <= 0x2B73F) ||
         (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

class Bert : public Normalizer {
 public:
  Bert(bool clean, bool chinese, bool strip, bool lower)
      : m_clean(clean), m_chinese(chinese), m_strip(strip), m_lower(lower) {}
  void apply(std::string& s) const override {
    if (m_clean || m_chinese) {
      std::string out;
      out.reserve(s.size());
      size_t i = 0;
      while (i < s.size()) {
        uint32_t c = uni::next(s, i);
        if (m_clean) {
          if (c == 0 || c == 0xFFFD) continue;
          // Whitespace becomes a plain space instead of vanishing, so words parted by a tab or
          // newline stay apart. Runs are not collapsed: two tabs give two spaces.
          bool ws = c == '\t' || c == '\n' || c == '\r' || c == ' ' || uni::isSeparatorSpace(c);
          if (ws) {
            out.push_back(' ');
            continue;
          }
          bool control = !(c == '\t' || c == '\n' || c == '\r') && uni::isControl(c);
          if (control) continue;
        }
        if (m_chinese && isChinese(c)) {
          out.push_back(' ');
          uni::append(out, c);
          out.push_back(' ');
          continue;
        }
        uni::append(out, c);
      }
      s = std::move(out);
    }
    if (m_strip) {
      // Decomposing first turns precomposed accents into separate marks that stripAccents can see.
      // The text is not recomposed afterwards.
      if (!uni::normalize(s, uni::Form::NFD)) throw RunError("normalisation failed");
      stripAccents(s, true);
    }
    if (m_lower) lowercase(s);
  }

 private:
  bool m_clean, m_chinese, m_strip, m_lower;
};

class Nmt : public Normalizer {
 public:
  void apply(std::string& s) const override {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
      uint32_t c = uni::next(s, i);
      if ((c >= 0x1 && c <= 0x8) || c == 0xB || (c >= 0xE && c <= 0x1F) || c == 0x7F ||
          c == 0x8F || c == 0x9F)
        continue;
      if (c == 0x9 || c == 0xA || c == 0xC || c == 0xD || c == 0x1680 ||
          (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 ||
          c == 0xFEFF || c == 0xFFFD) {
        out.push_back(' ');
        continue;
      }
      uni::append(out, c);
    }
    s = std::move(out);
  }
};

class ByteLevelNorm : public Normalizer {
 public:
  void apply(std::string& s) const override {
    std::string out;
    out.reserve(s.size() * 2);
    appendByteLevel(out, s);
    s = std::move(out);
  }
};

// Character map compiled by the unigram trainer: a double-array trie over UTF-8 keys
// whose values index NUL-terminated replacement strings.
class Precompiled : public Normalizer {
 public:
  // The decoded bytes hold a 4-byte trie size, the trie as 32-bit units, then the replacement
  // text. With a size of 8, the units fill bytes 4 to 11 and the text starts at byte 12.
  explicit Precompiled(const std::string& b64) : m_b64(b64) {
    std::string raw;
    if (!base64::decodeAppend(b64, raw)) throw LoadError("invalid base64 in precompiled_charsmap");
    if (raw.size() < 4) throw LoadError("precompiled_charsmap too short");
    uint32_t trieSize;
    __builtin_memcpy(&trieSize, raw.data(), 4);
    // The length test above keeps raw.size() - 4 from wrapping around, and a multiple of 4 leaves
    // no partial unit.
    if (trieSize % 4 != 0 || trieSize > raw.size() - 4)
      throw LoadError("precompiled_charsmap trie size out of range");
    m_units.resize(trieSize / 4);
    if (trieSize) __builtin_memcpy(m_units.data(), raw.data() + 4, trieSize);
    m_normalized = raw.substr(4 + trieSize);
  }
  void apply(std::string& s) const override {
    if (m_units.empty()) return;
    std::string out;
    out.reserve(s.size());
    uni::graphemes(s, [&](size_t off, size_t len) {
      std::string_view g(s.data() + off, len);
      // The length is in bytes. A short cluster is tried whole first, so a letter and its marks
      // can map together; without a hit, its characters are looked up one by one.
      if (len < 6) {
        if (const char* r = transform(g)) {
          out += r;
          return;
        }
      }
      size_t i = 0;
      while (i < g.size()) {
        size_t at = i;
        uni::next(g, i);
        std::string_view ch = g.substr(at, i - at);
        if (const char* r = transform(ch))
          out += r;
        else
          out.append(ch);
      }
    });
    s = std::move(out);
  }
  const std::string& base64() const { return m_b64; }

 private:
  // First value of a common-prefix search of `key`, as its replacement text.
  const char* transform(std::string_view key) const {
    auto unit = [&](size_t pos, uint32_t& u) {
      if (pos >= m_units.size()) return false;
      u = m_units[pos];
      return true;
    };
    // Bit 9 selects a further shift of 512 >> 6 = 8. Upper bits holding 3 thus give an offset of 3
    // when it is clear and 768 when it is set.
    auto offset = [](uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    // Bit 31 is kept with the low byte, so a unit with that bit set never equals an input byte and
    // ends the search.
    auto label = [](uint32_t u) { return u & ((1u << 31) | 0xFFu); };
    auto hasLeaf = [](uint32_t u) { return ((u >> 8) & 1) == 1; };
    auto value = [](uint32_t u) { return u & ((1u << 31) - 1); };
    size_t pos = 0;
    uint32_t u;
    if (!unit(pos, u)) return nullptr;
    pos ^= offset(u);
    for (unsigned char c : key) {
      if (c == 0) break;
      pos ^= c;
      if (!unit(pos, u)) return nullptr;
      if (label(u) != c) return nullptr;
      pos ^= offset(u);
      // The offset just applied leads to the unit with the value, so it must be read before the
      // next byte is mixed into pos. Returning here makes the shortest matching key win.
      if (hasLeaf(u)) {
        uint32_t leaf;
        if (!unit(pos, leaf)) return nullptr;
        size_t idx = value(leaf);
        if (idx >= m_normalized.size()) return nullptr;
        // The pointer is valid only while this object lives. c_str() ends the text with a NUL,
        // which also bounds the last replacement.
        return m_normalized.c_str() + idx;
      }
    }
    return nullptr;
  }
  std::string m_b64;
  std::vector<uint32_t> m_units;
  std::string m_normalized;
};

class Sequence : public Normalizer {
 public:
  std::vector<std::unique_ptr<Normalizer>> items;
  void apply(std::string& s) const override {
    // Each step sees the output of the one before, so list order matters. If a step throws, s
    // keeps the changes of the earlier ones.
    for (const auto& n : items) n->apply(s);
  }
};

}  // namespace

std::unique_ptr<Normalizer> makeNormalizer(const json& spec, int depth) {
  // Bounds the recursion through nested Sequences, which would otherwise be limited only by the
  // stack.
  if (depth > kMaxDepth) throw LoadError("definition nested too deeply");
  std::string t = typeOf(spec);
  if (t == "NFC") return std::make_unique<UnicodeNorm>(uni::Form::NFC);
  if (t == "NFD") return std::make_unique<UnicodeNorm>(uni::Form::NFD);
  if (t == "NFKC") return std::make_unique<UnicodeNorm>(uni::Form::NFKC);
  if (t == "NFKD") return std::make_unique<UnicodeNorm>(uni::Form::NFKD);
  if (t == "Lowercase") return std::make_unique<Lowercase>();
  if (t == "StripAccents") return std::make_unique<StripAccents>();
  if (t == "Strip")
    return std::make_unique<Strip>(getBool(spec, "strip_left", true),
                                   getBool(spec, "strip_right", true));
  if (t == "Replace") return std::make_unique<Replace>(spec);
  if (t == "Prepend") return std::make_unique<Prepend>(getString(spec, "prepend", "", true));
  if (t == "BertNormalizer") {
    bool lower = getBool(spec, "lowercase", true);
    const json* sa = member(spec, "strip_accents");
    // Without strip_accents, accent removal follows lowercase. An explicit boolean wins, so
    // lowercase true with strip_accents false keeps the accents.
    bool strip = lower;
    if (sa) {
      if (!sa->is_boolean()) throw LoadError("field `strip_accents` is not a boolean");
      strip = sa->get<bool>();
    }
    return std::make_unique<Bert>(getBool(spec, "clean_text", true),
                                  getBool(spec, "handle_chinese_chars", true), strip, lower);
  }
  if (t == "Nmt") return std::make_unique<Nmt>();
  if (t == "Precompiled") {
    const json* m = member(spec, "precompiled_charsmap");
    if (!m) throw LoadError("missing field `precompiled_charsmap`");
    if (!m->is_string()) throw LoadError("precompiled_charsmap is not a string");
    return std::make_unique<Precompiled>(m->get<std::string>());
  }
  if (t == "ByteLevel") return std::make_unique<ByteLevelNorm>();
  if (t == "Sequence") {
    const json* a = member(spec, "normalizers");
    if (!a || !a->is_array()) throw LoadError("Sequence needs `normalizers`");
    auto seq = std::make_unique<Sequence>();
    for (const auto& n : *a) seq->items.push_back(makeNormalizer(n, depth + 1));
    return seq;
  }
  throw LoadError("unknown normalizer type " + t);
}

}  // namespace tokjson
