// Standard padded base64 (RFC 4648 alphabet, "=" padding) decoding, shared by the tokenizer
// library and the chat-format library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tokjson::base64 {

// Bytes that decoding `in` can produce at most: the room `decode` needs.
constexpr size_t maxDecodedSize(size_t inSize) { return inSize / 4 * 3; }

// Decodes `in` into out[0, maxDecodedSize(in.size())) and returns the byte count, or
// kInvalid when `in` is not padded base64 (length not a multiple of 4, a character outside
// the alphabet, padding other than one or two trailing "=").
inline constexpr size_t kInvalid = static_cast<size_t>(-1);
size_t decode(std::string_view in, char* out);

// Appends the decoded bytes to `out`; false (out unchanged) when `in` is not padded base64.
bool decodeAppend(std::string_view in, std::string& out);

}  // namespace tokjson::base64
