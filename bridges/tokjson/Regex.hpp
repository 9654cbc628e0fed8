// Compiled regular expression of the tokenizer library (UTF-8, default syntax).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "tokjson/WordSplitter.hpp"

namespace tokjson {

class Regex {
 public:
  // Compiles `pattern`; nullptr with `err` set when the pattern is invalid.
  static std::unique_ptr<Regex> compile(std::string_view pattern, std::string* err);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Finds the leftmost match in text[from..]. Returns 1 with [start, end) on a match,
  // 0 when there is none, -1 when the search failed (retry limit, engine error).
  int find(std::string_view text, size_t from, size_t& start, size_t& end) const;

  const std::string& pattern() const { return m_pattern; }
  // The engine-free matcher of a known word pattern, or nullptr.
  const WordSplitter* words() const { return m_words.get(); }

  // Releases the engine's process-wide state when no compiled pattern is alive.
  static void releaseEngineIfIdle();

 private:
  Regex() = default;
  static std::unique_ptr<Regex> compileWithEngine(std::string_view pattern, std::string* err);
  void* m_re = nullptr;
  std::string m_pattern;
  std::unique_ptr<WordSplitter> m_words;
};

// Calls f(start, end) for each match of `re` in `text`; false when a search failed.
template <class F>
bool forEachMatch(const Regex& re, std::string_view text, F&& f) {
  if (const WordSplitter* words = re.words()) {
    for (size_t pos = 0; pos < text.size();) {
      const size_t e = words->matchEnd(text, pos);
      f(pos, e);
      pos = e;
    }
    return true;
  }
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t s = 0, e = 0;
    int r = re.find(text, pos, s, e);
    if (r < 0) return false;
    if (r == 0) break;
    f(s, e);
    if (e == s) {
      // Empty match: step over one character.
      if (e >= text.size()) break;
      size_t k = e + 1;
      while (k < text.size() && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) ++k;
      pos = k;
    } else {
      pos = e;
    }
  }
  return true;
}

}  // namespace tokjson
