// The streamed decode's common steps, kept where the caller can inline them: one id whose
// bytes the tokenizer's table gives whole, while nothing is held and the context leaves that
// id's decode alone; and, for byte-level tables and the byte tokens of pieces tables, ids
// whose bytes end inside a character, held until the table decides them. The tokenizer arms the step after each of its
// own decodes and folds the ids taken and held here into its stream before the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tokjson/ByteTable.hpp"

namespace dunmar {

class TableDecodeStep final {
 public:
  // Trailing ids held at most while their text ends in an unfinished character.
  static constexpr size_t kMaxHeld = 4;
  // Ids taken before the tokenizer must fold them in (its next decode does).
  static constexpr size_t kMaxTaken = 256;
  // Pieces: the ids from the last one that keeps a character the leading strip does not
  // remove (or the byte run that does) to the end of the stream, at most, for the next id to
  // be taken: the tokenizer's context keeps its last 8 ids, those moved past continuation
  // bytes, so such an id stays in it.
  static constexpr size_t kKeptWindow = 8;

  // The table of the tokenizer's ids (`bytes`: a byte-level one); an empty table takes nothing.
  void useTable(const tokjson::ByteTable& table, bool bytes) noexcept {
    m_table = table;
    m_bytes = bytes;
  }
  // Whether the next id may be taken: nothing held, a context that separates, no trace.
  // `clean`: byte-level, the context's bytes are known to end a character. `sinceKept`:
  // pieces, the context's ids from the last that keeps a character (see kKeptWindow).
  // `lead`: the suffix form, the spaces the next id's text begins with; `last`: the
  // context's last id with a piece (-1 for none).
  void arm(bool ready, bool clean, size_t sinceKept = 1, uint8_t lead = 0, int32_t last = -1) noexcept {
    m_ready = ready && m_table.ids != 0;
    m_clean = clean;
    m_sinceKept = sinceKept;
    m_lead = lead;
    m_last = last;
  }

  // Replaces `text` with the text of `id` when the step decides it (false, nothing changed
  // that the tokenizer's own decode does not replace, otherwise). After a pieces id the next
  // one is taken while an id that leaves what follows alone is among the last kKeptWindow
  // ids; after a byte-level one the context's bytes end a character, so it stays armed.
  [[gnu::always_inline]] bool take(int32_t id, std::string& text) {
    if (!m_ready) return false;
    if (m_table.leads != nullptr) return takeSuffixed(id, text);
    if (m_heldCount == 0 && m_takenCount != kMaxTaken && m_table.assignComplete(static_cast<uint32_t>(id), text)) {
      m_taken[m_takenCount++] = id;
      m_clean = true;
      if (m_table.continues != nullptr) {
        const bool keeps = m_table.continuesAfter(static_cast<uint32_t>(id)) ||
                           (m_table.fallbackOf(static_cast<uint32_t>(id)) & tokjson::ByteTable::kFallbackKeeps) != 0;
        m_sinceKept = keeps ? 1 : m_sinceKept + 1;
        m_ready = m_sinceKept <= kKeptWindow;
      }
      return true;
    }
    if (m_bytes) return takeHeld(id, text);
    return m_table.fallback != nullptr && takeRun(id, text);
  }

  // The ids taken since the last fold, in order, and the ids held after them.
  const int32_t* taken() const noexcept { return m_taken; }
  size_t takenCount() const noexcept { return m_takenCount; }
  const int32_t* held() const noexcept { return m_held; }
  size_t heldCount() const noexcept { return m_heldCount; }
  void clear() noexcept {
    m_takenCount = 0;
    m_heldCount = 0;
    m_open = 0;
  }

 private:
  bool takeHeld(int32_t id, std::string& text);
  bool continueHeld(int32_t id, std::string& text);
  bool takeRun(int32_t id, std::string& text);
  bool takeSuffixed(int32_t id, std::string& text);

  tokjson::ByteTable m_table;
  bool m_ready = false;
  bool m_bytes = false;
  bool m_clean = false;
  // With ids held: the continuation bytes that the character their bytes end inside lacks,
  // and the ranges its next byte may take (ByteTable::kCutNext); 0 when unknown (the next id
  // then takes joinHeld) and whenever nothing is held. Pieces: the same for held byte tokens.
  uint16_t m_open = 0;
  uint16_t m_next = 0;
  size_t m_sinceKept = 1;  // pieces: see kKeptWindow
  uint8_t m_lead = 0;      // the suffix form: the spaces the next id's text begins with
  int32_t m_last = -1;     // the suffix form: the last id with a piece, -1 for none
  size_t m_heldCount = 0;
  size_t m_takenCount = 0;
  int32_t m_held[kMaxHeld];
  int32_t m_taken[kMaxTaken];
};

}  // namespace dunmar
