// Byte trie of the stop sequences and the candidates reached by the bytes seen so far. The
// text of an answer is stepped through it byte by byte, across piece boundaries.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dunmar {

class StopSequenceMatcher {
 public:
  enum Step : uint8_t { NONE = 0, FORMING = 1, COMPLETED = 2 };

  StopSequenceMatcher();

  // Drops every sequence (the reached list keeps the root alone).
  void clear();
  // An empty sequence never matches.
  void insert(const std::string& sequence);
  // The reached list becomes the root alone.
  void reset() noexcept;
  // Steps one byte. COMPLETED leaves the reached list as it was and sets completedLength().
  Step step(uint8_t byte) noexcept;

  bool empty() const noexcept { return m_rootChildren == 0; }
  // Only the root is reached: no sequence is forming.
  bool idle() const noexcept { return m_reached.size() == 1; }
  // Length in bytes of the sequence the last COMPLETED step finished.
  uint32_t completedLength() const noexcept { return m_completedLength; }

 private:
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> children;  // byte, node index
    uint32_t depth = 0;
    bool terminal = false;
  };
  static constexpr uint32_t kNone = UINT32_MAX;

  uint32_t child(uint32_t node, uint8_t byte) const noexcept;

  std::vector<Node> m_nodes;                 // m_nodes[0] is the root
  std::array<uint32_t, 256> m_rootTable{};   // the root's children, by byte
  uint32_t m_rootChildren = 0;
  std::vector<uint32_t> m_reached;           // root first
  std::vector<uint32_t> m_next;
  uint32_t m_completedLength = 0;
};

// The text a stop-sequence filter holds back: the streamed pieces a forming (or completed)
// sequence may still claim, and where in each the match begins. Invariant: one match start
// per piece; the first piece's start is the byte offset where the forming match begins, the
// others' 0 (a piece wholly inside the match).
struct HeldStopText {
  std::vector<std::string> pieces;
  std::vector<uint32_t> matchStarts;
  // A completed sequence ended the answer: its pieces leave the engines, and the last token
  // is not fed to the next answer.
  bool hit = false;

  // The pieces joined.
  std::string text() const {
    size_t size = 0;
    for (const std::string& piece : pieces) size += piece.size();
    std::string joined;
    joined.reserve(size);
    for (const std::string& piece : pieces) joined += piece;
    return joined;
  }
  // Nothing held (the hit flag stays).
  void clear() noexcept {
    pieces.clear();
    matchStarts.clear();
  }
};

}  // namespace dunmar
