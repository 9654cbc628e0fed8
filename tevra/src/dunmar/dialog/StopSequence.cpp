/*
 * Finds stop sequences in a byte stream with a trie, following every partial match at once. insert
 * adds sequences, step advances the reached nodes by one byte, reset drops the partial matches and
 * clear drops the sequences too. The root stays among the reached nodes, so a match can begin at
 * any byte.
 */
#include "dunmar/dialog/StopSequence.hpp"

namespace dunmar {

StopSequenceMatcher::StopSequenceMatcher() { clear(); }

void StopSequenceMatcher::clear() {
  m_nodes.assign(1, Node{});
  m_rootTable.fill(kNone);
  m_rootChildren = 0;
  m_reached.assign(1, 0);
  m_next.clear();
  m_completedLength = 0;
}

uint32_t StopSequenceMatcher::child(uint32_t node, uint8_t byte) const noexcept {
  if (node == 0) return m_rootTable[byte];
  for (const auto& [b, index] : m_nodes[node].children) {
    if (b == byte) return index;
  }
  return kNone;
}

void StopSequenceMatcher::insert(const std::string& sequence) {
  uint32_t node = 0;
  for (const char c : sequence) {
    const auto byte = static_cast<uint8_t>(c);
    uint32_t next = child(node, byte);
    if (next == kNone) {
      next = static_cast<uint32_t>(m_nodes.size());
      Node created;
      created.depth = m_nodes[node].depth + 1;
      // This may move the nodes in memory, which is why nodes are referred to by index.
      m_nodes.push_back(std::move(created));
      if (node == 0) {
        m_rootTable[byte] = next;
        ++m_rootChildren;
      } else {
        m_nodes[node].children.emplace_back(byte, next);
      }
    }
    node = next;
  }
  m_nodes[node].terminal = true;
  // Room for every candidate at once: stepping never allocates.
  m_reached.reserve(m_nodes.size() + 1);
  m_next.reserve(m_nodes.size() + 1);
}

void StopSequenceMatcher::reset() noexcept {
  m_reached.clear();
  m_reached.push_back(0);
}

StopSequenceMatcher::Step StopSequenceMatcher::step(uint8_t byte) noexcept {
  // Fast path: nothing forming and no sequence starts with this byte.
  if (m_reached.size() == 1 && m_rootTable[byte] == kNone) return NONE;
  m_next.clear();
  m_next.push_back(0);
  for (const uint32_t node : m_reached) {
    const uint32_t next = child(node, byte);
    if (next == kNone) continue;
    if (m_nodes[next].terminal) {
      // Nodes are visited from shallow to deep, so the shortest match wins: with "ab" and "b"
      // inserted, the input "ab" reports length 1. The reached nodes stay as they were before this
      // byte.
      m_completedLength = m_nodes[next].depth;
      return COMPLETED;
    }
    m_next.push_back(next);
  }
  m_reached.swap(m_next);
  return m_reached.size() > 1 ? FORMING : NONE;
}

}  // namespace dunmar
