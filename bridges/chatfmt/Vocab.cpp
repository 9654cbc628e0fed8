#include "chatfmt/Vocab.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "tokjson/Base64.hpp"

namespace chatfmt {

namespace {

// The decimal text of the rank due next and the line feed after it, kept by counting; also
// as a word with its mask, to compare eight bytes at once.
class DueRank {
 public:
  DueRank() { update(); }

  std::string_view digits() const { return {m_text, m_len}; }
  // Whether p[0, 8) starts with the digits and a line feed (false past seven bytes).
  bool matches(const unsigned char* p) const {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return m_len < 8 && (w & m_mask) == m_word;
  }
  void increment() {
    for (size_t i = m_len; i-- > 0;) {
      if (m_text[i] != '9') {
        ++m_text[i];
        update();
        return;
      }
      m_text[i] = '0';
    }
    std::memmove(m_text + 1, m_text, m_len++);
    m_text[0] = '1';
    update();
  }

 private:
  void update() {
    if (m_len >= 8) return;
    // A fixed-size copy (no library call per line), then the line feed and zeros past the digits.
    unsigned char bytes[8];
    std::memcpy(bytes, m_text, 8);
    bytes[m_len] = '\n';
    for (size_t i = m_len + 1; i < 8; ++i) bytes[i] = 0;
    std::memcpy(&m_word, bytes, 8);
    m_mask = ~uint64_t(0) >> (8 * (7 - m_len));
  }

  char m_text[24] = {'0'};
  size_t m_len = 1;
  uint64_t m_word = 0;
  uint64_t m_mask = 0;
};

constexpr size_t kMalformed = static_cast<size_t>(-1);

// Decodes the rank line at [p, end): groups of four base64 characters up to the blank, then
// the due rank and a line feed. Writes the token's bytes to out and returns their count
// (setting `lineLength`), or kMalformed.
size_t decodeLine(const unsigned char* p, const unsigned char* end, const DueRank& due, char* out,
                  size_t& lineLength) {
  const unsigned char* const line = p;
  size_t n = 0;
  while (true) {
    if (end - p < 4) return kMalformed;
    if (*p == ' ') break;
    const size_t got = tokjson::base64::decodeGroup(p, out + n);
    if (got == 0) return kMalformed;
    n += got;
    p += 4;
    if (got < 3) {  // padding ends the token
      if (*p != ' ') return kMalformed;
      break;
    }
  }
  ++p;  // the blank
  const std::string_view digits = due.digits();
  if (end - p >= 8 ? !due.matches(p)
                   : size_t(end - p) <= digits.size() ||
                         std::memcmp(p, digits.data(), digits.size()) != 0 || p[digits.size()] != '\n')
    return kMalformed;
  lineLength = size_t(p - line) + digits.size() + 1;
  return n;
}

// Why the rank line at [line, end) (the rank-th, from 0) is malformed.
std::string diagnose(const char* line, const char* end, uint32_t rank) {
  const std::string where = "line " + std::to_string(size_t(rank) + 1) + ": ";
  const char* eol = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
  if (!eol) return where + "no line feed at the end";
  const char* blank = static_cast<const char*>(std::memchr(line, ' ', size_t(eol - line)));
  if (!blank) return where + "no blank between token and rank";
  const std::string_view token(line, size_t(blank - line));
  std::string scratch(tokjson::base64::maxDecodedSize(token.size()), '\0');
  if (tokjson::base64::decode(token, scratch.data()) == tokjson::base64::kInvalid)
    return where + "\"" + std::string(token) + "\" is not padded base64";
  return where + "rank " + std::string(blank + 1, eol) + " where " + std::to_string(rank) +
         " was due";
}

// The text of a marker or reserved id (ids::kRankCount <= id < ids::kCount).
std::string markerOrReserved(uint32_t id) {
  const std::string_view text = ids::markerText(id);
  if (!text.empty()) return std::string(text);
  return "<|reserved_" + std::to_string(id) + "|>";
}

// Bytes all markers and reserved ids take.
size_t markerBytes() {
  static const size_t total = [] {
    size_t n = 0;
    for (uint32_t id = ids::kRankCount; id < ids::kCount; ++id) n += markerOrReserved(id).size();
    return n;
  }();
  return total;
}

}  // namespace

std::shared_ptr<const Vocab> Vocab::fromRankText(std::string_view text, std::string& err) {
  if (text.size() > UINT32_MAX / 2) {
    err = "rank text of " + std::to_string(text.size()) + " bytes is too large";
    return nullptr;
  }
  std::shared_ptr<Vocab> v(new Vocab());
  // Room for every decoded rank (a line decodes to fewer bytes than it has characters) and
  // the markers: about 3/4 of the text, shrunk to what was used at the end. Left
  // uninitialised, as every byte read is written first.
  const size_t capacity = tokjson::base64::maxDecodedSize(text.size()) + markerBytes();
  v->m_arena.reset(static_cast<char*>(std::malloc(capacity)));
  if (!v->m_arena) throw std::bad_alloc();
  v->m_offsets.reserve(size_t(ids::kCount) + 1);
  v->m_offsets.push_back(0);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  char* const arena = v->m_arena.get();
  size_t used = 0;
  uint32_t rank = 0;
  DueRank due;
  while (p < end) {
    if (rank == ids::kRankCount) {
      err = "line " + std::to_string(size_t(rank) + 1) + ": more than " +
            std::to_string(ids::kRankCount) + " ranks";
      return nullptr;
    }
    size_t lineLength = 0;
    const size_t n = decodeLine(p, end, due, arena + used, lineLength);
    if (n == kMalformed) {
      err = diagnose(reinterpret_cast<const char*>(p), text.data() + text.size(), rank);
      return nullptr;
    }
    used += n;
    p += lineLength;
    v->m_offsets.push_back(static_cast<uint32_t>(used));
    due.increment();
    ++rank;
  }
  // Ranks the text did not reach hold no bytes.
  v->m_offsets.resize(size_t(ids::kRankCount) + 1, static_cast<uint32_t>(used));
  for (uint32_t id = ids::kRankCount; id < ids::kCount; ++id) {
    const std::string marker = markerOrReserved(id);
    std::memcpy(arena + used, marker.data(), marker.size());
    used += marker.size();
    v->m_offsets.push_back(static_cast<uint32_t>(used));
  }
  if (char* shrunk = static_cast<char*>(std::realloc(arena, used))) {
    (void)v->m_arena.release();  // realloc took it over
    v->m_arena.reset(shrunk);
  }
  return v;
}

}  // namespace chatfmt
