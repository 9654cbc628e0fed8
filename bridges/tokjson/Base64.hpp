// Standard padded base64 (RFC 4648 alphabet, "=" padding) decoding, shared by the tokenizer
// library and the chat-format library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tokjson::base64 {

// Bytes that decoding `in` can produce at most: the room `decode` needs.
constexpr size_t maxDecodedSize(size_t inSize) { return inSize / 4 * 3; }

namespace detail {
inline constexpr uint8_t kBad = 0xFF;  // the only table value with bits 0xC0 set
inline constexpr std::array<uint8_t, 256> kValue = [] {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}();
}  // namespace detail

// Decodes one group of four characters at `in` into out[0, 3): 3 bytes, or 2 or 1 for a
// group padded with one or two "="; 0 when the group is not base64.
inline size_t decodeGroup(const unsigned char* in, char* out) {
  using detail::kValue;
  const uint32_t a = kValue[in[0]], b = kValue[in[1]], c = kValue[in[2]], d = kValue[in[3]];
  if (((a | b | c | d) & 0xC0) == 0) {
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out[0] = static_cast<char>(v >> 16);
    out[1] = static_cast<char>((v >> 8) & 0xFF);
    out[2] = static_cast<char>(v & 0xFF);
    return 3;
  }
  if (in[3] != '=' || ((a | b) & 0xC0)) return 0;
  const uint32_t v = (a << 18) | (b << 12) | ((in[2] == '=' ? 0 : c) << 6);
  out[0] = static_cast<char>(v >> 16);
  if (in[2] == '=') return 1;
  if (c & 0xC0) return 0;
  out[1] = static_cast<char>((v >> 8) & 0xFF);
  return 2;
}

// Decodes `in` into out[0, maxDecodedSize(in.size())) and returns the byte count, or
// kInvalid when `in` is not padded base64 (length not a multiple of 4, a character outside
// the alphabet, padding other than one or two "=" ending the text).
inline constexpr size_t kInvalid = static_cast<size_t>(-1);
size_t decode(std::string_view in, char* out);

// Appends the decoded bytes to `out`; false (out unchanged) when `in` is not padded base64.
bool decodeAppend(std::string_view in, std::string& out);

}  // namespace tokjson::base64
