// The rank text of a small byte vocabulary for the chat-format bridge's test-only encoding:
// ranks 0-255 are the single bytes 0-255 (each line the byte in base64, a space, its rank).
#pragma once

#include <string>

namespace tevra::test::harmony {

inline std::string byteRankText() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (int b = 0; b < 256; ++b) {
    text += kAlphabet[b >> 2];
    text += kAlphabet[(b & 3) << 4];
    text += "== " + std::to_string(b) + "\n";
  }
  return text;
}

}  // namespace tevra::test::harmony
