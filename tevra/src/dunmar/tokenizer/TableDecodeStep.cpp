#include "dunmar/tokenizer/TableDecodeStep.hpp"

#include "tokjson/Unicode.hpp"

namespace dunmar {

using tokjson::ByteTable;

// A byte-level id that is not whole by itself: held when its decode alone ends unfinished
// and nothing is held yet; otherwise the held ids and it decided from their bytes joined.
// Only after a context whose bytes end a character, with room for every id of the batch.
bool TableDecodeStep::takeHeld(int32_t id, std::string& text) {
  if (!m_clean || m_takenCount + kMaxHeld + 1 > kMaxTaken) return false;
  if (m_heldCount == 0 && m_table.endsUnfinished(static_cast<uint32_t>(id))) {
    const uint16_t cut = m_table.cut(static_cast<uint32_t>(id));
    text.clear();
    m_held[m_heldCount++] = id;
    m_open = (cut & ByteTable::kCutLead) == 0 ? cut & ByteTable::kCutOpen : 0;
    m_next = static_cast<uint16_t>((cut & ByteTable::kCutNext) >> 8);
    return true;
  }
  if (m_open != 0 && continueHeld(id, text)) return true;
  size_t emit = 0;
  if (!m_table.joinHeld(m_held, m_heldCount, id, kMaxHeld, text, emit)) return false;
  const size_t batch = m_heldCount + 1;
  size_t k = 0;
  for (; k < emit; ++k) m_taken[m_takenCount++] = k < m_heldCount ? m_held[k] : id;
  size_t kept = 0;
  for (; k < batch; ++k) m_held[kept++] = k < m_heldCount ? m_held[k] : id;
  m_heldCount = kept;
  m_open = 0;
  return true;
}

// joinHeld's decision from the cut facts, when the held bytes are valid up to a character
// that lacks m_open continuation bytes and `id` begins with continuation bytes of the ranges
// it may take: the character and the id's bytes complete (every held id and `id` emitted,
// unless the text ends in U+FFFD), or the bytes end inside a character again (`id` held
// too, while there is room). False for any other id, the stream unchanged.
bool TableDecodeStep::continueHeld(int32_t id, std::string& text) {
  const uint16_t cut = m_table.cut(static_cast<uint32_t>(id));
  const unsigned lead = (cut & ByteTable::kCutLead) >> 2;
  if (lead == 0 || (((cut & ByteTable::kCutFirst) >> 4) & m_next) == 0) return false;
  unsigned open = 0;
  uint16_t next = 0xF;
  if (lead == m_open) {
    open = cut & ByteTable::kCutOpen;
    next = static_cast<uint16_t>((cut & ByteTable::kCutNext) >> 8);
  } else if (lead < m_open && (cut & ByteTable::kCutOnly) != 0) {
    open = m_open - lead;
  } else {
    return false;
  }
  if (open != 0) {
    if (m_heldCount == kMaxHeld) return false;
    text.clear();
    m_held[m_heldCount++] = id;
    m_open = static_cast<uint16_t>(open);
    m_next = next;
    return true;
  }
  text.clear();
  for (size_t k = 0; k < m_heldCount; ++k) m_table.append(static_cast<uint32_t>(m_held[k]), text);
  m_table.append(static_cast<uint32_t>(id), text);
  if (tokjson::uni::endsWithReplacement(text)) return false;
  for (size_t k = 0; k < m_heldCount; ++k) m_taken[m_takenCount++] = m_held[k];
  m_taken[m_takenCount++] = id;
  m_heldCount = 0;
  m_open = 0;
  return true;
}

// The suffix form: an id whose own decode is complete and whose lead is known, after the
// spaces the context's last id leaves it; with repeats (CTC), the context's last id again.
// False, the stream unchanged, otherwise.
bool TableDecodeStep::takeSuffixed(int32_t id, std::string& text) {
  if (m_takenCount == kMaxTaken) return false;
  if (m_table.repeats && id == m_last) {
    // The decoder drops a piece equal to the one before it: nothing to show.
    text.clear();
    m_taken[m_takenCount++] = id;
    return true;
  }
  const uint8_t lead = m_table.leadOf(static_cast<uint32_t>(id));
  if (lead >= ByteTable::kLeadOther || !m_table.complete(static_cast<uint32_t>(id))) return false;
  text.clear();
  text.append(m_lead, ' ');
  m_table.append(static_cast<uint32_t>(id), text);
  m_taken[m_takenCount++] = id;
  m_lead = lead;
  m_last = id;
  return true;
}

// Pieces, a byte token after a context that leaves what follows alone: held while its run
// of byte tokens is a valid beginning of one character, emitted with the ids held before it
// when it completes that character (the run's text after the context's, whose own run stays
// valid). False for any other byte (a run that is not valid UTF-8 decodes to U+FFFD per byte)
// and for U+FFFD itself, which the tokenizer holds longer; the stream then unchanged.
bool TableDecodeStep::takeRun(int32_t id, std::string& text) {
  const uint16_t entry = m_table.fallbackOf(static_cast<uint32_t>(id));
  if ((entry & ByteTable::kFallbackByte) == 0 || m_takenCount + kMaxHeld + 1 > kMaxTaken) return false;
  const unsigned byte = entry & 0xFFu;
  if (m_heldCount == 0) {
    // A lead byte: the continuation bytes it takes and the ranges of the first of them.
    const uint16_t cut = ByteTable::leadCut(static_cast<unsigned char>(byte));
    if (cut == 0) return false;
    text.clear();
    m_held[m_heldCount++] = id;
    m_open = cut & ByteTable::kCutOpen;
    m_next = static_cast<uint16_t>((cut & ByteTable::kCutNext) >> 8);
    return true;
  }
  if ((byte & 0xC0u) != 0x80u || ((1u << ((byte >> 4) & 3u)) & m_next) == 0) return false;
  if (m_open > 1) {
    text.clear();
    m_held[m_heldCount++] = id;
    --m_open;
    m_next = 0xF;
    return true;
  }
  text.clear();
  for (size_t k = 0; k < m_heldCount; ++k)
    text.push_back(static_cast<char>(m_table.fallbackOf(static_cast<uint32_t>(m_held[k])) & 0xFFu));
  text.push_back(static_cast<char>(byte));
  if (tokjson::uni::endsWithReplacement(text)) return false;
  for (size_t k = 0; k < m_heldCount; ++k) m_taken[m_takenCount++] = m_held[k];
  m_taken[m_takenCount++] = id;
  const size_t run = m_heldCount + 1;
  m_heldCount = 0;
  m_open = 0;
  m_clean = true;
  m_sinceKept = text != m_table.strip ? run : m_sinceKept + run;
  m_ready = m_sinceKept <= kKeptWindow;
  return true;
}

}  // namespace dunmar
