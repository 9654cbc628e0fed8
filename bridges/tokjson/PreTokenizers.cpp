/*
 * Cuts pieces of text into smaller ones by rules built from a JSON definition. makePreTokenizer
 * picks the class, whose apply reads the pieces of `in` and adds its results to `out`. Pattern and
 * character splitters record matches through SpanBuilder, which fills the gaps between them, and
 * pass the spans to emitSpans, which keeps, drops or joins them by Behavior. ByteLevel and
 * FixedLength add their pieces directly. The atStart flag passes on only to a result that begins
 * at offset 0, and Metaspace's First scheme depends on it.
 */
#include <string>

#include "tokjson/Internal.hpp"
#include "tokjson/Unicode.hpp"

namespace tokjson {
namespace {

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Behavior parseBehavior(const json& spec, Behavior def) {
  std::string b = getString(spec, "behavior", "");
  if (b.empty()) return def;
  if (b == "Removed") return Behavior::Removed;
  if (b == "Isolated") return Behavior::Isolated;
  if (b == "MergedWithPrevious") return Behavior::MergedWithPrevious;
  if (b == "MergedWithNext") return Behavior::MergedWithNext;
  if (b == "Contiguous") return Behavior::Contiguous;
  throw LoadError("unknown split behavior " + b);
}

struct Span {
  uint32_t b, e;
  bool match;
};

// Turns the match/non-match spans covering `s` into pieces per the behaviour.
void emitSpans(std::string_view s, bool atStart, std::vector<Span>& spans, Behavior beh,
               bool invert, Pieces& out) {
  // Flips the caller's own spans, so they must be rebuilt before another call, as the callers do
  // for each piece.
  if (invert)
    for (auto& sp : spans) sp.match = !sp.match;
  // If Removed drops a leading space, the word after it starts at offset 1 and no longer carries
  // the flag.
  auto add = [&](uint32_t b, uint32_t e) { out.add(s.substr(b, e - b), atStart && b == 0); };
  switch (beh) {
    case Behavior::Isolated:
      for (const auto& sp : spans) add(sp.b, sp.e);
      break;
    case Behavior::Removed:
      for (const auto& sp : spans)
        if (!sp.match) add(sp.b, sp.e);
      break;
    case Behavior::MergedWithPrevious: {
      std::vector<Span> acc;
      bool prevMatch = false;
      for (const auto& sp : spans) {
        // Only the first match after a non-match joins the piece before it. With each "-" of
        // "a--b" a match, the result is "a-", "-", "b".
        if (sp.match && !prevMatch && !acc.empty())
          acc.back().e = sp.e;
        else
          acc.push_back(sp);
        prevMatch = sp.match;
      }
      for (const auto& sp : acc) add(sp.b, sp.e);
      break;
    }
    case Behavior::MergedWithNext: {
      std::vector<Span> acc;
      bool prevMatch = false;
      // Runs backwards so that the right-hand neighbour a match joins is already in acc; the loop
      // after it restores text order. "a--b" gives "a", "-", "-b".
      for (size_t k = spans.size(); k-- > 0;) {
        const auto& sp = spans[k];
        if (sp.match && !prevMatch && !acc.empty())
          acc.back().b = sp.b;
        else
          acc.push_back(sp);
        prevMatch = sp.match;
      }
      for (size_t k = acc.size(); k-- > 0;) add(acc[k].b, acc[k].e);
      break;
    }
    case Behavior::Contiguous: {
      std::vector<Span> acc;
      bool prevMatch = false;
      for (const auto& sp : spans) {
        // Neighbours of the same kind fuse, so "a--b" gives "a", "--", "b". The acc test covers a
        // leading non-match, which equals the initial prevMatch but has nothing to extend.
        if (sp.match == prevMatch && !acc.empty())
          acc.back().e = sp.e;
        else
          acc.push_back(sp);
        prevMatch = sp.match;
      }
      for (const auto& sp : acc) add(sp.b, sp.e);
      break;
    }
  }
}

// Builds spans from a list of match ranges.
struct SpanBuilder {
  // Matches must arrive left to right without overlap, and finish must follow the last one. In a
  // text of 5 bytes with one match from 2 to 3, the spans are 0-2, 2-3 and 3-5. Text without a
  // match yields one non-matching span, and empty text yields none.
  std::vector<Span>& spans;
  uint32_t prev = 0;
  void match(size_t b, size_t e) {
    if (b != prev) spans.push_back(Span{prev, static_cast<uint32_t>(b), false});
    spans.push_back(Span{static_cast<uint32_t>(b), static_cast<uint32_t>(e), true});
    prev = static_cast<uint32_t>(e);
  }
  void finish(size_t n) {
    if (prev != n) spans.push_back(Span{prev, static_cast<uint32_t>(n), false});
  }
};

// Splits each piece on characters selected by `pred`, each such character one match.
template <class Pred>
void splitChars(const Pieces& in, Pieces& out, Behavior beh, Pred pred) {
  std::vector<Span> spans;
  for (const auto& p : in.v) {
    std::string_view s = in.str(p);
    spans.clear();
    SpanBuilder sb{spans};
    size_t i = 0;
    while (i < s.size()) {
      size_t at = i;
      uint32_t c = uni::next(s, i);
      if (pred(c)) sb.match(at, i);
    }
    sb.finish(s.size());
    emitSpans(s, p.atStart, spans, beh, false, out);
  }
}

class Split : public PreTokenizer {
 public:
  explicit Split(const json& spec)
      : m_pat(*[&] {
          const json* p = member(spec, "pattern");
          if (!p) throw LoadError("missing field `pattern`");
          return p;
        }()),
        m_beh(parseBehavior(spec, Behavior::Removed)),
        m_invert(getBool(spec, "invert", false)) {
    // parseBehavior accepts an absent behaviour and falls back to Removed, so the field is made
    // mandatory here.
    if (getString(spec, "behavior", "").empty()) throw LoadError("missing field `behavior`");
  }
  void apply(const Pieces& in, Pieces& out) const override {
    std::vector<Span> spans;
    for (const auto& p : in.v) {
      std::string_view s = in.str(p);
      spans.clear();
      SpanBuilder sb{spans};
      if (!m_pat.matches(s, [&](size_t b, size_t e) { sb.match(b, e); }))
        throw RunError("regex search failed");
      sb.finish(s.size());
      emitSpans(s, p.atStart, spans, m_beh, m_invert, out);
    }
  }

 private:
  Pattern m_pat;
  Behavior m_beh;
  bool m_invert;
};

// Word characters as the Whitespace pre-tokenizer counts them: letters, marks, decimal
// digits, connectors, letter numbers, joiners and the alphabetic symbols.
#define TOKJSON_WORD "\\w\\p{Nl}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}"
// Matches a run of word characters, or a run of characters that are neither word characters nor
// whitespace. "Hi, you!" matches as "Hi", ",", "you" and "!", leaving the space as a gap.
const char* kWordPattern = "[" TOKJSON_WORD "]+|[^" TOKJSON_WORD "\\s]+";

// Alternatives are tried in order, so the contraction endings come before the general punctuation
// run: "we're" gives "we" and "'re". A word takes one space before it. The lookahead makes a run
// of whitespace give up its last character to the word that follows, so "a  b" with two spaces
// gives "a", " " and " b".
const char* kGpt2Pattern =
    "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

class ByteLevel : public PreTokenizer {
 public:
  ByteLevel(bool prefix, bool useRegex) : m_prefix(prefix) {
    if (useRegex) {
      std::string err;
      m_re = Regex::compile(kGpt2Pattern, &err);
      if (!m_re) throw LoadError(err);
    }
  }
  void apply(const Pieces& in, Pieces& out) const override {
    std::string tmp;
    std::string mapped;
    for (const auto& p : in.v) {
      std::string_view s = in.str(p);
      if (m_prefix && s[0] != ' ') {
        tmp.assign(1, ' ');
        tmp.append(s);
        // tmp is declared outside the loop, so the view stays valid for the rest of this piece.
        // Offsets now count from the added space, which makes the result holding it the one at
        // offset 0.
        s = tmp;
      }
      auto emit = [&](size_t b, size_t e) {
        if (e <= b) return;
        mapped.clear();
        // Mapping comes after the split because the pattern has to see the real letters, digits
        // and spaces.
        appendByteLevel(mapped, s.substr(b, e - b));
        out.add(mapped, p.atStart && b == 0);
      };
      if (m_re) {
        size_t prev = 0;
        bool ok = forEachMatch(*m_re, s, [&](size_t b, size_t e) {
          // Text between matches is emitted too, so nothing is lost; emit skips the empty range
          // between adjacent matches.
          emit(prev, b);
          emit(b, e);
          prev = e;
        });
        if (!ok) throw RunError("regex search failed");
        emit(prev, s.size());
      } else {
        emit(0, s.size());
      }
    }
  }

 private:
  bool m_prefix;
  std::unique_ptr<Regex> m_re;
};

enum class Prepend { Always, First, Never };

class Metaspace : public PreTokenizer {
 public:
  Metaspace(std::string rep, Prepend scheme, bool split)
      : m_rep(std::move(rep)), m_scheme(scheme), m_split(split) {}
  void apply(const Pieces& in, Pieces& out) const override {
    std::string t;
    std::vector<Span> spans;
    for (const auto& p : in.v) {
      std::string_view s = in.str(p);
      t.clear();
      // Comparing bytes is enough, as the byte of a space never occurs inside a longer UTF-8
      // character.
      for (char c : s) {
        if (c == ' ')
          t += m_rep;
        else
          t.push_back(c);
      }
      // Text that already begins with the marker, for instance from a leading space, does not get
      // a second one.
      bool startsRep = t.compare(0, m_rep.size(), m_rep) == 0;
      if (!startsRep && (m_scheme == Prepend::Always || (m_scheme == Prepend::First && p.atStart)))
        t.insert(0, m_rep);
      if (!m_split) {
        out.add(t, p.atStart);
        continue;
      }
      spans.clear();
      SpanBuilder sb{spans};
      size_t pos = 0;
      // The marker must not be empty, or pos would stop advancing; makePreTokenizer ensures this
      // by demanding exactly one character.
      while ((pos = t.find(m_rep, pos)) != std::string::npos) {
        sb.match(pos, pos + m_rep.size());
        pos += m_rep.size();
      }
      sb.finish(t.size());
      // Each marker opens the word after it. With "_" as marker, "_a_b" gives "_a" and "_b", while
      // "_a__b" gives "_a", "_" and "_b".
      emitSpans(t, p.atStart, spans, Behavior::MergedWithNext, false, out);
    }
  }

 private:
  std::string m_rep;
  Prepend m_scheme;
  bool m_split;
};

class RegexSplit : public PreTokenizer {
 public:
  RegexSplit(const char* pattern, Behavior beh, bool invert) : m_beh(beh), m_invert(invert) {
    std::string err;
    m_re = Regex::compile(pattern, &err);
    if (!m_re) throw LoadError(err);
  }
  void apply(const Pieces& in, Pieces& out) const override {
    std::vector<Span> spans;
    for (const auto& p : in.v) {
      std::string_view s = in.str(p);
      spans.clear();
      SpanBuilder sb{spans};
      if (!forEachMatch(*m_re, s, [&](size_t b, size_t e) { sb.match(b, e); }))
        throw RunError("regex search failed");
      sb.finish(s.size());
      emitSpans(s, p.atStart, spans, m_beh, m_invert, out);
    }
  }

 private:
  std::unique_ptr<Regex> m_re;
  Behavior m_beh;
  bool m_invert;
};

class WhitespaceSplit : public PreTokenizer {
 public:
  void apply(const Pieces& in, Pieces& out) const override {
    splitChars(in, out, Behavior::Removed, uni::isWhitespace);
  }
};

// The four ASCII ranges also take in symbols such as '$' (36) and '+' (43), which Unicode does not
// class as punctuation.
bool isBertPunc(uint32_t c) {
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) ||
         (c >= 123 && c <= 126) || uni::isPunctuation(c);
}

class BertPre : public PreTokenizer {
 public:
  void apply(const Pieces& in, Pieces& out) const override {
    Pieces mid;
    // The first pass leaves punctuation attached, the second cuts it off: "Hi, you" becomes "Hi,",
    // "you" and then "Hi", ",", "you".
    splitChars(in, mid, Behavior::Removed, uni::isWhitespace);
    splitChars(mid, out, Behavior::Isolated, isBertPunc);
  }
};

class Punctuation : public PreTokenizer {
 public:
  explicit Punctuation(Behavior b) : m_beh(b) {}
  void apply(const Pieces& in, Pieces& out) const override {
    splitChars(in, out, m_beh, isBertPunc);
  }

 private:
  Behavior m_beh;
};

class Digits : public PreTokenizer {
 public:
  explicit Digits(bool individual) : m_individual(individual) {}
  void apply(const Pieces& in, Pieces& out) const override {
    // "a12" gives "a", "1", "2" when digits are individual and "a", "12" otherwise.
    splitChars(in, out, m_individual ? Behavior::Isolated : Behavior::Contiguous,
               uni::isNumeric);
  }

 private:
  bool m_individual;
};

class CharDelimiter : public PreTokenizer {
 public:
  explicit CharDelimiter(uint32_t d) : m_d(d) {}
  void apply(const Pieces& in, Pieces& out) const override {
    splitChars(in, out, Behavior::Removed, [&](uint32_t c) { return c == m_d; });
  }

 private:
  uint32_t m_d;
};

class FixedLength : public PreTokenizer {
 public:
  explicit FixedLength(size_t n) : m_n(n) {}
  void apply(const Pieces& in, Pieces& out) const override {
    for (const auto& p : in.v) {
      std::string_view s = in.str(p);
      // A length of zero passes the piece through whole; the loop below would never advance with
      // it.
      if (m_n == 0) {
        out.add(s, p.atStart);
        continue;
      }
      size_t i = 0;
      while (i < s.size()) {
        size_t b = i;
        // Counts characters, not bytes, so none is cut in half. With a length of 5, "tokenizer"
        // gives "token" and "izer".
        for (size_t k = 0; k < m_n && i < s.size(); ++k) uni::next(s, i);
        out.add(s.substr(b, i - b), p.atStart && b == 0);
      }
    }
  }

 private:
  size_t m_n;
};

class Sequence : public PreTokenizer {
 public:
  std::vector<std::unique_ptr<PreTokenizer>> items;
  void apply(const Pieces& in, Pieces& out) const override {
    if (items.empty()) {
      out = in;
      return;
    }
    Pieces a, b;
    const Pieces* cur = &in;
    for (size_t k = 0; k < items.size(); ++k) {
      // The last step writes to out and the others alternate between a and b, so no step reads the
      // buffer it fills: three steps go in, a, b, out. The clear matters once a buffer is reused,
      // and it means `in` and `out` must be different objects.
      Pieces& dst = (k + 1 == items.size()) ? out : (cur == &a ? b : a);
      dst.clear();
      items[k]->apply(*cur, dst);
      cur = &dst;
    }
  }
};

}  // namespace

std::unique_ptr<PreTokenizer> makeUnicodeScripts();

std::unique_ptr<PreTokenizer> makePreTokenizer(const json& spec, int depth) {
  if (depth > kMaxDepth) throw LoadError("definition nested too deeply");
  std::string t = typeOf(spec);
  if (t == "ByteLevel")
    return std::make_unique<ByteLevel>(getBool(spec, "add_prefix_space", true),
                                       getBool(spec, "use_regex", true));
  if (t == "Split") return std::make_unique<Split>(spec);
  if (t == "Metaspace") {
    std::string rep = getString(spec, "replacement", "\xE2\x96\x81");
    if (uni::countChars(rep) != 1) throw LoadError("Metaspace replacement must be one character");
    Prepend scheme = Prepend::Always;
    std::string ps = getString(spec, "prepend_scheme", "");
    // add_prefix_space counts only when prepend_scheme is absent or empty; otherwise the scheme
    // decides alone.
    if (ps.empty()) {
      scheme = getBool(spec, "add_prefix_space", true) ? Prepend::Always : Prepend::Never;
    } else if (ps == "always") {
      scheme = Prepend::Always;
    } else if (ps == "first") {
      scheme = Prepend::First;
    } else if (ps == "never") {
      scheme = Prepend::Never;
    } else {
      throw LoadError("unknown prepend_scheme " + ps);
    }
    return std::make_unique<Metaspace>(rep, scheme, getBool(spec, "split", true));
  }
  // Inverting turns the matched words into non-matches, which Removed keeps, and the whitespace
  // between them into matches, which it drops.
  if (t == "Whitespace")
    return std::make_unique<RegexSplit>(kWordPattern, Behavior::Removed, true);
  if (t == "WhitespaceSplit") return std::make_unique<WhitespaceSplit>();
  if (t == "BertPreTokenizer") return std::make_unique<BertPre>();
  if (t == "Punctuation")
    return std::make_unique<Punctuation>(parseBehavior(spec, Behavior::Isolated));
  if (t == "Digits") return std::make_unique<Digits>(getBool(spec, "individual_digits", false));
  if (t == "CharDelimiterSplit") {
    std::string d = getString(spec, "delimiter", "", true);
    if (uni::countChars(d) != 1) throw LoadError("delimiter must be one character");
    size_t i = 0;
    return std::make_unique<CharDelimiter>(uni::next(d, i));
  }
  if (t == "UnicodeScripts") return makeUnicodeScripts();
  if (t == "FixedLength") return std::make_unique<FixedLength>(getUInt(spec, "length", 5));
  if (t == "Sequence") {
    const json* a = member(spec, "pretokenizers");
    if (!a || !a->is_array()) throw LoadError("Sequence needs `pretokenizers`");
    auto seq = std::make_unique<Sequence>();
    for (const auto& n : *a) seq->items.push_back(makePreTokenizer(n, depth + 1));
    return seq;
  }
  throw LoadError("unknown pre-tokenizer type " + t);
}

}  // namespace tokjson
