/*
 * Counts the brackets and braces open outside strings in a single pass and throws once more than
 * kMaxJsonNesting are open together. It does not check that the text is valid JSON.
 */
#include "JsonDepth.hpp"

#include <string>

#include "Exception.hpp"

namespace tevra {

void checkJsonNesting(std::string_view text) {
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
        if (++depth > kMaxJsonNesting) {
          throw Exception(TEVRA_STATUS_ERROR_JSON_FORMAT,
                          "JSON text nested deeper than " + std::to_string(kMaxJsonNesting) + " levels");
        }
        break;
      case ']':
      case '}':
        // Without the test a stray closer would wrap the unsigned depth to a huge value.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
}

}  // namespace tevra
