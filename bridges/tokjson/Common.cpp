/*
 * Supplies what loading a tokenizer definition and running it both need: typed reads of JSON
 * members, literal or regex replacement, the vocabulary's id index, the byte alphabet and JSON
 * string escaping. The typed getters all go through `member`, so an explicit null counts as
 * absent, and malformed values surface as LoadError. A Vocab is filled first; `finish` then builds
 * the index that `token` reads, so tokens added later are not found by id. The byte tables are
 * built once and shared by both directions of the alphabet.
 */
#include <algorithm>

#include "tokjson/Internal.hpp"
#include "tokjson/Unicode.hpp"

namespace tokjson {

// The result points into `o`, so it is usable only while `o` lives unchanged. On a value that is
// not an object, `find` yields end(), which gives null too.
const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string getString(const json& o, const char* key, const std::string& def, bool required) {
  const json* v = member(o, key);
  if (!v) {
    if (required) throw LoadError(std::string("missing field `") + key + "`");
    return def;
  }
  // A wrong type is refused even for an optional field; `def` covers only absent or null.
  if (!v->is_string()) throw LoadError(std::string("field `") + key + "` is not a string");
  return v->get<std::string>();
}

bool getBool(const json& o, const char* key, bool def) {
  const json* v = member(o, key);
  if (!v) return def;
  if (!v->is_boolean()) throw LoadError(std::string("field `") + key + "` is not a boolean");
  return v->get<bool>();
}

uint64_t getUInt(const json& o, const char* key, uint64_t def, bool required) {
  const json* v = member(o, key);
  if (!v) {
    if (required) throw LoadError(std::string("missing field `") + key + "`");
    return def;
  }
  // A non-negative value stored as signed, as json(3) is, passes through the second test; -1 and
  // 3.0 are refused.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<int64_t>() >= 0))
    throw LoadError(std::string("field `") + key + "` is not an unsigned integer");
  return v->get<uint64_t>();
}

uint32_t toId(const json& v) {
  if (!v.is_number_integer()) throw LoadError("token id is not an integer");
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // The range is checked before narrowing, so 0x100000001 is refused instead of becoming id 1.
    if (u > kMaxId) throw LoadError("token id out of range");
    return static_cast<uint32_t>(u);
  }
  int64_t i = v.get<int64_t>();
  if (i < 0 || i > static_cast<int64_t>(kMaxId)) throw LoadError("token id out of range");
  return static_cast<uint32_t>(i);
}

std::string typeOf(const json& o) {
  if (!o.is_object()) throw LoadError("component is not an object");
  return getString(o, "type", "", true);
}

void requireObject(const json& o, const char* what) {
  if (!o.is_object()) throw LoadError(std::string(what) + " is not an object");
}

Pattern::Pattern(const json& spec) {
  // The single key names the kind and its value is the pattern, as in {"String": "ab"}.
  if (!spec.is_object() || spec.size() != 1) throw LoadError("invalid pattern");
  auto it = spec.begin();
  if (!it.value().is_string()) throw LoadError("invalid pattern");
  std::string p = it.value().get<std::string>();
  if (it.key() == "String") {
    m_lit = std::move(p);
  } else if (it.key() == "Regex") {
    std::string err;
    m_re = Regex::compile(p, &err);
    if (!m_re) throw LoadError(err);
  } else {
    throw LoadError("unknown pattern kind " + it.key());
  }
}

void Pattern::replaceAll(std::string& s, const std::string& with) const {
  std::string out;
  if (replaceInto(s, with, out)) s = std::move(out);
}

bool Pattern::replaceInto(const std::string& s, const std::string& with, std::string& out) const {
  out.clear();
  size_t last = 0;
  bool any = false;
  // Relies on matches arriving in ascending order without overlap. Replacing " " by "_" in "a b c"
  // gets (1,2) and (3,4), builds "a_b_", and the tail "c" is appended after the loop.
  bool ok = matches(s, [&](size_t b, size_t e) {
    out.append(s, last, b - last);
    out += with;
    last = e;
    any = true;
  });
  if (!ok) throw RunError("regex search failed");
  if (!any) return false;
  out.append(s, last, std::string::npos);
  return true;
}

bool Vocab::add(std::string_view token, uint32_t id) { return m_map.insert(token, id); }

void Vocab::finish() {
  uint32_t maxId = 0;
  m_map.forEach([&](std::string_view, uint32_t id) { maxId = std::max(maxId, id); });
  // Dense index unless the ids are far sparser than the tokens (hostile or unusual files).
  m_useDense = m_map.size() == 0 || maxId <= 4 * m_map.size() + 4096;
  // With 1000 tokens the dense table is used up to a highest id of 8096; beyond that the map is.
  if (m_useDense) {
    m_dense.assign(m_map.size() ? size_t(maxId) + 1 : 0, std::string_view());
    m_present.assign(m_dense.size(), 0);
  }
  m_map.forEach([&](std::string_view t, uint32_t id) {
    if (m_useDense) {
      // When two tokens share an id, the first one visited keeps it; `emplace` below behaves the
      // same way.
      if (!m_present[id]) {
        m_dense[id] = t;
        m_present[id] = 1;
      }
    } else {
      m_sparse.emplace(id, t);
    }
  });
}

const std::string_view* Vocab::token(uint32_t id) const {
  if (m_useDense) {
    // The presence flag tells a gap between ids from a token whose text is empty.
    if (id >= m_dense.size() || !m_present[id]) return nullptr;
    return &m_dense[id];
  }
  auto it = m_sparse.find(id);
  return it == m_sparse.end() ? nullptr : &it->second;
}

std::vector<std::pair<uint32_t, std::string_view>> Vocab::byId() const {
  std::vector<std::pair<uint32_t, std::string_view>> out;
  out.reserve(m_map.size());
  m_map.forEach([&](std::string_view t, uint32_t id) { out.emplace_back(id, t); });
  // Pairs compare by id and then by text, so tokens sharing an id still get a fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
struct ByteTables {
  uint32_t toChar[256];
  std::string utf8[256];
  // The byte of each character U+0100 + k of the 68 bytes that do not stand for themselves.
  uint8_t shiftedToByte[68];
  ByteTables() {
    uint32_t n = 0;
    for (int b = 0; b < 256; ++b) {
      bool direct = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
      // Must come before the next line, which advances `n`. Byte 0x00 gets U+0100, 0x20 gets
      // U+0120 and the last shifted byte, 0xAD, gets U+0143.
      if (!direct) shiftedToByte[n] = static_cast<uint8_t>(b);
      toChar[b] = direct ? static_cast<uint32_t>(b) : 0x100 + n++;
      uni::append(utf8[b], toChar[b]);
    }
  }
};
const ByteTables& tables() {
  static const ByteTables t;
  return t;
}
}  // namespace

uint32_t byteChar(uint8_t b) { return tables().toChar[b]; }
int charByte(uint32_t cp) {
  // Has to accept exactly the bytes that ByteTables calls direct, or the round trip breaks.
  if (cp >= 0x21 && cp <= 0xFF && cp != 0x7F && cp != 0xAD && !(cp >= 0x80 && cp <= 0xA0))
    return static_cast<int>(cp);
  if (cp >= 0x100 && cp <= 0x143) return tables().shiftedToByte[cp - 0x100];
  return -1;
}
const std::string& byteCharUtf8(uint8_t b) { return tables().utf8[b]; }
void appendByteLevel(std::string& out, std::string_view s) {
  const auto& t = tables();
  for (unsigned char c : s) out += t.utf8[c];
}

void replaceEvery(std::string& s, std::string_view from, std::string_view to) {
  // An empty `from` would match without advancing and loop forever.
  if (from.empty()) return;
  size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  size_t last = 0;
  while (pos != std::string::npos) {
    out.append(s, last, pos - last);
    out.append(to);
    last = pos + from.size();
    // Searching resumes behind the match in the old text, so inserted text is not scanned again:
    // "aa" to "b" turns "aaa" into "ba".
    pos = s.find(from, last);
  }
  out.append(s, last, std::string::npos);
  s = std::move(out);
}

std::string wordpieceCleanup(std::string s) {
  // These are plain substring matches, each run on the result of the previous ones, so " .5" also
  // loses its space.
  replaceEvery(s, " .", ".");
  replaceEvery(s, " ?", "?");
  replaceEvery(s, " !", "!");
  replaceEvery(s, " ,", ",");
  replaceEvery(s, " ' ", "'");
  replaceEvery(s, " n't", "n't");
  replaceEvery(s, " 'm", "'m");
  replaceEvery(s, " do not", " don't");
  replaceEvery(s, " 's", "'s");
  replaceEvery(s, " 've", "'ve");
  replaceEvery(s, " 're", "'re");
  return s;
}

void appendJsonString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace tokjson
