/*
 * Loads a tokenizer definition from JSON, turns text into ids and back, and writes the definition
 * out again. Encoding cuts added tokens out of the raw text, normalizes the segments between them,
 * cuts out the added tokens meant for normalized text, and sends the rest through the
 * pre-tokenizer and the model; truncation, post-processing and padding follow on the whole id
 * list. Decoding looks up the piece of each id and runs the decoder chain over the list. For
 * streamed decoding, load also builds tables by id, or falls back to a more general form when they
 * cannot be built. Loading fills the shared state once, and the later calls read it while keeping
 * their scratch buffers per thread.
 */
#include "tokjson/Tokenizer.hpp"

#include <algorithm>
#include <unordered_set>

#include "tokjson/Internal.hpp"
#include "tokjson/Unicode.hpp"

namespace tokjson {
namespace {

// `content` is the text to find. singleWord rejects a match that touches a word character, lstrip
// and rstrip widen it over whitespace, and `normalized` chooses whether it is searched in the raw
// or in the normalized text.
struct AddedToken {
  uint32_t id;
  std::string content;
  bool singleWord, lstrip, rstrip, normalized, special;
};

// Byte trie over added-token patterns: one automaton searched leftmost-longest.
class TokenTrie {
 public:
  void add(std::string_view pattern, uint32_t token) {
    // An empty pattern would end at the root and match without consuming any text.
    if (pattern.empty()) return;
    // The root is node 0 and is created with the first pattern, so empty() means that no pattern
    // was added.
    if (m_nodes.empty()) m_nodes.emplace_back();
    uint32_t n = 0;
    for (unsigned char c : pattern) {
      uint32_t nx = kNone;
      for (const auto& [k, v] : m_nodes[n].edges)
        if (k == c) nx = v;
      if (nx == kNone) {
        // The index is taken before the node is appended. Nodes refer to each other by index
        // because growing the vector moves them.
        nx = static_cast<uint32_t>(m_nodes.size());
        m_nodes[n].edges.emplace_back(c, nx);
        m_nodes.emplace_back();
      }
      n = nx;
    }
    // The first token added for a pattern keeps it; a later one with the same pattern is not
    // reached through the trie.
    if (m_nodes[n].token == kNone) m_nodes[n].token = token;
    m_first[static_cast<unsigned char>(pattern[0])] = true;
  }
  // Sorts the edges for the binary search in child. Call it after the last add and before the
  // first find.
  void finish() {
    for (auto& nd : m_nodes) std::sort(nd.edges.begin(), nd.edges.end());
  }
  bool empty() const { return m_nodes.empty(); }

  struct Match {
    size_t start, end;
    uint32_t token;
  };
  // Non-overlapping matches, leftmost first and longest at each start.
  void find(std::string_view s, std::vector<Match>& out) const {
    out.clear();
    if (m_nodes.empty()) return;
    size_t i = 0;
    while (i < s.size()) {
      // Skips bytes that start no pattern without touching the nodes.
      if (!m_first[static_cast<unsigned char>(s[i])]) {
        ++i;
        continue;
      }
      uint32_t n = 0;
      uint32_t best = kNone;
      size_t bestEnd = 0;
      for (size_t j = i; j < s.size(); ++j) {
        n = child(n, static_cast<unsigned char>(s[j]));
        if (n == kNone) break;
        // Remembers the longest full pattern so far while the walk goes on. With the patterns "ab"
        // and "abcd", the text "abcx" walks to "abc", fails at "x" and reports "ab"; the search
        // then resumes at "c".
        if (m_nodes[n].token != kNone) {
          best = m_nodes[n].token;
          bestEnd = j + 1;
        }
      }
      if (best != kNone) {
        out.push_back(Match{i, bestEnd, best});
        i = bestEnd;
      } else {
        ++i;
      }
    }
  }

 private:
  // Stands both for a missing child node and for a node where no pattern ends.
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> edges;
    uint32_t token = kNone;
  };
  uint32_t child(uint32_t n, unsigned char c) const {
    const auto& e = m_nodes[n].edges;
    if (e.size() < 8) {
      for (const auto& [k, v] : e)
        if (k == c) return v;
      return kNone;
    }
    // The pair (c, 0) sorts no later than an edge with byte c, whatever its target, so lower_bound
    // lands on that edge if it exists.
    auto it = std::lower_bound(e.begin(), e.end(), std::make_pair(c, uint32_t(0)));
    return (it != e.end() && it->first == c) ? it->second : kNone;
  }
  std::vector<Node> m_nodes;
  bool m_first[256] = {};
};

bool isWordChar(uint32_t c) { return c == '_' || uni::isAlphanumeric(c); }

// `s` must not be empty. Steps back over UTF-8 continuation bytes to the lead byte of the last
// character and decodes from there.
uint32_t lastChar(std::string_view s) {
  size_t k = s.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
  return uni::next(s, k);
}

enum class Dir { Left, Right };

// maxLength counts the special tokens too. The stride is only checked against the limit when
// encoding; it does not change the ids.
struct Truncation {
  Dir dir = Dir::Right;
  size_t maxLength = 0;
  size_t stride = 0;
  bool onlySecond = false;
};

// Without `fixed`, the target is the length of the encoded ids themselves, so padding is added
// only through `multiple`. A multiple of 0 means no rounding.
struct Padding {
  bool fixed = false;
  size_t length = 0;
  Dir dir = Dir::Right;
  size_t multiple = 0;
  uint32_t padId = 0;
};

// Scans the text for nesting deeper than the limit (outside strings).
bool nestingWithin(std::string_view s, int limit) {
  int depth = 0;
  bool inStr = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inStr) {
      // Skips the escaped character, so that \" does not end the string and brackets after it are
      // not counted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inStr = false;
      continue;
    }
    if (c == '"') {
      inStr = true;
    } else if (c == '{' || c == '[') {
      // The limit itself is still allowed: with 128, the opening of level 129 fails.
      if (++depth > limit) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

}  // namespace

// State behind Tokenizer. load must have finished before the const methods are used, since they
// read the plan, the tries and the tables without locking or checks for completion.
class TokenizerImpl {
 public:
  // The steps other than the model can be null, when the definition has no such section, and are
  // tested before use. The model is used without a test.
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> preTokenizer;
  std::unique_ptr<Model> model;
  std::unique_ptr<PostProcessor> post;
  std::unique_ptr<Decoder> decoder;
  StreamPlan stream;
  std::vector<AddedToken> added;
  std::unordered_map<uint32_t, uint32_t> addedById;  // id → index into added
  uint32_t addedMin = UINT32_MAX, addedMax = 0;      // the ids of `added` lie in [min, max]
  // Byte-level and pieces stream forms: for each id below streamOffsets.size() - 1 the bytes
  // of its piece (byte-level) or its continuation decode (pieces), from streamOffsets[id] to
  // streamOffsets[id + 1] (none for an unknown id), then ByteTable::kReadable bytes of
  // padding; empty when the ids are too sparse for a table.
  std::string streamBytes;
  std::vector<uint32_t> streamOffsets;
  // ByteTable::kReadable bytes per id (ByteTable::whole): whether the bytes of id are
  // non-empty valid UTF-8 not ending in U+FFFD, so that they are its whole continuation
  // decode and end a character, and those bytes when short.
  std::string streamWhole;
  // Byte-level: bit id: the decode of id alone ends in U+FFFD. Pieces: none (a run of byte
  // tokens decodes as a whole, not as the join of their decodes).
  std::vector<uint64_t> streamUnfinished;
  std::vector<uint64_t> streamContinues;  // pieces: bit id: continuesAfter(id)
  std::vector<uint16_t> streamCuts;       // byte-level: ByteTable::cutOf the bytes of id
  std::vector<uint16_t> streamFallback;   // pieces with byte fallback: ByteTable::fallback
  std::vector<uint8_t> streamLeads;       // suffix: ByteTable::leads
  // kTokens: a known id that the continuation decode puts first, and the text it decodes to.
  uint32_t streamAnchor = 0;
  // Cut from the front of a decode that began with the anchor.
  std::string streamAnchorText;
  // Compared by text and not by id, so skipping special tokens also drops a model piece with the
  // same text as a special added token.
  std::unordered_set<std::string> specialContents;
  // rawTrie is searched in the input text and normTrie in the normalized segments. Their token
  // values are indexes into `added`, not ids.
  TokenTrie rawTrie, normTrie;
  bool hasTrunc = false, hasPad = false;
  Truncation trunc;
  Padding pad;
  // Sub-objects kept for serialisation.
  json jNormalizer, jPre, jPost, jDecoder, jTrunc, jPad;

  void load(std::string_view text);
  void buildStreamBytes();
  bool chooseAnchor();
  // kSuffix: what the text of an id after `piece` begins with. As the last piece its suffix
  // becomes nothing, before another one a space: the context's decode is a prefix of the
  // longer one exactly when the extra text is the spaces at its end, and otherwise the next
  // id is decoded alone (ByteTable::leads).
  uint8_t suffixLead(std::string_view piece) const {
    // If the suffix is "</w>", the piece "the</w>" gives "the" as last and "the " as inner, so one
    // space leads the next text; "th" gives no space.
    std::string last(piece), inner(piece);
    replaceEvery(last, stream.suffix, "");
    replaceEvery(inner, stream.suffix, " ");
    // A suffix inside the piece breaks the prefix: "a</w>b" gives "ab" and "a b", which returns 0.
    if (inner.compare(0, last.size(), last) != 0) return 0;
    // Cannot underflow, because the test above showed that inner begins with last.
    const size_t spaces = inner.size() - last.size();
    if (spaces >= ByteTable::kLeadOther || inner.find_first_not_of(' ', last.size()) != std::string::npos)
      return ByteTable::kLeadOther;
    return static_cast<uint8_t>(spaces);
  }
  // kTokens without a table: the general form, every table empty.
  void dropStreamPlan() {
    // Called only while the bytes and offsets are being built, so these are the only tables that
    // can hold anything.
    stream.form = StreamPlan::kGeneral;
    streamBytes.clear();
    streamOffsets.clear();
  }
  // Pieces: the chain that decodes ids after a context (the strip left out).
  const Decoder* continuationDecoder() const {
    return stream.continuation ? stream.continuation.get() : decoder.get();
  }
  bool continuesAfter(uint32_t id) const;
  // The decode of ids after a context that meets the stream form's condition.
  bool continuationOf(const uint32_t* ids, size_t count, std::string& out) const;
  // The text of a known id (added tokens first); nullptr for an unknown id.
  bool pieceOf(uint32_t id, std::string_view& piece) const {
    // The range test saves a hash lookup for most model ids. With no added tokens the minimum is
    // above the maximum and the test fails for every id.
    if (id >= addedMin && id <= addedMax) {
      auto it = addedById.find(id);
      if (it != addedById.end()) {
        piece = added[it->second].content;
        return true;
      }
    }
    const std::string_view* t = model->idToToken(id);
    if (!t) return false;
    piece = *t;
    return true;
  }
  bool decodeWith(const Decoder* dec, const uint32_t* ids, size_t count, bool skipSpecial,
                  std::string& out) const;
  // With a `limit` (and no truncation, which could shorten the result), stops once the model
  // made more than `limit` ids and returns false: `out` then holds those ids, unprocessed.
  bool encode(std::string_view text, bool addSpecial, std::vector<uint32_t>& out,
              size_t limit = SIZE_MAX) const;
  // Cuts `s` into pairs of text and id, where kNoToken marks text still to be tokenized. `starts`,
  // if given, gets one flag per pair. The views point into `s`, which must outlive them.
  void splitAdded(std::string_view s, bool atStart, const TokenTrie& trie,
                  std::vector<std::pair<std::string_view, uint32_t>>& out, std::vector<bool>* starts) const;
  // False when it stopped because `out` holds more than `limit` ids.
  bool runModel(std::string_view seg, bool atStart, std::vector<uint32_t>& out, size_t limit) const;
};

namespace {
constexpr uint32_t kNoToken = 0xFFFFFFFFu;

// The byte of a byte-fallback piece "<0xHH>" (either case of hex digit, as the byte-fallback
// step reads it); -1 for any other piece.
int fallbackByte(std::string_view piece) {
  // "<0xE2>" gives 14 * 16 + 2 = 226.
  if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                  : -1;
  };
  const int high = hex(piece[3]), low = hex(piece[4]);
  return high < 0 || low < 0 ? -1 : high * 16 + low;
}
}

void TokenizerImpl::load(std::string_view text) {
  // Runs on the raw text before the parser, so the depth is bounded before a value is built from
  // it.
  if (!nestingWithin(text, 128)) throw LoadError("definition nested too deeply");
  ModelStreams streams;
  json root = parseDefinition(text, streams);
  if (!root.is_object()) throw LoadError("definition is not an object");
  // A missing version is accepted; one that is present must be the string "1.0", the value that
  // toJson writes.
  if (const json* v = member(root, "version")) {
    if (!v->is_string() || v->get<std::string>() != "1.0") throw LoadError("unknown version");
  }
  const json* m = member(root, "model");
  if (!m) throw LoadError("Model missing");
  model = makeModel(*m, streams);
  if (const json* n = member(root, "normalizer")) {
    normalizer = makeNormalizer(*n, 0);
    // The JSON is kept because toJson writes this copy back and does not rebuild it from the built
    // step.
    jNormalizer = *n;
  }
  if (const json* p = member(root, "pre_tokenizer")) {
    preTokenizer = makePreTokenizer(*p, 0);
    jPre = *p;
  }
  if (const json* p = member(root, "post_processor")) {
    post = makePostProcessor(*p, 0);
    jPost = *p;
  }
  if (const json* d = member(root, "decoder")) {
    decoder = makeDecoder(*d, 0);
    jDecoder = *d;
  }
  // Derived from the decoder section alone. It is provisional, as buildStreamBytes can still fall
  // back to another form.
  stream = makeStreamPlan(member(root, "decoder"));
  if (const json* t = member(root, "truncation")) {
    requireObject(*t, "truncation");
    hasTrunc = true;
    jTrunc = *t;
    std::string d = getString(*t, "direction", "Right");
    if (d != "Right" && d != "Left") throw LoadError("unknown truncation direction");
    trunc.dir = d == "Left" ? Dir::Left : Dir::Right;
    trunc.maxLength = getUInt(*t, "max_length", 512);
    trunc.stride = getUInt(*t, "stride", 0);
    std::string s = getString(*t, "strategy", "LongestFirst");
    if (s != "LongestFirst" && s != "OnlyFirst" && s != "OnlySecond")
      throw LoadError("unknown truncation strategy");
    // LongestFirst and OnlyFirst act alike here, as encode takes one sequence. OnlySecond loads
    // but makes encode throw.
    trunc.onlySecond = s == "OnlySecond";
  }
  if (const json* p = member(root, "padding")) {
    requireObject(*p, "padding");
    hasPad = true;
    jPad = *p;
    const json* st = member(*p, "strategy");
    // A missing strategy counts as BatchLongest.
    if (!st || (st->is_string() && st->get<std::string>() == "BatchLongest")) {
      pad.fixed = false;
    } else if (st->is_object() && st->size() == 1 && st->contains("Fixed")) {
      pad.fixed = true;
      pad.length = getUInt(*st, "Fixed", 0, true);
    } else {
      throw LoadError("unknown padding strategy");
    }
    std::string d = getString(*p, "direction", "Right");
    if (d != "Right" && d != "Left") throw LoadError("unknown padding direction");
    pad.dir = d == "Left" ? Dir::Left : Dir::Right;
    pad.multiple = getUInt(*p, "pad_to_multiple_of", 0);
    if (const json* id = member(*p, "pad_id")) pad.padId = toId(*id);
    // These two values are not used by encode; jPad carries the fields through to toJson.
    getUInt(*p, "pad_type_id", 0);
    getString(*p, "pad_token", "[PAD]");
  }
  if (const json* a = member(root, "added_tokens")) {
    if (!a->is_array()) throw LoadError("added_tokens is not an array");
    for (const auto& t : *a) {
      requireObject(t, "added token");
      const json* id = member(t, "id");
      if (!id) throw LoadError("added token without id");
      AddedToken tok{toId(*id),
                     getString(t, "content", "", true),
                     getBool(t, "single_word", false),
                     getBool(t, "lstrip", false),
                     getBool(t, "rstrip", false),
                     getBool(t, "normalized", true),
                     getBool(t, "special", false)};
      // A replacement keeps the index of the earlier entry, so addedById stays right and the token
      // keeps its place in the order that decides between equal patterns.
      if (addedById.count(tok.id)) {
        // A later entry with the same id replaces the earlier one.
        added[addedById[tok.id]] = tok;
      } else {
        addedById[tok.id] = static_cast<uint32_t>(added.size());
        added.push_back(tok);
      }
    }
  }
  // Runs after all entries are read, so a replaced token leaves no pattern in a trie and each
  // index k is final.
  for (uint32_t k = 0; k < added.size(); ++k) {
    const AddedToken& t = added[k];
    addedMin = std::min(addedMin, t.id);
    addedMax = std::max(addedMax, t.id);
    if (t.special) specialContents.insert(t.content);
    if (t.normalized && normalizer) {
      // normTrie is searched in normalized text, so the pattern must pass through the same
      // normalizer. With one that lowercases, "[MASK]" is searched as "[mask]". A pattern that
      // becomes empty is ignored by add.
      std::string p = t.content;
      normalizer->apply(p);
      normTrie.add(p, k);
    } else if (t.normalized) {
      normTrie.add(t.content, k);
    } else {
      rawTrie.add(t.content, k);
    }
  }
  rawTrie.finish();
  normTrie.finish();
  // Must come last: it decodes ids through the model, the added tokens and the decoder set up
  // above.
  buildStreamBytes();
}

// Works in two passes: the first joins the text of each id into streamBytes and records the
// offsets, the second derives the flags per id from those spans. An early return leaves the
// offsets empty, which byteTable reports as no table.
void TokenizerImpl::buildStreamBytes() {
  if (stream.form == StreamPlan::kTokens && !chooseAnchor()) stream.form = StreamPlan::kGeneral;
  const bool suffix = stream.form == StreamPlan::kSuffix;
  const bool pieces = stream.form == StreamPlan::kPieces || stream.form == StreamPlan::kTokens || suffix;
  if (stream.form != StreamPlan::kBytes && !pieces) return;
  struct Span {
    size_t count = 0;
    uint32_t maxId = 0;
  } span;
  // The callback is a plain function pointer, so the lambda cannot capture and gets its state
  // through `user`.
  model->forEachToken(
      [](void* user, std::string_view, uint32_t id) {
        auto* sp = static_cast<Span*>(user);
        ++sp->count;
        sp->maxId = std::max(sp->maxId, id);
      },
      &span);
  // An added token that reuses a model id is counted twice, so the count is an upper bound on the
  // distinct ids.
  span.count += added.size();
  if (!added.empty()) span.maxId = std::max(span.maxId, addedMax);
  // With 1000 tokens the limit is 5024: a largest id of 5023 still gets a table, 5024 does not.
  if (span.maxId >= 4 * span.count + 1024) {  // sparse ids: pieces are converted per call
    // Of the piece forms and the byte form, only kTokens is given up without a table; the others
    // keep their form and decode per call.
    if (stream.form == StreamPlan::kTokens) dropStreamPlan();
    return;
  }
  streamOffsets.reserve(static_cast<size_t>(span.maxId) + 2);
  // The leading 0 lets each id append just its end, so there is one more offset than there are
  // ids.
  streamOffsets.push_back(0);
  std::string text;
  for (uint32_t id = 0; id <= span.maxId; ++id) {
    std::string_view piece;
    // An unknown id adds no bytes but still gets an offset below, which keeps the table indexed by
    // id.
    if (!pieceOf(id, piece)) {
    } else if (!pieces) {
      appendTokenBytes(streamBytes, piece);
    } else if (continuationOf(&id, 1, text)) {
      streamBytes += text;
    } else if (stream.form == StreamPlan::kTokens) {
      dropStreamPlan();
      return;
    }
    // Offsets are 32 bits wide, so a longer buffer would make them wrap. The table is dropped
    // before such an offset is stored.
    if (streamBytes.size() > UINT32_MAX) {
      streamBytes.clear();
      streamOffsets.clear();
      if (stream.form == StreamPlan::kTokens) dropStreamPlan();
      return;
    }
    streamOffsets.push_back(static_cast<uint32_t>(streamBytes.size()));
  }
  // Zeroed entries mean "not whole"; the loop below fills in the ids that qualify.
  streamWhole.assign((streamOffsets.size() - 1) * ByteTable::kReadable, '\0');
  streamUnfinished.assign(streamOffsets.size() / 64 + 1, 0);
  // One bit per id; the suffix form uses streamLeads in its place.
  if (pieces && !suffix) streamContinues.assign(streamOffsets.size() / 64 + 1, 0);
  if (suffix) streamLeads.assign(streamOffsets.size() - 1, ByteTable::kLeadNoPiece);
  if (suffix && stream.repeats) {
    // The decoder compares pieces, the step ids: only when no two ids share a piece.
    std::unordered_set<std::string_view> seen;
    for (uint32_t id = 0; id + 1 < streamOffsets.size(); ++id) {
      std::string_view piece;
      // insert fails on the second id with the same piece, and the plan and its tables are then
      // reset. Unknown ids have no piece to compare.
      if (pieceOf(id, piece) && !seen.insert(piece).second) {
        stream = StreamPlan();
        streamBytes.clear();
        streamOffsets.clear();
        streamLeads.clear();
        return;
      }
    }
  }
  if (!pieces) streamCuts.assign(streamOffsets.size() - 1, 0);
  const bool fallback = stream.form == StreamPlan::kPieces && stream.byteFallback;
  if (fallback) streamFallback.assign(streamOffsets.size() - 1, 0);
  for (size_t id = 0; id + 1 < streamOffsets.size(); ++id) {
    const std::string_view bytes(streamBytes.data() + streamOffsets[id], streamOffsets[id + 1] - streamOffsets[id]);
    const uint64_t bit = uint64_t{1} << (id % 64);
    const bool valid = uni::isValidUtf8(bytes);
    // Invalid bytes, empty text and text ending in U+FFFD keep a zero entry, since a following id
    // might still change how they decode.
    if (valid && !bytes.empty() && !uni::endsWithReplacement(bytes)) {
      char* entry = streamWhole.data() + id * ByteTable::kReadable;
      if (bytes.size() < ByteTable::kReadable) {
        bytes.copy(entry, bytes.size());
        // The last byte of an entry holds the length, so only texts shorter than kReadable fit
        // beside it. A longer text stores kReadable as a marker, and its bytes are read from
        // streamBytes.
        entry[ByteTable::kReadable - 1] = static_cast<char>(bytes.size());
      } else {
        entry[ByteTable::kReadable - 1] = static_cast<char>(ByteTable::kReadable);
      }
    }
    if (suffix) {
      std::string_view piece;
      // Ids without a piece keep kLeadNoPiece from the initial fill.
      if (pieceOf(static_cast<uint32_t>(id), piece)) streamLeads[id] = stream.repeats ? 0 : suffixLead(piece);
    } else if (pieces) {
      if (continuesAfter(static_cast<uint32_t>(id))) streamContinues[id / 64] |= bit;
      std::string_view piece;
      int byte = -1;
      // pieceOf must run before fallbackByte, as it sets `piece`.
      if (fallback && !pieceOf(static_cast<uint32_t>(id), piece)) {
        streamFallback[id] = ByteTable::kFallbackNoPiece;
      } else if (fallback && (byte = fallbackByte(piece)) >= 0) {
        streamFallback[id] = static_cast<uint16_t>(ByteTable::kFallbackByte | byte);
        // A byte below 0x80 is a whole character by itself, so its decode can be compared with the
        // strip character here. Higher bytes need their neighbours.
        if (byte < 0x80 && std::string_view(bytes) != stream.stripChar) streamFallback[id] |= ByteTable::kFallbackKeeps;
      }
    } else {
      // Invalid bytes are judged by their lossy form, as that is what a decode would show. E2 82,
      // the first two bytes of "€", ends in U+FFFD and is marked unfinished.
      if (valid ? uni::endsWithReplacement(bytes) : uni::endsWithReplacement(uni::lossy(bytes)))
        streamUnfinished[id / 64] |= bit;
      streamCuts[id] = ByteTable::cutOf(bytes);
    }
  }
  // Added after the spans are final, so no offset counts it. A read of kReadable bytes from the
  // start of any span stays inside the buffer.
  streamBytes.append(ByteTable::kReadable, '\0');
}

void TokenizerImpl::splitAdded(std::string_view s, bool atStart, const TokenTrie& trie,
                               std::vector<std::pair<std::string_view, uint32_t>>& out,
                               std::vector<bool>* starts) const {
  auto push = [&](size_t b, size_t e, uint32_t id) {
    // Drops empty text, so the model does not get an empty segment.
    if (e <= b) return;
    out.emplace_back(s.substr(b, e - b), id);
    // Only a piece at offset 0 of a segment that itself starts the text counts as the start.
    if (starts) starts->push_back(atStart && b == 0);
  };
  if (trie.empty()) {
    push(0, s.size(), kNoToken);
    return;
  }
  // Reused between calls. encode calls this method twice in turn, but the matches are not needed
  // once a call returns.
  thread_local std::vector<TokenTrie::Match> matches;
  trie.find(s, matches);
  size_t startOffset = 0;
  for (const auto& mt : matches) {
    size_t start = mt.start, stop = mt.end;
    const AddedToken& tok = added[mt.token];
    if (tok.singleWord) {
      bool startSpace = start == 0 || !isWordChar(lastChar(s.substr(0, start)));
      bool stopSpace = true;
      if (stop < s.size()) {
        size_t k = stop;
        stopSpace = !isWordChar(uni::next(s, k));
      }
      // A rejected match leaves startOffset alone, so its characters stay in the surrounding text.
      // The token "cat" in "concat" is rejected because "n" comes before it.
      if (!startSpace || !stopSpace) continue;
    }
    if (tok.lstrip) {
      size_t ns = start;
      while (ns > 0) {
        size_t k = ns - 1;
        while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        size_t j = k;
        if (!uni::isWhitespace(uni::next(s, j))) break;
        ns = k;
      }
      // Stops at the end of the previous token, whose rstrip may already have taken this
      // whitespace.
      start = std::max(ns, startOffset);
    }
    if (tok.rstrip) {
      size_t k = stop;
      while (k < s.size()) {
        size_t j = k;
        if (!uni::isWhitespace(uni::next(s, j))) break;
        k = j;
      }
      // With lstrip and rstrip both set, "[X]" in "a [X] b" grows from 2..5 to 1..6, which leaves
      // "a" and "b" as plain text.
      stop = k;
    }
    if (startOffset < start) push(startOffset, start, kNoToken);
    out.emplace_back(s.substr(start, stop - start), tok.id);
    // Keeps `starts` in step with `out`; a token segment is never normalized or tokenized, so its
    // flag is not used.
    if (starts) starts->push_back(false);
    startOffset = stop;
  }
  if (startOffset < s.size()) push(startOffset, s.size(), kNoToken);
}

bool TokenizerImpl::runModel(std::string_view seg, bool atStart, std::vector<uint32_t>& out,
                             size_t limit) const {
  // Without a pre-tokenizer the whole segment goes to the model at once, so the limit is checked
  // only afterwards.
  if (!preTokenizer) {
    model->tokenize(seg, out);
    return out.size() <= limit;
  }
  thread_local Pieces in, res;
  in.clear();
  res.clear();
  in.add(seg, atStart);
  preTokenizer->apply(in, res);
  for (const auto& p : res.v) {
    model->tokenize(res.str(p), out);
    // Checked after each piece, so `out` can pass the limit by the ids of one piece.
    if (out.size() > limit) return false;
  }
  return true;
}

bool TokenizerImpl::encode(std::string_view text, bool addSpecial, std::vector<uint32_t>& ids,
                           size_t limit) const {
  ids.clear();
  if (hasTrunc) limit = SIZE_MAX;
  std::vector<std::pair<std::string_view, uint32_t>> first;
  std::vector<bool> firstStarts;
  // The whole input is the start of the text, hence true; the flags then tell later steps which
  // segment keeps that property.
  splitAdded(text, true, rawTrie, first, &firstStarts);
  std::string norm;
  std::vector<std::pair<std::string_view, uint32_t>> second;
  std::vector<bool> secondStarts;
  for (size_t k = 0; k < first.size(); ++k) {
    if (first[k].second != kNoToken) {
      ids.push_back(first[k].second);
      if (ids.size() > limit) return false;
      continue;
    }
    std::string_view seg = first[k].first;
    if (normalizer) {
      // `norm` backs the views in `second`, so it may be overwritten only after the inner loop for
      // this segment is done.
      norm.assign(seg);
      normalizer->apply(norm);
      seg = norm;
    }
    second.clear();
    secondStarts.clear();
    // Passes on the flag of the raw segment, so that text after a token does not count as the
    // start again.
    splitAdded(seg, firstStarts[k], normTrie, second, &secondStarts);
    for (size_t j = 0; j < second.size(); ++j) {
      if (second[j].second != kNoToken)
        ids.push_back(second[j].second);
      else if (!runModel(second[j].first, secondStarts[j], ids, limit))
        return false;
      if (ids.size() > limit) return false;
    }
  }
  if (hasTrunc) {
    // Reserves room for the special tokens, which the post-processor adds after the cut.
    size_t n = addSpecial && post ? post->added() : 0;
    if (trunc.onlySecond) throw RunError("Truncation error: Second sequence not provided");
    if (n > trunc.maxLength) throw RunError("Truncation error: specials exceed max_length");
    // With a maximum of 512 and two special tokens, 510 ids of text remain.
    size_t max = trunc.maxLength - n;
    // A remaining length of 0 skips this test, as even a stride of 0 would fail it.
    if (max > 0 && trunc.stride >= max)
      throw RunError("Truncation error: stride must be less than max_length");
    if (ids.size() > max) {
      // Right keeps the first `max` ids, left the last ones.
      if (trunc.dir == Dir::Right)
        ids.resize(max);
      else
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(max));
    }
  }
  // Runs after truncation, so the special tokens are not cut off, and before padding, so the
  // padding lies outside them. It is called without special tokens too, with the flag passed on.
  if (post) post->process(ids, addSpecial);
  if (hasPad) {
    size_t target = pad.fixed ? pad.length : ids.size();
    // Rounds up: 10 ids with a multiple of 8 give a target of 16 and 6 padding ids.
    if (pad.multiple > 0 && target % pad.multiple != 0) target += pad.multiple - target % pad.multiple;
    // A fixed length below the number of ids adds nothing and cuts nothing.
    if (ids.size() < target) {
      size_t extra = target - ids.size();
      if (pad.dir == Dir::Right)
        ids.insert(ids.end(), extra, pad.padId);
      else
        ids.insert(ids.begin(), extra, pad.padId);
    }
  }
  return true;
}

std::unique_ptr<PreTokenizer> makeUnicodeScripts();

Tokenizer::Tokenizer(std::unique_ptr<TokenizerImpl> impl) : m_impl(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

// Exceptions from loading end here: the result is nullptr and `err`, if given, holds the message.
// The half-built state is freed with `impl`.
std::unique_ptr<Tokenizer> Tokenizer::fromJson(std::string_view text, std::string* err) {
  try {
    auto impl = std::make_unique<TokenizerImpl>();
    impl->load(text);
    return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return nullptr;
  }
}

bool Tokenizer::encode(std::string_view text, bool addSpecialTokens, std::vector<uint32_t>& out,
                       std::string* err) const {
  return encode(text, addSpecialTokens, SIZE_MAX, out, err);
}

bool Tokenizer::encode(std::string_view text, bool addSpecialTokens, size_t limit,
                       std::vector<uint32_t>& out, std::string* err) const {
  // Checked up front because the later steps walk the text character by character and step back
  // over continuation bytes.
  if (!uni::isValidUtf8(text)) {
    if (err) *err = "invalid UTF-8";
    return false;
  }
  try {
    thread_local std::vector<uint32_t> ids;
    // The result is not passed on: a stop at the limit still counts as success, and `out` then
    // holds more than `limit` ids.
    m_impl->encode(text, addSpecialTokens, ids, limit);
    // Copied only on success, so a failed call leaves `out` as it was, and the scratch list keeps
    // its storage for the next call.
    out.assign(ids.begin(), ids.end());
    return true;
  } catch (const std::exception& e) {
    if (err) *err = e.what();
    return false;
  }
}

bool Tokenizer::decode(const uint32_t* ids, size_t count, bool skipSpecial, std::string& out) const {
  return m_impl->decodeWith(m_impl->decoder.get(), ids, count, skipSpecial, out);
}

bool TokenizerImpl::decodeWith(const Decoder* dec, const uint32_t* ids, size_t count, bool skipSpecial,
                               std::string& out) const {
  // Reused per thread (as encode's ids): a streamed decode runs once per token.
  // The texts are assigned over the last call's, keeping their storage.
  thread_local std::vector<std::string> tokens;
  // Counts the pieces kept in this call; `tokens` may still be longer from an earlier one.
  size_t n = 0;
  for (size_t k = 0; k < count; ++k) {
    std::string_view tok;
    // Unknown ids are left out without an error.
    if (!pieceOf(ids[k], tok)) continue;
    if (skipSpecial && !specialContents.empty() && specialContents.count(std::string(tok))) continue;
    if (n == tokens.size())
      tokens.emplace_back(tok);
    else
      tokens[n].assign(tok);
    ++n;
  }
  // No pieces are decoded in a list of their own, so that these texts keep their storage.
  thread_local std::vector<std::string> none;
  none.clear();
  // Drops the texts left from a longer call, which the decoder would otherwise see.
  if (n > 0) tokens.resize(n);
  std::vector<std::string>& list = n > 0 ? tokens : none;
  try {
    out.clear();
    if (dec) {
      // The decoder rewrites the list in place; the texts are then joined without a separator.
      dec->decode(list);
      for (const auto& t : list) out += t;
    } else {
      // Without a decoder, the pieces are joined by single spaces: "a", "b" gives "a b".
      for (size_t k = 0; k < list.size(); ++k) {
        if (k) out.push_back(' ');
        out += list[k];
      }
    }
    return true;
  } catch (const std::exception&) {
    // Clears a partial result, so a failed decode leaves no text behind.
    out.clear();
    return false;
  }
}

Tokenizer::StreamForm Tokenizer::streamForm() const noexcept {
  switch (m_impl->stream.form) {
    case StreamPlan::kBytes:
      return StreamForm::kBytes;
    case StreamPlan::kPieces:
    // kTokens is reported as kPieces: the anchor it needs is handled inside continuationOf, and
    // callers use both forms alike.
    case StreamPlan::kTokens:
      return StreamForm::kPieces;
    case StreamPlan::kSuffix:
      return StreamForm::kSuffix;
    default:
      return StreamForm::kGeneral;
  }
}

bool Tokenizer::continuesAfter(uint32_t id) const { return m_impl->continuesAfter(id); }

bool TokenizerImpl::continuesAfter(uint32_t id) const {
  const StreamPlan& plan = stream;
  std::string_view piece;
  // Any known id will do, because this form decodes after an anchor that is itself just a known
  // id.
  if (plan.form == StreamPlan::kTokens) return pieceOf(id, piece);
  if (plan.form != StreamPlan::kPieces) return false;
  if (!pieceOf(id, piece)) return false;
  // A byte token could join a byte run that follows.
  if (piece.size() == 6 && piece.compare(0, 3, "<0x") == 0 && piece[5] == '>') return false;
  // With nothing to strip at the front, no context is needed to stop the strip.
  if (plan.stripChar.empty()) return true;
  // The leading strip stops inside the context when its last piece keeps a character other
  // than the strip character; one that no replacement pattern contains is kept.
  size_t i = 0;
  // If the strip character is a space and patternChars holds "▁", the piece "▁a" returns true at
  // "a", while "▁" alone returns false.
  while (i < piece.size()) {
    const size_t start = i;
    uni::next(piece, i);
    const std::string_view c = piece.substr(start, i - start);
    if (c != plan.stripChar && plan.patternChars.find(c) == std::string::npos) return true;
  }
  return false;
}

bool Tokenizer::decodeContinuation(const uint32_t* ids, size_t count, std::string& out) const {
  const StreamPlan& plan = m_impl->stream;
  // Neither form's chain makes text from no pieces (its literal patterns are not empty).
  if (count == 0 && plan.form != StreamPlan::kGeneral) {
    out.clear();
    return true;
  }
  if (plan.form == StreamPlan::kBytes) {
    // The byte-level decode without the token list: bytes of every piece, then one lossy
    // conversion, which leaves valid text as it is.
    out.clear();
    const std::vector<uint32_t>& offsets = m_impl->streamOffsets;
    if (!offsets.empty()) {
      for (size_t k = 0; k < count; ++k) {
        const size_t id = ids[k];
        // Ids are widened to size_t so that id + 1 does not wrap on a 64-bit platform. Ids beyond
        // the table are skipped, and unknown ones inside it have an empty span.
        if (id + 1 < offsets.size()) out.append(m_impl->streamBytes, offsets[id], offsets[id + 1] - offsets[id]);
      }
    } else {
      for (size_t k = 0; k < count; ++k) {
        std::string_view piece;
        // The ids were too sparse or the bytes too many for a table, so each piece is converted
        // here with the same function that fills the table.
        if (m_impl->pieceOf(ids[k], piece)) appendTokenBytes(out, piece);
      }
    }
    // Done once on the joined bytes, because a character can be spread over pieces: E2 82 and then
    // AC give "€", while converting each piece alone would give replacement characters.
    if (!uni::isValidUtf8(out)) out = uni::lossy(out);
    return true;
  }
  return m_impl->continuationOf(ids, count, out);
}

bool TokenizerImpl::continuationOf(const uint32_t* ids, size_t count, std::string& out) const {
  // Also serves buildStreamBytes, which calls it with one id at a time to fill the table.
  if (stream.form != StreamPlan::kTokens) return decodeWith(continuationDecoder(), ids, count, false, out);
  // After the anchor, as after any context with a known id; its own text then cut off.
  thread_local std::vector<uint32_t> work;
  work.assign(1, streamAnchor);
  work.insert(work.end(), ids, ids + count);
  if (!decodeWith(decoder.get(), work.data(), work.size(), false, out)) return false;
  // The anchor's text can be cut off only if the decode still begins with it. If the anchor gives
  // "a" and the whole gives "a b", the result is " b"; otherwise the call fails.
  if (out.compare(0, streamAnchorText.size(), streamAnchorText) != 0) {
    out.clear();
    return false;
  }
  out.erase(0, streamAnchorText.size());
  return true;
}

// kTokens: the smallest known id as the anchor, and its text; false without a known id.
bool TokenizerImpl::chooseAnchor() {
  uint32_t anchor = UINT32_MAX;
  model->forEachToken(
      [](void* user, std::string_view, uint32_t id) {
        auto* a = static_cast<uint32_t*>(user);
        *a = std::min(*a, id);
      },
      &anchor);
  // Added tokens can have ids below those of the model, so both sources are searched.
  for (const AddedToken& t : added) anchor = std::min(anchor, t.id);
  std::string_view piece;
  // An unchanged UINT32_MAX means that no id was seen.
  if (anchor == UINT32_MAX || !pieceOf(anchor, piece)) return false;
  streamAnchor = anchor;
  // The text is decoded with the same chain as in continuationOf, so that the prefix test there
  // compares like with like. A decoder error makes this false and the plan general.
  return decodeWith(decoder.get(), &anchor, 1, false, streamAnchorText);
}

// The table holds pointers into this tokenizer's storage and must not be used after it is
// destroyed. A null pointer marks a table that the current form does not have.
ByteTable Tokenizer::byteTable() const noexcept {
  const TokenizerImpl& m = *m_impl;
  if (m.streamOffsets.empty()) return {};
  return ByteTable{m.streamBytes.data(),
                   m.streamOffsets.data(),
                   m.streamWhole.data(),
                   m.streamUnfinished.data(),
                   m.streamContinues.empty() ? nullptr : m.streamContinues.data(),
                   m.streamCuts.empty() ? nullptr : m.streamCuts.data(),
                   m.streamOffsets.size() - 1,
                   m.streamFallback.empty() ? nullptr : m.streamFallback.data(),
                   m.stream.stripChar,
                   m.streamLeads.empty() ? nullptr : m.streamLeads.data(),
                   m.stream.repeats};
}

void Tokenizer::forEachVocab(void (*f)(void*, std::string_view, uint32_t), void* user) const {
  m_impl->model->forEachToken(f, user);
  // Added tokens come last, so an id that the model also has is reported twice, the second time
  // with the text that pieceOf prefers.
  for (const auto& t : m_impl->added) f(user, t.content, t.id);
}

// Builds the text by hand, section by section, so the model can append itself straight to `out`.
// Steps that are absent are written as null.
std::string Tokenizer::toJson() const {
  const TokenizerImpl& m = *m_impl;
  std::string out;
  out += "{\"version\":\"1.0\",\"truncation\":";
  out += m.hasTrunc ? m.jTrunc.dump() : "null";
  out += ",\"padding\":";
  out += m.hasPad ? m.jPad.dump() : "null";
  out += ",\"added_tokens\":[";
  // Sorts pointers, because the order of `added` itself must stay: the tries and addedById refer
  // to it by index.
  std::vector<const AddedToken*> sorted;
  for (const auto& t : m.added) sorted.push_back(&t);
  // Ids are unique after load, so the order is well defined.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->id < b->id; });
  for (size_t k = 0; k < sorted.size(); ++k) {
    const AddedToken& t = *sorted[k];
    if (k) out.push_back(',');
    out += "{\"id\":" + std::to_string(t.id) + ",\"content\":";
    // The content can hold quotes or control characters, so it is written through the JSON string
    // helper, unlike the fixed names around it.
    appendJsonString(out, t.content);
    out += std::string(",\"single_word\":") + (t.singleWord ? "true" : "false");
    out += std::string(",\"lstrip\":") + (t.lstrip ? "true" : "false");
    out += std::string(",\"rstrip\":") + (t.rstrip ? "true" : "false");
    out += std::string(",\"normalized\":") + (t.normalized ? "true" : "false");
    out += std::string(",\"special\":") + (t.special ? "true" : "false") + "}";
  }
  out += "],\"normalizer\":";
  out += m.normalizer ? m.jNormalizer.dump() : "null";
  out += ",\"pre_tokenizer\":";
  out += m.preTokenizer ? m.jPre.dump() : "null";
  out += ",\"post_processor\":";
  out += m.post ? m.jPost.dump() : "null";
  out += ",\"decoder\":";
  out += m.decoder ? m.jDecoder.dump() : "null";
  out += ",\"model\":";
  m.model->toJson(out);
  out.push_back('}');
  return out;
}

}  // namespace tokjson
