// The nesting bound of JSON texts read from outside. The JSON library copies, compares and
// prints values by recursion, so a text nested deeper than the stack allows would crash the
// first copy or message that touches it; such a text is refused before it is parsed.
#pragma once

#include <cstddef>
#include <string_view>

namespace tevra {

// Deepest nesting of arrays and objects accepted (far beyond any configuration or saved
// state the library writes or reads).
inline constexpr size_t kMaxJsonNesting = 512;

// Throws tevra::Exception with TEVRA_STATUS_ERROR_JSON_FORMAT ("JSON text nested deeper than
// 512 levels") when the brackets outside strings nest deeper than kMaxJsonNesting; anything
// else, well-formed or not, is left to the parser. A null text passes (its caller refuses it).
void checkJsonNesting(std::string_view text);
// The same test without the exception: true when the text stays within kMaxJsonNesting.
bool jsonNestingFits(std::string_view text) noexcept;
inline void checkJsonNesting(const char* text) {
  if (text != nullptr) checkJsonNesting(std::string_view(text));
}

}  // namespace tevra
