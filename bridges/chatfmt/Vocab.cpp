#include "chatfmt/Vocab.hpp"

#include <cstdint>
#include <cstring>

#include "tokjson/Base64.hpp"

namespace chatfmt {

namespace {

// Parses the decimal rank in [p, end); false when it is not one.
bool parseRank(const char* p, const char* end, uint64_t& rank) {
  if (p == end || end - p > 10) return false;
  rank = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    rank = rank * 10 + static_cast<uint64_t>(*p - '0');
  }
  return true;
}

void appendMarkers(std::string& arena, std::vector<uint32_t>& offsets) {
  for (uint32_t id = ids::kRankCount; id < ids::kCount; ++id) {
    std::string_view text = ids::markerText(id);
    if (!text.empty()) {
      arena.append(text);
    } else {
      arena.append("<|reserved_");
      arena.append(std::to_string(id));
      arena.append("|>");
    }
    offsets.push_back(static_cast<uint32_t>(arena.size()));
  }
}

}  // namespace

std::shared_ptr<const Vocab> Vocab::fromRankText(std::string_view text, std::string& err) {
  if (text.size() > UINT32_MAX / 2) {
    err = "rank text of " + std::to_string(text.size()) + " bytes is too large";
    return nullptr;
  }
  std::shared_ptr<Vocab> v(new Vocab());
  // Room for every decoded rank; the markers are appended after shrinking to what was used.
  v->m_arena.resize(tokjson::base64::maxDecodedSize(text.size()));
  v->m_offsets.reserve(size_t(ids::kCount) + 1);
  v->m_offsets.push_back(0);
  const char* p = text.data();
  const char* const end = p + text.size();
  size_t used = 0;
  uint32_t rank = 0;
  while (p < end) {
    const auto lineNo = [&] { return "line " + std::to_string(size_t(rank) + 1); };
    if (rank == ids::kRankCount) {
      err = lineNo() + ": more than " + std::to_string(ids::kRankCount) + " ranks";
      return nullptr;
    }
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
    if (!eol) {
      err = lineNo() + ": no line feed at the end";
      return nullptr;
    }
    const char* blank = static_cast<const char*>(std::memchr(p, ' ', size_t(eol - p)));
    if (!blank) {
      err = lineNo() + ": no blank between token and rank";
      return nullptr;
    }
    uint64_t value = 0;
    if (!parseRank(blank + 1, eol, value) || value != rank) {
      err = lineNo() + ": rank " + std::string(blank + 1, eol) + " where " +
            std::to_string(rank) + " was due";
      return nullptr;
    }
    const size_t got = tokjson::base64::decode(std::string_view(p, size_t(blank - p)),
                                               v->m_arena.data() + used);
    if (got == tokjson::base64::kInvalid) {
      err = lineNo() + ": \"" + std::string(p, blank) + "\" is not padded base64";
      return nullptr;
    }
    used += got;
    v->m_offsets.push_back(static_cast<uint32_t>(used));
    ++rank;
    p = eol + 1;
  }
  v->m_arena.resize(used);
  // Ranks the text did not reach hold no bytes.
  v->m_offsets.resize(size_t(ids::kRankCount) + 1, static_cast<uint32_t>(used));
  appendMarkers(v->m_arena, v->m_offsets);
  v->m_arena.shrink_to_fit();
  return v;
}

}  // namespace chatfmt
