// The text side of the dialog checks, read from a byte-level tokenizer definition without the
// tokenizer library: the ids of a prompt (the definition has no merges, so each byte of the
// text is the token of its byte character), the bytes each id stands for, and the pieces a
// streamed answer shows: complete UTF-8 characters as soon as their last byte arrives, an
// unfinished character held back until it is complete, and U+FFFD for each ill-formed stretch
// (the maximal-subpart practice of the Unicode standard).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tevra::test::e2e {

class TextOracle {
 public:
  explicit TextOracle(const std::string& definitionText) {
    const nlohmann::json def = nlohmann::json::parse(definitionText);
    const auto& model = def.at("model");
    if (model.contains("merges") && !model.at("merges").empty())
      throw std::invalid_argument("the oracle reads definitions without merges only");
    for (const auto& [token, id] : model.at("vocab").items()) {
      const int32_t i = id.get<int32_t>();
      if (m_bytes.size() <= static_cast<size_t>(i)) m_bytes.resize(static_cast<size_t>(i) + 1);
      m_bytes[static_cast<size_t>(i)] = bytesOfToken(token);
      if (m_bytes[static_cast<size_t>(i)].size() == 1)
        m_idOfByte[static_cast<uint8_t>(m_bytes[static_cast<size_t>(i)][0])] = i;
    }
    for (const auto& added : def.value("added_tokens", nlohmann::json::array())) {
      const auto i = static_cast<size_t>(added.at("id").get<int32_t>());
      if (m_bytes.size() <= i) m_bytes.resize(i + 1);
      m_bytes[i] = added.at("content").get<std::string>();
    }
  }

  // One id per byte of the text.
  std::vector<int32_t> encode(const std::string& text) const {
    std::vector<int32_t> ids;
    for (char c : text) {
      const auto it = m_idOfByte.find(static_cast<uint8_t>(c));
      if (it == m_idOfByte.end()) throw std::invalid_argument("a prompt byte has no token of its own");
      ids.push_back(it->second);
    }
    return ids;
  }

  const std::string& bytesOf(int32_t id) const { return m_bytes.at(static_cast<size_t>(id)); }

  // The piece shown for each id of a streamed answer.
  std::vector<std::string> pieces(const std::vector<int32_t>& ids) const {
    std::vector<std::string> out;
    std::string pending;
    for (int32_t id : ids) {
      pending += bytesOf(id);
      size_t held = 0;
      std::string shown = readable(pending, &held);
      out.push_back(shown);
      pending.erase(0, pending.size() - held);
    }
    return out;
  }

  // The whole text of the pieces.
  std::string text(const std::vector<int32_t>& ids) const {
    std::string all;
    for (const std::string& p : pieces(ids)) all += p;
    return all;
  }

  // The UTF-8 text of bytes, U+FFFD for each ill-formed stretch; an unfinished character at the
  // end is left out and its length stored in *held.
  static std::string readable(const std::string& bytes, size_t* held) {
    std::string out;
    *held = 0;
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
      const auto c = static_cast<uint8_t>(bytes[i]);
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++i;
        continue;
      }
      int need = 0;
      uint8_t lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      }
      size_t j = i + 1;
      int got = 0;
      while (got < need && j < n) {
        const auto b = static_cast<uint8_t>(bytes[j]);
        if (b < (got == 0 ? lo : 0x80) || b > (got == 0 ? hi : 0xBF)) break;
        ++j;
        ++got;
      }
      if (need > 0 && got == need) {
        out.append(bytes, i, j - i);
      } else if (need > 0 && j == n) {
        *held = n - i;  // unfinished at the end
      } else {
        out += "\xEF\xBF\xBD";
      }
      i = j;
    }
    return out;
  }

 private:
  // The bytes of a token written in byte characters: the printable bytes 0x21-0x7E, 0xA1-0xAC
  // and 0xAE-0xFF stand for themselves, the other 68 bytes in order for U+0100 to U+0143.
  static std::string bytesOfToken(const std::string& token) {
    static const std::map<uint32_t, uint8_t> byteOf = [] {
      std::map<uint32_t, uint8_t> m;
      uint32_t next = 0x100;
      for (uint32_t b = 0; b < 256; ++b) {
        const bool itself = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
        m[itself ? b : next++] = static_cast<uint8_t>(b);
      }
      return m;
    }();
    std::string bytes;
    for (size_t i = 0; i < token.size();) {
      const auto c = static_cast<uint8_t>(token[i]);
      const int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      uint32_t cp = len == 1 ? c : c & (0xFF >> (len + 1));
      for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<uint8_t>(token[i + static_cast<size_t>(k)]) & 0x3F);
      bytes += static_cast<char>(byteOf.at(cp));
      i += static_cast<size_t>(len);
    }
    return bytes;
  }

  std::vector<std::string> m_bytes;
  std::map<uint8_t, int32_t> m_idOfByte;
};

}  // namespace tevra::test::e2e
