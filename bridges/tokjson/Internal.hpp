// Component interfaces of the tokenizer library.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tokjson/Regex.hpp"
#include "tokjson/StrMap.hpp"

namespace tokjson {

using json = nlohmann::json;

// Refusal of a definition while loading.
struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Failure of one encode or decode.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int kMaxDepth = 64;
constexpr uint32_t kMaxId = 0x7FFFFFFFu;

// Member access helpers that refuse malformed definitions.
const json* member(const json& o, const char* key);  // null when absent or JSON null
std::string getString(const json& o, const char* key, const std::string& def, bool required = false);
bool getBool(const json& o, const char* key, bool def);
uint64_t getUInt(const json& o, const char* key, uint64_t def, bool required = false);
uint32_t toId(const json& v);
std::string typeOf(const json& o);
void requireObject(const json& o, const char* what);

// One piece of pre-tokenised text, its bytes in Pieces::buf.
struct Piece {
  uint32_t off, len;
  bool atStart;  // begins at offset 0 of the original text
};

struct Pieces {
  std::string buf;
  std::vector<Piece> v;
  void clear() {
    buf.clear();
    v.clear();
  }
  void add(std::string_view s, bool atStart) {
    if (s.empty()) return;
    v.push_back(Piece{static_cast<uint32_t>(buf.size()), static_cast<uint32_t>(s.size()), atStart});
    buf.append(s.data(), s.size());
  }
  std::string_view str(const Piece& p) const { return {buf.data() + p.off, p.len}; }
};

// Literal or regex pattern of Split, Replace.
class Pattern {
 public:
  explicit Pattern(const json& spec);
  // Calls f(start, end) for each match; false when a regex search failed.
  template <class F>
  bool matches(std::string_view text, F&& f) const {
    if (m_re) return forEachMatch(*m_re, text, f);
    if (m_lit.empty()) return true;
    size_t pos = 0;
    while ((pos = text.find(m_lit, pos)) != std::string_view::npos) {
      f(pos, pos + m_lit.size());
      pos += m_lit.size();
    }
    return true;
  }
  // Replaces every match by `with`.
  void replaceAll(std::string& s, const std::string& with) const;
  // `s` with every match replaced by `with` into `out`, when there is a match (false, `out`
  // unspecified, otherwise).
  bool replaceInto(const std::string& s, const std::string& with, std::string& out) const;

 private:
  std::string m_lit;
  std::unique_ptr<Regex> m_re;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void apply(std::string& s) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  virtual void apply(const Pieces& in, Pieces& out) const = 0;
};

// Vocabulary of a model: token ↔ id.
class Vocab {
 public:
  static constexpr uint32_t kNone = StrMap::kNone;
  // Adds a token; false when the token is already present.
  bool add(std::string_view token, uint32_t id);
  void set(std::string_view token, uint32_t id) { m_map.set(token, id); }
  void finish();  // builds the id index
  uint32_t id(std::string_view token) const { return m_map.find(token); }
  // Token of an id, or nullptr.
  const std::string_view* token(uint32_t id) const;
  size_t size() const { return m_map.size(); }
  template <class F>
  void forEach(F&& f) const {
    m_map.forEach(f);
  }
  // Ids in ascending order with their tokens.
  std::vector<std::pair<uint32_t, std::string_view>> byId() const;

 private:
  StrMap m_map;
  std::vector<std::string_view> m_dense;
  std::vector<uint8_t> m_present;
  std::unordered_map<uint32_t, std::string_view> m_sparse;
  std::vector<std::string> m_owned;
  bool m_useDense = true;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenised piece.
  virtual void tokenize(std::string_view piece, std::vector<uint32_t>& out) const = 0;
  virtual uint32_t tokenToId(std::string_view token) const = 0;
  virtual const std::string_view* idToToken(uint32_t id) const = 0;
  virtual void forEachToken(void (*f)(void*, std::string_view, uint32_t), void* user) const = 0;
  virtual void toJson(std::string& out) const = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual void decode(std::vector<std::string>& tokens) const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual size_t added() const = 0;
  virtual void process(std::vector<uint32_t>& ids, bool addSpecial) const = 0;
};

std::unique_ptr<Normalizer> makeNormalizer(const json& spec, int depth);
std::unique_ptr<PreTokenizer> makePreTokenizer(const json& spec, int depth);
// Large model members read straight from the parser instead of the DOM.
struct ModelStreams {
  bool haveVocab = false;  // "model"."vocab" was an object
  Vocab vocab;
  bool haveMerges = false;  // "model"."merges" was an array
  std::string mergeBlob;
  std::vector<uint32_t> mergeParts;  // offA, lenA, offB, lenB per merge; lenA ~0u: "a b" form
  std::string error;
};

std::unique_ptr<Model> makeModel(const json& spec, ModelStreams& streams);
// Parses a definition: the DOM of everything but the streamed model members.
json parseDefinition(std::string_view text, ModelStreams& streams);
std::unique_ptr<Decoder> makeDecoder(const json& spec, int depth);
std::unique_ptr<PostProcessor> makePostProcessor(const json& spec, int depth);

// Byte-level alphabet: byte → code point and back.
uint32_t byteChar(uint8_t b);
int charByte(uint32_t cp);  // -1 when the character stands for no byte
const std::string& byteCharUtf8(uint8_t b);
void appendByteLevel(std::string& out, std::string_view s);

// Appends the bytes a byte-level token stands for (its own text when one of its characters
// is outside the byte alphabet).
void appendTokenBytes(std::string& bytes, std::string_view t);

// How a decoder chain joins the decodes of consecutive runs of tokens, for streamed decoding.
struct StreamPlan {
  // kBytes: the chain is the byte-level decoder alone. kPieces: literal replacements, byte
  // fallback, fusing and a leading strip, in that order, each optional. kTokens: steps that
  // each map every text to one text by itself and by whether it is the first (Metaspace,
  // WordPiece, Replace, Strip, then at most a final Fuse), or no decoder (texts joined by a
  // space): after a context with a known id, each id adds the same text.
  // kSuffix: the suffix decoder alone, or (`repeats`) the CTC decoder followed by steps that
  // map each text to one of its own (Replace, Strip, a final Fuse); see
  // Tokenizer::StreamForm::kSuffix.
  enum Form { kGeneral, kBytes, kPieces, kTokens, kSuffix } form = kGeneral;
  std::string suffix;                     // kSuffix: the suffix the decoder replaces, or empty
  bool repeats = false;                   // kSuffix: an id after itself adds nothing
  std::unique_ptr<Decoder> continuation;  // kPieces with a strip: the chain without it
  std::string stripChar;                  // kPieces: the strip character, empty without strip
  std::string patternChars;               // kPieces: the texts of all replacement patterns
  bool byteFallback = false;              // kPieces: the chain has the byte-fallback step
};
// The plan of a definition's decoder; `spec` null: a definition without one.
StreamPlan makeStreamPlan(const json* spec);

// Text clean-up shared by the WordPiece and CTC decoders.
std::string wordpieceCleanup(std::string s);
// Replaces every occurrence of `from` (not empty) in `s` by `to`, left to right.
void replaceEvery(std::string& s, std::string_view from, std::string_view to);

// Appends s as a JSON string literal.
void appendJsonString(std::string& out, std::string_view s);

}  // namespace tokjson
