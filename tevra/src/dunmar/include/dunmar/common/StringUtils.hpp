// Trimming helpers for configuration texts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace dunmar {

std::string ltrim(const std::string& text);
std::string rtrim(const std::string& text);
std::string trim(const std::string& text);
// The string value without surrounding white space; "" for any other kind of value.
std::string trimmedString(const nlohmann::json& value);

}  // namespace dunmar
