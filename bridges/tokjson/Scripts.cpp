// UnicodeScripts pre-tokenizer: splits where the script changes. Spaces belong to any
// script, and Hiragana, Katakana and the prolonged sound mark count as Han.
#include <algorithm>

#include "tokjson/Internal.hpp"
#include "tokjson/Unicode.hpp"

namespace tokjson {
namespace {

// Both ends are inclusive. The binary search in scriptOf needs the table sorted by `first` with no
// overlaps.
struct ScriptRange {
  uint32_t first, last;
  uint16_t script;
};

#include "tokjson/ScriptsTable.inc"

// Negative, so it cannot equal a script from the table, which is unsigned.
constexpr int kAny = -1;

int scriptOf(uint32_t c) {
  if (c == ' ') return kAny;
  if (c == 0x30FC) return TOKJSON_SCRIPT_HAN;
  const ScriptRange* end = kScriptRanges + sizeof kScriptRanges / sizeof kScriptRanges[0];
  // Finds the first range that starts after c, so only the range before it can hold c. In a gap
  // between ranges the script stays 0.
  const ScriptRange* it = std::upper_bound(kScriptRanges, end, c,
                                           [](uint32_t v, const ScriptRange& r) { return v < r.first; });
  int s = 0;
  if (it != kScriptRanges && c <= (it - 1)->last) s = (it - 1)->script;
  if (s == TOKJSON_SCRIPT_HIRAGANA || s == TOKJSON_SCRIPT_KATAKANA) s = TOKJSON_SCRIPT_HAN;
  return s;
}

class UnicodeScripts : public PreTokenizer {
 public:
  void apply(const Pieces& in, Pieces& out) const override {
    for (const auto& p : in.v) {
      std::string_view s = in.str(p);
      size_t start = 0;
      int last = kAny;
      bool haveLast = false;
      size_t i = 0;
      while (i < s.size()) {
        size_t at = i;
        int sc = scriptOf(uni::next(s, i));
        // A space neither splits nor changes `last`, so it stays with the piece before it: "ab 漢"
        // gives "ab " and "漢".
        if (sc != kAny && haveLast && last != kAny && last != sc) {
          // Only a slice from offset 0 can inherit atStart.
          out.add(s.substr(start, at - start), p.atStart && start == 0);
          start = at;
        }
        if (sc != kAny) {
          last = sc;
          haveLast = true;
        }
      }
      out.add(s.substr(start), p.atStart && start == 0);
    }
  }
};

}  // namespace

std::unique_ptr<PreTokenizer> makeUnicodeScripts() { return std::make_unique<UnicodeScripts>(); }

}  // namespace tokjson
