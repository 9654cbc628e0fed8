// The bytes every token id decodes to: ranks of the base vocabulary from a rank text, then
// the format's markers (their text) and "<|reserved_N|>" for the other ids up to
// ids::kCount. Immutable once built; shared by every parser of an encoding.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chatfmt/Markers.hpp"

namespace chatfmt {

class Vocab {
 public:
  // Builds the table from a rank text: one line per rank in order from 0, the standard padded
  // base64 of the token's bytes, a blank, the decimal rank, LF. At most ids::kRankCount
  // ranks; ranks the text does not reach decode to no bytes. nullptr with `err` (naming the
  // line) when the text is malformed.
  static std::shared_ptr<const Vocab> fromRankText(std::string_view text, std::string& err);

  static constexpr uint32_t size() { return ids::kCount; }
  static constexpr bool contains(uint32_t id) { return id < ids::kCount; }

  // The bytes of `id`; requires contains(id).
  std::string_view bytes(uint32_t id) const {
    return std::string_view(m_arena.get() + m_offsets[id], m_offsets[id + 1] - m_offsets[id]);
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };

  Vocab() = default;

  std::unique_ptr<char, Free> m_arena;  // every token's bytes, in id order (malloc'ed)
  std::vector<uint32_t> m_offsets;      // ids::kCount + 1 entries: id i is [m_offsets[i], m_offsets[i+1])
};

}  // namespace chatfmt
