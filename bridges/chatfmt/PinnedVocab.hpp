// The one vocabulary file the encoding accepts: its name, its pinned size and SHA-256
// digest (set when the library is built), and the check every use of it passes first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace chatfmt::pinned {

inline constexpr std::string_view kFileName = "o200k_base.tiktoken";

size_t fileSize();
const std::string& sha256();  // lower-case hexadecimal

// The reason a file or download of `size` bytes from `source` is refused.
std::string sizeMismatch(std::string_view source, size_t size);

// True when `data` has the pinned size and digest; otherwise false with a reason naming
// `source` (a file or a URL).
bool check(std::string_view data, std::string_view source, std::string& err);

}  // namespace chatfmt::pinned
