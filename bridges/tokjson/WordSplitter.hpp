// The word patterns that byte-level BPE definitions split their text with (contractions,
// letter runs with one leading non-letter, digit groups, symbol runs, whitespace runs),
// matched without the regex engine. Each position of non-empty text starts a match, so the
// matches tile the text; `matchEnd` gives the one the pattern finds there. Character classes
// are the regex engine's own answers, asked once per 256-character page on first use.
// Bounds: at most 0x1100 pages of 256 bytes per splitter, each allocated once; a warm
// splitter allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tokjson {

class Regex;

class WordSplitter {
 public:
  // The splitter of `pattern`, or nullptr when it is none of the known forms.
  static std::unique_ptr<WordSplitter> recognise(std::string_view pattern);
  ~WordSplitter();
  WordSplitter(const WordSplitter&) = delete;
  WordSplitter& operator=(const WordSplitter&) = delete;

  // End of the match starting at `pos` of valid UTF-8 text (pos < text.size()); > pos.
  size_t matchEnd(std::string_view text, size_t pos) const;

 private:
  // kContractionsFirst: contractions, then letter runs; kCased: upper/lower-case runs with a
  // contraction suffix.
  enum class Form { kContractionsFirst, kCased };
  struct Known;
  WordSplitter() = default;

  uint8_t classOf(uint32_t c) const;
  const uint8_t* fillPage(uint32_t page) const;
  size_t runEnd(std::string_view t, size_t i, uint8_t mask) const;
  size_t symbolsEnd(std::string_view t, size_t pos) const;
  size_t spaceEnd(std::string_view t, size_t pos) const;
  size_t digitsEnd(std::string_view t, size_t pos) const;
  size_t lowerEnd(std::string_view t, size_t from) const;
  size_t upperEnd(std::string_view t, size_t from) const;

  static constexpr uint32_t kPages = 0x110000 / 256;
  Form m_form = Form::kContractionsFirst;
  uint32_t m_maxDigits = 1;
  bool m_slashTail = false;                    // symbol runs also take '/' after them
  std::unique_ptr<Regex> m_classes[5];         // one character class per bit of classOf
  std::unique_ptr<std::atomic<uint8_t*>[]> m_pages;
};

}  // namespace tokjson
