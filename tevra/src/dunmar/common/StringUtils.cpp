/*
 * Strips white space from the ends of a string and returns the result as a new string. The JSON
 * form trims a string value the same way and gives an empty string for a value of any other type.
 */
#include "dunmar/common/StringUtils.hpp"

#include <nlohmann/json.hpp>

namespace dunmar {

namespace {
// The six white-space bytes of the default locale's classification.
bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
}  // namespace

std::string ltrim(const std::string& text) {
  // An all-space text leaves i at size(), where substr gives an empty string.
  size_t i = 0;
  while (i < text.size() && isSpace(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i);
}

std::string rtrim(const std::string& text) {
  size_t n = text.size();
  while (n > 0 && isSpace(static_cast<unsigned char>(text[n - 1]))) --n;
  return text.substr(0, n);
}

std::string trim(const std::string& text) { return ltrim(rtrim(text)); }

std::string trimmedString(const nlohmann::json& value) {
  if (!value.is_string()) return {};
  return trim(value.get_ref<const std::string&>());
}

}  // namespace dunmar
