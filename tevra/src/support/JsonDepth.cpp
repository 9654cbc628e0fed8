/*
 * Measures bracket nesting in one pass without recursion or parsing, so the check itself cannot
 * exhaust the stack.
 */
#include "JsonDepth.hpp"

#include <string>

#include "Exception.hpp"

namespace tevra {

bool jsonNestingFits(std::string_view text) noexcept {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        // The 512th open bracket still passes and the 513th ends the scan.
        if (++depth > kMaxJsonNesting) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned depth, which would make the next
        // check meaningless.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

void checkJsonNesting(std::string_view text) {
  if (!jsonNestingFits(text)) {
    throw Exception(TEVRA_STATUS_ERROR_JSON_FORMAT,
                    "JSON text nested deeper than " + std::to_string(kMaxJsonNesting) + " levels");
  }
}

}  // namespace tevra
