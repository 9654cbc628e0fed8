#include "dunmar/TableDecodeStep.hpp"

namespace dunmar {

// A byte-level id that is not whole by itself: held when its decode alone ends unfinished
// and nothing is held yet; otherwise the held ids and it decided from their bytes joined.
// Only after a context whose bytes end a character, with room for every id of the batch.
bool TableDecodeStep::takeHeld(int32_t id, std::string& text) {
  if (!m_clean || m_takenCount + kMaxHeld + 1 > kMaxTaken) return false;
  if (m_heldCount == 0 && m_table.endsUnfinished(static_cast<uint32_t>(id))) {
    text.clear();
    m_held[m_heldCount++] = id;
    return true;
  }
  size_t emit = 0;
  if (!m_table.joinHeld(m_held, m_heldCount, id, kMaxHeld, text, emit)) return false;
  const size_t batch = m_heldCount + 1;
  size_t k = 0;
  for (; k < emit; ++k) m_taken[m_takenCount++] = k < m_heldCount ? m_held[k] : id;
  size_t kept = 0;
  for (; k < batch; ++k) m_held[kept++] = k < m_heldCount ? m_held[k] : id;
  m_heldCount = kept;
  return true;
}

}  // namespace dunmar
