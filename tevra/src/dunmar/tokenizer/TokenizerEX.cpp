/*
 * Loads a token vocabulary from JSON text and converts between token ids and the raw bytes they
 * stand for. Token texts are spelled in an alphabet that gives each of the 256 byte values one
 * character, held in byteToUnicode and its inverse. init streams the text through a SAX reader and
 * fills m_idToToken and m_tokenToId, which the other methods only read, so it has to run first.
 * incompleteTailIds works on the bytes that tailBytes recovers from the last ids.
 */
#include "dunmar/tokenizer/TokenizerEX.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace dunmar {
namespace {

// Printable bytes stand for themselves and the 68 others take code points from 0x100 up in byte
// order, so no two bytes share a character. Space (0x20) is the 33rd of these, gets 0x120 and is
// stored as the UTF-8 bytes C4 A0.
std::unordered_map<uint8_t, std::string> makeByteToUnicode() {
  std::unordered_map<uint8_t, std::string> m;
  uint32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    bool direct = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    uint32_t cp = direct ? static_cast<uint32_t>(b) : next++;
    std::string s;
    if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    m.emplace(static_cast<uint8_t>(b), std::move(s));
  }
  return m;
}

std::unordered_map<std::string, uint8_t> invert(const std::unordered_map<uint8_t, std::string>& m) {
  std::unordered_map<std::string, uint8_t> r;
  for (const auto& [b, s] : m) r.emplace(s, b);
  return r;
}

// Collects the members of "model"."vocab" while the whole text is parsed.
class VocabReader {
 public:
  enum class Fault { None, Model, Vocab, Value };
  std::vector<std::pair<std::string, int32_t>> entries;
  bool rootObject = false, modelObject = false, vocabObject = false;
  bool badValue = false;

  bool null() { return plain(); }
  bool boolean(bool b) { return idValue(b ? 1 : 0, false); }
  bool number_integer(nlohmann::json::number_integer_t v) {
    // Large ids wrap modulo 2^32 and do not fail: 4294967297 becomes 1.
    return idValue(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))), false);
  }
  bool number_unsigned(nlohmann::json::number_unsigned_t v) {
    return idValue(static_cast<int32_t>(static_cast<uint32_t>(v)), false);
  }
  bool number_float(nlohmann::json::number_float_t v, const std::string&) {
    if (inVocab()) {
      double t = std::trunc(v);
      // The negated comparison refuses NaN as well. The bound lies just under 2^63, which keeps
      // the cast to int64_t defined; 7.9 passes and becomes 7.
      if (!(std::fabs(t) < 9.2e18)) return refuse();
      return idValue(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(t)))), true);
    }
    return plain();
  }
  bool string(std::string&) { return inVocab() ? refuse() : plain(); }
  bool binary(nlohmann::json::binary_t&) { return refuse(); }
  bool start_object(std::size_t) {
    if (inVocab()) return refuse();
    // These tests need the depth and key from before push. The root's members sit at depth 1,
    // those of the model object at 2 and those of the vocab object at 3.
    bool atRoot = depth_ == 0;
    bool isModel = depth_ == 1 && key_ == "model" && inRootObject();
    bool isVocab = depth_ == 2 && key_ == "vocab" && inModel_;
    push(true);
    if (atRoot) rootObject = true;
    if (isModel) {
      modelObject = true;
      inModel_ = true;
      modelDepth_ = depth_;
    }
    if (isVocab) {
      vocabObject = true;
      inVocab_ = true;
      // A repeated vocab object replaces the earlier one instead of adding to it.
      entries.clear();
    }
    return true;
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    // Both checks come before the decrement, while depth_ still belongs to the object being
    // closed.
    if (inVocab_ && depth_ == modelDepth_ + 1) inVocab_ = false;
    if (inModel_ && depth_ == modelDepth_) inModel_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (inVocab()) return refuse();
    if (depth_ == 1 && key_ == "model" && inRootObject()) modelObject = false;
    if (depth_ == 2 && key_ == "vocab" && inModel_) vocabObject = false;
    push(false);
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  bool inVocab() const { return inVocab_ && depth_ == modelDepth_ + 1; }
  bool inRootObject() const { return rootObject && depth_ == 1; }
  bool refuse() {
    badValue = true;
    return false;
  }
  // A non-container value: a later "model"/"vocab" key of another type replaces an object.
  bool plain() {
    if (inVocab()) return refuse();
    if (depth_ == 1 && key_ == "model" && inRootObject()) modelObject = false;
    if (depth_ == 2 && key_ == "vocab" && inModel_) vocabObject = false;
    return true;
  }
  bool idValue(int32_t id, bool) {
    if (inVocab()) {
      entries.emplace_back(key_, id);
      return true;
    }
    return plain();
  }
  void push(bool) { ++depth_; }

  int depth_ = 0;
  int modelDepth_ = -1;
  bool inModel_ = false;
  bool inVocab_ = false;
  std::string key_;
};

// With a path the line reads before + path + after.
void refusal(const std::string* path, const char* plain, const char* before, const char* after) {
  if (path)
    std::printf("%s%s%s\n", before, path->c_str(), after);
  else
    std::printf("%s\n", plain);
  std::fflush(stdout);
}

}  // namespace

// Definition order matters: unicodeToByte is built from this map during static initialisation,
// which runs top to bottom within the file.
const std::unordered_map<uint8_t, std::string> byteToUnicode = makeByteToUnicode();
const std::unordered_map<std::string, uint8_t> unicodeToByte = invert(byteToUnicode);

bool TokenizerEX::init(const std::string& definition, const std::string* sourcePath) {
  // Cleared before parsing, so a refused definition leaves both maps empty and not holding the
  // previous vocabulary.
  m_idToToken.clear();
  m_tokenToId.clear();
  VocabReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(definition, &reader, nlohmann::json::input_format_t::json, true,
                                   true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || reader.badValue) {
    refusal(sourcePath, "TokenizerEX(): Invalid config content for cfg-file",
            "TokenizerEX(): Invalid config content for cfg-file = ", "");
    return false;
  }
  if (!reader.rootObject || !reader.modelObject) {
    refusal(sourcePath, "TokenizerEX(): cfg-file must contain key 'model' and must be json-object",
            "TokenizerEX(): cfg-file = ", " must contain key 'model' and must be json-object");
    return false;
  }
  if (!reader.vocabObject) {
    refusal(sourcePath, "TokenizerEX(): cfg-file must contain key 'vocab' and must be json-object",
            "TokenizerEX(): cfg-file = ", " must contain key 'vocab' and must be json-object");
    return false;
  }
  // Members in ascending byte order of their names; a repeated name keeps its last value.
  auto& e = reader.entries;
  // Stability keeps equal names in file order, so the last of a run is the last in the file: a:1,
  // b:2, a:3 sorts to a:1, a:3, b:2 and the loop keeps a:3.
  std::stable_sort(e.begin(), e.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  m_idToToken.reserve(e.size());
  m_tokenToId.reserve(e.size());
  for (size_t k = 0; k < e.size(); ++k) {
    if (k + 1 < e.size() && e[k + 1].first == e[k].first) continue;
    // emplace keeps an existing entry, so when two names share an id, the one first in byte order
    // becomes its text, while both names still map to the id.
    m_idToToken.emplace(e[k].second, e[k].first);
    m_tokenToId.emplace(e[k].first, e[k].second);
  }
  return true;
}

std::string TokenizerEX::tailBytes(const std::vector<int32_t>& ids) const {
  // Only the last tokens can hold the last 4 characters: gather texts from the end until
  // 4 lead bytes are seen or the ids run out.
  std::vector<const std::string*> parts;
  size_t leads = 0;
  for (size_t k = ids.size(); k-- > 0 && leads < 4;) {
    auto it = m_idToToken.find(ids[k]);
    if (it == m_idToToken.end()) continue;
    parts.push_back(&it->second);
    for (unsigned char c : it->second)
      if ((c & 0xC0) != 0x80) ++leads;
  }
  std::string text;
  // parts runs from the last token backwards, so it is walked in reverse to restore text order.
  for (size_t k = parts.size(); k-- > 0;) text += *parts[k];
  std::vector<std::string> chars;
  size_t end = text.size();
  while (end > 0 && chars.size() < 4) {
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) break;  // no lead byte left
    chars.push_back(text.substr(start, end - start));
    end = start;
  }
  std::string out;
  for (size_t k = chars.size(); k-- > 0;) {
    auto it = unicodeToByte.find(chars[k]);
    // A character outside the alphabet becomes a zero byte, so the result has one byte per
    // character, four at most.
    out.push_back(static_cast<char>(it == unicodeToByte.end() ? 0 : it->second));
  }
  return out;
}

std::vector<int32_t> TokenizerEX::bytesToIds(const std::string& bytes) const {
  std::vector<int32_t> out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    auto it = m_tokenToId.find(byteToUnicode.at(b));
    // Each byte gets its own id without merging, and a byte without a token gives 0, so the output
    // is as long as the input.
    out.push_back(it == m_tokenToId.end() ? 0 : it->second);
  }
  return out;
}

std::vector<int32_t> TokenizerEX::incompleteTailIds(const std::vector<int32_t>& ids) const {
  std::string b = tailBytes(ids);
  if (b.empty()) return {};
  // Maps the bytes from `from` to the end; unlike in bytesToIds, one missing token empties the
  // whole result.
  auto hold = [&](size_t from) -> std::vector<int32_t> {
    std::vector<int32_t> out;
    for (size_t k = from; k < b.size(); ++k) {
      auto it = m_tokenToId.find(byteToUnicode.at(static_cast<uint8_t>(b[k])));
      if (it == m_tokenToId.end()) return {};  // a byte without a token: hold nothing
      out.push_back(it->second);
    }
    return out;
  };
  size_t limit = std::min<size_t>(b.size(), 4);
  // Walks back from the last byte to the nearest multi-byte lead, four steps at most because no
  // UTF-8 sequence is longer. With the bytes 41 E2 82 it passes 82, meets E2 with one byte after
  // it, and hold(1) returns the ids for E2 and 82.
  for (size_t walked = 0; walked < limit; ++walked) {
    size_t k = b.size() - 1 - walked;
    unsigned char c = static_cast<unsigned char>(b[k]);
    size_t after = walked;
    if ((c & 0xE0) == 0xC0) return after <= 1 ? hold(k) : std::vector<int32_t>{};
    if ((c & 0xF0) == 0xE0) return after <= 2 ? hold(k) : std::vector<int32_t>{};
    if ((c & 0xF8) == 0xF0) return after <= 3 ? hold(k) : std::vector<int32_t>{};
  }
  return {};
}

}  // namespace dunmar
