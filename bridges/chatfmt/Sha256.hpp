// SHA-256 digests of byte strings.
#pragma once

#include <string>
#include <string_view>

namespace chatfmt {

// The digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace chatfmt
