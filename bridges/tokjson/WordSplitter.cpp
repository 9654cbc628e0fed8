#include "tokjson/WordSplitter.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "tokjson/Internal.hpp"
#include "tokjson/Regex.hpp"
#include "tokjson/Unicode.hpp"

namespace tokjson {

// The patterns matched here, and how.
struct WordSplitter::Known {
  const char* pattern;
  Form form;
  uint32_t maxDigits;
  bool slashTail;
};

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Bits of classOf, in the order of kClassPatterns.
constexpr uint8_t kLetter = 1, kNumber = 2, kSpace = 4, kUpper = 8, kLower = 16;
const char* const kClassPatterns[5] = {
    R"(\p{L})", R"(\p{N})", R"(\s)", R"([\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}])", R"([\p{Ll}\p{Lm}\p{Lo}\p{M}])"};

bool isBreak(uint32_t c) { return c == '\r' || c == '\n'; }

// Decodes the character at i (i < t.size()) and sets `after` past it.
uint32_t charAt(std::string_view t, size_t i, size_t& after) {
  after = i;
  return uni::next(t, after);
}

// End of (?i:'s|'t|'re|'ve|'m|'ll|'d) at i, or kNone.
size_t contractionEnd(std::string_view t, size_t i) {
  if (i >= t.size() || t[i] != '\'' || i + 1 >= t.size()) return kNone;
  size_t j = i + 1;
  const uint32_t a = uni::next(t, j);
  switch (a) {
    case 's': case 'S': case 0x17F:  // the long s folds to s
    case 't': case 'T': case 'm': case 'M': case 'd': case 'D':
      return j;
    default:
      break;
  }
  if (j >= t.size()) return kNone;
  const char b = t[j];
  if ((a == 'r' || a == 'R' || a == 'v' || a == 'V') && (b == 'e' || b == 'E')) return j + 1;
  if ((a == 'l' || a == 'L') && (b == 'l' || b == 'L')) return j + 1;
  return kNone;
}

size_t withContraction(std::string_view t, size_t e) {
  const size_t c = contractionEnd(t, e);
  return c == kNone ? e : c;
}

}  // namespace

std::unique_ptr<WordSplitter> WordSplitter::recognise(std::string_view pattern) {
  static const Known kKnown[] = {
      {R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
       Form::kContractionsFirst, 3, false},
      {R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
       Form::kContractionsFirst, 1, false},
      {R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re",
       Form::kCased, 3, true},
  };
  const Known* known = nullptr;
  for (const auto& k : kKnown)
    if (pattern == k.pattern) known = &k;
  if (!known) return nullptr;
  std::unique_ptr<WordSplitter> out(new WordSplitter());
  out->m_form = known->form;
  out->m_maxDigits = known->maxDigits;
  out->m_slashTail = known->slashTail;
  for (size_t k = 0; k < 5; ++k) {
    out->m_classes[k] = Regex::compile(kClassPatterns[k], nullptr);
    if (!out->m_classes[k]) return nullptr;
  }
  out->m_pages.reset(new std::atomic<uint8_t*>[kPages]);
  for (uint32_t p = 0; p < kPages; ++p) out->m_pages[p].store(nullptr, std::memory_order_relaxed);
  return out;
}

WordSplitter::~WordSplitter() {
  if (!m_pages) return;
  for (uint32_t p = 0; p < kPages; ++p) delete[] m_pages[p].load(std::memory_order_relaxed);
}

uint8_t WordSplitter::classOf(uint32_t c) const {
  const uint8_t* page = m_pages[c >> 8].load(std::memory_order_acquire);
  if (!page) page = fillPage(c >> 8);
  return page[c & 0xFF];
}

// Asks each class pattern about every character of the page (surrogates have no class).
const uint8_t* WordSplitter::fillPage(uint32_t page) const {
  std::unique_ptr<uint8_t[]> cls(new uint8_t[256]());
  std::string text;
  std::vector<uint32_t> starts;  // byte offset in text of each character
  std::vector<uint8_t> index;    // its place in the page
  for (uint32_t k = 0; k < 256; ++k) {
    const uint32_t c = page * 256 + k;
    if (c >= 0xD800 && c < 0xE000) continue;
    starts.push_back(static_cast<uint32_t>(text.size()));
    index.push_back(static_cast<uint8_t>(k));
    uni::append(text, c);
  }
  for (size_t k = 0; k < 5; ++k) {
    const auto bit = static_cast<uint8_t>(1u << k);
    const bool ok = forEachMatch(*m_classes[k], text, [&](size_t b, size_t) {
      const auto at = std::lower_bound(starts.begin(), starts.end(), static_cast<uint32_t>(b));
      if (at != starts.end() && *at == b) cls[index[static_cast<size_t>(at - starts.begin())]] |= bit;
    });
    if (!ok) throw RunError("regex search failed");
  }
  uint8_t* expected = nullptr;
  uint8_t* mine = cls.get();
  if (!m_pages[page].compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) return expected;
  return cls.release();
}

size_t WordSplitter::runEnd(std::string_view t, size_t i, uint8_t mask) const {
  size_t after = i;
  while (i < t.size() && (classOf(charAt(t, i, after)) & mask)) i = after;
  return i;
}

// " ?[^\s\p{L}\p{N}]+" followed by any line breaks (and '/' when m_slashTail); kNone when
// there is none at pos.
size_t WordSplitter::symbolsEnd(std::string_view t, size_t pos) const {
  size_t i = t[pos] == ' ' ? pos + 1 : pos;
  size_t e = i, after = i;
  while (e < t.size() && !(classOf(charAt(t, e, after)) & (kLetter | kNumber | kSpace))) e = after;
  if (e == i) return kNone;  // without the space, pos is whitespace: no match either
  while (e < t.size() && (isBreak(static_cast<unsigned char>(t[e])) || (m_slashTail && t[e] == '/'))) ++e;
  return e;
}

// The whitespace run at pos: through its last line break (\s*[\r\n]+), else all of it at
// the end of the text or all but its last character before other text (\s+(?!\S)), else
// its one character (\s+).
size_t WordSplitter::spaceEnd(std::string_view t, size_t pos) const {
  size_t q = pos, after = pos, lastBreak = kNone, lastStart = pos;
  while (q < t.size()) {
    const uint32_t c = charAt(t, q, after);
    if (!(classOf(c) & kSpace)) break;
    if (isBreak(c)) lastBreak = q;
    lastStart = q;
    q = after;
  }
  if (lastBreak != kNone) return lastBreak + 1;
  if (q == t.size() || lastStart == pos) return q;
  return lastStart;
}

size_t WordSplitter::digitsEnd(std::string_view t, size_t pos) const {
  size_t i = pos, after = pos;
  for (uint32_t n = 0; n < m_maxDigits && i < t.size() && (classOf(charAt(t, i, after)) & kNumber); ++n) i = after;
  return i;
}

// [upper]*[lower]+ and an optional contraction from `from`, kNone when there is none. The
// lower run starts at the last position the upper run can give back.
size_t WordSplitter::lowerEnd(std::string_view t, size_t from) const {
  size_t a = from, after = from, lastLower = kNone;
  uint8_t k = 0;
  while (a < t.size()) {
    k = classOf(charAt(t, a, after));
    if (!(k & kUpper)) break;
    if (k & kLower) lastLower = a;
    a = after;
  }
  size_t start = lastLower;
  if (a < t.size() && (k & kLower)) start = a;
  if (start == kNone) return kNone;
  return withContraction(t, runEnd(t, start, kLower));
}

// [upper]+[lower]* and an optional contraction from `from`, kNone when there is none.
size_t WordSplitter::upperEnd(std::string_view t, size_t from) const {
  const size_t a = runEnd(t, from, kUpper);
  if (a == from) return kNone;
  return withContraction(t, runEnd(t, a, kLower));
}

size_t WordSplitter::matchEnd(std::string_view t, size_t pos) const {
  size_t after = pos;
  const uint32_t c0 = charAt(t, pos, after);
  const uint8_t k0 = classOf(c0);
  // [^\r\n\p{L}\p{N}]? before a word
  const bool lead = !(k0 & (kLetter | kNumber)) && !isBreak(c0);
  size_t e = kNone;
  if (m_form == Form::kContractionsFirst) {
    e = contractionEnd(t, pos);
    if (e != kNone) return e;
    if (lead) {
      e = runEnd(t, after, kLetter);
      if (e > after) return e;
    }
    if (k0 & kLetter) return runEnd(t, after, kLetter);
  } else {
    if (lead && (e = lowerEnd(t, after)) != kNone) return e;
    if ((e = lowerEnd(t, pos)) != kNone) return e;
    if (lead && (e = upperEnd(t, after)) != kNone) return e;
    if ((e = upperEnd(t, pos)) != kNone) return e;
  }
  if (k0 & kNumber) return digitsEnd(t, pos);
  if ((e = symbolsEnd(t, pos)) != kNone) return e;
  e = spaceEnd(t, pos);
  return e > pos ? e : after;  // every character has a class above; never stand still
}

}  // namespace tokjson
