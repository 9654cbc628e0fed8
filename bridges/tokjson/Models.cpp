/*
 * Turns a model definition into one of four tokenizers and writes it back as JSON. makeModel()
 * picks the kind from the type tag or, without one, from the members present, and the chosen
 * constructor checks the definition and fills its tables from the streamed data or the DOM.
 * tokenize() then only reads those tables and appends ids to the caller's vector, keeping what is
 * already there. BPE merges symbols by rank, WordPiece takes the longest match, WordLevel looks up
 * the whole word and Unigram searches for the best-scoring split. BPE also reuses a scratch area
 * and a word cache between words.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "tokjson/Internal.hpp"
#include "tokjson/Unicode.hpp"
#include "tokjson/WordCache.hpp"

namespace tokjson {
namespace {

void readVocabObject(const json& v, Vocab& vocab);

// A streamed vocab wins over the DOM member. It is moved out of st, so one ModelStreams can feed
// one model.
void readVocabObject(const json* v, ModelStreams& st, Vocab& vocab) {
  if (st.haveVocab) {
    vocab = std::move(st.vocab);
    vocab.finish();
    return;
  }
  if (!v) throw LoadError("missing field `vocab`");
  readVocabObject(*v, vocab);
}

void readVocabObject(const json& v, Vocab& vocab) {
  if (!v.is_object()) throw LoadError("vocab is not an object");
  vocab = Vocab();
  for (auto it = v.begin(); it != v.end(); ++it) vocab.add(it.key(), toId(it.value()));
  vocab.finish();
}

void vocabToJson(const Vocab& vocab, std::string& out) {
  out.push_back('{');
  bool first = true;
  for (const auto& [id, tok] : vocab.byId()) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, tok);
    out.push_back(':');
    out += std::to_string(id);
  }
  out.push_back('}');
}

// Writes the comma first, so it must follow another member. A null pointer gives null and an empty
// string gives "", which keeps the two apart in the output.
void appendOptString(std::string& out, const char* key, const std::string* v) {
  out.push_back(',');
  appendJsonString(out, key);
  out.push_back(':');
  if (v)
    appendJsonString(out, *v);
  else
    out += "null";
}

void appendBool(std::string& out, const char* key, bool v) {
  out.push_back(',');
  appendJsonString(out, key);
  out += v ? ":true" : ":false";
}

class ModelBase : public Model {
 public:
  uint32_t tokenToId(std::string_view t) const override { return m_vocab.id(t); }
  const std::string_view* idToToken(uint32_t id) const override { return m_vocab.token(id); }
  void forEachToken(void (*f)(void*, std::string_view, uint32_t), void* user) const override {
    m_vocab.forEach([&](std::string_view t, uint32_t id) { f(user, t, id); });
  }

 protected:
  Vocab m_vocab;
};

// Per-thread working memory of the BPE merge loop, reused across words.
struct BpeScratch {
  // A node of a list linked by index, with -1 at either end. len counts the bytes of the word it
  // covers; 0 marks a node already merged into its left neighbour.
  struct Sym {
    uint32_t id;
    int32_t prev, next;
    uint32_t len;
  };
  // A merge of the pair (left, right) at pos; the pair still there means the merge still
  // applies (a rank belongs to one pair).
  struct Cand {
    uint32_t rank, pos, id, left, right;
  };
  std::vector<Sym> syms;
  std::vector<Cand> heap;
  std::string tmp;
};

// tokenize() is const and keeps its working data here, so threads sharing one model do not touch
// each other's lists. split() clears the vector, but its capacity stays for the next word.
BpeScratch& bpeScratch() {
  thread_local BpeScratch s;
  return s;
}

class Bpe : public ModelBase {
 public:
  Bpe(const json& spec, ModelStreams& st) {
    readVocabObject(member(spec, "vocab"), st, m_vocab);
    if (const json* d = member(spec, "dropout")) {
      if (!d->is_number()) throw LoadError("dropout is not a number");
      double x = d->get<double>();
      // Written as a negated range test so that NaN is refused too.
      if (!(x >= 0.0 && x <= 1.0)) throw LoadError("dropout must be between 0 and 1");
      m_dropout = x;
      m_hasDropout = true;
    }
    m_hasUnk = member(spec, "unk_token") != nullptr;
    m_unk = getString(spec, "unk_token", "");
    m_hasPrefix = member(spec, "continuing_subword_prefix") != nullptr;
    m_prefix = getString(spec, "continuing_subword_prefix", "");
    m_hasSuffix = member(spec, "end_of_word_suffix") != nullptr;
    m_suffix = getString(spec, "end_of_word_suffix", "");
    m_fuseUnk = getBool(spec, "fuse_unk", false);
    m_byteFallback = getBool(spec, "byte_fallback", false);
    m_ignoreMerges = getBool(spec, "ignore_merges", false);

    std::string merged;
    uint32_t rank = 0;
    // Both halves and their joined form must be in the vocabulary. With the prefix "##", "un" and
    // "##able" join to "unable": the right half loses its prefix, which would otherwise end up
    // inside the joined token. The rank is the merge's position in the list, so the third one gets
    // 2.
    auto addMerge = [&](std::string_view a, std::string_view b) {
      uint32_t ia = m_vocab.id(a), ib = m_vocab.id(b);
      if (ia == Vocab::kNone || ib == Vocab::kNone) throw LoadError("merge token out of vocabulary");
      merged.assign(a);
      std::string_view rest = b;
      if (m_hasPrefix && rest.substr(0, m_prefix.size()) == m_prefix) rest.remove_prefix(m_prefix.size());
      merged.append(rest);
      uint32_t im = m_vocab.id(merged);
      if (im == Vocab::kNone) throw LoadError("merged token out of vocabulary");
      m_merges.insert(ia, ib, PairMap::Value{rank++, im});
      m_mergeList.emplace_back(ia, ib);
    };
    // Exactly one space is accepted: "a b" splits into "a" and "b", while "ab" and "a b c" are
    // refused. A token that holds a space needs the pair form.
    auto splitLine = [&](std::string_view s) {
      size_t sp = s.find(' ');
      if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos)
        throw LoadError("invalid merge line");
      addMerge(s.substr(0, sp), s.substr(sp + 1));
    };
    if (st.haveMerges) {
      size_t n = st.mergeParts.size() / 4;
      m_merges.reserve(n);
      m_mergeList.reserve(n);
      std::string_view blob = st.mergeBlob;
      for (size_t k = 0; k < n; ++k) {
        const uint32_t* q = &st.mergeParts[4 * k];
        if (q[1] == ~0u)
          splitLine(blob.substr(q[0], q[3]));
        else
          addMerge(blob.substr(q[0], q[1]), blob.substr(q[2], q[3]));
      }
    } else {
      const json* m = member(spec, "merges");
      if (!m) throw LoadError("missing field `merges`");
      if (!m->is_array()) throw LoadError("merges is not an array");
      m_merges.reserve(m->size());
      m_mergeList.reserve(m->size());
      for (const auto& e : *m) {
        if (e.is_string()) {
          splitLine(e.get_ref<const std::string&>());
        } else if (e.is_array() && e.size() == 2 && e[0].is_string() && e[1].is_string()) {
          addMerge(e[0].get_ref<const std::string&>(), e[1].get_ref<const std::string&>());
        } else {
          throw LoadError("invalid merge entry");
        }
      }
    }
    if (m_byteFallback) {
      char buf[8];
      for (int k = 0; k < 256; ++k) {
        // Byte 10 becomes "<0x0A>", six characters and the terminator, which fits in buf. A byte
        // without such a token gets kNone, and split() tests for that.
        std::snprintf(buf, sizeof buf, "<0x%02X>", k);
        m_byteIds[k] = m_vocab.id(buf);
      }
    }
  }

  void tokenize(std::string_view w, std::vector<uint32_t>& out) const override {
    if (w.empty()) return;
    // The small cache first: it also keeps whole words found in the vocabulary.
    WordCache& cache = WordCache::local();
    if (cache.find(m_serial, w, out)) return;
    // out may hold the ids of earlier words, so only those added from here on belong to w in the
    // cache.
    const size_t first = out.size();
    const uint32_t whole = m_ignoreMerges ? m_vocab.id(w) : Vocab::kNone;
    if (whole != Vocab::kNone)
      out.push_back(whole);
    else
      split(w, out);
    cache.insert(m_serial, w, out.data() + first, out.size() - first);
  }

  void toJson(std::string& out) const override {
    out += "{\"type\":\"BPE\",\"dropout\":";
    out += m_hasDropout ? json(m_dropout).dump() : "null";
    appendOptString(out, "unk_token", m_hasUnk ? &m_unk : nullptr);
    appendOptString(out, "continuing_subword_prefix", m_hasPrefix ? &m_prefix : nullptr);
    appendOptString(out, "end_of_word_suffix", m_hasSuffix ? &m_suffix : nullptr);
    appendBool(out, "fuse_unk", m_fuseUnk);
    appendBool(out, "byte_fallback", m_byteFallback);
    appendBool(out, "ignore_merges", m_ignoreMerges);
    out += ",\"vocab\":";
    vocabToJson(m_vocab, out);
    out += ",\"merges\":[";
    bool first = true;
    // Pairs are written as two-element arrays even if they were read as lines, so a half
    // containing a space stays readable. The list order carries the ranks.
    for (const auto& [a, b] : m_mergeList) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('[');
      const std::string_view* ta = m_vocab.token(a);
      const std::string_view* tb = m_vocab.token(b);
      appendJsonString(out, ta ? *ta : std::string_view());
      out.push_back(',');
      appendJsonString(out, tb ? *tb : std::string_view());
      out.push_back(']');
    }
    out += "]}";
  }

 private:
  static void push(std::vector<BpeScratch::Sym>& syms, uint32_t id, size_t len) {
    int32_t n = static_cast<int32_t>(syms.size());
    if (n > 0) syms.back().next = n;
    syms.push_back(BpeScratch::Sym{id, n - 1, -1, static_cast<uint32_t>(len)});
  }

  // Splits one word into symbols and merges them.
  void split(std::string_view w, std::vector<uint32_t>& out) const {
    BpeScratch& sc = bpeScratch();
    auto& syms = sc.syms;
    syms.clear();
    bool prevUnk = false;
    size_t i = 0;
    while (i < w.size()) {
      size_t at = i;
      i += uni::charLen(static_cast<unsigned char>(w[i]));
      std::string_view ch = w.substr(at, i - at);
      uint32_t id;
      // Present but empty, the prefix and suffix add nothing: the character is its own key.
      if (m_prefix.empty() && m_suffix.empty()) {
        id = m_vocab.id(ch);
      } else {
        // The prefix goes on every character but the first and the suffix on the last: with "##"
        // and "_", "cat" is looked up as "c", "##a" and "##t_".
        sc.tmp.clear();
        if (m_hasPrefix && at != 0) sc.tmp += m_prefix;
        sc.tmp.append(ch);
        if (m_hasSuffix && i == w.size()) sc.tmp += m_suffix;
        id = m_vocab.id(sc.tmp);
      }
      if (id != Vocab::kNone) {
        push(syms, id, ch.size());
        prevUnk = false;
        continue;
      }
      if (m_byteFallback) {
        // The fallback is used for all bytes of a character or none. If one byte has no token, the
        // whole character goes on to the unknown handling.
        bool all = true;
        for (unsigned char c : ch)
          if (m_byteIds[c] == Vocab::kNone) all = false;
        if (all) {
          for (unsigned char c : ch) push(syms, m_byteIds[c], 1);
          prevUnk = false;
          continue;
        }
      }
      // Without an unk token the character gives no symbol, so the symbols on either side become
      // neighbours and can merge.
      if (!m_hasUnk) continue;
      uint32_t unk = m_vocab.id(m_unk);
      if (unk == Vocab::kNone) throw RunError("unk token out of vocabulary");
      // With fuse_unk a run of unknown characters becomes one symbol. A known character or a byte
      // fallback clears prevUnk and so ends the run.
      if (m_fuseUnk && prevUnk && !syms.empty()) {
        syms.back().len += static_cast<uint32_t>(ch.size());
      } else {
        push(syms, unk, ch.size());
      }
      prevUnk = true;
    }
    if (syms.empty()) return;
    if (syms.size() > 1) merge(sc);
    // Node 0 is always the head, because a merge keeps the left node and empties the right one.
    for (int32_t k = 0; k >= 0; k = syms[static_cast<size_t>(k)].next)
      out.push_back(syms[static_cast<size_t>(k)].id);
  }

  // Applies merges by rank (leftmost first among equal ranks) with a binary heap.
  void merge(BpeScratch& sc) const {
    auto& syms = sc.syms;
    auto& heap = sc.heap;
    heap.clear();
    // The standard heap keeps its greatest element in front, so the order is reversed: the front
    // is the lowest rank, then the smallest position.
    auto worse = [](const BpeScratch::Cand& x, const BpeScratch::Cand& y) {
      return x.rank != y.rank ? x.rank > y.rank : x.pos > y.pos;
    };
    auto consider = [&](int32_t pos) {
      if (pos < 0) return;
      int32_t nx = syms[static_cast<size_t>(pos)].next;
      if (nx < 0) return;
      const uint32_t left = syms[static_cast<size_t>(pos)].id, right = syms[static_cast<size_t>(nx)].id;
      const PairMap::Value* v = m_merges.find(left, right);
      if (!v) return;
      heap.push_back(BpeScratch::Cand{v->rank, static_cast<uint32_t>(pos), v->id, left, right});
      std::push_heap(heap.begin(), heap.end(), worse);
    };
    // The list still follows the vector's order here, so k + 1 is the right neighbour. The
    // starting pairs are appended unsorted and ordered once by make_heap, which is cheaper than a
    // push_heap for each.
    for (size_t k = 0; k + 1 < syms.size(); ++k) {
      const PairMap::Value* v = m_merges.find(syms[k].id, syms[k + 1].id);
      if (v) heap.push_back(BpeScratch::Cand{v->rank, static_cast<uint32_t>(k), v->id, syms[k].id, syms[k + 1].id});
    }
    std::make_heap(heap.begin(), heap.end(), worse);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), worse);
      BpeScratch::Cand top = heap.back();
      heap.pop_back();
      auto& s = syms[top.pos];
      // Candidates are not removed when a merge changes their symbols, so they are checked here.
      // In "hug" with "u"+"g" at rank 0 and "h"+"u" at rank 1, the first merge leaves "h" and
      // "ug"; the old "h"+"u" entry then finds "ug" on its right and is skipped.
      if (s.len == 0 || s.next < 0) continue;
      auto& r = syms[static_cast<size_t>(s.next)];
      if (s.id != top.left || r.id != top.right) continue;
      s.id = top.id;
      s.len += r.len;
      r.len = 0;
      s.next = r.next;
      if (r.next >= 0) syms[static_cast<size_t>(r.next)].prev = static_cast<int32_t>(top.pos);
      // Only the two pairs that touch the new symbol can be new. The links must be set first,
      // because consider() follows next.
      consider(s.prev);
      consider(static_cast<int32_t>(top.pos));
    }
  }

  PairMap m_merges;
  std::vector<std::pair<uint32_t, uint32_t>> m_mergeList;
  const uint32_t m_serial = WordCache::newSerial();  // this model's key in the word cache
  double m_dropout = 0;
  bool m_hasDropout = false;
  bool m_hasUnk = false, m_hasPrefix = false, m_hasSuffix = false;
  std::string m_unk, m_prefix, m_suffix;
  bool m_fuseUnk = false, m_byteFallback = false, m_ignoreMerges = false;
  // Filled only when byte_fallback is on, and read only then.
  uint32_t m_byteIds[256];
};

// Cuts a word greedily: the longest token from the current place, then on from its end. With "un",
// "##aff" and "##able" as the matching tokens, "unaffable" gives those three; each search shortens
// from the right until a token fits.
class WordPiece : public ModelBase {
 public:
  WordPiece(const json& spec, ModelStreams& st) {
    readVocabObject(member(spec, "vocab"), st, m_vocab);
    m_unk = getString(spec, "unk_token", "[UNK]");
    m_prefix = getString(spec, "continuing_subword_prefix", "##");
    m_maxChars = getUInt(spec, "max_input_chars_per_word", 100);
  }
  void tokenize(std::string_view w, std::vector<uint32_t>& out) const override {
    if (w.empty()) return;
    // The limit counts characters, not bytes, and a word above it becomes one unk without a
    // search, whose cost grows quickly with length.
    if (uni::countChars(w) > m_maxChars) {
      out.push_back(unkId());
      return;
    }
    size_t mark = out.size();
    std::string sub;
    size_t start = 0;
    while (start < w.size()) {
      size_t end = w.size();
      uint32_t cur = Vocab::kNone;
      while (start < end) {
        sub.clear();
        if (start > 0) sub += m_prefix;
        sub.append(w.substr(start, end - start));
        cur = m_vocab.id(sub);
        if (cur != Vocab::kNone) break;
        // Steps back one character: bytes 0x80 to 0xBF continue a UTF-8 character, so end moves on
        // to its first byte.
        --end;
        while (end > start && (static_cast<unsigned char>(w[end]) & 0xC0) == 0x80) --end;
      }
      if (cur == Vocab::kNone) {
        // One place without a match makes the whole word unknown, so the pieces already added are
        // taken back.
        out.resize(mark);
        out.push_back(unkId());
        return;
      }
      out.push_back(cur);
      start = end;
    }
  }
  void toJson(std::string& out) const override {
    out += "{\"type\":\"WordPiece\"";
    appendOptString(out, "unk_token", &m_unk);
    appendOptString(out, "continuing_subword_prefix", &m_prefix);
    out += ",\"max_input_chars_per_word\":" + std::to_string(m_maxChars);
    out += ",\"vocab\":";
    vocabToJson(m_vocab, out);
    out.push_back('}');
  }

 private:
  uint32_t unkId() const {
    uint32_t id = m_vocab.id(m_unk);
    if (id == Vocab::kNone) throw RunError("unk token out of vocabulary");
    return id;
  }
  std::string m_unk, m_prefix;
  uint64_t m_maxChars;
};

class WordLevel : public ModelBase {
 public:
  WordLevel(const json& spec, ModelStreams& st) {
    readVocabObject(member(spec, "vocab"), st, m_vocab);
    m_unk = getString(spec, "unk_token", "", true);
  }
  void tokenize(std::string_view w, std::vector<uint32_t>& out) const override {
    if (w.empty()) return;
    uint32_t id = m_vocab.id(w);
    if (id == Vocab::kNone) id = m_vocab.id(m_unk);
    if (id == Vocab::kNone) throw RunError("unk token out of vocabulary");
    out.push_back(id);
  }
  void toJson(std::string& out) const override {
    out += "{\"type\":\"WordLevel\",\"vocab\":";
    vocabToJson(m_vocab, out);
    appendOptString(out, "unk_token", &m_unk);
    out.push_back('}');
  }

 private:
  std::string m_unk;
};

// Scores pieces and picks the split with the highest sum. A piece's id is its index in m_pieces,
// m_views and m_scores alike; m_map leads from text to id.
class Unigram : public Model {
 public:
  explicit Unigram(const json& spec) {
    const json* v = member(spec, "vocab");
    if (!v || !v->is_array()) throw LoadError("Unigram vocab must be an array");
    m_pieces.reserve(v->size());
    m_scores.reserve(v->size());
    m_map.reserve(v->size());
    for (const auto& e : *v) {
      if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number())
        throw LoadError("invalid Unigram vocab entry");
      if (m_pieces.size() >= kMaxId) throw LoadError("vocabulary too large");
      m_pieces.push_back(e[0].get<std::string>());
      double sc = e[1].get<double>();
      if (!std::isfinite(sc)) throw LoadError("invalid Unigram score");
      m_scores.push_back(sc);
    }
    for (uint32_t id = 0; id < m_pieces.size(); ++id) {
      m_map.insert(m_pieces[id], id);
      m_maxLen = std::max(m_maxLen, m_pieces[id].size());
      m_minScore = std::min(m_minScore, m_scores[id]);
    }
    // The views point into m_pieces, so they are taken once it has its final size; growing it
    // later could leave them dangling.
    m_views.assign(m_pieces.begin(), m_pieces.end());
    if (const json* u = member(spec, "unk_id")) {
      uint64_t id = getUInt(spec, "unk_id", 0);
      (void)u;
      if (m_pieces.empty()) throw LoadError("unigram vocabulary is empty");
      if (id >= m_pieces.size()) throw LoadError("unk_id out of vocabulary");
      m_unk = static_cast<uint32_t>(id);
      m_hasUnk = true;
    }
    m_byteFallback = getBool(spec, "byte_fallback", false);
    if (m_byteFallback) {
      char buf[8];
      for (int k = 0; k < 256; ++k) {
        std::snprintf(buf, sizeof buf, "<0x%02X>", k);
        m_byteIds[k] = m_map.find(buf);
      }
    }
  }

  uint32_t tokenToId(std::string_view t) const override { return m_map.find(t); }
  const std::string_view* idToToken(uint32_t id) const override {
    return id < m_views.size() ? &m_views[id] : nullptr;
  }
  void forEachToken(void (*f)(void*, std::string_view, uint32_t), void* user) const override {
    m_map.forEach([&](std::string_view t, uint32_t id) { f(user, t, id); });
  }

  void tokenize(std::string_view s, std::vector<uint32_t>& out) const override {
    if (s.empty()) return;
    struct Node {
      double score;
      int64_t start;  // -1: not reached
      uint32_t id;
    };
    // best[k] describes the best split of the first k bytes: its score, where its last piece
    // starts and that piece's id.
    std::vector<Node> best(s.size() + 1, Node{0.0, -1, 0});
    best[0].start = 0;
    // An unknown character scores 10 below the worst piece: with a lowest score of -12 it gets
    // -22.
    const double unkScore = m_minScore - 10.0;
    size_t pos = 0;
    while (pos < s.size()) {
      double here = best[pos].score;
      size_t mblen = uni::charLen(static_cast<unsigned char>(s[pos]));
      bool single = false;
      size_t end = pos;
      while (end < s.size() && end - pos < m_maxLen) {
        end += uni::charLen(static_cast<unsigned char>(s[end]));
        if (end - pos > m_maxLen) break;
        uint32_t id = m_map.find(s.substr(pos, end - pos));
        if (id == StrMap::kNone) continue;
        double cand = m_scores[id] + here;
        Node& t = best[end];
        // Positions are visited left to right, so best[pos] is final when read. On equal scores
        // the entry found first stays, which is the one with the longer last piece.
        if (t.start < 0 || cand > t.score) t = Node{cand, static_cast<int64_t>(pos), id};
        if (end - pos == mblen) single = true;
      }
      // An unknown step is offered only where no one-character piece exists. It keeps every
      // character boundary reachable, so the walk back has a start to follow.
      if (!single) {
        Node& t = best[pos + mblen];
        double cand = unkScore + here;
        if (t.start < 0 || cand > t.score)
          t = Node{cand, static_cast<int64_t>(pos), m_hasUnk ? m_unk : StrMap::kNone};
      }
      pos += mblen;
    }
    // Walk back; neighbouring unknown pieces are fused into one.
    std::vector<std::pair<size_t, size_t>> parts;
    size_t at = s.size();
    size_t unkEnd = 0;
    bool inUnk = false;
    while (at > 0) {
      const Node& n = best[at];
      size_t st = static_cast<size_t>(n.start);
      bool isUnk = n.id == StrMap::kNone || (m_hasUnk && n.id == m_unk);
      if (isUnk) {
        if (!inUnk) unkEnd = at;
        inUnk = true;
      } else {
        if (inUnk) parts.emplace_back(at, unkEnd);
        inUnk = false;
        parts.emplace_back(st, at);
      }
      at = st;
    }
    if (inUnk) parts.emplace_back(0, unkEnd);
    for (size_t k = parts.size(); k-- > 0;) {
      std::string_view piece = s.substr(parts[k].first, parts[k].second - parts[k].first);
      // A fused run is looked up as a whole first, then as bytes, and only then becomes one unk.
      uint32_t id = m_map.find(piece);
      if (id != StrMap::kNone) {
        out.push_back(id);
        continue;
      }
      if (m_byteFallback) {
        bool all = true;
        for (unsigned char c : piece)
          if (m_byteIds[c] == StrMap::kNone) all = false;
        if (all) {
          for (unsigned char c : piece) out.push_back(m_byteIds[c]);
          continue;
        }
      }
      if (!m_hasUnk) throw RunError("unknown piece but no unk_id");
      out.push_back(m_unk);
    }
  }

  void toJson(std::string& out) const override {
    out += "{\"type\":\"Unigram\",\"unk_id\":";
    out += m_hasUnk ? std::to_string(m_unk) : "null";
    out += ",\"vocab\":[";
    for (size_t k = 0; k < m_pieces.size(); ++k) {
      if (k) out.push_back(',');
      out.push_back('[');
      appendJsonString(out, m_pieces[k]);
      out.push_back(',');
      // dump() prints enough digits for the score to read back as the same double.
      out += json(m_scores[k]).dump();
      out.push_back(']');
    }
    out += "]";
    appendBool(out, "byte_fallback", m_byteFallback);
    out.push_back('}');
  }

 private:
  std::vector<std::string> m_pieces;
  std::vector<std::string_view> m_views;
  std::vector<double> m_scores;
  StrMap m_map;
  size_t m_maxLen = 0;
  double m_minScore = 1e300;
  uint32_t m_unk = 0;
  bool m_hasUnk = false;
  bool m_byteFallback = false;
  uint32_t m_byteIds[256];
};

}  // namespace

std::unique_ptr<Model> makeModel(const json& spec, ModelStreams& st) {
  requireObject(spec, "model");
  std::string t = getString(spec, "type", "");
  if (t.empty()) {
    // Definitions without a type tag: tell the model by its members.
    const json* v = member(spec, "vocab");
    // Streamed merges leave no list in spec, hence the flag beside the member test.
    if (member(spec, "merges") || st.haveMerges)
      t = "BPE";
    else if (v && v->is_array())
      t = "Unigram";
    else if (member(spec, "continuing_subword_prefix") || member(spec, "max_input_chars_per_word"))
      t = "WordPiece";
    else
      t = "WordLevel";
  }
  // The other models do not read merges, so a streamed list is refused here rather than silently
  // dropped.
  if (t != "BPE" && st.haveMerges) throw LoadError("merges given to a " + t + " model");
  if (t == "BPE") return std::make_unique<Bpe>(spec, st);
  if (t == "WordPiece") return std::make_unique<WordPiece>(spec, st);
  if (t == "WordLevel") return std::make_unique<WordLevel>(spec, st);
  if (t == "Unigram") {
    if (st.haveVocab) throw LoadError("Unigram vocab must be an array");
    return std::make_unique<Unigram>(spec);
  }
  throw LoadError("unknown model type " + t);
}

}  // namespace tokjson
