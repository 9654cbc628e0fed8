/*
 * Turns lists of token texts back into text, and works out from the same JSON how such decoding
 * can be streamed. `makeDecoder` builds the decoder, recursing through Sequence. Each decoder
 * rewrites the vector it is given, so in a Sequence one step's output is the next one's input, and
 * the number of texts may change on the way. `makeStreamPlan` decodes nothing: it lets
 * `piecesPlan` look for the byte-level and piecewise chains, then tries the suffix, repeat and
 * text-by-text forms. A chain that fits none of them keeps kGeneral.
 */
#include "tokjson/Internal.hpp"
#include "tokjson/Unicode.hpp"

namespace tokjson {

void appendTokenBytes(std::string& bytes, std::string_view t) {
  // Bytes before this mark belong to earlier tokens and must survive a rollback. A token of U+0120
  // followed by U+4E00 first pushes 0x20, then drops it again and appends its own UTF-8 text.
  const size_t mark = bytes.size();
  size_t i = 0;
  while (i < t.size()) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c >= 0x21 && c <= 0x7E) {  // printable ASCII stands for itself
      bytes.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const int b = charByte(uni::next(t, i));
    if (b < 0) {
      // A token outside the byte alphabet stands for its own text.
      bytes.resize(mark);
      bytes += t;
      return;
    }
    bytes.push_back(static_cast<char>(b));
  }
}

namespace {

class ByteLevelDec : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    std::string bytes;
    // All bytes are joined before the UTF-8 conversion, because one character may be spread over
    // several tokens. The result is one text, even for an empty list.
    for (const auto& t : tokens) appendTokenBytes(bytes, t);
    tokens.assign(1, uni::lossy(bytes));
  }
};

class MetaspaceDec : public Decoder {
 public:
  MetaspaceDec(std::string rep, bool prefix) : m_rep(std::move(rep)), m_prefix(prefix) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (size_t k = 0; k < tokens.size(); ++k) {
      std::string out;
      const std::string& t = tokens[k];
      size_t pos = 0;
      while (pos < t.size()) {
        // Progress depends on a non-empty `m_rep`; `makeDecoder` ensures it by requiring exactly
        // one character.
        if (t.compare(pos, m_rep.size(), m_rep) == 0) {
          // With the prefix on, the first text loses each of its marks, not just a leading one.
          // With "_" as the mark, "_Hello", "_world" become "Hello", " world".
          if (!(k == 0 && m_prefix)) out.push_back(' ');
          pos += m_rep.size();
        } else {
          out.push_back(t[pos++]);
        }
      }
      tokens[k] = std::move(out);
    }
  }

 private:
  std::string m_rep;
  bool m_prefix;
};

class WordPieceDec : public Decoder {
 public:
  WordPieceDec(std::string prefix, bool cleanup) : m_prefix(std::move(prefix)), m_cleanup(cleanup) {}
  void decode(std::vector<std::string>& tokens) const override {
    for (size_t k = 0; k < tokens.size(); ++k) {
      std::string& t = tokens[k];
      // The first text is kept even if it starts with the prefix. "play", "##ing", "now" become
      // "play", "ing", " now".
      if (k != 0) {
        if (t.compare(0, m_prefix.size(), m_prefix) == 0)
          t.erase(0, m_prefix.size());
        else
          t = std::string(" ") + t;
      }
      // Runs after the space was added, so a text "." becomes " ." and then "." again, attached to
      // the word before it.
      if (m_cleanup) t = wordpieceCleanup(std::move(t));
    }
  }

 private:
  std::string m_prefix;
  bool m_cleanup;
};

class BpeDec : public Decoder {
 public:
  explicit BpeDec(std::string suffix) : m_suffix(std::move(suffix)) {}
  void decode(std::vector<std::string>& tokens) const override {
    // The suffix marks a word's end, so it becomes a space except in the last text: "hello</w>",
    // "world</w>" give "hello ", "world".
    for (size_t k = 0; k < tokens.size(); ++k)
      replaceEvery(tokens[k], m_suffix, k + 1 == tokens.size() ? "" : " ");
  }

 private:
  std::string m_suffix;
};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// In place: a run of byte tokens gives one text or one U+FFFD per byte, never more texts
// than it had, so the texts are written over ones already read and their storage is reused.
class ByteFallbackDec : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    thread_local std::string bytes;  // the run's bytes
    // The buffer outlives the call to reuse its storage, so leftovers of a call that ended early
    // must go.
    bytes.clear();
    size_t written = 0, count = 0;
    auto flush = [&] {
      if (!count) return;
      // The run is judged as a whole. <0xE4>, <0xBD>, <0xA0> give one text with U+4F60, while
      // <0xE4>, <0xBD> alone give two texts of U+FFFD.
      if (uni::isValidUtf8(bytes)) {
        tokens[written++].assign(bytes);
      } else {
        for (size_t k = 0; k < count; ++k) tokens[written++].assign("\xEF\xBF\xBD");
      }
      bytes.clear();
      count = 0;
    };
    for (size_t k = 0; k < tokens.size(); ++k) {
      std::string& t = tokens[k];
      if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>') {
        int h = hexVal(t[3]), l = hexVal(t[4]);
        // Digits of either case count; something like "<0xZZ>" falls through and is kept as
        // ordinary text.
        if (h >= 0 && l >= 0) {
          bytes.push_back(static_cast<char>(h * 16 + l));
          ++count;
          continue;
        }
      }
      // The pending run must be written before this text to keep the order. It fills only slots
      // below `k`, so `t` is still intact afterwards.
      flush();
      if (written != k) tokens[written].swap(t);
      ++written;
    }
    // A run that reaches the end of the list has no following text to trigger its flush.
    flush();
    tokens.resize(written);
  }
};

// Into the first text, whose storage is reused.
class FuseDec : public Decoder {
 public:
  void decode(std::vector<std::string>& tokens) const override {
    // An empty list gives one empty text, so later steps find exactly one text in either case.
    if (tokens.empty()) {
      tokens.emplace_back();
      return;
    }
    for (size_t k = 1; k < tokens.size(); ++k) tokens[0] += tokens[k];
    tokens.resize(1);
  }
};

class StripDec : public Decoder {
 public:
  StripDec(uint32_t c, size_t start, size_t stop) : m_start(start), m_stop(stop) {
    uni::append(m_c, c);
  }
  void decode(std::vector<std::string>& tokens) const override {
    for (auto& t : tokens) {
      size_t b = 0;
      // A match guarantees that `b` stays within the text, so the next `compare` cannot throw for
      // its position.
      for (size_t k = 0; k < m_start && t.compare(b, m_c.size(), m_c) == 0; ++k) b += m_c.size();
      size_t e = t.size();
      // The bound on `e` keeps the two sides from taking the same character. For two spaces with
      // start 1 and stop 2, `b` is 1, `e` stops at 1 and the result is empty.
      for (size_t k = 0; k < m_stop && e >= b + m_c.size() && t.compare(e - m_c.size(), m_c.size(), m_c) == 0; ++k)
        e -= m_c.size();
      // The tail goes first, since erasing the front would shift the position `e` refers to.
      t.erase(e);
      t.erase(0, b);
    }
  }

 private:
  std::string m_c;
  size_t m_start, m_stop;
};

class ReplaceDec : public Decoder {
 public:
  ReplaceDec(const json& pat, std::string content) : m_pat(pat), m_content(std::move(content)) {}
  void decode(std::vector<std::string>& tokens) const override {
    // Copied back, so that every text keeps its own storage.
    thread_local std::string replaced;
    for (auto& t : tokens) {
      if (m_pat.replaceInto(t, m_content, replaced)) t.assign(replaced);
    }
  }

 private:
  Pattern m_pat;
  std::string m_content;
};

class CtcDec : public Decoder {
 public:
  CtcDec(std::string pad, std::string delim, bool cleanup)
      : m_pad(std::move(pad)), m_delim(std::move(delim)), m_cleanup(cleanup) {}
  void decode(std::vector<std::string>& tokens) const override {
    std::vector<std::string> out;
    for (size_t k = 0; k < tokens.size(); ++k) {
      // Compares the unmodified inputs, before padding is removed, so a pad between equal tokens
      // keeps both: "a", "a", "<pad>", "a" gives "a", "a".
      if (k > 0 && tokens[k] == tokens[k - 1]) continue;
      std::string t = tokens[k];
      replaceEvery(t, m_pad, "");
      if (m_cleanup) {
        t = wordpieceCleanup(std::move(t));
        // Comes after the clean-up so that a space made from a delimiter is not removed by it:
        // "|." ends as " .". Without `m_cleanup` delimiters stay as they are.
        replaceEvery(t, m_delim, " ");
      }
      // Texts emptied by the steps above, such as a lone pad, are dropped rather than passed on.
      if (!t.empty()) out.push_back(std::move(t));
    }
    tokens = std::move(out);
  }

 private:
  std::string m_pad, m_delim;
  bool m_cleanup;
};

class SequenceDec : public Decoder {
 public:
  std::vector<std::unique_ptr<Decoder>> items;
  void decode(std::vector<std::string>& tokens) const override {
    for (const auto& d : items) d->decode(tokens);
  }
};

}  // namespace

std::unique_ptr<Decoder> makeDecoder(const json& spec, int depth) {
  // Each nested Sequence adds one to `depth`, so this bounds the recursion.
  if (depth > kMaxDepth) throw LoadError("definition nested too deeply");
  std::string t = typeOf(spec);
  if (t == "ByteLevel") return std::make_unique<ByteLevelDec>();
  if (t == "Metaspace") {
    std::string rep = getString(spec, "replacement", "\xE2\x96\x81");
    if (uni::countChars(rep) != 1) throw LoadError("Metaspace replacement must be one character");
    bool prefix;
    std::string ps = getString(spec, "prepend_scheme", "");
    // `add_prefix_space` matters only when `prepend_scheme` is absent, null or empty; otherwise
    // the scheme decides alone.
    if (ps.empty())
      prefix = getBool(spec, "add_prefix_space", true);
    else if (ps == "always" || ps == "first")
      prefix = true;
    else if (ps == "never")
      prefix = false;
    else
      throw LoadError("unknown prepend_scheme " + ps);
    return std::make_unique<MetaspaceDec>(rep, prefix);
  }
  if (t == "WordPiece")
    return std::make_unique<WordPieceDec>(getString(spec, "prefix", "##"),
                                          getBool(spec, "cleanup", true));
  if (t == "BPEDecoder") return std::make_unique<BpeDec>(getString(spec, "suffix", "</w>"));
  if (t == "ByteFallback") return std::make_unique<ByteFallbackDec>();
  if (t == "Fuse") return std::make_unique<FuseDec>();
  if (t == "Strip") {
    std::string c = getString(spec, "content", "", true);
    if (uni::countChars(c) != 1) throw LoadError("Strip content must be one character");
    size_t i = 0;
    return std::make_unique<StripDec>(uni::next(c, i), getUInt(spec, "start", 0, true),
                                      getUInt(spec, "stop", 0, true));
  }
  if (t == "Replace") {
    const json* p = member(spec, "pattern");
    if (!p) throw LoadError("missing field `pattern`");
    return std::make_unique<ReplaceDec>(*p, getString(spec, "content", "", true));
  }
  if (t == "CTC")
    return std::make_unique<CtcDec>(getString(spec, "pad_token", "<pad>"),
                                    getString(spec, "word_delimiter_token", "|"),
                                    getBool(spec, "cleanup", true));
  if (t == "Sequence") {
    const json* a = member(spec, "decoders");
    if (!a || !a->is_array()) throw LoadError("Sequence needs `decoders`");
    auto seq = std::make_unique<SequenceDec>();
    // A failure in one item throws out of the whole build, and the items made so far are released
    // with `seq`.
    for (const auto& n : *a) seq->items.push_back(makeDecoder(n, depth + 1));
    return seq;
  }
  throw LoadError("unknown decoder type " + t);
}

namespace {

// Characters of the byte-fallback form "<0xHH>": a literal replacement whose pattern and
// content avoid them neither makes nor unmakes that form.
bool avoidsByteForm(const std::string& s) {
  // An empty string is refused because deleting text can create the form: removing "_" from
  // "<0_x41>" leaves "<0x41>".
  return !s.empty() && s.find_first_of("<>x0123456789ABCDEFabcdef") == std::string::npos;
}

}  // namespace

namespace {

// Whether every step maps each text to one text of its own, by that text and whether it is
// the first: a final Fuse joins them as the decode would.
bool mapsEachText(const json& spec) {
  std::vector<const json*> steps;
  if (typeOf(spec) == "Sequence") {
    const json* a = member(spec, "decoders");
    if (!a || !a->is_array()) return false;
    for (const auto& n : *a) steps.push_back(&n);
  } else {
    steps.push_back(&spec);
  }
  for (size_t k = 0; k < steps.size(); ++k) {
    const std::string t = typeOf(*steps[k]);
    if (t == "Fuse" && k + 1 == steps.size()) continue;
    // A nested Sequence is refused here too, as its steps are not unfolded.
    if (t != "Metaspace" && t != "WordPiece" && t != "Replace" && t != "Strip") return false;
  }
  return true;
}

StreamPlan piecesPlan(const json& spec);

}  // namespace

StreamPlan makeStreamPlan(const json* spec) {
  StreamPlan plan;
  if (spec == nullptr) {
    plan.form = StreamPlan::kTokens;
    return plan;
  }
  // Runs first because the later checks may replace its plan; the last of them does so only if the
  // form is still kGeneral.
  plan = piecesPlan(*spec);
  try {
    if (typeOf(*spec) == "Sequence" || typeOf(*spec) == "CTC") {
      // CTC drops a piece equal to the one before it and then maps each text alone.
      std::vector<const json*> steps;
      if (typeOf(*spec) == "CTC") {
        steps.push_back(spec);
      } else if (const json* a = member(*spec, "decoders"); a && a->is_array()) {
        for (const auto& n : *a) steps.push_back(&n);
      }
      bool each = !steps.empty() && typeOf(*steps[0]) == "CTC";
      for (size_t k = 1; each && k < steps.size(); ++k) {
        const std::string t = typeOf(*steps[k]);
        // Narrower than `mapsEachText`: Metaspace and WordPiece, which treat the first text
        // differently, do not qualify after CTC.
        each = t == "Replace" || t == "Strip" || (t == "Fuse" && k + 1 == steps.size());
      }
      if (each) {
        plan = StreamPlan();
        plan.form = StreamPlan::kSuffix;
        plan.repeats = true;
        return plan;
      }
    }
    if (typeOf(*spec) == "BPEDecoder") {
      plan.form = StreamPlan::kSuffix;
      plan.suffix = getString(*spec, "suffix", "</w>");
      // Falls back to kGeneral, since a kSuffix plan with an empty suffix is the one used for
      // `repeats`.
      if (plan.suffix.empty()) plan = StreamPlan();
      return plan;
    }
    // Catches, for example, a lone Metaspace or a Replace with a regex, both of which `piecesPlan`
    // turns down.
    if (plan.form == StreamPlan::kGeneral && mapsEachText(*spec)) plan.form = StreamPlan::kTokens;
  } catch (const std::exception&) {
    plan = StreamPlan();
  }
  return plan;
}

namespace {

StreamPlan piecesPlan(const json& spec) {
  // Early returns below may leave some fields filled while the form is still kGeneral, so the
  // fields mean something only once the form is kPieces.
  StreamPlan plan;
  try {
    const std::string type = typeOf(spec);
    if (type == "ByteLevel") {
      plan.form = StreamPlan::kBytes;
      return plan;
    }
    std::vector<const json*> steps;
    if (type == "Sequence") {
      const json* a = member(spec, "decoders");
      if (!a || !a->is_array()) return plan;
      for (const auto& n : *a) steps.push_back(&n);
    } else {
      steps.push_back(&spec);
    }
    if (steps.size() == 1 && typeOf(*steps[0]) == "ByteLevel") {
      plan.form = StreamPlan::kBytes;
      return plan;
    }
    // Order: Replace* ByteFallback? Fuse? Strip? (a strip only after fusing, start side only).
    int stage = 0;
    bool fused = false;
    json rest = json::array();
    for (const json* step : steps) {
      const std::string t = typeOf(*step);
      if (t == "Replace" && stage == 0) {
        const json* p = member(*step, "pattern");
        if (!p || !p->is_object() || p->size() != 1 || p->begin().key() != "String" ||
            !p->begin().value().is_string())
          return plan;
        const std::string pattern = p->begin().value().get<std::string>();
        const std::string content = getString(*step, "content", "", true);
        if (!avoidsByteForm(pattern) || !avoidsByteForm(content)) return plan;
        plan.patternChars += pattern;
      } else if (t == "ByteFallback" && stage < 1) {
        stage = 1;
        plan.byteFallback = true;
      } else if (t == "Fuse" && stage < 2) {
        stage = 2;
        fused = true;
      } else if (t == "Strip" && fused && stage < 3) {
        stage = 3;
        // What an end-side strip removes depends on where the text stops, so only a leading strip
        // fits.
        if (getUInt(*step, "stop", 0, true) != 0) return plan;
        plan.stripChar = getString(*step, "content", "", true);
        if (uni::countChars(plan.stripChar) != 1) return plan;
        // Skips the `push_back` below, which keeps the strip out of the continuation.
        continue;
      } else {
        return plan;
      }
      rest.push_back(*step);
    }
    if (!plan.stripChar.empty()) {
      // `rest` holds at least the Fuse here, because a strip is accepted only after one. If
      // building throws, the catch below returns a fresh kGeneral plan.
      plan.continuation = makeDecoder(json{{"type", "Sequence"}, {"decoders", std::move(rest)}}, 0);
    }
    // A Sequence with no steps also arrives here, with every optional part unset.
    plan.form = StreamPlan::kPieces;
  } catch (const std::exception&) {
    plan = StreamPlan();
  }
  return plan;
}

}  // namespace

}  // namespace tokjson
